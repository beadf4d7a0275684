// The stored meeting record.
#include <cstdint>
#include <string_view>

#include "meeting.hpp"

// Each fuzz input goes whole, unsplit, to the stored meeting record parser, and its result is
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)session_core::meeting::parse_meeting(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
