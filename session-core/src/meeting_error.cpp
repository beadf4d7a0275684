/*
 * Turns a MeetingError into text: display gives the message shown for each variant, kind_name
 * gives the variant's name, and from_json wraps a JSON error's message as the Json variant.
 */
#include "meeting_error.hpp"

#include "json.hpp"

namespace session_core::meeting {

MeetingError MeetingError::from_json(const json::JsonError& error) { return json_message(error.message); }

std::string display(const MeetingError& error) {
  switch (error.kind) {
    case MeetingError::Malformed:
      return "meeting record is malformed: " + error.text;
    case MeetingError::ArtifactChanged:
      return "meeting artifact is missing or changed";
    case MeetingError::InvalidStorage:
      return "private meeting storage is invalid";
    case MeetingError::Io:
      // An Io error whose io is unset displays as empty text.
      return error.io ? storage::display(*error.io) : std::string();
    case MeetingError::Json:
      return error.text;
  }
  // Reached only when kind holds a value outside the enum, such as one made by a cast.
  return {};
}

std::string_view kind_name(MeetingError::Kind kind) {
  switch (kind) {
    case MeetingError::Malformed:
      return "Malformed";
    case MeetingError::ArtifactChanged:
      return "ArtifactChanged";
    case MeetingError::InvalidStorage:
      return "InvalidStorage";
    case MeetingError::Io:
      return "Io";
    case MeetingError::Json:
      return "Json";
  }
  return {};
}

}  // namespace session_core::meeting
