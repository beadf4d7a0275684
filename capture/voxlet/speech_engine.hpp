// The seam between voxlet and the speech recogniser it serves: one real
// implementation (pocketsphinx with a private asset store), fakes in tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "audio.hpp"
#include "utterance_plan.hpp"

namespace voxlet {

struct TimeRange {
  double start = 0;  // seconds of audio time
  double end = 0;
};

// A piece of a result's text, with the audio it was heard in when the engine
// can place it.
struct TextRun {
  std::string text;
  std::optional<TimeRange> range;
};

// One result of the recogniser; its text is its runs joined.
struct EngineResult {
  bool is_final = true;
  std::vector<TextRun> runs;
  TimeRange range;  // the audio the whole result covers
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Whether the recogniser can run on this machine at all.
  virtual bool available() const = 0;
  // The supported locale (BCP-47) equivalent to the requested one, or none.
  virtual std::optional<std::string> supported_locale(std::string_view requested) const = 0;
  // The locales whose assets are installed and verified.
  virtual std::vector<std::string> installed_locales() const = 0;
  // The locales a recogniser set up for `locale` would use.
  virtual std::vector<std::string> selected_locales(const std::string& locale) const = 0;
  // Installs the assets of `locale`. False when there is nothing to install
  // them from (no installation request); an error carries its description.
  virtual std::expected<bool, HelperError> install_assets(const std::string& locale) = 0;
  // Builds what recognising `locale` needs (the model) ahead of the
  // transcriptions that follow, so that they share it; analyze() builds it
  // itself when nothing was prepared. Preparing leaves no trace in the words:
  // each utterance is still recognised as if by a recogniser built for it.
  virtual std::expected<void, HelperError> prepare(const std::string& /*locale*/) { return {}; }
  // Recognises the given utterances of the file, each on its own, and
  // returns the results in order, timed from the start of the file.
  virtual std::expected<std::vector<EngineResult>, HelperError> analyze(
      ValidatedAudio& audio, const std::string& locale, const std::vector<SampleRange>& utterances) = 0;

  // Descriptions of what really runs.
  virtual std::string os_version() const = 0;
  virtual std::string engine_version() const = 0;
  virtual std::string model_identity(const std::string& locale) const = 0;
  virtual std::string timing_granularity() const = 0;
};

}  // namespace voxlet
