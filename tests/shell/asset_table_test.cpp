/*
 * Checks how a request path is turned into an embedded asset, with fallbacks for pages and client
 * routes, and how a key's extension selects the content type.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/asset_table.hpp"

using namespace corvane::shell;

namespace {
// The array also holds the terminating zero, so asset gives the size as 1.
const unsigned char kBytes[] = "x";
EmbeddedAsset asset(std::string_view key) { return {key, kBytes, 1, content_type_for(key), ""}; }
}  // namespace

TEST(AssetTable, ResolvesFilesHtmlPagesAndClientRoutes) {
  const std::vector<EmbeddedAsset> table = {
      asset("/_app/env.js"), asset("/about.html"), asset("/favicon.png"), asset("/index.html"), asset("/rooms/x.js"),
  };
  struct Case {
    std::string_view path, served;
  };
  // An exact key wins, then the path with .html added, so /about finds /about.html; anything else
  // gets /index.html. Matching is case-sensitive, which is why /FAVICON.PNG falls through.
  const Case cases[] = {
      {"/favicon.png", "/favicon.png"},
      {"/_app/env.js", "/_app/env.js"},
      {"/about", "/about.html"},
      {"/rooms", "/index.html"},
      {"/rooms/", "/index.html"},
      {"/", "/index.html"},
      {"/_app/missing.js", "/index.html"},
      {"/FAVICON.PNG", "/index.html"},
      {"/rooms/x.js", "/rooms/x.js"},
  };
  for (const auto& c : cases) {
    const auto* hit = resolve_asset(table, c.path);
    ASSERT_NE(hit, nullptr) << c.path;
    EXPECT_EQ(hit->key, c.served) << c.path;
  }
  // find_asset applies no fallback, and resolve_asset has none left when the table lacks
  // /index.html.
  EXPECT_EQ(find_asset(table, "/rooms"), nullptr);
  EXPECT_EQ(resolve_asset(std::vector<EmbeddedAsset>{asset("/a.js")}, "/b"), nullptr);
}

TEST(AssetTable, ContentTypeByKind) {
  struct Case {
    std::string_view key, type;
  };
  // The extension is matched regardless of case, and a dot in a folder name does not count.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.B0E42aJ_.js", "text/javascript"},
      {"/_app/immutable/assets/0.Ch0k4SV4.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/favicon.png", "image/png"},
      {"/logo.SVG", "image/svg+xml"},
      {"/_app/immutable/assets/font.ttf", "font/ttf"},
      {"/_app/immutable/assets/font.woff2", "font/woff2"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}
