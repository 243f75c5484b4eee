#include "foundation/handler_run_end.hpp"

#include <cassert>
#include <utility>

namespace corvane {
namespace {

// Handler runs on this thread: the last mark handed out, and the run the thread is in.
thread_local std::uint64_t tl_last_run = 0;
thread_local std::uint64_t tl_current_run = 0;
// Hooks for the ends of the runs the thread is in, the latest first: a run's own are on top.
thread_local HandlerRunEnd* tl_run_ends = nullptr;
// The run whose hooks this thread is calling, 0 when none.
thread_local std::uint64_t tl_calling_run = 0;
thread_local OuterRunCalls tl_outer_calls;

// Directly in a hook call: not in a run of its own made inline inside one.
bool in_hook_call() noexcept { return tl_calling_run != 0 && tl_calling_run == tl_current_run; }
#ifndef NDEBUG
const void* this_thread_mark() noexcept { return &tl_current_run; }
#endif

}  // namespace

HandlerMark current_handler_mark() noexcept { return {&tl_last_run, tl_current_run}; }

bool can_call_at_run_end() noexcept { return tl_current_run != 0 && !in_hook_call(); }

void set_outer_run_calls(OuterRunCalls calls) noexcept { tl_outer_calls = calls; }

detail::HandlerRunScope::HandlerRunScope() noexcept : previous_(tl_current_run) {
  if (previous_ == 0 && tl_outer_calls.begins) tl_outer_calls.begins(tl_outer_calls.owner);
  tl_current_run = ++tl_last_run;
}

detail::HandlerRunScope::~HandlerRunScope() {
  HandlerRunEnd* mine = nullptr;
  while (tl_run_ends && tl_run_ends->run_ == tl_current_run) {
    HandlerRunEnd* h = std::exchange(tl_run_ends, tl_run_ends->next_);
    h->next_ = std::exchange(mine, h);
  }
  const std::uint64_t outer_calls = std::exchange(tl_calling_run, tl_current_run);
  while (mine) {
    HandlerRunEnd* h = std::exchange(mine, mine->next_);
    assert(h->thread_ == this_thread_mark() && "a hook is called on the thread it was registered on");
    h->next_ = nullptr;
    h->pending_ = false;
    h->call_(h->owner_);
  }
  tl_calling_run = outer_calls;
  tl_current_run = previous_;
  if (previous_ == 0 && tl_outer_calls.ended) tl_outer_calls.ended(tl_outer_calls.owner);
}

bool HandlerRunEnd::call_at_run_end() noexcept {
  if (pending_) {
    assert(thread_ == this_thread_mark() && "a registered hook is registered again only on its own thread");
    return true;
  }
  if (tl_current_run == 0) return false;
  // Registered there, it would be kept for a run whose hooks were taken already: never called.
  assert(!in_hook_call() && "no hook is registered from inside a hook call");
#ifndef NDEBUG
  thread_ = this_thread_mark();
#endif
  run_ = tl_current_run;
  pending_ = true;
  next_ = std::exchange(tl_run_ends, this);
  return true;
}

void HandlerRunEnd::cancel() noexcept {
  if (!pending_) return;
  assert(thread_ == this_thread_mark() && "a registered hook is taken back only on its own thread");
  // The hooks being called are off the list: taking one back there would cut the rest off.
  assert(!in_hook_call() && "no hook is taken back from inside a hook call");
  for (HandlerRunEnd** at = &tl_run_ends; *at; at = &(*at)->next_)
    if (*at == this) {
      *at = next_;
      break;
    }
  next_ = nullptr;
  pending_ = false;
}

}  // namespace corvane
