/*
 * Checks the embedded asset table. Each listed page, the stylesheet and the bridge script are
 * looked up by path and must have the expected MIME type and contain a known fragment. Lookups by
 * a near-miss path must return null, and the table must stay ordered by path.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace desktop::assets {
namespace {

TEST(EmbeddedAssets, ServeThePagesAndTheBridgeWithTheirTypes) {
  struct Case {
    std::string_view path;
    std::string_view mime;
    std::string_view contains;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8", "<script type=\"module\" src=\"main.js\">"},
      {"/settings.html", "text/html; charset=utf-8", "settings.js"},
      {"/main.js", "text/javascript; charset=utf-8", "app_snapshot"},
      {"/styles.css", "text/css; charset=utf-8", "body"},
      {kBridgeScript, "text/javascript; charset=utf-8", "__SHELL__"},
  };
  for (const auto& c : cases) {
    const Asset* asset = find(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->mime, c.mime) << c.path;
    EXPECT_NE(asset->bytes.find(c.contains), std::string_view::npos) << c.path;
  }
}

TEST(EmbeddedAssets, LookupIsExactAndTheTableIsSorted) {
  // A missing leading slash, a shortened extension and a dot-dot segment all miss, so find does
  // not normalise the path it is given.
  EXPECT_EQ(find("index.html"), nullptr);
  EXPECT_EQ(find("/index.htm"), nullptr);
  EXPECT_EQ(find("/../index.html"), nullptr);
  EXPECT_TRUE(std::is_sorted(all().begin(), all().end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
}

}  // namespace
}  // namespace desktop::assets
