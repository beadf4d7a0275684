// The receipts of a meeting's way out: the Trash entry receipt (it keeps the
// meeting's title and folder while the meeting is in the Trash) and the
// receipt of a permanent deletion. A receipt that reads is turned back into
// the JSON its writer stores, as a resume does before writing the next state.
#include <cstdint>
#include <string_view>

#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sc = session_core;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto receipt = sc::meeting_trash::parse_receipt(bytes)) (void)sc::meeting_trash::to_json(*receipt);
  if (auto receipt = sc::meeting_deletion::parse_receipt(bytes)) (void)sc::meeting_deletion::to_json(*receipt);
  return 0;
}
