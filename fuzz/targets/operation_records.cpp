// The operation records: every kind's strict reader (note generation request
// and result, the terminal commit, the restoration request and result, the
// transcript view). A record that reads is also validated and written back in
// its canonical form, as the operation store does with what it loads.
#include <cstdint>
#include <string_view>

#include "operation_store.hpp"
#include "operations.hpp"
#include "transcript_restoration.hpp"

namespace {

template <typename Record>
void accept_like_the_store(const Record& record) {
  (void)record.validate();
  (void)session_core::operations::canonical_bytes(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ops = session_core::operations;
  // The store refuses a larger record before any reader sees it.
  if (size > session_core::operation_store::kReceiptCap) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = ops::read_note_generation_request(bytes)) accept_like_the_store(*r);
  if (auto r = ops::read_note_generation_result(bytes)) accept_like_the_store(*r);
  if (auto r = ops::read_meeting_operation_commit(bytes)) accept_like_the_store(*r);
  if (auto r = ops::read_restoration_request(bytes)) accept_like_the_store(*r);
  if (auto r = ops::read_restoration_result(bytes)) accept_like_the_store(*r);
  if (auto r = ops::read_transcript_view(bytes)) accept_like_the_store(*r);
  return 0;
}
