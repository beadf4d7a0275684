#include "onboarding.hpp"

#include <fcntl.h>

#include "fsx.hpp"

namespace desktop::onboarding {

void mark_seen(const std::filesystem::path& storage_root) {
  auto root = session_core::fsx::open_no_symlinks(AT_FDCWD, storage_root.string(), O_RDONLY | O_DIRECTORY);
  if (!root) return;
  // O_NOFOLLOW: a link planted at the marker's name must not redirect the write.
  auto marker = session_core::fsx::open_at(root->get(), kFirstRunMarker,
                                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  (void)marker;
}

}  // namespace desktop::onboarding
