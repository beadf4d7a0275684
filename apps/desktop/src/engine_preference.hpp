// The stored transcription-engine preference, `profile/transcription-engine.json`
// under the storage root ("transcription-engine-preference/1"): compact JSON,
// no final line feed, keys `schema` then `selected`.
//
// Load and store take no lock of their own; their callers hold the command
// lock or the product operation claim, so two stores never run at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings_snapshots.hpp"
#include "storage.hpp"

namespace desktop {

inline constexpr std::string_view kEnginePreferenceSchema = "transcription-engine-preference/1";
inline constexpr std::string_view kEnginePreferencePath = "profile/transcription-engine.json";
inline constexpr std::uint64_t kEnginePreferenceMaxBytes = 4096;
inline constexpr std::string_view kEnginePreferenceInvalid = "the stored transcription engine preference is invalid";
inline constexpr std::string_view kEnginePreferenceUnsafe = "the stored transcription engine preference is unsafe";

// The exact bytes of the record for `engine`.
std::string encode_transcription_engine_preference(TranscriptionEngine engine);

// Parses the record: an object with exactly `schema` and `selected`, or the
// array [schema, selected]. The JSON reader's text, or the invalid-preference
// text for another schema.
std::expected<TranscriptionEngine, std::string> parse_transcription_engine_preference(std::string_view bytes);

// No preference when the file does not exist (or cannot be looked up);
// otherwise the stored engine, or the storage, meeting-file or JSON text.
std::expected<std::optional<TranscriptionEngine>, std::string> load_transcription_engine_preference(
    const session_core::storage::StorageRoot& root);

// Replaces the record durably (private temporary sibling, flush, rename,
// directory flush). A failed store leaves the previous file in place.
std::expected<void, std::string> store_transcription_engine_preference(
    const session_core::storage::StorageRoot& root, TranscriptionEngine engine);

}  // namespace desktop
