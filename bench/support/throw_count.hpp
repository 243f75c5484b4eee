#pragma once
// Exceptions thrown in this process so far, counted where every throw (and every exception an
// Asio handler makes for its awaiter) gets its object: benches read the difference around a run.
#include <cstdint>

namespace corvane::bench {
std::uint64_t exceptions_thrown() noexcept;
}  // namespace corvane::bench
