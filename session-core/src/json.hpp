// Strict JSON reading and the exact byte forms the stored records use.
//
// Reading: the bytes must be exactly one JSON value (JSON white space around it),
// valid UTF-8, with no byte-order mark, no key given twice in one object (unless
// the limits let a later value win) and no nesting deeper than the limit. Integers and floats are told apart by the
// literal's text ("1" is an integer, "1.0" and "1e0" are floats). Object members
// keep the order in which they were read.
//
// Writing: `write_pretty` is the canonical record form (two-space indentation,
// `"key": value`, no final line feed); `write_compact` has no white space at all.
// Both escape only the quotation mark, the backslash and characters below U+0020
// (b, f, n, r, t short forms, otherwise \u00xx in lower case); "/" and non-ASCII
// characters are written as they are. Nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace session_core::json {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;  // the reader's or writer's own text
};

struct ParseLimits {
  std::size_t max_depth = 64;  // nesting of arrays and objects
  // When set, an object that is the value of a member of this name may repeat a
  // key and keeps its later value (the worker result's "artifact_digests" map);
  // everywhere else a repeated key is still refused.
  std::string_view last_value_wins_member = {};
  // When true, every object may repeat a key and keeps its later value, in the
  // place of the key's first appearance (for peers whose grammar says so).
  // Time stays linear in the input: keys are found through a hash table.
  bool last_value_wins = false;
};

// Parses exactly one JSON value under the strict rules above.
std::expected<Json, JsonError> parse_strict(std::string_view bytes, ParseLimits limits = {});

// Feeds exactly one JSON value to `handler`, event by event, with the lexer and
// input rules of parse_strict (a byte-order mark is refused); the handler
// keeps the rules on keys, depth and values. False when the text or the
// handler refused it; `error` then holds the library's reason, if it gave one.
bool sax_parse_strict(std::string_view bytes, nlohmann::json_sax<Json>& handler, std::string* error = nullptr);

struct WriteOptions {
  bool pretty = true;           // two-space indentation, or compact
  bool escape_solidus = false;  // write "/" as "\/" (for peers that expect it)
  bool sort_keys = false;       // object members sorted by key bytes
  bool final_newline = false;   // append exactly one "\n"
};

// Serialises a value; fails only for strings that are not valid UTF-8.
std::expected<std::string, JsonError> write(const Json& value, WriteOptions options);
std::expected<std::string, JsonError> write_pretty(const Json& value);
std::expected<std::string, JsonError> write_compact(const Json& value);

// --- Typed access for record readers -------------------------------------
// Each returns a message suitable for the caller's own error wrapper.

// The object's keys must be exactly `required` plus any of `optional`.
// Reports the first unknown key, then the first missing one.
std::expected<void, JsonError> require_keys(const Json& object,
                                            std::initializer_list<std::string_view> required,
                                            std::initializer_list<std::string_view> optional = {});

std::expected<const Json*, JsonError> member(const Json& object, std::string_view key);
std::expected<std::string, JsonError> get_string(const Json& object, std::string_view key);
std::expected<std::optional<std::string>, JsonError> get_optional_string(const Json& object,
                                                                         std::string_view key);
// Non-negative integer literal that fits in 64 bits.
std::expected<std::uint64_t, JsonError> get_u64(const Json& object, std::string_view key);
std::expected<std::optional<std::uint64_t>, JsonError> get_optional_u64(const Json& object,
                                                                        std::string_view key);
// Signed integer literal that fits in 64 bits.
std::expected<std::int64_t, JsonError> get_i64(const Json& object, std::string_view key);
std::expected<bool, JsonError> get_bool(const Json& object, std::string_view key);
std::expected<const Json*, JsonError> get_object(const Json& object, std::string_view key);
std::expected<const Json*, JsonError> get_array(const Json& object, std::string_view key);

// True for an integer literal (signed or unsigned), false for floats and others.
bool is_integer(const Json& value);

}  // namespace session_core::json
