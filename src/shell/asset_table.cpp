/*
 * Looks up embedded front-end files by URL path and names their content type. Lookups are binary
 * searches over a table its caller supplies, so they rely on that table being sorted by key; a
 * request path goes through up to three of them.
 */
#include "shell/asset_table.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace corvane::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound yields the first key not less than the wanted one, which may be a different key or
  // the end.
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  // With no such files in the table, "/settings" tries "/settings.html" next, and "/" tries
  // "/.html" before landing on "/index.html".
  if (const auto* hit = find_asset(table, path)) return hit;
  if (const auto* page = find_asset(table, std::string(path) + ".html")) return page;
  return find_asset(table, "/index.html");
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},        {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},  {".map", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},       {".webp", "image/webp"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},           {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"},         {".wasm", "application/wasm"},
  }};
  // Cutting at the last slash first keeps a dot in a folder name from counting: "/v1.2/LICENSE"
  // has no extension.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // Lowercases ASCII letters only, independent of locale, so "A.WOFF2" matches ".woff2".
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [suffix, type] : kTypes) {
      if (suffix == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace corvane::shell
