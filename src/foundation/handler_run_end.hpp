#pragma once
// "When the task really waits": a call made when the handler run of a context executor that this
// thread is in returns; for a coroutine on such an executor, the moment it waits (or ends). Runs
// nest: a handler run inline inside another is a run of its own, with hooks of its own, and the
// run it interrupted comes back when it returns.
//
// Two rules, asserted in builds with assertions: a registered hook is registered again, taken
// back and called only on the thread it was registered on, whose run it waits for; and no hook is
// registered or taken back from inside a hook call of the same run (a hook's call may well run
// handlers inline, which are runs of their own).

#include <cstdint>

namespace corvane {

// Which handler run of a context executor this thread is in. Each run gets a mark of its own and
// the one it interrupted comes back when it returns, so a coroutine on a context executor that
// reads one mark before an await and another after it was suspended and resumed in between.
struct HandlerMark {
  const void* thread = nullptr;
  std::uint64_t run = 0;
  friend bool operator==(const HandlerMark&, const HandlerMark&) = default;
};
HandlerMark current_handler_mark() noexcept;
// Whether a hook registered now would be called: the thread is in a run, and not in a hook call.
bool can_call_at_run_end() noexcept;

// Told on this thread when one of its outermost handler runs begins and once it has ended, its
// hooks called: a run made inline inside another is part of that one. One pair a thread.
struct OuterRunCalls {
  void (*begins)(void* owner) noexcept = nullptr;
  void (*ended)(void* owner) noexcept = nullptr;
  void* owner = nullptr;
};
void set_outer_run_calls(OuterRunCalls calls) noexcept;

namespace detail {
class HandlerRunScope;
}

class HandlerRunEnd {
 public:
  using Call = void (*)(void* owner) noexcept;
  HandlerRunEnd(Call call, void* owner) noexcept : call_(call), owner_(owner) {}
  // Taken back when still registered.
  ~HandlerRunEnd() { cancel(); }
  HandlerRunEnd(const HandlerRunEnd&) = delete;
  HandlerRunEnd& operator=(const HandlerRunEnd&) = delete;

  // Registers the hook for the end of the current handler run; false, with nothing registered,
  // when the thread is in none. A registered hook stays registered once; hooks of one run are
  // called in the order they were registered.
  bool call_at_run_end() noexcept;
  // Takes the hook back before its run ends.
  void cancel() noexcept;
  bool pending() const noexcept { return pending_; }

 private:
  friend class detail::HandlerRunScope;
  Call call_;
  void* owner_;
  // Kept while registered.
  HandlerRunEnd* next_ = nullptr;
  std::uint64_t run_ = 0;
  // The thread it was registered on; written and read only where assertions are on.
  const void* thread_ = nullptr;
  bool pending_ = false;
};

namespace detail {
// One handler run of a context executor on this thread; its hooks are called when it ends.
class HandlerRunScope {
 public:
  HandlerRunScope() noexcept;
  ~HandlerRunScope();
  HandlerRunScope(const HandlerRunScope&) = delete;
  HandlerRunScope& operator=(const HandlerRunScope&) = delete;

 private:
  std::uint64_t previous_;
};
}  // namespace detail

}  // namespace corvane
