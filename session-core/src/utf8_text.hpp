// UTF-8 checks shared inside session-core: whether stored names are valid
// UTF-8, and the lossy form used where a name must be shown or embedded
// whatever bytes it holds. Internal to session-core; users link utf8proc
// (every session-core library does, through sc_storage).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <utf8proc.h>

namespace session_core::utf8_text {

// True when every byte belongs to a valid UTF-8 sequence.
inline bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) return false;
    p += used;
    left -= used;
  }
  return true;
}

// The text with every byte that does not start a valid sequence replaced by
// U+FFFD; valid text comes back unchanged.
inline std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      --left;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(used));
    p += used;
    left -= used;
  }
  return out;
}

}  // namespace session_core::utf8_text
