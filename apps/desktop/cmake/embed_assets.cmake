# Writes a C++ source holding every file under UI_DIR as a byte array with its
# path and MIME type. Run as: cmake -DUI_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT files)

set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS files)
  get_filename_component(ext ${rel} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  else()
    set(mime "application/octet-stream")
  endif()
  file(READ ${UI_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char k${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"/${rel}\", \"${mime}\", std::string_view(k${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from apps/desktop/ui; do not edit.
#include \"assets.hpp\"

#include <algorithm>
#include <array>

namespace desktop::assets {
namespace {
${body}
constexpr std::array<Asset, ${index}> kAssets{{
${table}}};
}  // namespace

std::span<const Asset> all() { return kAssets; }

const Asset* find(std::string_view path) {
  const auto it = std::lower_bound(kAssets.begin(), kAssets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != kAssets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace desktop::assets
")
file(WRITE ${OUTPUT}.tmp "${content}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
