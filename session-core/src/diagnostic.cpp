/*
 * Records failures as small redacted text files, one per code and body, and counts each repeat.
 * write_private_diagnostic builds the body and names the file from the body's SHA-256. Then, under
 * WRITE_LOCK, it reads any existing file, recovers its count and first-seen time with
 * parse_previous, and writes the body back with the new count and times. A thread-local flag makes
 * a nested call from the same thread fail with EDEADLK instead of blocking on a lock it already
 * holds.
 */
#include "diagnostic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "digest.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::diagnostic {

// It is held across the read of the old count and the write of the new one, so two writers of the
// same file cannot both read N and both write N+1.
std::mutex WRITE_LOCK;

namespace {

// Unicode White_Space: what counts as a gap between words of a detail.
bool is_unicode_whitespace(utf8proc_int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Splits UTF-8 text into its characters; an invalid byte becomes U+FFFD, so
// the file stays valid UTF-8 whatever the caller passed.
struct Char {
  utf8proc_int32_t cp;
  std::string bytes;
};
// utf8proc_iterate gives a non-positive length for a malformed sequence, and then only one byte is
// skipped. So a lead byte followed by an ASCII letter decodes to U+FFFD and then that letter.
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back({0xFFFD, "\xEF\xBF\xBD"});
      ++p;
      --left;
      continue;
    }
    out.push_back({cp, std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))});
    p += n;
    left -= n;
  }
  return out;
}

// Only bare digits parse: an empty string, a sign, surrounding spaces, trailing text such as "12x"
// or a value above 2^64-1 all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Previous {
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> first_seen;
};

// A last count= line that does not parse clears an earlier good value instead of keeping it.
Previous parse_previous(std::string_view content) {
  Previous prev;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // When several lines match, the last one decides.
    if (line.starts_with("count=")) prev.count = parse_u64(line.substr(6));
    if (line.starts_with("first_seen_epoch_seconds=")) prev.first_seen = parse_u64(line.substr(25));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return prev;
}

// What the writer knows of an existing file.
enum class Existing { Missing, Present, Damaged };

// Reads an existing diagnostic without following a link and under a cap: no
// file written here is longer, so anything larger is treated as damaged
// rather than read whole.
storage::IoResult<Existing> read_existing(const std::filesystem::path& path, std::string& content) {
  // The body is at most kBodyLimit bytes plus its newline. The three count lines, with 20-digit
  // numbers, take at most 118 bytes, which fits within the 256 allowed.
  constexpr std::size_t kCap = kBodyLimit + 1 + 256;
  // O_NOFOLLOW makes a final link fail instead of being read, and O_NONBLOCK keeps a FIFO from
  // hanging the open. Any error other than ENOENT is returned.
  auto fd = fsx::open_at(AT_FDCWD, path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().value() == ENOENT) return Existing::Missing;
    return std::unexpected(storage::IoError::from_code(fd.error()));
  }
  auto st = fsx::status_fd(fd->get());
  if (!st) return std::unexpected(storage::IoError::from_code(st.error()));
  if (!S_ISREG(st->mode)) return std::unexpected(storage::invalid_private_storage());
  // One byte beyond the cap is requested, so a longer file shows up as oversize without being read
  // whole.
  auto bytes = fsx::read_up_to(fd->get(), kCap + 1);
  if (!bytes) return std::unexpected(storage::IoError::from_code(bytes.error()));
  // A damaged file is later overwritten with a count of 1, as if it were new.
  if (bytes->size() > kCap) return Existing::Damaged;
  content = std::move(*bytes);
  return Existing::Present;
}

// Set while this thread is inside the writer: a panic raised in here reaches
// the panic hook on the same thread, which must not wait for itself.
thread_local bool t_inside_writer = false;

struct InsideWriter {
  InsideWriter() { t_inside_writer = true; }
  ~InsideWriter() { t_inside_writer = false; }
  InsideWriter(const InsideWriter&) = delete;
  InsideWriter& operator=(const InsideWriter&) = delete;
};

}  // namespace

// Runs of whitespace collapse to one space and vanish at either end, and a word holding any marked
// character is replaced whole: "open  /tmp/x failed" gives "open [redacted] failed".
std::string redact_detail(std::string_view detail) {
  std::string out;
  std::string word;
  bool redact = false;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += redact ? std::string("[redacted]") : word;
    word.clear();
    redact = false;
  };
  for (const auto& c : decode(detail)) {
    if (is_unicode_whitespace(c.cp)) {
      flush();
      continue;
    }
    if (c.cp == '/' || c.cp == '\\' || c.cp == '@' || c.cp == '=') redact = true;
    word += c.bytes;
  }
  flush();
  return out;
}

// Other bytes are dropped, not replaced, and scanning stops once 64 are kept: "Disk-Full" becomes
// "iskull".
std::string diagnostic_code_part(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out.empty() ? std::string("diagnostic") : out;
}

std::string diagnostic_body(std::string_view code, std::string_view detail) {
  // Only the detail is redacted; the code goes in whole, as lossy UTF-8.
  std::string body = "code=" + utf8_text::lossy(code) + "\ndetail=" + redact_detail(detail);
  // The cut happens before the newline is added, so the body is at most kBodyLimit + 1 bytes. A
  // three-byte character starting at kBodyLimit - 1 is dropped whole.
  if (body.size() > kBodyLimit) {
    std::size_t cut = kBodyLimit;
    // Back up to the start of the character the limit falls into.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
  }
  body += '\n';
  return body;
}

// Naming the file by the body's digest is what merges repeats: "open /a" and "open /b" both redact
// to "open [redacted]", so they share one file and one count.
std::string diagnostic_file_name(std::string_view code, std::string_view body) {
  const auto digest = digest::sha256(body);
  std::array<std::uint8_t, 16> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return diagnostic_code_part(code) + "-" + uuid::format(id) + ".txt";
}

storage::IoResult<std::filesystem::path> write_private_diagnostic(const std::filesystem::path& diagnostics_dir,
                                                                  std::string_view code, std::string_view detail) {
  return write_private_diagnostic(diagnostics_dir, code, detail, clock::system_clock());
}

storage::IoResult<std::filesystem::path> write_private_diagnostic(const std::filesystem::path& diagnostics_dir,
                                                                  std::string_view code, std::string_view detail,
                                                                  const clock::Clock& clock) {
  if (t_inside_writer) return std::unexpected(storage::IoError::from_errno(EDEADLK));
  InsideWriter inside;

  if (auto r = storage::create_private_dir(diagnostics_dir); !r) return std::unexpected(r.error());
  const std::string body = diagnostic_body(code, detail);
  const std::filesystem::path path = diagnostics_dir / diagnostic_file_name(code, body);
  const std::int64_t now_signed = clock.now_unix_seconds();
  // A clock reading before the epoch is recorded as 0.
  const std::uint64_t now = now_signed < 0 ? 0 : static_cast<std::uint64_t>(now_signed);

  std::lock_guard lock(WRITE_LOCK);
  std::string content;
  auto existing = read_existing(path, content);
  if (!existing) return std::unexpected(existing.error());

  std::uint64_t count = 1;
  std::uint64_t first_seen = now;
  if (*existing == Existing::Present) {
    const Previous prev = parse_previous(content);
    if (prev.count) {
      // The count stops at the largest 64-bit value instead of wrapping to 0.
      count = *prev.count == std::numeric_limits<std::uint64_t>::max() ? *prev.count : *prev.count + 1;
      // first_seen is kept only when a count parsed; without one, the file restarts at 1 with the
      // current time.
      first_seen = prev.first_seen.value_or(now);
    }
  }

  const std::string text = body + "count=" + std::to_string(count) + "\nfirst_seen_epoch_seconds=" +
                           std::to_string(first_seen) + "\nlast_seen_epoch_seconds=" + std::to_string(now) + "\n";
  // Only a missing file is created new; a present or damaged one is replaced.
  auto written = *existing == Existing::Missing ? storage::durable_create_new(path, text)
                                                : storage::durable_replace(path, text);
  if (!written) return std::unexpected(written.error());
  return path;
}

}  // namespace session_core::diagnostic
