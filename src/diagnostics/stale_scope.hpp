#pragma once
// The error of a request whose account scope stopped being the active one while it ran. Every
// module answers it under this one name; an operation that ends with it counts as cancelled.

#include <string_view>

namespace corvane::diagnostics {

inline constexpr std::string_view kStaleScope = "stale_scope";

}  // namespace corvane::diagnostics
