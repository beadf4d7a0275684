// Reads of the files of a meeting directory. Looser than the descriptor checks
// of storage.hpp: only the file type and the nine rwx bits are examined (0600
// files, 0700 directories), a symbolic link in the last component fails the
// open, and a whole-file read happens only under a size cap. Nothing here
// repairs anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "fsx.hpp"
#include "meeting_error.hpp"

namespace session_core::meeting {

// Caps the callers use for whole-file reads.
inline constexpr std::uint64_t kRecordCap = 262144;           // meeting records, capture receipts
inline constexpr std::uint64_t kModelReceiptCap = 32768;      // model receipts
inline constexpr std::uint64_t kModelCatalogCap = 131072;     // model catalog
inline constexpr std::uint64_t kTranscriptCap = 16 * 1024 * 1024;  // transcripts

// Opens `path` read-only (no symlink in the last component; non-blocking, so a
// FIFO cannot stall it). Open/stat failure: Io. Not a regular 0600 file: InvalidStorage.
std::expected<fsx::UniqueFd, MeetingError> open_private_file(const std::filesystem::path& path);
// The same, handing back in `status` the descriptor's status it checked.
std::expected<fsx::UniqueFd, MeetingError> open_private_file(const std::filesystem::path& path,
                                                             fsx::FileStatus* status);

// The whole content of a private file of at most `cap` bytes. Larger (by its
// status, or because more than `cap` bytes arrived while reading): InvalidStorage.
std::expected<std::string, MeetingError> read_private_bytes(const std::filesystem::path& path,
                                                            std::uint64_t cap);

// Test seam: runs between the size check and the read, so a test can grow the
// file in between.
struct ReadSteps {
  std::function<void()> after_size_check;
};
std::expected<std::string, MeetingError> read_private_bytes(const std::filesystem::path& path,
                                                            std::uint64_t cap, const ReadSteps& steps);

// Bytes read once together with the SHA-256 of exactly those bytes, so a
// caller hashes what it parses (no second read that could see other content).
struct HashedBytes {
  std::string bytes;
  std::string sha256;  // 64 lower-case hex digits
};
// As read_private_bytes, plus the digest of the returned bytes.
std::expected<HashedBytes, MeetingError> read_private_bytes_hashed(const std::filesystem::path& path,
                                                                   std::uint64_t cap);

// SHA-256 (64 lower-case hex digits) of a private file, streamed in 64 KiB reads; no cap.
std::expected<std::string, MeetingError> hash_private_file(const std::filesystem::path& path);

// `path` (not followed if a link) is a directory whose rwx bits are exactly
// 0700. Status failure: Io; otherwise InvalidStorage.
std::expected<void, MeetingError> require_private_directory(const std::filesystem::path& path);

// The same check on a status already taken (not following a link).
std::expected<void, MeetingError> require_private_directory(const fsx::FileStatus& status);

}  // namespace session_core::meeting
