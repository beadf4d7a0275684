// Saved speaker names: the per-meeting side document
// `meetings/<id>/speaker-corrections.json` ("speaker-corrections/1").
//
// The stored transcript is never changed. Each correction names one speaker
// group of one transcript revision (bound by its SHA-256): the microphone group
// "Me", the system-audio group "Them", or the turns without a source speaker
// (null). The file only grows: every correction is appended, up to 1000, and
// the latest one of a group wins. Naming a group back to its source label
// ("Me", "Them", "Unattributed") removes its display name.
//
// The file is compact JSON (no white space, keys in declared order, no final
// newline), a private 0600 file of at most 1 MiB, and is only ever replaced
// whole by a durable replacement, so a reader sees the old or the new file.
// A document that cannot be used is never repaired or overwritten.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::speaker_correction {

using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kCorrectionsFileName = "speaker-corrections.json";
inline constexpr std::uint64_t kCorrectionsCap = 1048576;
inline constexpr std::size_t kMaxOperations = 1000;
inline constexpr std::string_view kUnattributedLabel = "Unattributed";

// Refusal sentences of normalize_replacement and append.
inline constexpr std::string_view kNameRefused = "Use a speaker name between 1 and 80 characters.";
inline constexpr std::string_view kNoLongerValid =
    "That speaker correction is no longer valid. Reopen the meeting and try again.";
inline constexpr std::string_view kUnreadable =
    "Saved speaker corrections could not be read, so they were not replaced.";
inline constexpr std::string_view kTooMany =
    "This meeting has too many saved speaker corrections to add another.";
inline constexpr std::string_view kAlreadyRecorded = "That speaker correction was already recorded.";
inline constexpr std::string_view kNotSaved = "That speaker correction could not be saved.";

enum class SpeakerCorrectionsSchema { V1 };  // "speaker-corrections/1"

// A presented turn's source speaker: null, "Me" or "Them" (free texts only in
// a transcript without channel attribution; those cannot be corrected).
using SourceSpeaker = std::optional<std::string>;

struct StoredCorrection {
  Uuid operation_id{};
  std::string source_transcript_sha256;
  SourceSpeaker source_speaker;
  std::string replacement;  // normalized form
  std::uint64_t applied_at_epoch_seconds = 0;
  friend bool operator==(const StoredCorrection&, const StoredCorrection&) = default;
};

struct StoredCorrections {
  SpeakerCorrectionsSchema schema = SpeakerCorrectionsSchema::V1;
  Uuid meeting_id{};
  std::vector<StoredCorrection> operations;  // oldest first
  friend bool operator==(const StoredCorrections&, const StoredCorrections&) = default;
};

// Source speaker -> display name, null first, then by byte order.
using LabelMap = std::map<SourceSpeaker, std::string>;

// "Me", "Them", any other text as it is, or "Unattributed" for null.
std::string source_label(const SourceSpeaker& speaker);

// The outcome of reading the document.
struct ReadOutcome {
  enum class State { Absent, Valid, Unusable };
  State state = State::Absent;
  StoredCorrections document;  // meaningful when Valid
};

// Absent only when the file does not exist (ENOENT). Any other failure to look
// at it, read it (private file, 1 MiB cap), parse it or validate it against
// the meeting id and the document rules makes it Unusable.
ReadOutcome read_document(const std::filesystem::path& meeting_dir, const Uuid& meeting_id);

// The label map the saved corrections give the transcript `transcript_sha256`.
// Fails (without detail) for a malformed digest or an unusable document; an
// absent document gives an empty map.
struct CorrectionsUnreadable {};
std::expected<LabelMap, CorrectionsUnreadable> current_labels(const std::filesystem::path& meeting_dir,
                                                              const Uuid& meeting_id,
                                                              std::string_view transcript_sha256);

// Trims Unicode white space at both ends; the rest must be 1 to 80 bytes of
// UTF-8 without control characters. Otherwise kNameRefused.
std::expected<std::string, std::string> normalize_replacement(std::string_view text);

// Appends one correction (its replacement is normalized first) and durably
// replaces the file. Every refusal (one of the sentences above) leaves the
// file as it was.
std::expected<void, std::string> append(const std::filesystem::path& meeting_dir, const Uuid& meeting_id,
                                        StoredCorrection correction);

// The exact stored bytes of a document (compact, keys in order).
std::expected<std::string, std::string> encode(const StoredCorrections& document);

}  // namespace desktop::speaker_correction
