// The error of every meeting-file operation: reading, validating, loading and
// writing meeting records, capture receipts and artifacts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage.hpp"

namespace session_core::json {
struct JsonError;
}

namespace session_core::meeting {

struct MeetingError {
  // Variants in order. Malformed carries a fixed text, Io an I/O error and
  // Json the reader's or writer's message; the other two carry nothing.
  enum Kind : std::uint8_t { Malformed, ArtifactChanged, InvalidStorage, Io, Json };
  Kind kind = InvalidStorage;
  std::string text;                    // Malformed: the fixed text; Json: the message
  std::optional<storage::IoError> io;  // set exactly when kind == Io

  static MeetingError malformed(std::string text) { return {Malformed, std::move(text), std::nullopt}; }
  static MeetingError artifact_changed() { return {ArtifactChanged, {}, std::nullopt}; }
  static MeetingError invalid_storage() { return {InvalidStorage, {}, std::nullopt}; }
  static MeetingError from_io(storage::IoError error) { return {Io, {}, std::move(error)}; }
  static MeetingError from_json(const json::JsonError& error);
  static MeetingError json_message(std::string message) { return {Json, std::move(message), std::nullopt}; }

  friend bool operator==(const MeetingError&, const MeetingError&) = default;
};

// "meeting record is malformed: {text}", "meeting artifact is missing or
// changed", "private meeting storage is invalid", or the carried error's text.
std::string display(const MeetingError& error);

// The variant's name, for logs and test failure output.
std::string_view kind_name(MeetingError::Kind kind);

}  // namespace session_core::meeting
