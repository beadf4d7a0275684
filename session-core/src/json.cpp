#include "json.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace session_core::json {
namespace {

// The text as the library's lexer reads it: white space outside strings reads
// as plain spaces, which changes nothing in what the text means. The lexer
// keeps every byte since the last string or number for its error message and
// spells each control character there as "<U+000A>", with a formatted print
// per byte: a damaged record of a megabyte of line feeds took half a second
// to refuse (70 times its reading) and made an eight-megabyte error text.
class SpacedInput {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SpacedInput() = default;
  explicit SpacedInput(const char* at) : at_(at) {}

  char operator*() const {
    const char c = *at_;
    return !in_string_ && (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  SpacedInput& operator++() {
    const char c = *at_++;
    if (escaped_) {
      escaped_ = false;
    } else if (in_string_ && c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = !in_string_;
    }
    return *this;
  }
  SpacedInput operator++(int) {
    SpacedInput was = *this;
    ++*this;
    return was;
  }
  bool operator==(const SpacedInput& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  bool in_string_ = false;
  bool escaped_ = false;
};

// "parse error at byte N: " and the library's reason, its quotation of what it
// read last cut to the end (where the fault is), so that the text stays short
// whatever the input. The library's own position is in lines and columns of
// the spaced text above, which are not the file's.
std::string syntax_error(std::size_t byte, std::string_view last_read, std::string_view what) {
  constexpr std::size_t kQuoted = 32;
  constexpr std::string_view kColumn = ", column ";
  constexpr std::string_view kLastRead = "; last read: '";
  std::string_view reason = what;
  if (const auto column = what.find(kColumn); column != std::string_view::npos) {
    if (const auto colon = what.find(": ", column); colon != std::string_view::npos) reason = what.substr(colon + 2);
  }
  std::string out = "parse error at byte " + std::to_string(byte) + ": ";
  const auto quoted = reason.find(kLastRead);
  if (quoted == std::string_view::npos || last_read.size() <= kQuoted ||
      reason.size() < quoted + kLastRead.size() + last_read.size()) {
    return out += reason;
  }
  const std::size_t from = quoted + kLastRead.size();
  if (reason.compare(from, last_read.size(), last_read) != 0) return out += reason;
  std::size_t keep = last_read.size() - kQuoted;
  while (keep < last_read.size() && (static_cast<unsigned char>(last_read[keep]) & 0xC0) == 0x80) ++keep;
  out += reason.substr(0, from);
  out += "...";
  out += last_read.substr(keep);
  out += reason.substr(from + last_read.size());
  return out;
}

// Builds an ordered_json like the library's own DOM parser, but refuses a key
// given twice in one object and nesting beyond the limit. ordered_json looks
// keys up linearly, so repeats are found through a hash set per open object
// and members are appended to the object's storage directly (a later value
// of a repeated key, where allowed, goes straight to the first one's index);
// otherwise a large object would take time quadratic in its number of keys.
class StrictHandler final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictHandler(const ParseLimits& limits)
      : max_depth_(limits.max_depth),
        last_value_wins_member_(limits.last_value_wins_member),
        last_value_wins_everywhere_(limits.last_value_wins) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    auto& seen = keys_.back();
    const auto members = stack_.back()->get_ref<Json::object_t&>().size();
    const auto [at, fresh] = seen.try_emplace(k, members);
    if (!fresh && !last_value_wins_.back()) return fail("duplicate key \"" + k + "\"");
    pending_slot_ = fresh ? kAppend : at->second;
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    last_value_wins_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    last_value_wins_.pop_back();
    keys_.pop_back();
    return true;
  }

  bool parse_error(std::size_t byte, const std::string& last_read, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = syntax_error(byte, last_read, ex.what());
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    if (pending_slot_ != kAppend) {  // only where a later value wins: it keeps the first one's place
      auto& slot = (members.begin() + static_cast<std::ptrdiff_t>(pending_slot_))->second;
      slot = std::move(value);
      return &slot;
    }
    members.emplace_back(pending_key_, std::move(value));
    return &members.back().second;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) return fail("JSON nesting is deeper than allowed");
    const bool lenient = container.is_object() &&
                         (last_value_wins_everywhere_ ||
                          (!last_value_wins_member_.empty() && !stack_.empty() && stack_.back()->is_object() &&
                           pending_key_ == last_value_wins_member_));
    stack_.push_back(place(std::move(container)));
    last_value_wins_.push_back(lenient);
    keys_.emplace_back();
    return true;
  }

  std::size_t max_depth_;
  static constexpr std::size_t kAppend = static_cast<std::size_t>(-1);

  std::string_view last_value_wins_member_;
  bool last_value_wins_everywhere_ = false;
  std::vector<bool> last_value_wins_;  // per open container
  // Per open container: each key read so far and the index of its member.
  std::vector<std::unordered_map<std::string, std::size_t>> keys_;
  std::size_t pending_slot_ = kAppend;  // where the next value of an object goes
  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::expected<void, JsonError> err(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

bool sax_parse_strict(std::string_view bytes, nlohmann::json_sax<Json>& handler, std::string* error) {
  // The library's lexer skips a UTF-8 byte-order mark silently; records never carry one.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    if (error) *error = "JSON text starts with a byte-order mark";
    return false;
  }
  try {
    return Json::sax_parse(SpacedInput(bytes.data()), SpacedInput(bytes.data() + bytes.size()), &handler,
                           nlohmann::detail::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    if (error) *error = ex.what();
    return false;
  }
}

std::expected<Json, JsonError> parse_strict(std::string_view bytes, ParseLimits limits) {
  StrictHandler handler(limits);
  std::string error;
  if (!sax_parse_strict(bytes, handler, &error)) {
    if (!handler.error().empty()) error = handler.error();
    return std::unexpected(JsonError{error.empty() ? "invalid JSON" : error});
  }
  return handler.take();
}

// Compact/pretty output of nlohmann already follows the record escaping rules
// (short forms for b f n r t, \u00xx in lower case, "/" and UTF-8 as they are).
std::expected<std::string, JsonError> write(const Json& value, WriteOptions options) {
  std::string out;
  try {
    const int indent = options.pretty ? 2 : -1;
    if (options.sort_keys) {
      // nlohmann::json keeps members in a std::map: sorted by key bytes. The
      // copy is made value by value, not through a printed and re-read text.
      const nlohmann::json sorted(value);
      out = sorted.dump(indent);
    } else {
      out = value.dump(indent);
    }
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{ex.what()});
  }
  if (options.escape_solidus) {
    // Outside strings JSON text never holds "/", so every one is inside a string.
    std::string escaped;
    escaped.reserve(out.size() + 8);
    for (char c : out) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    out = std::move(escaped);
  }
  if (options.final_newline) out += '\n';
  return out;
}

std::expected<std::string, JsonError> write_pretty(const Json& value) {
  return write(value, WriteOptions{.pretty = true});
}

std::expected<std::string, JsonError> write_compact(const Json& value) {
  return write(value, WriteOptions{.pretty = false});
}

std::expected<void, JsonError> require_keys(const Json& object,
                                            std::initializer_list<std::string_view> required,
                                            std::initializer_list<std::string_view> optional) {
  if (!object.is_object()) return err("expected a JSON object");
  for (const auto& [k, v] : object.items()) {
    const bool known = std::find(required.begin(), required.end(), k) != required.end() ||
                       std::find(optional.begin(), optional.end(), k) != optional.end();
    if (!known) return err("unknown key " + in_quotes(k));
  }
  for (std::string_view k : required) {
    if (!object.contains(std::string(k))) return err("missing key " + in_quotes(k));
  }
  return {};
}

std::expected<const Json*, JsonError> member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(JsonError{"expected a JSON object"});
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(JsonError{"missing key " + in_quotes(key)});
  return &*it;
}

std::expected<std::string, JsonError> get_string(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return std::unexpected(JsonError{in_quotes(key) + " must be a string"});
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, JsonError> get_optional_string(const Json& object,
                                                                         std::string_view key) {
  if (!object.is_object()) return std::unexpected(JsonError{"expected a JSON object"});
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(JsonError{in_quotes(key) + " must be a string or null"});
  return std::optional<std::string>{it->get<std::string>()};
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

namespace {
std::expected<std::uint64_t, JsonError> as_u64(const Json& v, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() < 0) {
      return std::unexpected(JsonError{in_quotes(key) + " must not be negative"});
    }
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::unexpected(JsonError{in_quotes(key) + " must be a non-negative integer"});
}
}  // namespace

std::expected<std::uint64_t, JsonError> get_u64(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  return as_u64(**m, key);
}

std::expected<std::optional<std::uint64_t>, JsonError> get_optional_u64(const Json& object,
                                                                        std::string_view key) {
  if (!object.is_object()) return std::unexpected(JsonError{"expected a JSON object"});
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
  auto v = as_u64(*it, key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>{*v};
}

std::expected<std::int64_t, JsonError> get_i64(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  const Json& v = **m;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(JsonError{in_quotes(key) + " does not fit in 64 bits"});
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(JsonError{in_quotes(key) + " must be an integer"});
}

std::expected<bool, JsonError> get_bool(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_boolean()) return std::unexpected(JsonError{in_quotes(key) + " must be a boolean"});
  return (*m)->get<bool>();
}

std::expected<const Json*, JsonError> get_object(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_object()) return std::unexpected(JsonError{in_quotes(key) + " must be an object"});
  return *m;
}

std::expected<const Json*, JsonError> get_array(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_array()) return std::unexpected(JsonError{in_quotes(key) + " must be an array"});
  return *m;
}

}  // namespace session_core::json
