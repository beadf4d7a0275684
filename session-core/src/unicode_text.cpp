/*
 * Converts between UTF-8 and scalar strings, normalises to NFC, trims White_Space and folds text
 * for exact matching, with utf8proc for UTF-8 and ICU for normalisation, case mapping and grapheme
 * segmentation. `fold` takes one of three paths: all-ASCII text lowered byte by byte, a no-ranges
 * shortcut when every scalar is an NFC-stable starter, and a general path that cuts the text into
 * extended grapheme clusters, normalises each on its own and lowers each scalar on its own. Each
 * output scalar carries its cluster's scalar range. `fold` reuses one character break iterator per
 * thread and detaches it from the text before returning.
 */
#include "unicode_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>

namespace session_core::unicode_text {

namespace {

// Null when ICU cannot load the NFC data; callers then fall back: `nfc` returns its input,
// `is_nfc` answers false, and both folds skip normalisation.
const icu::Normalizer2* nfc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

// Steps by each code point's UTF-16 width, so a surrogate pair becomes one scalar.
void append_scalars(const icu::UnicodeString& text, std::u32string& out) {
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
}

// The full lower-case mapping of one scalar, with no surrounding context.
void append_lower(char32_t c, std::u32string& out) {
  // Only A-Z change in ASCII, by adding 32: 'A' (0x41) becomes 'a' (0x61).
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  std::int32_t src_len = 0;
  // Two units are the most one code point needs in UTF-16.
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dest[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects root rules; a full mapping may expand one scalar into several, e.g.
  // U+0130 lowers to 'i' plus U+0307.
  const std::int32_t len = u_strToLower(dest, 16, src, src_len, "", &status);
  // A result longer than the 16-unit buffer or any ICU failure keeps the scalar unchanged.
  if (U_FAILURE(status) || len > 16) {
    out.push_back(c);
    return;
  }
  for (std::int32_t i = 0; i < len;) {
    UChar32 d = 0;
    U16_NEXT(dest, i, len, d);
    out.push_back(static_cast<char32_t>(d));
  }
}

}  // namespace

// ASCII bytes pass straight through; an invalid sequence gives one U+FFFD and moves on by a single
// byte, so decoding resumes at the next byte: C3 41 gives U+FFFD then 'A'.
std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  // The byte count bounds the scalar count, since every scalar takes at least one byte.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    if (*p < 0x80) {
      out.push_back(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) {
      out.push_back(U'\uFFFD');
      ++p;
      --left;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += used;
    left -= used;
  }
  return out;
}

// Each scalar is encoded into at most four bytes, and the count the encoder returns is what gets
// appended.
std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx); "é" as C3 A9 counts 1.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char b : utf8) {
    if ((b & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Goes UTF-8 to UTF-16, normalises, and comes back to UTF-8; any failure returns the input bytes
// unchanged.
std::string nfc(std::string_view utf8) {
  const icu::Normalizer2* normalizer = nfc_instance();
  if (normalizer == nullptr) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString out = normalizer->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))),
      status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// True only when the normaliser loaded, ICU succeeded and the text is in NFC.
bool is_nfc(std::string_view utf8) {
  const icu::Normalizer2* normalizer = nfc_instance();
  if (normalizer == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer->isNormalized(
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))),
      status);
  return U_SUCCESS(status) && normalized;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string trim_white_space(std::string_view utf8) {
  const std::u32string text = scalars(utf8);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  // Text that is all White_Space leaves begin == end and gives "". The result is re-encoded from
  // scalars, so invalid input bytes come back as U+FFFD.
  return to_utf8(std::u32string_view(text).substr(begin, end - begin));
}

FoldedText fold(std::string_view utf8, bool with_ranges) {
  FoldedText out;
  out.scalars.reserve(utf8.size());
  if (with_ranges) out.ranges.reserve(utf8.size());
  // ASCII text needs neither ICU nor NFC: every scalar is its own cluster
  // except CR LF, which stays one.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII byte offsets equal scalar offsets. For "A\r\nb", 'a' gets (0,1), both CR and LF get
    // (1,3), and 'b' gets (3,4).
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const std::size_t end = (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ? i + 2 : i + 1;
      for (std::size_t j = i; j < end; ++j) {
        append_lower(static_cast<char32_t>(utf8[j]), out.scalars);
        if (with_ranges) out.ranges.emplace_back(i, end);
      }
      // Jumps to the cluster's last byte so the loop's ++i starts the next cluster.
      i = end - 1;
    }
    return out;
  }

  // Without ranges the clusters only matter for NFC. When every scalar is a
  // starter (combining class 0) whose NFC quick check is a definite yes, no
  // scalar can compose with or reorder around its neighbours, so every
  // cluster is already in NFC and the result is the per-scalar lower-casing
  // of the text, however it is segmented.
  if (!with_ranges) {
    std::u32string lowered;
    lowered.reserve(utf8.size());
    bool simple = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    for (std::int32_t i = 0; i < length && simple;) {
      UChar32 c = 0;
      // U8_NEXT yields a negative c on ill-formed bytes, which sends the text to the general path.
      U8_NEXT(bytes, i, length, c);
      if (c < 0 || u_getCombiningClass(c) != 0 ||
          u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) != UNORM_YES) {
        simple = false;
        break;
      }
      append_lower(static_cast<char32_t>(c), lowered);
    }
    if (simple) {
      out.scalars = std::move(lowered);
      return out;
    }
  }

  // May be null, in which case clusters are lowered without normalisation.
  const icu::Normalizer2* normalizer = nfc_instance();
  const icu::UnicodeString units =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // A character break iterator is costly to create; one per thread is reused.
  thread_local std::unique_ptr<icu::BreakIterator> breaks;
  if (!breaks) {
    UErrorCode status = U_ZERO_ERROR;
    // After a failure `breaks` stays null, creation is tried again on the next call, and this call
    // segments per code point.
    breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) breaks.reset();
  }
  // Maps every UTF-16 index, plus one past the end, to its scalar index; both units of a pair
  // share one. For "a😀b", units 0..3 map to 0,1,1,2 and index 4 maps to 3.
  std::vector<std::uint64_t> scalar_at_unit(with_ranges ? static_cast<std::size_t>(units.length()) + 1 : 0, 0);
  if (with_ranges) {
    std::uint64_t scalar = 0;
    for (std::int32_t i = 0; i < units.length();) {
      scalar_at_unit[static_cast<std::size_t>(i)] = scalar;
      const std::int32_t width = U16_LENGTH(units.char32At(i));
      if (width == 2) scalar_at_unit[static_cast<std::size_t>(i) + 1] = scalar;
      i += width;
      ++scalar;
    }
    scalar_at_unit[static_cast<std::size_t>(units.length())] = scalar;
  }
  std::u32string normalized;
  // Lowers the cluster at units [a, b) and gives each scalar it appends that cluster's scalar
  // range.
  auto emit = [&](std::int32_t a, std::int32_t b) {
    const std::uint64_t start = with_ranges ? scalar_at_unit[static_cast<std::size_t>(a)] : 0;
    const std::uint64_t end = with_ranges ? scalar_at_unit[static_cast<std::size_t>(b)] : 0;
    // Most clusters are one scalar that NFC leaves as it is (its quick
    // check answers yes, which is definite): no string needs building.
    const UChar32 first = units.char32At(a);
    if (U16_LENGTH(first) == b - a &&
        u_getIntPropertyValue(first, UCHAR_NFC_QUICK_CHECK) == UNORM_YES) {
      append_lower(static_cast<char32_t>(first), out.scalars);
      // Growing `ranges` to the scalar count fills only the newly appended entries with the
      // cluster's range.
      if (with_ranges) out.ranges.resize(out.scalars.size(), {start, end});
      return;
    }
    // Multi-scalar clusters, or a scalar whose quick check is not a definite yes, are normalised
    // alone; if normalisation fails, the raw cluster is lowered.
    icu::UnicodeString cluster(units, a, b - a);
    normalized.clear();
    if (normalizer != nullptr) {
      UErrorCode status = U_ZERO_ERROR;
      const icu::UnicodeString n = normalizer->normalize(cluster, status);
      append_scalars(U_SUCCESS(status) ? n : cluster, normalized);
    } else {
      append_scalars(cluster, normalized);
    }
    for (char32_t c : normalized) append_lower(c, out.scalars);
    if (with_ranges) out.ranges.resize(out.scalars.size(), {start, end});
  };
  if (!breaks) {
    // With no break iterator, each code point is its own cluster.
    for (std::int32_t i = 0; i < units.length();) {
      const std::int32_t next = i + U16_LENGTH(units.char32At(i));
      emit(i, next);
      i = next;
    }
    return out;
  }
  breaks->setText(units);
  std::int32_t start = breaks->first();
  // first() is offset 0; each next() returns the end of the following cluster until DONE.
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    emit(start, end);
  }
  // The iterator keeps an alias of the text; let it go before the text does.
  static const icu::UnicodeString kEmpty;
  breaks->setText(kEmpty);
  return out;
}

// Normalises the whole text, then applies ICU's contextual root lower-casing to it. The result can
// differ from `fold` where a mapping depends on neighbours, as with a final capital sigma.
std::u32string fold_whole(std::string_view utf8) {
  const icu::Normalizer2* normalizer = nfc_instance();
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  if (normalizer != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString n = normalizer->normalize(text, status);
    // On failure the unnormalised text is lowered instead.
    if (U_SUCCESS(status)) text = n;
  }
  text.toLower(icu::Locale::getRoot());
  std::u32string out;
  append_scalars(text, out);
  return out;
}

}  // namespace session_core::unicode_text
