// Private diagnostics: failures the user cannot act on, kept as small private
// text files in the diagnostics directory of the storage root, one file per
// distinct code and redacted detail. A repeat raises the count in that file.
//
// File name: the code reduced to [a-z0-9_] (at most 64, "diagnostic" when none
// is left), "-", the first 16 bytes of SHA-256(body) written as a UUID, ".txt".
// Content: "code=<code>\ndetail=<redacted>" cut to 16255 bytes on a character
// boundary plus "\n" (the body), then the count and the first/last-seen times.
// Every word of the detail containing "/", "\", "@" or "=" becomes "[redacted]".
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "storage.hpp"

namespace session_core::diagnostic {

// Serialises every diagnostic write of the process.
extern std::mutex WRITE_LOCK;

inline constexpr std::size_t kBodyLimit = 16255;

// Writes (or counts again) the diagnostic `code`/`detail` in `diagnostics_dir`
// (created 0700 if missing) and returns the file's path. A call from a thread
// that is already inside this writer (a panic while writing) fails at once with
// EDEADLK instead of waiting for itself.
storage::IoResult<std::filesystem::path> write_private_diagnostic(
    const std::filesystem::path& diagnostics_dir, std::string_view code, std::string_view detail);
// The same with an injected clock.
storage::IoResult<std::filesystem::path> write_private_diagnostic(
    const std::filesystem::path& diagnostics_dir, std::string_view code, std::string_view detail,
    const clock::Clock& clock);

// The pieces, exposed for tests and for callers that show the same redaction.
std::string redact_detail(std::string_view detail);
std::string diagnostic_code_part(std::string_view code);
// "code=<code>\ndetail=<redacted detail>" cut to kBodyLimit bytes on a character boundary, plus "\n".
std::string diagnostic_body(std::string_view code, std::string_view detail);
std::string diagnostic_file_name(std::string_view code, std::string_view body);

}  // namespace session_core::diagnostic
