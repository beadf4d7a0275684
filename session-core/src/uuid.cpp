/*
 * Makes and checks 16-byte UUIDs. `new_v4` fills bytes from getrandom, stamps the version and
 * variant bits, and formats them as 8-4-4-4-12 lower-case hex. `parse` reads either letter case
 * back into bytes, while the `is_lower_*` checks accept only the lower-case form.
 */
#include "uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace session_core::uuid {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Short reads are continued from where they stopped; EINTR retries, and any other error
    // aborts.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // identifiers without entropy would not be unique
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string format(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

std::string new_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b.data(), b.size());
  // The high nibble of byte 6 becomes 4, the version.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the RFC variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format(b);
}

bool is_lower_hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_lower_v4(std::string_view t) {
  // Character 14 is byte 6's high nibble (the version); character 19 is byte 8's high nibble, and
  // 8, 9, a or b means bits 10xx.
  return is_lower_hyphenated(t) && t[14] == '4' &&
         (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

std::optional<std::array<std::uint8_t, 16>> parse(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each non-hyphen position starts a digit pair, so the pairs fill exactly 16 bytes.
    const int hi = hex(t[i]);
    const int lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace session_core::uuid
