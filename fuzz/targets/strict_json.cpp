// The strict JSON reader in both of its modes, and the writers on what it reads.
#include <cstdint>
#include <string_view>

#include "json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sj = session_core::json;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const sj::ParseLimits& limits :
       {sj::ParseLimits{}, sj::ParseLimits{.last_value_wins = true}, sj::ParseLimits{.last_value_wins_member = "m"}}) {
    auto value = sj::parse_strict(bytes, limits);
    if (!value) continue;
    (void)sj::write_compact(*value);
    (void)sj::write(*value, {.pretty = true, .escape_solidus = true, .sort_keys = true, .final_newline = true});
  }
  return 0;
}
