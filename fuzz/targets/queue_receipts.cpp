// The transcription queue's receipts: request, claim, claim release, result,
// terminal and commit.
#include <cstdint>
#include <string_view>

#include "transcription_queue_receipts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace q = session_core::transcription_queue;
  // The queue refuses a larger receipt before any reader sees it.
  if (size > q::kReceiptCap) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)q::read_request(bytes);
  (void)q::read_claim(bytes);
  (void)q::read_claim_release(bytes);
  (void)q::read_result(bytes);
  (void)q::read_terminal(bytes);
  (void)q::read_commit(bytes);
  return 0;
}
