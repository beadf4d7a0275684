// The files a recording creates, checks and commits in its meeting directory,
// and the small checks of processes, durations and worker digests that the
// capture task applies. Plain functions: no lock, no model, no diagnostic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "app_model.hpp"
#include "capture_records.hpp"
#include "meeting.hpp"
#include "ownership.hpp"

namespace desktop {

inline constexpr std::string_view kDigestSetInvalidText = "worker artifact digest set is invalid";
inline constexpr std::string_view kDigestMismatchText = "worker digest does not match the private artifact";
inline constexpr std::string_view kNotAwaitingCaptureText = "meeting is not awaiting a finalized capture";
inline constexpr std::string_view kElapsedOutOfRangeText = "capture elapsed time is outside the supported range";
inline constexpr std::string_view kSelfExecutable = "/proc/self/exe";

// The digest-set names of "capture.finalize" with their files.
inline constexpr std::string_view kCaptureSessionDigest = "capture-session";
inline constexpr std::string_view kCaptureMicDigest = "capture-mic";
inline constexpr std::string_view kCaptureSystemDigest = "capture-system";

using DigestMap = std::map<std::string, std::string>;

struct AttemptContext {
  std::filesystem::path meeting_dir;
  std::string application_build_sha256;
};

// Where a new meeting directory is built before it is renamed into meetings/
// (in the storage root; start-up removes what a crash left there).
inline constexpr std::string_view kMeetingStagingDirectory = ".meeting-staging";

// Creates meetings/<id> and its capture directory (0700), `attempt.json` and
// the first `meeting.json` ("recovered-interrupted", only the attempt), built
// aside and published whole. A failure removes what was built; an existing
// meetings/<id> is never touched (the rename fails with "File exists").
// `executable` is the running application's program (hashed for the build digest).
std::expected<AttemptContext, std::string> create_attempt(const StorageContext& storage, std::string_view meeting_id,
                                                          std::string_view attempt_id, std::uint64_t retention_days,
                                                          const StartAttestation& attestation,
                                                          const std::filesystem::path& executable =
                                                              std::filesystem::path(kSelfExecutable));

// Reads a meeting's stored `attempt.json` back under its rules: it must still
// be the file the record names ("capture attempt no longer matches its
// meeting record"), a private file of at most 256 KiB that reads as a receipt
// meeting the content rules ("capture attempt metadata is invalid").
std::expected<CaptureAttemptReceipt, std::string> load_attempt_receipt(const std::filesystem::path& meeting_dir,
                                                                       const session_core::meeting::MeetingRecord& record);

// Writes `ownership.json` once (create-new, durable).
std::expected<void, std::string> write_ownership_receipt(const std::filesystem::path& meeting_dir,
                                                         const session_core::supervision::OwnershipReceipt& receipt);

// Verifies the three capture files against the digests and commits the
// "incomplete" record as "captured" with audio "retained". With a storage
// root, the two legs are hashed as always and also remembered there as
// verified (audio_verification), so that the meeting's first note view does
// not hash them again.
std::expected<void, std::string> commit_captured_meeting(const std::filesystem::path& meeting_dir,
                                                         const DigestMap& digests,
                                                         const std::optional<std::filesystem::path>& remember_in = {});

// The reference of `relative`, whose digest must equal `expected`.
std::expected<session_core::meeting::ArtifactRef, std::string> verified_artifact(
    const std::filesystem::path& meeting_dir, std::string_view relative, std::string_view expected);

// Exactly the expected names, each with 64 lower-case hexadecimal digits.
std::expected<DigestMap, std::string> exact_digests(const DigestMap& digests,
                                                    std::initializer_list<std::string_view> expected);

// A duration on the 16 kHz clock: at least one sample, at most 24 hours.
std::expected<std::uint64_t, std::string> elapsed_samples(MonotonicDuration duration);

// The identity of a live process.
std::expected<session_core::supervision::ProcessIdentity, std::string> inspect_process(
    pid_t pid, const std::filesystem::path& storage_root);

}  // namespace desktop
