#pragma once
// The front end compiled into the program: a table sorted by key, generated at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::shell {

struct EmbeddedAsset {
  std::string_view key;           // URL path, begins with "/"
  const unsigned char* data;
  std::size_t size;
  std::string_view content_type;
  std::string_view script_digest;  // "'sha256-<base64>'" for scripts, else empty
};

// Exact key lookup; `table` must be sorted by key.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view key);

// What the custom scheme answers for a request path: the file itself, else "<path>.html",
// else "/index.html"; nullptr only when the table has no "/index.html" either.
const EmbeddedAsset* resolve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// Content type by file name extension.
std::string_view content_type_for(std::string_view key);

// The table compiled into this executable (defined by the generated sources).
std::span<const EmbeddedAsset> embedded_front_end();

}  // namespace corvane::shell
