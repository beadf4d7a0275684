/*
 * Reads the command argument records (start attestation, journey timing, speaker analysis request,
 * library filter) from JSON, either as an object or as a positional array. Each `from_json` builds
 * a table of members whose read closures write straight into a local record, passes it to
 * `read_record`, and returns the record only when every read succeeded. The closures hold
 * references to that local record, so the table must not outlive it. On failure the caller gets
 * the first error message produced.
 */
#include "command_records.hpp"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "value_reader.hpp"

namespace desktop {
namespace {

// One member of a record: its key and how to read its value into the record.
struct Member {
  std::string_view key;
  bool required;
  // Converts one JSON value and stores it in the record field it was built for, or returns the
  // reader's message and leaves the field unchanged.
  std::function<std::expected<void, std::string>(const Json&)> read;
};

// Reads a record the way every command argument record is read: an object in
// its own key order (a known key is read where it stands; an unknown key is
// refused or skipped), then the first missing required key in declared order;
// or an array with exactly the members in declared order.
std::expected<void, std::string> read_record(const Json& value, std::string_view record_name,
                                             std::span<const Member> members, bool deny_unknown) {
  // The array form is matched by position only: the unknown-key and missing-key rules do not
  // apply, and optional members still need a slot. A LibraryFilterArgs array needs all five
  // elements, though each may be null.
  if (value.is_array()) {
    if (value.size() != members.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(members.size()) +
                             " elements");
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (auto r = members[i].read(value[i]); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) {
    return std::unexpected("invalid type: " + describe(value) + ", expected struct " + std::string(record_name));
  }
  std::vector<bool> seen(members.size(), false);
  // Members are read in the object's own order, so the error reported is the first bad value met
  // in that order.
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != it.key()) continue;
      known = true;
      seen[i] = true;
      if (auto r = members[i].read(it.value()); !r) return r;
    }
    // With `deny_unknown` false, an unknown key is skipped silently. The message lists the
    // members: one gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
    if (!known && deny_unknown) {
      // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
      std::string expected = members.size() > 2 ? "one of " : "";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) expected += members.size() == 2 ? " or " : ", ";
        expected += "`" + std::string(members[i].key) + "`";
      }
      return std::unexpected("unknown field `" + it.key() + "`, expected " + expected);
    }
  }
  // Required keys are checked only after every present key has been read, so a bad value is
  // reported before a missing key.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) return std::unexpected("missing field `" + std::string(members[i].key) + "`");
  }
  return {};
}

template <class T, class Reader>
Member required(std::string_view key, T& out, Reader reader) {
  // The reader returns an expected value, and only a successful result is moved into the field.
  return Member{key, true, [&out, reader](const Json& v) -> std::expected<void, std::string> {
                  auto r = reader(v);
                  if (!r) return std::unexpected(r.error());
                  out = std::move(*r);
                  return {};
                }};
}

template <class T, class Reader>
Member optional(std::string_view key, std::optional<T>& out, Reader reader) {
  return Member{key, false, [&out, reader](const Json& v) -> std::expected<void, std::string> {
                  // An explicit null clears the field before the reader runs, so readers never see
                  // null. An absent key never calls this closure and leaves the field empty.
                  if (v.is_null()) {
                    out.reset();
                    return {};
                  }
                  auto r = reader(v);
                  if (!r) return std::unexpected(r.error());
                  out = std::move(*r);
                  return {};
                }};
}

}  // namespace

std::expected<StartAttestation, std::string> StartAttestation::from_json(const Json& value) {
  StartAttestation out;
  const Member members[] = {
      required("participantsConsented", out.participants_consented, read_bool),
      required("headphones", out.headphones, read_bool),
      required("operatorAlone", out.operator_alone, read_bool),
  };
  // Unknown keys are refused here, so a misspelled attestation flag fails instead of defaulting to
  // false.
  if (auto r = read_record(value, "StartAttestation", members, true); !r) return std::unexpected(r.error());
  return out;
}

// Writes the same keys that `from_json` requires, so the result reads back unchanged.
Json StartAttestation::to_json() const {
  Json out = Json::object();
  out["participantsConsented"] = participants_consented;
  out["headphones"] = headphones;
  out["operatorAlone"] = operator_alone;
  return out;
}

std::expected<JourneyTiming, std::string> JourneyTiming::from_json(const Json& value) {
  JourneyTiming out;
  const Member members[] = {
      required("t0EpochMs", out.t0_epoch_ms, read_u64),
      required("t1EpochMs", out.t1_epoch_ms, read_u64),
      required("t2EpochMs", out.t2_epoch_ms, read_u64),
  };
  if (auto r = read_record(value, "JourneyTiming", members, true); !r) return std::unexpected(r.error());
  return out;
}

std::expected<SpeakerAnalysisRequest, std::string> SpeakerAnalysisRequest::from_json(const Json& value) {
  SpeakerAnalysisRequest out;
  const Member members[] = {
      required("meetingId", out.meeting_id, read_string),
      required("sourceTranscriptSha256", out.source_transcript_sha256, read_string),
  };
  // Unknown keys are allowed here, so extra fields in the request are ignored.
  if (auto r = read_record(value, "SpeakerAnalysisRequest", members, false); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

namespace library_reader {

std::expected<LibraryFilterArgs, std::string> LibraryFilterArgs::from_json(const Json& value) {
  LibraryFilterArgs out;
  const Member members[] = {
      optional("folderId", out.folder_id, read_string),
      optional("unfiled", out.unfiled, read_bool),
      optional("startEpochSeconds", out.start_epoch_seconds, read_u64),
      optional("endEpochSeconds", out.end_epoch_seconds, read_u64),
      optional("title", out.title, read_string),
  };
  if (auto r = read_record(value, "LibraryFilterArgs", members, true); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace library_reader
}  // namespace desktop
