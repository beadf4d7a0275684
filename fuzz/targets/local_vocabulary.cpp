// `local-vocabulary.json`: the strict document reader, and for a document
// that reads, the writer's own form of it (what the next edit stores).
#include <cstdint>
#include <string_view>

#include "local_vocabulary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lv = session_core::local_vocabulary;
  // The store refuses a larger file before the reader sees it.
  if (size > lv::kMaxFileBytes) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto entries = lv::parse_document(bytes)) (void)lv::serialize_document(*entries);
  return 0;
}
