// Receipts of a capture: the capture attempt's receipt and the receipt of a
// released recording's audio.
#include <cstdint>
#include <string_view>

#include "capture_records.hpp"
#include "retention.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)desktop::parse_attempt_receipt(bytes);
  (void)session_core::retention::parse_audio_deletion_receipt(bytes);
  return 0;
}
