#include "throw_count.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>

namespace {
std::atomic<std::uint64_t> g_exceptions{0};
}  // namespace

// Every thrown exception, and every exception_ptr made without a throw, is allocated here.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Fn = void* (*)(std::size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  g_exceptions.fetch_add(1, std::memory_order_relaxed);
  return real(size);
}

namespace corvane::bench {
std::uint64_t exceptions_thrown() noexcept { return g_exceptions.load(std::memory_order_relaxed); }
}  // namespace corvane::bench
