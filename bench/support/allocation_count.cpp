/*
 * Replaces the global new and delete for the whole program, so that allocations from any thread
 * are counted while a CountAllocations object has counting switched on.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

void* allocate(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::bench {

std::uint64_t allocations_made() noexcept { return g_allocations.load(std::memory_order_relaxed); }

// The total isn't reset, so compare allocations_made() before and after.
CountAllocations::CountAllocations() noexcept { g_counting.store(true, std::memory_order_relaxed); }
CountAllocations::~CountAllocations() { g_counting.store(false, std::memory_order_relaxed); }

}  // namespace corvane::bench
