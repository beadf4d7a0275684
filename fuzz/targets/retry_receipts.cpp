// Receipts that start-up reads back to decide what a previous run left: the
// transcript retry candidate receipt and a capture's ownership receipt (which
// names the processes a later start-up may stop). Each that reads is checked
// by its content rules and written back in its stored form.
#include <cstdint>
#include <string_view>

#include "ownership.hpp"
#include "transcript_retry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sc = session_core;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The retry store refuses a larger receipt before the reader sees it.
  if (size > sc::transcript_retry::kMaxReceiptBytes) return 0;
  if (auto receipt = sc::transcript_retry::parse_receipt(bytes)) (void)sc::transcript_retry::receipt_bytes(*receipt);
  if (auto receipt = sc::supervision::parse_ownership_receipt(bytes)) {
    (void)receipt->validate();
    (void)sc::supervision::ownership_receipt_bytes(*receipt);
  }
  return 0;
}
