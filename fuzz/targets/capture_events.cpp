// The capture helper's event lines, read as the application reads them: one
// JSON object per line, a repeated key keeping its last value.
#include <cstdint>
#include <string_view>

#include "capture_process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    auto value = session_core::json::parse_strict(line, {.last_value_wins = true});
    if (!value || !desktop::parse_capture_event(*value)) break;  // the reader stops at the first bad line
  }
  return 0;
}
