// The transcription worker's frames: its ready line and every later line.
#include <cstdint>
#include <string_view>

#include "protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = session_core::protocol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)p::parse_ready(bytes, p::OperationSet{});
  (void)p::parse_ready(bytes, p::OperationSet{p::Operation::ProfileInspect});
  (void)p::parse_output(bytes);
  return 0;
}
