// The Unicode operations the library's labels and search rest on, all from
// one ICU data set so segmentation, NFC and case mapping agree on a version.
//
// Every offset here counts Unicode scalars, never bytes or UTF-16 units: that
// is the unit the library hands out to the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace session_core::unicode_text {

// The scalars of valid UTF-8 text (an invalid sequence becomes U+FFFD).
std::u32string scalars(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::size_t scalar_count(std::string_view utf8);

// Unicode normalisation form C.
std::string nfc(std::string_view utf8);
bool is_nfc(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);

// The text without White_Space scalars at either end.
std::string trim_white_space(std::string_view utf8);

// Text prepared for exact matching: each extended grapheme cluster put into
// NFC, then every scalar replaced by its full lower-case mapping on its own
// (no context, so a capital sigma is always a small sigma). Each output
// scalar keeps the scalar range [start, end) of the cluster it came from.
struct FoldedText {
  std::u32string scalars;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};
// Without ranges only the scalars are produced (cheaper, for a first look).
FoldedText fold(std::string_view utf8, bool with_ranges = true);

// The same fold without ranges, on the text as a whole (what a caller that
// needs no offsets would do); used as a measuring stick for `fold`.
std::u32string fold_whole(std::string_view utf8);

}  // namespace session_core::unicode_text
