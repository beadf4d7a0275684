// The corpus index, `library/corpus.sqlite3`: a damaged database file is put
// where the library keeps it and opened the way the library opens it (the
// file checks, the pragmas, the journal mode read back, the migration), then
// brought in line with an empty library as a start-up sync would. Each input
// starts from its own copy; nothing of one run reaches the next.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corpus_index.hpp"
#include "scratch.hpp"
#include "storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ci = session_core::corpus_index;
  static const murlo_fuzz::Scratch scratch("corpus");
  static const auto library = scratch.dir("library");
  static const auto root = session_core::storage::StorageRoot::from_canonical(scratch.root);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto file = library / std::string(ci::kCorpusFileName);
  for (const char* leftover : {"-journal", "-wal", "-shm"}) ::unlink((file.string() + leftover).c_str());
  murlo_fuzz::store(file, bytes);
  if (auto index = ci::CorpusIndex::open(root)) {
    (void)index->sync_if_changed_excluding({}, {});
  }
  return 0;
}
