/*
 * Prints the caller's text to stderr and aborts the process, flushing first.
 */
#include "foundation/guarded.hpp"

namespace corvane::detail {

void die_poisoned(std::string_view what) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvane::detail
