/*
 * Converts JSON values into typed results, each reader returning either the value or an error text
 * that `describe` builds from the JSON kind and, for scalars, its dumped text. A wrong kind reads
 * "invalid type", and a right kind out of range reads "invalid value". UUID text in hyphenated,
 * braced, "urn:uuid:" or bare 32-digit form is reduced to 32 hex digits before the 16 bytes are
 * filled.
 */
#include "value_reader.hpp"

#include <limits>

#include "uuid.hpp"

namespace desktop {
namespace {

std::string invalid_type(const Json& value, std::string_view wanted) {
  return "invalid type: " + describe(value) + ", expected " + std::string(wanted);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is folded to lower case, and only for ASCII letters, so the prefix must be passed
// in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  const std::string original(text);
  const auto fail = [&](std::string_view why) -> std::expected<Uuid, std::string> {
    return std::unexpected("UUID parsing failed: " + std::string(why) + " in `" + original + "`");
  };
  if (starts_with_ignoring_case(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes must sit exactly at the 8-4-4-4-12 group boundaries; a dash elsewhere, or a digit
      // where a dash belongs, fails as "invalid group layout".
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_position != (text[i] == '-')) return fail("invalid group layout");
      if (!dash_position) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    // In the 32-character form any dash or other non-hex character is caught below as "invalid
    // character".
    digits = std::string(text);
  } else {
    return fail("invalid length " + std::to_string(text.size()));
  }
  Uuid out;
  // Each pair is read high digit first, so "4f" gives 4 * 16 + 15 = 79.
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return fail("invalid character");
    out.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::string Uuid::text() const { return session_core::uuid::format(bytes); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // The replace handler keeps invalid UTF-8 in the string from throwing while the error text
      // is built.
      return "string " + value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
  // The unsigned case comes first because nlohmann reports unsigned numbers as integers too;
  // floats such as 1.0 fall through to "invalid type".
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected("invalid value: " + describe(value) + ", expected u64");
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "u32"));
  // The range is checked by signedness, so 4294967295 fits while 4294967296 and -1 fail.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                        : value.get<std::int64_t>() >= 0 &&
                              value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) return std::unexpected("invalid value: " + describe(value) + ", expected u32");
  return static_cast<std::uint32_t>(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                               : static_cast<std::uint64_t>(value.get<std::int64_t>()));
}

std::expected<Uuid, std::string> read_uuid(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a UUID string"));
  return Uuid::parse(value.get_ref<const std::string&>());
}

}  // namespace desktop
