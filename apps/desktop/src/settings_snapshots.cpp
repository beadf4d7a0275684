/*
 * Turns the engine and model snapshot values into the objects the pages read, and reads an engine
 * choice back from page JSON. Each to_json builds a fresh object key by key, nests the option and
 * engine pieces through their own to_json, and writes an empty optional as JSON null.
 */
#include "settings_snapshots.hpp"

namespace desktop {
namespace {

// An empty optional becomes null rather than an absent key, so each key stays present in the page
// object.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// Any value other than AppleNative maps to "whisper"; with the two enumerators that covers every
// case.
std::string_view engine_text(TranscriptionEngine engine) {
  return engine == TranscriptionEngine::AppleNative ? "apple-native" : "whisper";
}

// Accepts the bare text ("whisper") or a one-key object whose value is null ({"whisper": null}).
// The key is checked before the value, so {"x": 1} reports the unknown variant rather than the
// wrong type, and {"whisper": 1} is refused as not a unit variant.
std::expected<TranscriptionEngine, std::string> engine_from_json(const Json& value) {
  const auto by_text = [](std::string_view text) -> std::expected<TranscriptionEngine, std::string> {
    if (text == "apple-native") return TranscriptionEngine::AppleNative;
    if (text == "whisper") return TranscriptionEngine::Whisper;
    return std::unexpected("unknown variant `" + std::string(text) +
                           "`, expected `apple-native` or `whisper`");
  };
  if (value.is_string()) return by_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // An empty object, or one with two keys, is refused here with the key count in the message.
    if (value.size() != 1) {
      return std::unexpected(std::string("invalid value: map with ") + std::to_string(value.size()) +
                             " entries, expected map with a single key");
    }
    const auto it = value.begin();
    auto engine = by_text(it.key());
    if (!engine) return engine;
    if (!it.value().is_null()) {
      return std::unexpected(std::string("invalid type: ") + it.value().type_name() +
                             ", expected unit variant");
    }
    return engine;
  }
  return std::unexpected(std::string("invalid type: ") + value.type_name() +
                         ", expected enum TranscriptionEngine");
}

Json VoxletSettingsSnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["reason"] = optional_text(reason);
  out["locale"] = locale;
  return out;
}

Json WhisperSettingsSnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["reason"] = optional_text(reason);
  return out;
}

// Nothing is selected and both engines are unavailable with their not-checked reasons. can_change
// and operation_active keep their false defaults.
TranscriptionEngineSettingsSnapshot TranscriptionEngineSettingsSnapshot::at_launch() {
  TranscriptionEngineSettingsSnapshot out;
  out.apple = {"unavailable", std::string(kAppleNotCheckedReason), std::string(kSpeechLocale)};
  out.whisper = {"unavailable", std::string(kWhisperNotCheckedReason)};
  return out;
}

Json TranscriptionEngineSettingsSnapshot::to_json() const {
  Json out = Json::object();
  out["selected"] = selected ? Json(std::string(engine_text(*selected))) : Json(nullptr);
  out["canChange"] = can_change;
  out["operationActive"] = operation_active;
  out["apple"] = apple.to_json();
  out["whisper"] = whisper.to_json();
  return out;
}

Json ModelSetupOption::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["title"] = title;
  out["detail"] = detail;
  out["downloadBytes"] = download_bytes;
  out["installedBytes"] = installed_bytes;
  return out;
}

Json ModelSetupSnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  Json list = Json::array();
  for (const auto& option : options) list.push_back(option.to_json());
  out["options"] = std::move(list);
  out["selectedModelId"] = optional_text(selected_model_id);
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = total_bytes;
  out["error"] = optional_text(error);
  return out;
}

// Starts from the model's own object and adds two keys, so the page sees one flat object instead
// of a nested model.
Json ModelSettingsOption::to_json() const {
  Json out = model.to_json();
  out["stored"] = stored;
  out["active"] = active;
  return out;
}

Json ModelSettingsSnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  Json list = Json::array();
  for (const auto& option : options) list.push_back(option.to_json());
  out["options"] = std::move(list);
  out["activeModelId"] = optional_text(active_model_id);
  out["selectedModelId"] = optional_text(selected_model_id);
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = total_bytes;
  out["error"] = optional_text(error);
  out["changeActive"] = change_active;
  out["canChange"] = can_change;
  out["unavailableReason"] = optional_text(unavailable_reason);
  return out;
}

}  // namespace desktop
