/*
 * Encodes, parses, loads and stores the engine preference record. Store resolves the path under
 * the root, refuses a link, creates the private parent directory and durably replaces the file
 * with the encoded bytes. Load treats a missing file as no preference; otherwise it reads at most
 * the size bound and parses the bytes. Parsing accepts the object form or a two-element array, and
 * checks the schema's type before the engine and the schema's value last.
 */
#include "engine_preference.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "fsx.hpp"
#include "json.hpp"
#include "meeting_files.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace json = session_core::json;
namespace storage = session_core::storage;

}  // namespace

// Writes the schema and the engine's text into a new object in the same record layout that parsing
// expects.
std::string encode_transcription_engine_preference(TranscriptionEngine engine) {
  json::Json record = json::Json::object();
  record["schema"] = std::string(kEnginePreferenceSchema);
  record["selected"] = std::string(engine_text(engine));
  // Both values are fixed ASCII texts, so the writer cannot fail.
  return json::write_compact(record).value_or(std::string());
}

std::expected<TranscriptionEngine, std::string> parse_transcription_engine_preference(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::Json* schema = nullptr;
  const json::Json* selected = nullptr;
  if (parsed->is_object()) {
    // The key check's own text is returned unchanged.
    if (auto keys = json::require_keys(*parsed, {"schema", "selected"}); !keys) {
      return std::unexpected(keys.error().message);
    }
    schema = &(*parsed)["schema"];
    selected = &(*parsed)["selected"];
  } else if (parsed->is_array()) {
    // The array form takes position 0 as schema and position 1 as selected; any other length, such
    // as 3, gives "invalid length 3, expected 2 elements".
    if (parsed->size() != 2) {
      return std::unexpected("invalid length " + std::to_string(parsed->size()) + ", expected 2 elements");
    }
    schema = &(*parsed)[0];
    selected = &(*parsed)[1];
  } else {
    return std::unexpected(std::string("invalid type: ") + parsed->type_name() +
                           ", expected struct TranscriptionEnginePreference");
  }
  // The order matters: a wrong schema type is reported first. A record with an unknown schema
  // string and a bad engine reports the engine error, not the invalid-preference text.
  if (!schema->is_string()) {
    return std::unexpected(std::string("invalid type: ") + schema->type_name() + ", expected a string");
  }
  auto engine = engine_from_json(*selected);
  if (!engine) return std::unexpected(engine.error());
  if (schema->get_ref<const std::string&>() != kEnginePreferenceSchema) {
    return std::unexpected(std::string(kEnginePreferenceInvalid));
  }
  return *engine;
}

std::expected<std::optional<TranscriptionEngine>, std::string> load_transcription_engine_preference(
    const storage::StorageRoot& root) {
  // The path is resolved under the storage root; a resolution failure becomes the storage text.
  auto path = root.resolve(std::string(kEnginePreferencePath));
  if (!path) return std::unexpected(storage::display(path.error()));
  std::error_code lookup;
  // A lookup error is treated like absence, so the caller falls back to no preference instead of
  // failing.
  if (!fs::exists(*path, lookup) || lookup) return std::optional<TranscriptionEngine>{};
  // The read is bounded by the 4096-byte limit.
  auto bytes = session_core::meeting::read_private_bytes(*path, kEnginePreferenceMaxBytes);
  if (!bytes) return std::unexpected(session_core::meeting::display(bytes.error()));
  auto engine = parse_transcription_engine_preference(*bytes);
  if (!engine) return std::unexpected(engine.error());
  return std::optional<TranscriptionEngine>(*engine);
}

std::expected<void, std::string> store_transcription_engine_preference(const storage::StorageRoot& root,
                                                                       TranscriptionEngine engine) {
  auto path = root.resolve(std::string(kEnginePreferencePath));
  if (!path) return std::unexpected(storage::display(path.error()));
  // Resolution refuses a link on the path; this catches one made since.
  auto existing = session_core::fsx::status_path_nofollow(AT_FDCWD, path->string());
  // This also refuses a resolved path that has no parent or no file name.
  if ((existing && S_ISLNK(existing->mode)) || path->parent_path().empty() || !path->has_filename()) {
    return std::unexpected(std::string(kEnginePreferenceUnsafe));
  }
  // The parent directory is created private first, so the replacement's temporary sibling has
  // somewhere to go.
  if (auto dir = storage::create_private_dir(path->parent_path()); !dir) {
    return std::unexpected(storage::display(dir.error()));
  }
  // The encoded bytes go through the durable replace, so the old file stays until the rename
  // succeeds.
  if (auto written = storage::durable_replace(*path, encode_transcription_engine_preference(engine)); !written) {
    return std::unexpected(storage::display(written.error()));
  }
  return {};
}

}  // namespace desktop
