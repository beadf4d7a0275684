// The user's own list of preferred wordings, `local-vocabulary.json` at the
// top of the storage root ("local-vocabulary/1"), and the projection that
// shows a text with the enabled entries applied.
//
// The store caches nothing: every operation reads the whole file afresh,
// validates it, and (for a change) writes the whole document back through the
// durable replace. Nothing is written before the new document has been
// validated and serialised, so every failure leaves the file as it was. An
// unreadable or invalid file blocks every operation; nothing repairs it.
//
// Transcripts are never changed: replacements are applied when a text is
// shown or handed on. The overlay over character ranges of a transcript turn
// lives in vocabulary_range.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage.hpp"
#include "vocabulary_range.hpp"

namespace session_core::local_vocabulary {

inline constexpr std::string_view kVocabularySchema = "local-vocabulary/1";
inline constexpr std::string_view kVocabularyFileName = "local-vocabulary.json";
inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::uint64_t kMaxFileBytes = 262144;
inline constexpr std::size_t kMaxProjectionBytes = 1048576;
inline constexpr std::size_t kMaxPhraseBytes = 512;
inline constexpr std::size_t kMaxPhraseChars = 256;

// Reason texts carried by InvalidText and InvalidDocument.
inline constexpr std::string_view kTextEmpty = "text is empty";
inline constexpr std::string_view kTextOutOfBounds = "text is out of bounds";
inline constexpr std::string_view kMustDiffer = "source and replacement must differ";
inline constexpr std::string_view kReasonDocument = "document";
inline constexpr std::string_view kReasonOrdering = "ordering";
inline constexpr std::string_view kReasonDuplicateId = "duplicate id";
inline constexpr std::string_view kReasonOrderingOverflow = "ordering overflow";

struct LocalVocabularyEntry {
  std::string id;  // lower-case hyphenated UUID
  std::string source_phrase;
  std::string preferred_replacement;
  bool enabled = true;
  std::uint64_t created_order = 0;
  std::uint64_t updated_order = 0;
  friend bool operator==(const LocalVocabularyEntry&, const LocalVocabularyEntry&) = default;
};

enum class LocalVocabularyErrorKind {
  StorageUnsafe,
  InvalidDocument,
  InvalidText,
  EntryNotFound,
  DuplicateSource,
  TooManyEntries,
  ProjectionTooLarge,
  FileTooLarge,
  Io,
  Serialization,
};

struct LocalVocabularyError {
  LocalVocabularyErrorKind kind = LocalVocabularyErrorKind::StorageUnsafe;
  // The reason text (InvalidText, InvalidDocument), the operating-system error
  // (Io) or the serializer's error (Serialization); empty otherwise.
  std::string detail;
  friend bool operator==(const LocalVocabularyError&, const LocalVocabularyError&) = default;
};

// The kind's name ("InvalidDocument"), followed by the detail in parentheses
// when there is one. For diagnostics; the commands word their own messages.
std::string debug(const LocalVocabularyError& error);

template <typename T>
using VocabularyResult = std::expected<T, LocalVocabularyError>;

// One applied replacement: the entry, and the byte range of its source phrase
// in the input text.
struct VocabularyMatch {
  std::string entry_id;
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  friend bool operator==(const VocabularyMatch&, const VocabularyMatch&) = default;
};

struct VocabularyProjection {
  std::string text;
  std::vector<VocabularyMatch> matches;  // in text order
};

// The phrase rule: not empty nor only white space, at most 512 bytes and 256
// characters, no control character. The reason text otherwise ("text is
// empty" for an empty phrase, "text is out of bounds" for the rest).
std::expected<void, std::string_view> validate_text(std::string_view phrase);

// The document rule, applied to every document read and every document about
// to be written. Returns the entries sorted by created order, then id.
VocabularyResult<std::vector<LocalVocabularyEntry>> validate_document(std::vector<LocalVocabularyEntry> entries);

// Parses the file's bytes: any key order and white space, but no unknown,
// missing or repeated key. Any failure of form is InvalidDocument "document";
// the result has passed the document rule.
VocabularyResult<std::vector<LocalVocabularyEntry>> parse_document(std::string_view bytes);

// The pretty-printed stored form (no final line break) of a valid document.
VocabularyResult<std::string> serialize_document(const std::vector<LocalVocabularyEntry>& entries);

class LocalVocabularyStore {
 public:
  // Checks that the root is a 0700 directory and that an existing file is a
  // regular 0600 file; a missing file is fine.
  static VocabularyResult<LocalVocabularyStore> open(const storage::StorageRoot& root);

  // Every entry, by created order then id; empty when there is no file.
  VocabularyResult<std::vector<LocalVocabularyEntry>> list() const;
  // A new enabled entry with a fresh random id and the next order number.
  VocabularyResult<LocalVocabularyEntry> add(std::string_view source_phrase,
                                             std::string_view preferred_replacement) const;
  // Both phrases replaced; enabled flag and created order kept.
  VocabularyResult<LocalVocabularyEntry> edit(std::string_view id, std::string_view source_phrase,
                                              std::string_view preferred_replacement) const;
  // Sets the flag (even when already set) and takes the next order number.
  VocabularyResult<LocalVocabularyEntry> set_enabled(std::string_view id, bool enabled) const;
  // Removes the entry; order numbers stay as they are.
  VocabularyResult<void> delete_entry(std::string_view id) const;

  // The text with the stored enabled entries applied.
  VocabularyResult<VocabularyProjection> project(std::string_view text) const;
  // The scan itself: at each position the longest source phrase (in
  // characters) that occurs there exactly, ties to the older entry, then the
  // smaller id; replacements are never scanned again. Disabled entries in
  // `entries` are applied too: `project` passes only the enabled ones.
  static VocabularyResult<VocabularyProjection> project_with_entries(std::string_view text,
                                                                     const std::vector<LocalVocabularyEntry>& entries);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  LocalVocabularyStore(std::filesystem::path root, std::filesystem::path file)
      : root_(std::move(root)), file_(std::move(file)) {}
  VocabularyResult<std::vector<LocalVocabularyEntry>> load() const;
  VocabularyResult<void> save(std::vector<LocalVocabularyEntry> entries) const;

  std::filesystem::path root_;
  std::filesystem::path file_;
};

}  // namespace session_core::local_vocabulary
