/*
 * Checks how opening_label turns free text into a meeting title, and how label chooses between an
 * operator title, a derived title and a date fallback. The main test runs a table of named cases
 * through opening_label, each under SCOPED_TRACE so that a failure names its case. The cases pin
 * word counts, sentence ends, white space and control handling, and the 120-character cut.
 * Separate tests trace the cut point, invalid UTF-8, and the three label sources with their names.
 */
#include "meeting_title.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace session_core::meeting_title {
namespace {

// Concatenates `times` copies of unit; a count of zero or less gives an empty string.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct Case {
  std::string name;
  std::string text;
  // nullopt means no title can be derived from the text.
  std::optional<std::string> expected;
};

TEST(OpeningLabel, DerivesTitlesFromTheFirstSentence) {
  const std::string word30a = repeat("a", 30);
  const std::string word30b = repeat("b", 30);
  const std::string word30c = repeat("c", 30);
  const std::string word30d = repeat("d", 30);
  // "one two three four five " is 24 characters, so the run of 96 x's is a sixth word that ends
  // exactly at character 120.
  const std::string exactly120 = "one two three four five " + repeat("x", 96);  // 24 + 96
  // Each unit is three two-byte é characters plus a space, so 4 characters in 7 bytes. The 25
  // units give 100 characters in 175 bytes, which fits the limit only if characters are counted.
  const std::string accented = repeat("\xC3\xA9\xC3\xA9\xC3\xA9 ", 25);          // 100 characters
  // A first sentence of fewer than six words gives no title. A trailing point is dropped, while ?
  // and ! stay. The limit is applied before points are stripped: 119 characters plus a point fit
  // and lose only the point, while 120 plus a point are cut back to the last space, leaving five
  // words. Six 30-letter words are cut to three: three words and two spaces make 92 characters,
  // and a fourth word would reach 123.
  const Case cases[] = {
      {"five words then a long sentence",
       "We met about the budget. Then we talked for a very long time about many other things.",
       std::nullopt},
      {"six words and a point", "We met to review the budget.", "We met to review the budget"},
      {"question mark is kept", "Can we review the budget today?", "Can we review the budget today?"},
      {"exclamation ends the sentence", "Wow this is a great start! And more words follow here.",
       "Wow this is a great start!"},
      {"decimal point does not end it", "Revenue grew 3.5 percent over the last quarter. Next.",
       "Revenue grew 3.5 percent over the last quarter"},
      {"point before a quote does not end it",
       "He said \"stop.\" and then we all left the room. Later.",
       "He said \"stop.\" and then we all left the room"},
      {"terminator at the very end", "one two three four five six.", "one two three four five six"},
      {"no terminator at all", "one two three four five six seven", "one two three four five six seven"},
      {"white space of every kind collapses",
       "  one\ttwo\n three\xC2\xA0" "four\xE2\x80\x83" "five\r\n\u3000six",
       "one two three four five six"},
      {"leading white space disappears", "\n\n   one two three four five six", "one two three four five six"},
      {"a bell joins the halves of a word", "wo\x07rd two three four five six", "word two three four five six"},
      {"DEL and C1 controls are dropped", "a\x7F" "b c d e f \xC2\x9Fg", "ab c d e f g"},
      {"U+0085 is white space, not a control", "one\xC2\x85two three four five six", "one two three four five six"},
      {"control characters alone make no word", "one two three four five \x01\x02", std::nullopt},
      {"several trailing points all go", "one two three four five six...", "one two three four five six"},
      {"white space left before a stripped point goes too", "one two three four five six .",
       "one two three four five six"},
      {"six words of thirty letters are cut to three",
       word30a + " " + word30b + " " + word30c + " " + word30d + " " + word30a + " " + word30b + ".",
       word30a + " " + word30b + " " + word30c},
      {"one long first word keeps 120 characters",
       repeat("w", 130) + " two three four five six.", repeat("w", 120)},
      {"a long first word ending in points loses them",
       repeat("w", 118) + "....x two three four five six", repeat("w", 118)},
      {"exactly 120 characters are kept whole", exactly120, exactly120},
      {"120 characters with the final point lose only the point", exactly120.substr(0, 119) + ".",
       exactly120.substr(0, 119)},
      {"121 characters are cut at a word", exactly120 + ".", "one two three four five"},
      {"characters are counted, not bytes", accented, accented.substr(0, accented.size() - 1)},
      {"empty text", "", std::nullopt},
      {"only white space", " \t\n ", std::nullopt},
      {"only points", "......", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opening_label(c.text), c.expected);
  }
}

TEST(OpeningLabel, CutsAtTheLastSpaceWithinTheFirst120Characters) {
  // 20 words of five letters plus spaces: 119 characters end the 20th word,
  // so a 21st word crosses the limit and is dropped with its space.
  std::string text;
  for (int i = 0; i < 25; ++i) text += (i ? " " : "") + std::string("abcde");
  // The final point ends the only sentence, so all 25 words, 149 characters, go through the cut.
  auto label = opening_label(text + ".");
  ASSERT_TRUE(label);
  // The text is ASCII, so the byte size equals the character count.
  EXPECT_EQ(label->size(), 119u);
  EXPECT_EQ(label->back(), 'e');
}

TEST(OpeningLabel, InvalidUtf8ReadsAsReplacementCharacters) {
  // The 0xFF byte becomes U+FFFD, encoded as the three bytes EF BF BD.
  EXPECT_EQ(opening_label("one \xFF two three four five six"),
            "one \xEF\xBF\xBD two three four five six");
}

TEST(Label, ChoosesOperatorThenDerivedThenDate) {
  // An operator title wins even when derived text exists, and it is returned untouched,
  // surrounding white space included. An empty operator string still counts as the operator's.
  // Date carries no text.
  EXPECT_EQ(label(std::string("  Weekly sync\n"), std::string("derived words")),
            (Label{"  Weekly sync\n", LabelSource::Operator}));
  EXPECT_EQ(label(std::string(""), std::nullopt), (Label{"", LabelSource::Operator}));
  EXPECT_EQ(label(std::nullopt, std::string("derived words")),
            (Label{"derived words", LabelSource::Derived}));
  EXPECT_EQ(label(std::nullopt, std::nullopt), (Label{std::nullopt, LabelSource::Date}));
  EXPECT_EQ(source_name(LabelSource::Operator), "operator");
  EXPECT_EQ(source_name(LabelSource::Derived), "derived");
  EXPECT_EQ(source_name(LabelSource::Date), "date");
}

}  // namespace
}  // namespace session_core::meeting_title
