// Typed reading of single JSON values for command arguments and the records
// they carry. Each reader returns the value or the reader's detail text in the
// conventional forms: "invalid type: <found>, expected <wanted>" for a JSON
// type that does not fit, "invalid value: <found>, expected <wanted>" for a
// number out of range, "UUID parsing failed: ..." for a text that is no UUID.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json.hpp"

namespace desktop {

using session_core::json::Json;

// A UUID read from any of its usual text forms, kept as its 16 bytes.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated (36), bare (32), braced ("{...}") or "urn:uuid:"-prefixed, either case.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Lower-case hyphenated form.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// How a JSON value is described in a detail: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);

std::expected<std::string, std::string> read_string(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<Uuid, std::string> read_uuid(const Json& value);

}  // namespace desktop
