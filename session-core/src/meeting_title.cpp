#include "meeting_title.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace session_core::meeting_title {
namespace {

constexpr std::size_t kMinimumWords = 6;
constexpr std::size_t kMaximumCharacters = 120;

// General category Cc.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_terminator(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Transcript text is UTF-8; a byte that does not start a valid sequence reads
// as U+FFFD so that one bad byte cannot hide the rest of the text.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) {
      out.push_back(0xFFFD);
      used = 1;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
    p += used;
    left -= used;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& chars) {
  std::string out;
  out.reserve(chars.size());
  utf8proc_uint8_t buffer[4];
  for (char32_t c : chars) {
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> opening_label(std::string_view text) {
  const std::vector<char32_t> chars = decode(text);

  // 1. The first sentence: up to the first terminator that is followed by
  // white space or ends the text.
  std::size_t end = chars.size();
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_terminator(chars[i])) continue;
    if (i + 1 == chars.size() || is_white_space(chars[i + 1])) {
      end = i + 1;
      break;
    }
  }

  // 2. Collapse white space runs into single spaces; drop control characters.
  std::vector<char32_t> collapsed;
  collapsed.reserve(end);
  bool space_pending = false;
  for (std::size_t i = 0; i < end; ++i) {
    const char32_t c = chars[i];
    if (is_white_space(c)) {
      if (!collapsed.empty()) space_pending = true;
    } else if (is_control(c)) {
      continue;
    } else {
      if (space_pending) collapsed.push_back(U' ');
      space_pending = false;
      collapsed.push_back(c);
    }
  }

  // 3. Six words at least.
  if (collapsed.empty()) return std::nullopt;
  const auto spaces = static_cast<std::size_t>(std::count(collapsed.begin(), collapsed.end(), U' '));
  if (spaces + 1 < kMinimumWords) return std::nullopt;

  // 4. At most 120 characters, cut at the last space inside them when there is one.
  if (collapsed.size() > kMaximumCharacters) {
    collapsed.resize(kMaximumCharacters);
    auto last_space = std::find(collapsed.rbegin(), collapsed.rend(), U' ');
    if (last_space != collapsed.rend()) {
      collapsed.erase(std::prev(last_space.base()), collapsed.end());
    }
  }

  // 5. Trailing points first, then trailing white space.
  while (!collapsed.empty() && collapsed.back() == U'.') collapsed.pop_back();
  while (!collapsed.empty() && is_white_space(collapsed.back())) collapsed.pop_back();
  if (collapsed.empty()) return std::nullopt;
  return encode(collapsed);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view source_name(LabelSource source) {
  switch (source) {
    case LabelSource::Operator:
      return "operator";
    case LabelSource::Derived:
      return "derived";
    case LabelSource::Date:
      return "date";
  }
  return "date";
}

Label label(const std::optional<std::string>& operator_title,
            const std::optional<std::string>& derived_title) {
  if (operator_title) return Label{operator_title, LabelSource::Operator};
  if (derived_title) return Label{derived_title, LabelSource::Derived};
  return Label{std::nullopt, LabelSource::Date};
}

}  // namespace session_core::meeting_title
