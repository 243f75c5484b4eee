#pragma once
// Allocations made in this process while a bench counts them. Every bench shares the program's
// operator new, so counting is off unless a bench turns it on around its own run: the others pay
// a load of a flag that never changes under them.
#include <cstdint>

namespace corvane::bench {

std::uint64_t allocations_made() noexcept;

class CountAllocations {
 public:
  CountAllocations() noexcept;
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
};

}  // namespace corvane::bench
