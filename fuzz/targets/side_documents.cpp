// The documents beside a meeting record: the lock, the operator's note and
// the meeting context, each read by its own reader from a scratch meeting
// directory (the readers never fail; a bad file is "unreadable").
#include <cstdint>
#include <string>
#include <string_view>

#include "scratch.hpp"
#include "side_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = desktop;
  static const murlo_fuzz::Scratch scratch("side-documents");
  static const auto meeting = scratch.dir("meeting");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto lock = meeting / std::string(d::meeting_lock::kFileName);
  murlo_fuzz::store(lock, bytes);
  (void)d::meeting_lock::read(meeting).to_json();
  ::unlink(lock.c_str());

  const auto note = meeting / std::string(d::operator_note::kKind.file_name);
  murlo_fuzz::store(note, bytes);
  (void)d::operator_note::read(meeting).to_json();
  ::unlink(note.c_str());

  const auto context = meeting / std::string(d::meeting_context::kKind.file_name);
  murlo_fuzz::store(context, bytes);
  (void)d::meeting_context::read(meeting).to_json();
  ::unlink(context.c_str());
  return 0;
}
