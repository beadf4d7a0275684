/*
 * Checks a list of vocabulary range replacements. It allows at most 64 entries, each with a
 * non-empty range, a 1 to 512 byte replacement free of control characters, and a lower-case 64-hex
 * source digest. The list must run in strictly increasing order without overlap.
 */
#include "vocabulary_range.hpp"

#include <string_view>

#include "digest.hpp"

namespace session_core::local_vocabulary {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL.
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080-U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool vocabulary_range_replacements_are_valid(
    const std::vector<VocabularyRangeReplacement>& replacements) {
  if (replacements.size() > 64) return false;
  const VocabularyRangeReplacement* previous = nullptr;
  for (const auto& r : replacements) {
    if (r.char_start >= r.char_end) return false;
    if (r.replacement.empty() || r.replacement.size() > 512) return false;
    if (has_control_character(r.replacement)) return false;
    if (!digest::is_lower_hex64(r.source_sha256)) return false;
    if (previous) {
      const bool later_turn = r.turn > previous->turn;
      // In one turn, a range may start where the previous one ends: [0,5) then [5,9) passes, while
      // [0,5) then [4,9) fails.
      const bool same_turn_after = r.turn == previous->turn && r.char_start >= previous->char_end;
      if (!later_turn && !same_turn_after) return false;
    }
    previous = &r;
  }
  return true;
}

}  // namespace session_core::local_vocabulary
