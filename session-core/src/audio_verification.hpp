// Remembered verifications of recorded audio.
//
// The start-up scan checks every retained recording against the digest its
// meeting record holds. Reading hours of audio at every start makes start-up
// grow with the audio kept, so a successful check is remembered, keyed by
// everything the file system says about the file: device, inode, size,
// modification and change times in nanoseconds, birth time and generation.
// While a VerificationScope is alive on a thread, a check there whose file
// shows exactly a remembered identity with the same digest is taken as proven
// without reading the file. Anything else reads and hashes the whole file.
//
// What is remembered lives in memory for the process and in a private cache
// file in the storage root. A missing, unreadable or damaged cache file, or a
// system clock that moved since it was written, means that nothing is taken as
// proven and every file is hashed again.
//
// Checks outside a scope (a release, a transcription, export, a retry)
// always hash in full: they act on the audio, and what they read must be what
// they checked. The note view and playback check a meeting's legs inside a
// scope; playback then hashes the leg it plays on the descriptor the player
// gets.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fsx.hpp"

namespace session_core::audio_verification {

inline constexpr std::string_view kCacheFileName = ".audio-verification.json";
inline constexpr std::string_view kCacheSchema = "audio-verification/1";
// The cache file is never read beyond this (about 25,000 recordings).
inline constexpr std::uint64_t kCacheCap = 8 * 1024 * 1024;

// Everything that must be unchanged for a remembered digest to still hold.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  fsx::Timestamp modified;
  fsx::Timestamp changed;
  std::optional<fsx::Timestamp> birth;  // absent where the file system keeps none
  std::uint32_t generation = 0;         // 0 where the file system has none
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ScopeState;

// What a scope writes back when it ends.
enum class ScopeKeeps : std::uint8_t {
  // Only what this scope proved or hashed: the start-up scan checks every
  // recording, so anything it did not meet is gone.
  OnlyWhatItChecked,
  // Everything remembered before, less what this scope found changed, plus
  // what it proved or hashed: a view that checks one meeting's legs.
  AlsoTheRest,
};

// Whether a check in the scope may take a file as proven by its identity.
enum class ScopeProves : std::uint8_t {
  ByIdentity,
  // Every check hashes in full, as outside a scope, and only remembers: where
  // a recording has just been written and is verified for the first time.
  // Such a check waits (at most a few hundredths of a second) for the file's
  // time stamps to settle, so that what it hashed can be remembered.
  Never,
};

// Remembering and proving on the calling thread, for `root` (the storage
// root). Loads the cache (from memory, else from the file) on construction;
// on destruction writes back what `keeps` says, unless that is what the cache
// already holds. A scope opened while another is alive on the thread does
// nothing: the outer one remembers for both.
class VerificationScope {
 public:
  explicit VerificationScope(const std::filesystem::path& root, ScopeKeeps keeps = ScopeKeeps::OnlyWhatItChecked,
                             ScopeProves proves = ScopeProves::ByIdentity);
  ~VerificationScope();
  VerificationScope(const VerificationScope&) = delete;
  VerificationScope& operator=(const VerificationScope&) = delete;

 private:
  ScopeState* state_;
};

struct FileCheck {
  bool matches = false;    // the file's content has `expected_sha256`
  std::uint64_t size = 0;  // the file's size (bytes hashed when it was hashed)
};

// `fd` is open read-only on a checked private file, at offset 0. Inside a
// scope: proven by identity when possible, otherwise hashed and, on a match
// with settled time stamps, remembered. Outside a scope: always hashed.
// `opened`, when given, is the descriptor's status taken as it was opened,
// with nothing read since: the identity before the read is taken from it.
std::expected<FileCheck, std::error_code> check_file(int fd, std::string_view expected_sha256,
                                                     const fsx::FileStatus* opened = nullptr);

// The SHA-256 of a small file open read-only on `fd` at offset 0. Inside a
// scope, a file whose identity is exactly one this scope already hashed with
// settled time stamps gets that digest without being read again; the start-up
// scan checks the same receipts several times. This memory lives only as
// long as the scope and is never written. Outside a scope: always hashed.
// `opened` is as for check_file.
std::expected<std::string, std::error_code> small_file_digest(int fd, const fsx::FileStatus* opened = nullptr);

// Process-wide totals, for tests and benchmarks.
struct Counters {
  std::uint64_t hashed = 0;  // files read in full by check_file
  std::uint64_t proven = 0;  // files taken as unchanged by their identity
  std::uint64_t small_hashed = 0;   // small files read by small_file_digest
  std::uint64_t small_repeated = 0; // small files answered from the scope's memory
};
Counters counters();

}  // namespace session_core::audio_verification
