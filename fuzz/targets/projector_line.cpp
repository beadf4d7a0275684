// The note projector's single result line, parsed against a fixed request and
// two turn texts (one of them with a scalar outside ASCII), the way the
// library takes what the bridge child wrote. The seeds answer this request.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "note_projection.hpp"

namespace {

namespace np = session_core::note_projection;

const np::ProjectRequest& request() {
  static const np::ProjectRequest r{
      "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b",
      std::string(64, 'a'),
      std::string(64, 'b'),
      std::string(64, 'c'),
      "0b5e7c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d",
  };
  return r;
}

const std::array<std::string, 2> kTurns = {"h\u00E9llo there", "second turn"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)np::is_single_line_frame(bytes);
  (void)np::parse_projection_result(bytes, request(), kTurns);
  return 0;
}
