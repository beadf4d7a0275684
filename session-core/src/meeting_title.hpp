// The title a meeting is shown with: the operator's own title, else one derived
// from the opening words of its transcript, else (no text) the meeting's date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace session_core::meeting_title {

// A short title from the first sentence of `text`: white space collapsed,
// control characters dropped, at least six words, cut to 120 characters at a
// word boundary, trailing points removed. Nothing when the text yields none.
std::optional<std::string> opening_label(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

enum class LabelSource { Operator, Derived, Date };

// "operator", "derived" or "date".
std::string_view source_name(LabelSource source);

struct Label {
  std::optional<std::string> text;
  LabelSource source = LabelSource::Date;
  friend bool operator==(const Label&, const Label&) = default;
};

// The operator title when present (unchanged), else the derived title, else
// no text with source Date.
Label label(const std::optional<std::string>& operator_title,
            const std::optional<std::string>& derived_title);

}  // namespace session_core::meeting_title
