// The runtime manifest and the model store's documents: the manifest, the
// model catalog (with its content rules when it reads) and the install and
// active-model receipts.
#include <cstdint>
#include <string_view>

#include "model_store.hpp"
#include "runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ms = session_core::model_store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)session_core::runtime::parse_manifest(bytes);
  if (auto catalog = ms::parse_catalog(bytes)) (void)catalog->validate();
  (void)ms::parse_installed_model_receipt(bytes);
  (void)ms::parse_installed_note_model_receipt(bytes);
  (void)ms::parse_active_model_receipt(bytes);
  (void)ms::parse_active_note_model_receipt(bytes);
  return 0;
}
