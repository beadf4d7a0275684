/*
 * Keeps a list of phrase replacements (source phrase, preferred replacement, enabled flag,
 * creation and update order numbers) in one JSON file under a private storage root, and rewrites
 * text with them. Loading checks that the root is private and the file is a small regular 0600
 * file, then parses it strictly and validates every entry. Each change (add, edit, set_enabled,
 * delete_entry) loads the whole document, changes it in memory and saves it back. Saving
 * validates, sorts, serialises and durably replaces the file. Order numbers come from the largest
 * number already stored, so they grow with each change.
 */
#include "local_vocabulary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "fsx.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "meeting_title.hpp"
#include "utf8_text.hpp"
#include "uuid.hpp"

namespace session_core::local_vocabulary {

namespace {

namespace fs = std::filesystem;
using Kind = LocalVocabularyErrorKind;
using json::Json;

std::unexpected<LocalVocabularyError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(LocalVocabularyError{kind, std::move(detail)});
}
std::unexpected<LocalVocabularyError> invalid_document(std::string_view reason = kReasonDocument) {
  return fail(Kind::InvalidDocument, std::string(reason));
}

// Decodes one character at `at`; an invalid sequence counts as one byte of
// U+FFFD so a scan always moves on.
struct Decoded {
  char32_t cp;
  std::size_t length;
};
// utf8proc_iterate returns a negative length for a bad sequence. For example, "é" (C3 A9) decodes
// to {U+00E9, 2}, while a lone 0xFF gives {U+FFFD, 1}. Callers only pass `at` below the size, so
// the slice is never empty.
Decoded decode_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                     static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (used <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(used)};
}

// Each invalid byte counts as one scalar, so an unterminated sequence of three bytes counts as
// three. The result ranks candidate phrases by length in characters rather than bytes.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).length) ++count;
  return count;
}

// Any of the usual UUID text forms (hyphenated, 32 digits, braced, "urn:uuid:")
// in either letter case, as the lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Only the input byte is folded to lower case, which is enough because kUrn is already lower
  // case; "URN:Uuid:…" matches. The strict `>` leaves at least one character after the prefix.
  if (text.size() > kUrn.size() && std::equal(kUrn.begin(), kUrn.end(), text.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string hyphenated(text);
  // Only the 32-digit form gets hyphens, split 8-4-4-4-12. Every other length goes to uuid::parse
  // unchanged, and that call decides whether the text is an id at all.
  if (text.size() == 32) {
    hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                 std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                 std::string(text.substr(20));
  }
  auto bytes = uuid::parse(hyphenated);
  if (!bytes) return std::nullopt;
  return uuid::format(*bytes);
}

// The permission bits must equal 0600 exactly, so 0644 and 0640 are both refused. A symbolic link
// fails S_ISREG because the status comes from a no-follow call.
bool is_private_regular_file(const fsx::FileStatus& st) { return S_ISREG(st.mode) && (st.mode & 0777) == 0600; }

VocabularyResult<void> require_private_root(const fs::path& root) {
  if (!meeting::require_private_directory(root)) return fail(Kind::StorageUnsafe);
  return {};
}

// Status of the file without following a link: nothing when absent.
VocabularyResult<std::optional<fsx::FileStatus>> file_status(const fs::path& file) {
  // Only "no such file" counts as absence. Any other failure, such as permission denied, is an Io
  // error that carries the system message.
  auto st = fsx::status_path_nofollow(AT_FDCWD, file.native());
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return std::optional<fsx::FileStatus>{};
    return fail(Kind::Io, st.error().message());
  }
  return std::optional<fsx::FileStatus>{*st};
}

// The next order number: one past the largest order number in use.
VocabularyResult<std::uint64_t> next_order(const std::vector<LocalVocabularyEntry>& entries) {
  std::uint64_t largest = 0;
  // Both orders are considered because an update can push updated_order past every created_order.
  // Entries with orders (3,7) and (5,5) give 8, and an empty list gives 1.
  for (const auto& e : entries) largest = std::max({largest, e.created_order, e.updated_order});
  // Refusing at the maximum stops largest + 1 from wrapping to 0, which would break the rule that
  // orders keep growing.
  if (largest == std::numeric_limits<std::uint64_t>::max()) return invalid_document(kReasonOrderingOverflow);
  return largest + 1;
}

// Both phrases must pass validate_text, and they must differ byte for byte. "teh"→"teh" is refused
// with kMustDiffer, but "teh"→"Teh" is accepted.
VocabularyResult<void> check_phrases(std::string_view source, std::string_view replacement) {
  if (auto ok = validate_text(source); !ok) return fail(Kind::InvalidText, std::string(ok.error()));
  if (auto ok = validate_text(replacement); !ok) return fail(Kind::InvalidText, std::string(ok.error()));
  if (source == replacement) return fail(Kind::InvalidText, std::string(kMustDiffer));
  return {};
}

// Ids given by a caller are matched in the stored (lower-case hyphenated) form.
std::string id_key(std::string_view id) { return canonical_uuid(id).value_or(std::string(id)); }

std::string_view kind_name(Kind kind) {
  // The names are indexed by the enum value, so their order must follow LocalVocabularyErrorKind
  // exactly.
  static constexpr std::array<std::string_view, 10> kNames = {
      "StorageUnsafe",   "InvalidDocument", "InvalidText",        "EntryNotFound", "DuplicateSource",
      "TooManyEntries",  "ProjectionTooLarge", "FileTooLarge",    "Io",            "Serialization"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace

// Gives the kind name alone, or "Kind(detail)" when a detail is present, for example
// "Io(Permission denied)".
std::string debug(const LocalVocabularyError& error) {
  std::string out(kind_name(error.kind));
  if (!error.detail.empty()) out += "(" + error.detail + ")";
  return out;
}

// The empty case has its own reason, and every other refusal shares kTextOutOfBounds. The byte cap
// is checked before the UTF-8 and control checks, so oversized input is never scanned character by
// character. A phrase of spaces only, such as "   ", is refused after the count.
std::expected<void, std::string_view> validate_text(std::string_view phrase) {
  if (phrase.empty()) return std::unexpected(kTextEmpty);
  if (phrase.size() > kMaxPhraseBytes || !utf8_text::is_valid(phrase) || has_control_character(phrase)) {
    return std::unexpected(kTextOutOfBounds);
  }
  std::size_t chars = 0;
  bool only_space = true;
  for (std::size_t at = 0; at < phrase.size();) {
    const auto d = decode_at(phrase, at);
    if (!meeting_title::is_white_space(d.cp)) only_space = false;
    ++chars;
    at += d.length;
  }
  if (only_space || chars > kMaxPhraseChars) return std::unexpected(kTextOutOfBounds);
  return {};
}

// Shared by load and save, so the same rules apply to a document read from disk and to one about
// to be written.
VocabularyResult<std::vector<LocalVocabularyEntry>> validate_document(std::vector<LocalVocabularyEntry> entries) {
  if (entries.size() > kMaxEntries) return fail(Kind::TooManyEntries);
  for (const auto& e : entries) {
    if (auto ok = check_phrases(e.source_phrase, e.preferred_replacement); !ok) return std::unexpected(ok.error());
    if (e.updated_order < e.created_order) return invalid_document(kReasonOrdering);
    // Ids compare as their 16 bytes, which is the order of their lower-case
    // hexadecimal text; an id not in that form cannot be compared at all.
    if (!uuid::is_lower_hyphenated(e.id)) return invalid_document(kReasonDocument);
  }
  // Sorting by (created_order, id) makes the saved order independent of the order entries were
  // edited in. Ids are unique after the check below, so the order is total.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_order, a.id) < std::tie(b.created_order, b.id);
  });
  // The pairwise scan costs O(n²), which is bounded by kMaxEntries. The first clashing pair
  // decides the error, so a duplicate id is reported before a duplicate source only when it shows
  // up first. Sources are compared as bytes, so "Teh" and "teh" may coexist.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[i].id == entries[j].id) return invalid_document(kReasonDuplicateId);
      if (entries[i].source_phrase == entries[j].source_phrase) return fail(Kind::DuplicateSource);
    }
  }
  return entries;
}

// The whole document is refused on the first bad field. There is no partial list.
VocabularyResult<std::vector<LocalVocabularyEntry>> parse_document(std::string_view bytes) {
  auto root = json::parse_strict(bytes);
  if (!root || !root->is_object()) return invalid_document();
  if (!json::require_keys(*root, {"schema", "entries"})) return invalid_document();
  auto schema = json::get_string(*root, "schema");
  if (!schema || *schema != kVocabularySchema) return invalid_document();
  auto list = json::get_array(*root, "entries");
  if (!list) return invalid_document();
  std::vector<LocalVocabularyEntry> entries;
  // The reservation is capped at kMaxEntries + 1, so a huge "entries" array cannot force a huge
  // allocation before validate_document refuses it for size.
  entries.reserve(std::min<std::size_t>((*list)->size(), kMaxEntries + 1));
  for (const Json& item : **list) {
    if (!item.is_object()) return invalid_document();
    if (!json::require_keys(item, {"id", "source_phrase", "preferred_replacement", "enabled", "created_order",
                                   "updated_order"})) {
      return invalid_document();
    }
    auto id = json::get_string(item, "id");
    auto source = json::get_string(item, "source_phrase");
    auto replacement = json::get_string(item, "preferred_replacement");
    auto enabled = json::get_bool(item, "enabled");
    auto created = json::get_u64(item, "created_order");
    auto updated = json::get_u64(item, "updated_order");
    if (!id || !source || !replacement || !enabled || !created || !updated) return invalid_document();
    // Ids are accepted in any form canonical_uuid knows and stored canonical. This lets the
    // lower-hyphenated check in validate_document pass for braced or upper-case ids on disk.
    auto canonical = canonical_uuid(*id);
    if (!canonical) return invalid_document();
    entries.push_back({std::move(*canonical), std::move(*source), std::move(*replacement), *enabled, *created,
                       *updated});
  }
  return validate_document(std::move(entries));
}

// Entries are written in the order given. Through save, that is the order validate_document sorted
// them into.
VocabularyResult<std::string> serialize_document(const std::vector<LocalVocabularyEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json item = Json::object();
    item["id"] = e.id;
    item["source_phrase"] = e.source_phrase;
    item["preferred_replacement"] = e.preferred_replacement;
    item["enabled"] = e.enabled;
    item["created_order"] = e.created_order;
    item["updated_order"] = e.updated_order;
    list.push_back(std::move(item));
  }
  Json root = Json::object();
  root["schema"] = std::string(kVocabularySchema);
  root["entries"] = std::move(list);
  auto text = json::write_pretty(root);
  if (!text) return fail(Kind::Serialization, text.error().message);
  return std::move(*text);
}

// --- store -----------------------------------------------------------------

VocabularyResult<LocalVocabularyStore> LocalVocabularyStore::open(const storage::StorageRoot& root) {
  // Opening refuses a root that is not private, a path that cannot be resolved, and an existing
  // file that is not a private regular one. A file that does not exist yet is fine, and load then
  // reads it as an empty list.
  if (auto ok = require_private_root(root.path()); !ok) return std::unexpected(ok.error());
  auto file = root.resolve(fs::path(kVocabularyFileName));
  if (!file) return fail(Kind::StorageUnsafe);
  auto st = fsx::status_path_nofollow(AT_FDCWD, file->native());
  if (st && !is_private_regular_file(*st)) return fail(Kind::StorageUnsafe);
  if (!st && st.error() != std::errc::no_such_file_or_directory) return fail(Kind::StorageUnsafe);
  return LocalVocabularyStore(root.path(), std::move(*file));
}

VocabularyResult<std::vector<LocalVocabularyEntry>> LocalVocabularyStore::load() const {
  if (auto ok = require_private_root(root_); !ok) return std::unexpected(ok.error());
  auto st = file_status(file_);
  if (!st) return std::unexpected(st.error());
  // A missing file is an empty vocabulary rather than an error.
  if (!*st) return std::vector<LocalVocabularyEntry>{};
  if (!is_private_regular_file(**st)) return fail(Kind::StorageUnsafe);
  // The size from the status is checked first, so an oversized file is refused without being read.
  if ((*st)->size < 0 || static_cast<std::uint64_t>((*st)->size) > kMaxFileBytes) return fail(Kind::FileTooLarge);
  // The open refuses a link and anything but a regular 0600 file again, so a
  // swap after the status above is refused rather than read.
  auto fd = meeting::open_private_file(file_);
  if (!fd) return fail(Kind::StorageUnsafe);
  // Reading one byte beyond the cap catches a file that grew after the status call. That extra
  // byte trips the FileTooLarge check below.
  auto bytes = fsx::read_up_to(fd->get(), kMaxFileBytes + 1);
  if (!bytes) return fail(Kind::StorageUnsafe);
  if (bytes->size() > kMaxFileBytes) return fail(Kind::FileTooLarge);
  return parse_document(*bytes);
}

// The document is validated and sorted before anything is written, so save never stores a document
// that load would refuse for its entries.
VocabularyResult<void> LocalVocabularyStore::save(std::vector<LocalVocabularyEntry> entries) const {
  if (auto ok = require_private_root(root_); !ok) return std::unexpected(ok.error());
  auto valid = validate_document(std::move(entries));
  if (!valid) return std::unexpected(valid.error());
  auto bytes = serialize_document(*valid);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > kMaxFileBytes) return fail(Kind::FileTooLarge);
  auto before = file_status(file_);
  if (!before) return fail(Kind::StorageUnsafe);
  // An existing file that is not private and regular is refused rather than overwritten.
  if (*before && !is_private_regular_file(**before)) return fail(Kind::StorageUnsafe);
  if (!storage::durable_replace(file_, *bytes)) return fail(Kind::StorageUnsafe);
  auto after = file_status(file_);
  // After the replace, the file must exist and be a private regular file again. Otherwise save
  // reports StorageUnsafe even though the write itself succeeded.
  if (!after || !*after || !is_private_regular_file(**after)) return fail(Kind::StorageUnsafe);
  return {};
}

VocabularyResult<std::vector<LocalVocabularyEntry>> LocalVocabularyStore::list() const { return load(); }

VocabularyResult<LocalVocabularyEntry> LocalVocabularyStore::add(std::string_view source_phrase,
                                                                 std::string_view preferred_replacement) const {
  if (auto ok = check_phrases(source_phrase, preferred_replacement); !ok) return std::unexpected(ok.error());
  // The id comes from uuid::new_v4; the new entry is enabled and takes the next order number for
  // both creation and update. With a largest stored order of 7, it gets (8, 8).
  std::string id = uuid::new_v4();
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  // The capacity check comes before the duplicate check, so a full list reports TooManyEntries
  // even for a duplicate source.
  if (entries->size() >= kMaxEntries) return fail(Kind::TooManyEntries);
  for (const auto& e : *entries) {
    if (e.source_phrase == source_phrase) return fail(Kind::DuplicateSource);
  }
  auto order = next_order(*entries);
  if (!order) return std::unexpected(order.error());
  LocalVocabularyEntry entry{std::move(id), std::string(source_phrase), std::string(preferred_replacement), true,
                             *order, *order};
  entries->push_back(entry);
  if (auto saved = save(std::move(*entries)); !saved) return std::unexpected(saved.error());
  return entry;
}

VocabularyResult<LocalVocabularyEntry> LocalVocabularyStore::edit(std::string_view given_id, std::string_view source_phrase,
                                                                  std::string_view preferred_replacement) const {
  // An id that canonical_uuid cannot parse is kept as given. It then matches no stored id and ends
  // in EntryNotFound.
  const std::string id = id_key(given_id);
  if (auto ok = check_phrases(source_phrase, preferred_replacement); !ok) return std::unexpected(ok.error());
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  auto target = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == id; });
  if (target == entries->end()) return fail(Kind::EntryNotFound);
  for (const auto& e : *entries) {
    // The entry being edited is skipped, so saving it with its own source phrase unchanged is not
    // a duplicate.
    if (e.id != id && e.source_phrase == source_phrase) return fail(Kind::DuplicateSource);
  }
  auto order = next_order(*entries);
  if (!order) return std::unexpected(order.error());
  target->source_phrase = std::string(source_phrase);
  target->preferred_replacement = std::string(preferred_replacement);
  // Only updated_order moves; created_order, and so the entry's place after sorting, stays as it
  // was.
  target->updated_order = *order;
  LocalVocabularyEntry changed = *target;
  if (auto saved = save(std::move(*entries)); !saved) return std::unexpected(saved.error());
  return changed;
}

VocabularyResult<LocalVocabularyEntry> LocalVocabularyStore::set_enabled(std::string_view given_id, bool enabled) const {
  const std::string id = id_key(given_id);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  // The order is computed before the lookup, so an order overflow is reported even for an unknown
  // id. Setting the same flag again still bumps updated_order and rewrites the file.
  auto order = next_order(*entries);
  if (!order) return std::unexpected(order.error());
  auto target = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.id == id; });
  if (target == entries->end()) return fail(Kind::EntryNotFound);
  target->enabled = enabled;
  target->updated_order = *order;
  LocalVocabularyEntry changed = *target;
  if (auto saved = save(std::move(*entries)); !saved) return std::unexpected(saved.error());
  return changed;
}

VocabularyResult<void> LocalVocabularyStore::delete_entry(std::string_view given_id) const {
  const std::string id = id_key(given_id);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  // Stored ids are unique, so at most one entry is removed.
  const auto removed = std::erase_if(*entries, [&](const auto& e) { return e.id == id; });
  if (removed == 0) return fail(Kind::EntryNotFound);
  return save(std::move(*entries));
}

VocabularyResult<VocabularyProjection> LocalVocabularyStore::project(std::string_view text) const {
  // Oversized text is refused before the file is read. Disabled entries are dropped before
  // matching, so they never replace anything.
  if (text.size() > kMaxProjectionBytes) return fail(Kind::ProjectionTooLarge);
  auto entries = load();
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [](const auto& e) { return !e.enabled; });
  return project_with_entries(text, *entries);
}

VocabularyResult<VocabularyProjection> LocalVocabularyStore::project_with_entries(
    std::string_view text, const std::vector<LocalVocabularyEntry>& entries) {
  if (text.size() > kMaxProjectionBytes) return fail(Kind::ProjectionTooLarge);
  // Candidates by first byte, so most positions look at no entry at all.
  struct Candidate {
    const LocalVocabularyEntry* entry;
    // The source's length in characters, the first key in `better`.
    std::size_t chars;
  };
  // Buckets are keyed by the first byte of the source phrase. At each position only the bucket for
  // the current byte is checked.
  std::array<std::vector<Candidate>, 256> by_first_byte;
  for (const auto& e : entries) {
    // An empty source would match at every position with zero length, and `at` would never
    // advance.
    if (e.source_phrase.empty()) continue;  // would match everywhere and never move on
    by_first_byte[static_cast<unsigned char>(e.source_phrase.front())].push_back({&e, scalar_count(e.source_phrase)});
  }
  // Longer source phrases win, then the smaller created_order, then the smaller id. For "new" and
  // "new york" both matching at one position, "new york" (8 characters) wins.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.chars != b.chars) return a.chars > b.chars;
    if (a.entry->created_order != b.entry->created_order) return a.entry->created_order < b.entry->created_order;
    return a.entry->id < b.entry->id;
  };

  VocabularyProjection out;
  auto append = [&](std::string_view piece) -> VocabularyResult<void> {
    // The output is capped as well as the input, because replacements can be longer than their
    // sources.
    if (out.text.size() + piece.size() > kMaxProjectionBytes) return fail(Kind::ProjectionTooLarge);
    out.text.append(piece);
    return {};
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const Candidate* chosen = nullptr;
    for (const auto& c : by_first_byte[static_cast<unsigned char>(text[at])]) {
      // Matching is by exact bytes. Replaced text is not scanned again, because scanning resumes
      // in the input just after the matched source.
      if (text.substr(at).starts_with(c.entry->source_phrase) && (chosen == nullptr || better(c, *chosen))) {
        chosen = &c;
      }
    }
    if (chosen == nullptr) {
      // With no match, one whole character is copied, so a multi-byte sequence is never split
      // across two steps.
      const std::size_t length = decode_at(text, at).length;
      if (auto ok = append(text.substr(at, length)); !ok) return std::unexpected(ok.error());
      at += length;
      continue;
    }
    if (auto ok = append(chosen->entry->preferred_replacement); !ok) return std::unexpected(ok.error());
    const std::size_t end = at + chosen->entry->source_phrase.size();
    // Match offsets are byte offsets into the input, end exclusive. With "new"→"N" and "new
    // york"→"NYC", the text "new york new" gives "NYC N" with matches (0,8) and (9,12).
    out.matches.push_back({chosen->entry->id, at, end});
    at = end;
  }
  return out;
}

}  // namespace session_core::local_vocabulary
