// The speech-engine and speech-model pieces of the application snapshot: the
// engine choice and the two engines' states ("transcriptionEngine"), and the
// speech-model setup ("model_setup"). Plain values with their page forms; the
// commands that fill them live with the engine and model control.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace desktop {

using session_core::json::Json;

// The two transcription engines, in this order.
enum class TranscriptionEngine : std::uint8_t { AppleNative, Whisper };

// "apple-native" / "whisper".
std::string_view engine_text(TranscriptionEngine engine);

// Reads an engine from a JSON string holding one of the two texts, or from an
// object with exactly one key, that text, whose value is null. The error is
// the reader's detail ("unknown variant `Whisper`, expected ...").
std::expected<TranscriptionEngine, std::string> engine_from_json(const Json& value);

// The "apple-native" engine as the pages see it.
struct VoxletSettingsSnapshot {
  std::string state;                  // "ready", "assets-required", "unavailable", "installing", "failed"
  std::optional<std::string> reason;  // the capability's reason
  std::string locale;
  Json to_json() const;  // {state, reason, locale}
  friend bool operator==(const VoxletSettingsSnapshot&, const VoxletSettingsSnapshot&) = default;
};

// The "whisper" engine as the pages see it.
struct WhisperSettingsSnapshot {
  std::string state;  // "unavailable", "ready", "download-required"
  std::optional<std::string> reason;
  Json to_json() const;  // {state, reason}
  friend bool operator==(const WhisperSettingsSnapshot&, const WhisperSettingsSnapshot&) = default;
};

// Snapshot key "transcriptionEngine"; also the answer of the engine commands.
struct TranscriptionEngineSettingsSnapshot {
  std::optional<TranscriptionEngine> selected;
  bool can_change = false;
  bool operation_active = false;
  VoxletSettingsSnapshot apple;
  WhisperSettingsSnapshot whisper;

  // What the application shows until start-up has checked either engine.
  static TranscriptionEngineSettingsSnapshot at_launch();
  Json to_json() const;  // {selected, canChange, operationActive, apple, whisper}
  friend bool operator==(const TranscriptionEngineSettingsSnapshot&,
                         const TranscriptionEngineSettingsSnapshot&) = default;
};

// One catalog speech model as the model setup lists it.
struct ModelSetupOption {
  std::string id;
  std::string title;
  std::string detail;
  std::uint64_t download_bytes = 0;
  std::uint64_t installed_bytes = 0;
  Json to_json() const;  // {id, title, detail, downloadBytes, installedBytes}
  friend bool operator==(const ModelSetupOption&, const ModelSetupOption&) = default;
};

// One catalog model as a model settings answer lists it (speech and note
// models alike).
struct ModelSettingsOption {
  ModelSetupOption model;
  bool stored = false;
  bool active = false;
  Json to_json() const;  // {id, title, detail, downloadBytes, installedBytes, stored, active}
};

// The answer of the model settings commands and of a removal.
struct ModelSettingsSnapshot {
  std::string state;
  std::vector<ModelSettingsOption> options;
  std::optional<std::string> active_model_id;
  std::optional<std::string> selected_model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
  bool change_active = false;
  bool can_change = false;
  std::optional<std::string> unavailable_reason;
  // {state, options, activeModelId, selectedModelId, downloadedBytes,
  //  totalBytes, error, changeActive, canChange, unavailableReason}
  Json to_json() const;
};

// Snapshot key "model_setup". The default is the launch value: state
// "checking", no options, nothing selected, no bytes, no error.
struct ModelSetupSnapshot {
  std::string state = "checking";
  std::vector<ModelSetupOption> options;
  std::optional<std::string> selected_model_id;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;
  Json to_json() const;  // {state, options, selectedModelId, downloadedBytes, totalBytes, error}
  friend bool operator==(const ModelSetupSnapshot&, const ModelSetupSnapshot&) = default;
};

// Launch texts, used by the state's initial values as well.
inline constexpr std::string_view kAppleNotCheckedReason = "Apple Speech has not been checked yet.";
inline constexpr std::string_view kWhisperNotCheckedReason = "Speech models have not been checked yet.";
inline constexpr std::string_view kSpeechLocale = "en-US";

}  // namespace desktop
