// The stored transcript document and the restoration chain's transcript view.
#include <cstdint>
#include <string_view>

#include "transcript_document.hpp"
#include "transcript_restoration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)desktop::read_transcript_document(bytes);
  (void)session_core::operations::read_transcript_view(bytes);
  return 0;
}
