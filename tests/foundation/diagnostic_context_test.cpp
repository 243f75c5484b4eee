#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/async.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/handler_run_end.hpp"
#include "foundation/runtime.hpp"
#include "foundation/test_async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::yield;

Json J(std::string_view t) { return *parse_json(t); }

TEST(DiagnosticContext, EmptyOutsideAnyScope) {
  EXPECT_EQ(DiagnosticContext::current(), Json::object());
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
}

TEST(DiagnosticContext, SynchronousScopesNestAndRestoreOnThrow) {
  {
    DiagnosticScope outer(J(R"({"operation_id":"op-1"})"));
    EXPECT_EQ(dump_compact(DiagnosticContext::current()), R"({"operation_id":"op-1"})");
    try {
      run_with_diagnostic_context(J(R"({"operation_id":"op-2"})"), [] {
        EXPECT_EQ(DiagnosticContext::current()["operation_id"], "op-2");
        throw std::runtime_error("inner fails");
      });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(DiagnosticContext::current()["operation_id"], "op-1");
  }
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
}

Json g_process = nullptr;
Json process_source() { return g_process; }

TEST(DiagnosticContext, MergeLayersLaterWins) {
  // Process {user_id, a:0}, task {b:2}, fields {a:1} -> user_id, a:1, b:2 in that order.
  g_process = J(R"({"user_id":"u","a":0})");
  DiagnosticContext::set_process_context_source(&process_source);
  {
    DiagnosticScope scope(J(R"({"b":2})"));
    EXPECT_EQ(dump_compact(with_diagnostic_context(J(R"({"a":1})"))), R"({"user_id":"u","a":1,"b":2})");
  }
  DiagnosticContext::set_process_context_source(nullptr);
  // No task context and no process context: a copy of the fields.
  EXPECT_EQ(dump_compact(with_diagnostic_context(J(R"({"x":[1]})"))), R"({"x":[1]})");
  EXPECT_EQ(with_diagnostic_context(nullptr), Json::object());
}

// Tasks with their own contexts interleave on a multi-threaded pool; none ever sees another's
// context, and pool threads are clean afterwards. Which thread resumes a task is the
// scheduler's choice here: the hop itself is forced in the test after this one.
TEST(DiagnosticContext, FollowsEachTaskAcrossThreadHops) {
  Runtime rt({.threads = 4});
  std::atomic<int> mismatches{0};
  auto task = [&](std::string id) -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      co_await yield();
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      if (DiagnosticContext::current().value("operation_id", "") != id) ++mismatches;
    }
  };
  std::vector<std::future<void>> futs;
  for (int k = 0; k < 8; ++k) {
    const std::string id = "op-" + std::to_string(k);
    futs.push_back(asio::co_spawn(
        rt.executor(),
        [&task, id]() { return with_diagnostic_scope(Json{{"operation_id", id}}, task(id)); },
        asio::use_future));
  }
  // A task without a scope sees nothing, even on the same threads.
  auto bare = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      co_await yield();
      if (DiagnosticContext::task_context() != nullptr) ++mismatches;
    }
  }, asio::use_future);
  for (auto& f : futs) test::wait(f);
  test::wait(bare);
  EXPECT_EQ(mismatches.load(), 0);
}

// A task that waits on one thread and is resumed on the other keeps its context, and the thread
// it left holds none. Each of the pool's two threads is held in turn, so the hop is certain.
TEST(DiagnosticContext, ATaskResumedOnTheOtherThreadKeepsItsContext) {
  Runtime rt({.threads = 2});
  std::promise<std::thread::id> first_held;
  std::promise<void> let_first_go;
  asio::post(rt.executor(), [&, go = let_first_go.get_future()] {
    first_held.set_value(std::this_thread::get_id());
    go.wait();
  });
  const std::thread::id first = first_held.get_future().get();

  std::promise<std::thread::id> waiting;
  std::promise<void> resumed;
  asio::steady_timer* wake = nullptr;
  std::thread::id resumed_on;
  std::string seen;
  auto task = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    wake = &t;
    waiting.set_value(std::this_thread::get_id());
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    resumed_on = std::this_thread::get_id();
    seen = DiagnosticContext::current().value("operation_id", "");
    resumed.set_value();
  };
  auto done = asio::co_spawn(
      rt.executor(), [&]() { return with_diagnostic_scope(Json{{"operation_id", "op-hop"}}, task()); },
      asio::use_future);
  const std::thread::id second = waiting.get_future().get();
  EXPECT_NE(first, second);

  // With the first thread held, only the second can take this, and only once the task waits.
  std::promise<std::thread::id> second_held;
  std::promise<bool> left_clean;
  asio::post(rt.executor(), [&, back = resumed.get_future()] {
    left_clean.set_value(DiagnosticContext::task_context() == nullptr);
    second_held.set_value(std::this_thread::get_id());
    back.wait();
  });
  EXPECT_EQ(second_held.get_future().get(), second);
  let_first_go.set_value();
  asio::post(rt.executor(), [&] { wake->cancel(); });
  test::wait(done);

  EXPECT_TRUE(left_clean.get_future().get());
  EXPECT_EQ(resumed_on, first);
  EXPECT_EQ(seen, "op-hop");
}

TEST(DiagnosticContext, ScopesNestInsideTasks) {
  asio::io_context io;
  auto result = test::run(io, []() -> asio::awaitable<std::string> {
    Json outer = {{"outer", 1}};
    co_return co_await with_diagnostic_scope(outer, []() -> asio::awaitable<std::string> {
      std::string seen = dump_compact(DiagnosticContext::current());
      Json inner = {{"inner", 2}};
      seen += co_await with_diagnostic_scope(inner, []() -> asio::awaitable<std::string> {
        co_await yield();
        co_return dump_compact(DiagnosticContext::current());
      }());
      co_await yield();
      seen += dump_compact(DiagnosticContext::current());
      co_return seen;
    }());
  });
  EXPECT_EQ(result, R"({"outer":1}{"inner":2}{"outer":1})");
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
}

TEST(DiagnosticContext, SpawnBlockingCarriesTheCallersContext) {
  Runtime rt({.threads = 2, .blocking_threads = 2});
  auto fut = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<std::string> {
    Json context = {{"operation_id", "store-1"}};
    co_return co_await with_diagnostic_scope(context, [&]() -> asio::awaitable<std::string> {
      auto inside = co_await rt.spawn_blocking([] { return dump_compact(DiagnosticContext::current()); });
      // Back on the task after the blocking call, the context is still there.
      co_return inside + dump_compact(DiagnosticContext::current());
    }());
  }, asio::use_future);
  EXPECT_EQ(test::wait(fut), R"({"operation_id":"store-1"}{"operation_id":"store-1"})");
  // The blocking thread is clean for the next job.
  auto later = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
    co_return co_await rt.spawn_blocking([] { return DiagnosticContext::task_context() == nullptr; });
  }, asio::use_future);
  EXPECT_TRUE(test::wait(later));
}

// A scope inside a task of its own changes that task's context across its waits without a
// task of its own; tasks spawned meanwhile keep what they were given, and a task without an
// own executor still gets a scope.
TEST(DiagnosticContext, TaskScopesFollowTheirTaskWithoutATaskOfTheirOwn) {
  asio::io_context io;
  std::vector<std::string> seen;
  auto note = [&seen](std::string where) { seen.push_back(where + dump_compact(DiagnosticContext::current())); };
  std::optional<TaskHandle> child;
  auto inner = [&]() -> asio::awaitable<void> {
    note("inner ");
    co_await yield();
    note("inner after wait ");
    auto ex = co_await asio::this_coro::executor;
    auto later = [&]() -> asio::awaitable<void> {
      co_await yield();
      co_await yield();
      note("child ");
    };
    child = spawn_task(ex, std::move(later));
  };
  auto outer = [&]() -> asio::awaitable<void> {
    co_await with_task_diagnostic_scope(make_context_value(J(R"({"step":1})")), inner());
    note("outer ");
    co_await yield();
    note("outer after wait ");
  };
  test::run(io, with_diagnostic_scope(J(R"({"branch":0})"), outer()));
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(inner {"step":1})", R"(inner after wait {"step":1})",
                                            R"(outer {"branch":0})", R"(outer after wait {"branch":0})",
                                            R"(child {"step":1})"}));
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);

  // No executor of its own: the scope starts a task as with_diagnostic_scope does.
  auto body = []() -> asio::awaitable<std::string> {
    co_await yield();
    co_return dump_compact(DiagnosticContext::current());
  };
  auto bare = test::run(io, with_task_diagnostic_scope(make_context_value(J(R"({"x":2})")), body()));
  EXPECT_EQ(bare, R"({"x":2})");
}

TEST(DiagnosticContext, TheHandlerMarkChangesOnlyWhenTheTaskWasSuspended) {
  asio::io_context io;
  auto instant = []() -> asio::awaitable<int> { co_return 1; };
  auto body = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> same;
    const HandlerMark start = current_handler_mark();
    co_await instant();
    same.push_back(current_handler_mark() == start);
    // A handler run inline has a mark of its own and gives the task's back when it returns.
    HandlerMark inside;
    asio::dispatch(co_await asio::this_coro::executor, [&inside] { inside = current_handler_mark(); });
    same.push_back(inside == start);
    same.push_back(current_handler_mark() == start);
    co_await yield();
    same.push_back(current_handler_mark() == start);
    co_return same;
  };
  EXPECT_EQ(test::run(io, with_diagnostic_scope(J(R"({"x":1})"), body())),
            (std::vector<bool>{true, false, true, false}));
}

// A call kept for the end of a task's handler run comes when the task really waits, after
// whatever ran inline in that run, and in the order the calls were kept.
struct Note {
  Note(std::vector<std::string>& seen, std::string text) : seen(&seen), text(std::move(text)) {}
  std::vector<std::string>* seen;
  std::string text;
  HandlerRunEnd hook{[](void* self) noexcept {
                       auto* me = static_cast<Note*>(self);
                       me->seen->push_back(me->text);
                     },
                     this};
};

TEST(HandlerRunEnd, CallsKeptForTheEndOfAHandlerRunComeWhenTheTaskWaits) {
  asio::io_context io;
  std::vector<std::string> seen;
  Note first(seen, "first");
  Note second(seen, "second");
  Note taken_back(seen, "taken back");
  Note inner(seen, "inner");
  // Outside any handler run nothing is kept.
  Note outside(seen, "outside");
  EXPECT_FALSE(outside.hook.call_at_run_end());
  auto instant = []() -> asio::awaitable<int> { co_return 1; };
  auto body = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(first.hook.call_at_run_end());
    EXPECT_TRUE(second.hook.call_at_run_end());
    EXPECT_TRUE(first.hook.call_at_run_end());  // kept once
    EXPECT_TRUE(taken_back.hook.call_at_run_end());
    taken_back.hook.cancel();
    co_await instant();
    // A handler run inline ends with its own calls and leaves the task's kept.
    asio::dispatch(co_await asio::this_coro::executor, [&] { inner.hook.call_at_run_end(); });
    seen.push_back("before the wait");
    co_await yield();
    seen.push_back("after the wait");
  };
  test::run(io, with_diagnostic_scope(J(R"({"x":1})"), body()));
  EXPECT_EQ(seen, (std::vector<std::string>{"inner", "before the wait", "first", "second", "after the wait"}));
  EXPECT_FALSE(first.hook.pending());
  EXPECT_FALSE(taken_back.hook.pending());
}

// A hook's call may run another task's handler inline, as a report that wakes the task reading
// it does: that handler is a run of its own, whose hooks are called when it ends.
TEST(HandlerRunEnd, AHandlerRunInsideAHookCallKeepsCallsOfItsOwn) {
  asio::io_context io;
  std::vector<std::string> seen;
  Note woken_end(seen, "end of the woken run");
  struct Waker {
    std::vector<std::string>* seen;
    asio::any_io_executor other;
    Note* woken_end;
    HandlerRunEnd hook{[](void* self) noexcept {
                         auto* me = static_cast<Waker*>(self);
                         me->seen->push_back("hook");
                         asio::dispatch(me->other, [me] {
                           me->seen->push_back("woken");
                           EXPECT_TRUE(me->woken_end->hook.call_at_run_end());
                         });
                         me->seen->push_back("hook returns");
                       },
                       this};
  };
  auto body = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Waker waker{&seen, make_owned_context_executor(ex, make_context_value(J(R"({"other":1})"))), &woken_end};
    EXPECT_TRUE(waker.hook.call_at_run_end());
    co_await yield();
    seen.push_back("after the wait");
  };
  test::run(io, with_diagnostic_scope(J(R"({"x":1})"), body()));
  EXPECT_EQ(seen, (std::vector<std::string>{"hook", "woken", "end of the woken run", "hook returns",
                                            "after the wait"}));
}

// The rules of the hooks, asserted where assertions are compiled in: a hook kept from inside a
// hook call of the same run would never be called, one taken back there would cut the calls
// after it off, and one taken back on another thread would be looked for in that thread's list.
TEST(HandlerRunEndDeathTest, TheRulesOfTheHooksAreAsserted) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Fault { register_in_call, cancel_in_call, cancel_elsewhere };
  auto run = [](Fault fault) {
    asio::io_context io;
    std::vector<std::string> seen;
    Note other(seen, "other");
    struct Faulty {
      Note* other;
      Fault fault;
      HandlerRunEnd hook{[](void* self) noexcept {
                           auto* me = static_cast<Faulty*>(self);
                           if (me->fault == Fault::register_in_call) me->other->hook.call_at_run_end();
                           else me->other->hook.cancel();
                         },
                         this};
    } faulty{&other, fault};
    auto body = [&]() -> asio::awaitable<void> {
      if (fault == Fault::cancel_elsewhere) {
        other.hook.call_at_run_end();
        std::thread([&] { other.hook.cancel(); }).join();
      }
      faulty.hook.call_at_run_end();
      if (fault == Fault::cancel_in_call) other.hook.call_at_run_end();
      co_await yield();
    };
    test::run(io, with_diagnostic_scope(J(R"({"x":1})"), body()));
  };
  EXPECT_DEATH(run(Fault::register_in_call), "no hook is registered from inside a hook call");
  EXPECT_DEATH(run(Fault::cancel_in_call), "no hook is taken back from inside a hook call");
  EXPECT_DEATH(run(Fault::cancel_elsewhere), "taken back only on its own thread");
#endif
}

TEST(DiagnosticContext, ADeferredSlotScopeIsWrittenOnlyWhenTheTaskWaits) {
  asio::io_context io;
  // What another thread reads from the slot, which sees only what has been written.
  auto read_elsewhere = [](const ContextSlot& slot) {
    Json seen;
    std::thread([&] {
      const ContextValue v = slot.load();
      seen = v ? v->get() : Json();
    }).join();
    return seen;
  };
  auto waits = [](std::string_view expected) -> asio::awaitable<void> {
    EXPECT_EQ(DiagnosticContext::current(), J(expected));
    co_await yield();
    EXPECT_EQ(DiagnosticContext::current(), J(expected));
  };
  auto body = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    ContextSlot* slot = context_slot_of(ex);
    EXPECT_TRUE(slot && slot->owned());
    {
      // Work that ends before the task waits: the slot is never written.
      detail::DeferredSlotScope scope(*slot, make_context_value(J(R"({"step":0})")));
      EXPECT_EQ(DiagnosticContext::current(), J(R"({"step":0})"));
    }
    EXPECT_EQ(DiagnosticContext::current(), J(R"({"x":1})"));
    EXPECT_EQ(read_elsewhere(*slot), J(R"({"x":1})"));
    {
      detail::DeferredSlotScope scope(*slot, make_context_value(J(R"({"step":1})")));
      EXPECT_EQ(DiagnosticContext::current(), J(R"({"step":1})"));
      EXPECT_EQ(read_elsewhere(*slot), J(R"({"x":1})"));
      // This thread's reads see the value: a handler of the task run inline, and a nested
      // scope of the task, which writes the slot and gives it back.
      Json inline_seen;
      asio::dispatch(ex, [&] { inline_seen = DiagnosticContext::current(); });
      EXPECT_EQ(inline_seen, J(R"({"step":1})"));
      co_await with_task_diagnostic_scope(make_context_value(J(R"({"inner":1})")), waits(R"({"inner":1})"));
      EXPECT_EQ(DiagnosticContext::current(), J(R"({"step":1})"));
      EXPECT_EQ(read_elsewhere(*slot), J(R"({"step":1})"));
    }
    {
      detail::DeferredSlotScope scope(*slot, make_context_value(J(R"({"step":2})")));
      // The task waits: its next handler finds the value in the slot.
      co_await yield();
      EXPECT_EQ(DiagnosticContext::current(), J(R"({"step":2})"));
      EXPECT_EQ(read_elsewhere(*slot), J(R"({"step":2})"));
    }
    EXPECT_EQ(DiagnosticContext::current(), J(R"({"x":1})"));
    EXPECT_EQ(read_elsewhere(*slot), J(R"({"x":1})"));
    co_await yield();
    EXPECT_EQ(DiagnosticContext::current(), J(R"({"x":1})"));
  };
  test::run(io, with_diagnostic_scope(J(R"({"x":1})"), body()));
}

TEST(DiagnosticContext, ADeferredContextIsBuiltOnceWhenFirstRead) {
  int builds = 0;
  auto value = make_deferred_context([&builds] {
    ++builds;
    return J(R"({"op":"x"})");
  });
  EXPECT_FALSE(value->is_built());
  {
    DiagnosticScope scope(value);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(DiagnosticContext::current(), J(R"({"op":"x"})"));
    EXPECT_EQ(DiagnosticContext::current(), J(R"({"op":"x"})"));
  }
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace corvane
