// One local-vocabulary replacement over a character range of a transcript
// turn, as note-generation requests carry it, and the rule a list of them
// must follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace session_core::local_vocabulary {

struct VocabularyRangeReplacement {
  std::uint32_t turn = 0;
  std::uint32_t char_start = 0;
  std::uint32_t char_end = 0;
  std::string source_sha256;
  std::string replacement;
  friend bool operator==(const VocabularyRangeReplacement&,
                         const VocabularyRangeReplacement&) = default;
};

// At most 64 entries; each a non-empty range, a lower-case source digest and a
// replacement of 1 to 512 bytes without control characters; ordered by turn,
// then by start, ranges of one turn touching at most (equal starts refused).
bool vocabulary_range_replacements_are_valid(
    const std::vector<VocabularyRangeReplacement>& replacements);

// True when the UTF-8 text holds a code point U+0000-U+001F or U+007F-U+009F.
bool has_control_character(std::string_view text);

}  // namespace session_core::local_vocabulary
