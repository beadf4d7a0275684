// The page files of apps/desktop/ui, embedded into the program at build time
// and served under their path from the application's own origin.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace desktop::assets {

struct Asset {
  std::string_view path;  // "/index.html", "/shell/bridge.js", ...
  std::string_view mime;  // with "; charset=utf-8" for text
  std::string_view bytes;
};

// Every embedded file, in path order.
std::span<const Asset> all();
// The file at `path` (with its leading "/"), or null.
const Asset* find(std::string_view path);

// The shell's own page bridge, injected into every page before its scripts.
inline constexpr std::string_view kBridgeScript = "/shell/bridge.js";

}  // namespace desktop::assets
