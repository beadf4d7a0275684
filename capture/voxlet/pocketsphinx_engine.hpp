// The Linux speech engine behind voxlet: pocketsphinx with the en-us model of
// the system package, installed into the private asset store before use.
//
// Each utterance of the plan is decoded as one whole utterance of its own
// (its own cepstral mean, nothing carried over from the one before) and gives
// at most one final result, whose runs are its words (timed by their 10 ms
// frames) with untimed spaces between them.
#pragma once

#include <filesystem>
#include <memory>

#include "asset_store.hpp"
#include "speech_engine.hpp"

namespace voxlet {

class PocketsphinxEngine final : public SpeechEngine {
 public:
  // `model_source` is where the system package keeps the en-us model;
  // `os_release` the file naming the running system (/etc/os-release).
  PocketsphinxEngine(AssetStore store, ModelSource model_source, std::filesystem::path os_release);

  // The system package's model directory (the pkg-config modeldir + "/en-us").
  static ModelSource system_model_source();

  bool available() const override { return true; }
  std::optional<std::string> supported_locale(std::string_view requested) const override;
  std::vector<std::string> installed_locales() const override;
  std::vector<std::string> selected_locales(const std::string& locale) const override { return {locale}; }
  std::expected<bool, HelperError> install_assets(const std::string& locale) override;
  std::expected<void, HelperError> prepare(const std::string& locale) override;
  std::expected<std::vector<EngineResult>, HelperError> analyze(
      ValidatedAudio& audio, const std::string& locale, const std::vector<SampleRange>& utterances) override;

  std::string os_version() const override;
  std::string engine_version() const override;
  std::string model_identity(const std::string& locale) const override;
  std::string timing_granularity() const override;

  ~PocketsphinxEngine() override;

 private:
  struct Recogniser;
  // Verifies the locale's assets and builds a recogniser from them.
  std::expected<std::unique_ptr<Recogniser>, HelperError> build(const std::string& locale) const;

  std::unique_ptr<Recogniser> prepared_;  // built by prepare(), for prepared_locale_
  std::string prepared_locale_;
  AssetStore store_;
  ModelSource source_;
  std::filesystem::path os_release_;
};

}  // namespace voxlet
