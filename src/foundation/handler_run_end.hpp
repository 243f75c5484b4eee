#pragma once
// A call made when the handler run of a context executor that this thread is in returns: for
// a coroutine on such an executor, the moment it really waits (or ends).

#include <cstdint>

namespace corvane {

struct HandlerRunEnd {
  void (*call)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
  // Kept while registered.
  HandlerRunEnd* next = nullptr;
  std::uint64_t run = 0;
  bool pending = false;
};

// Registers `hook` for the end of the current handler run; false, with nothing registered, when
// the thread is in none. Hooks of one run are called in the order they were registered.
bool call_at_handler_run_end(HandlerRunEnd& hook) noexcept;
// Takes a registered hook back before its run ends.
void cancel_handler_run_end(HandlerRunEnd& hook) noexcept;

}  // namespace corvane
