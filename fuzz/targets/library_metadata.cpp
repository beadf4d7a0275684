// `library/metadata.json`, the titles and folders of the whole library: the
// strict reader and its validation on the bytes, then the library's own read
// of the file (its size cap, private-file checks and identity) from a scratch
// storage root, and for a document that reads, the writer's form of it.
#include <cstdint>
#include <string_view>

#include "library_metadata.hpp"
#include "scratch.hpp"
#include "storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lm = session_core::library_metadata;
  static const murlo_fuzz::Scratch scratch("metadata");
  static const auto library = scratch.dir("library");
  static const auto root = session_core::storage::StorageRoot::from_canonical(scratch.root);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto wire = lm::parse_wire(bytes)) {
    const auto revision = wire->revision;
    if (auto document = lm::validate(std::move(*wire))) {
      lm::Draft draft{document->folders, document->meetings};
      (void)lm::serialize(draft, revision);
    }
  }
  murlo_fuzz::store(library / std::string(lm::kMetadataFileName), bytes);
  (void)lm::read_library_metadata(root);
  return 0;
}
