/*
 * Checks how the application ends and wakes. An exit request that finds an open storage scope is
 * held back through prevent; the scope is shut down in the background, and the shell is then asked
 * to exit with the code first requested. ExitCleanupState::started links the two halves: it is set
 * while an exit is held, and the next request passes and clears it. Resuming or gaining focus
 * wakes the maintenance and sync work, throttled by an instant kept with the maintenance. The
 * threaded tests check that the hook fits the lock order, scope lock first and AppState second.
 */
#include <gtest/gtest.h>

#include "account_scope_fakes.hpp"
#include "app/exit_hooks.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using platform::RunEvent;
using platform::RunEventKind;
using testing::ScopeFixture;

RunEvent exit_request(std::optional<std::int32_t> code) { return RunEvent{RunEventKind::exit_requested, code}; }

class ExitHook : public ScopeFixture {
 protected:
  ExitHook() {
    app->manage(std::make_shared<ExitCleanupState>());
    use_fake_maintenance();
  }

  bool cleanup_started() {
    auto& cleanup = app->state<ExitCleanupState>();
    std::lock_guard lock(cleanup.mutex);
    return cleanup.started;
  }

  // Waits (real time, bounded) until the shell has been asked to exit `n` times.
  std::vector<std::int32_t> wait_for_exits(std::size_t n) {
    // The shutdown runs apart from the test's thread, so the wait uses real time. After ten
    // seconds it returns what there is, and the caller's comparison fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (shell.exit_codes().size() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return shell.exit_codes();
  }
};

TEST_F(ExitHook, OtherRunEventsAreIgnored) {
  // With a scope open, an exit request would be held, so it is the kind of event alone that lets
  // these pass, even with a code of 3.
  open_storage_scope();
  for (auto kind : {RunEventKind::resumed, RunEventKind::window_focused, RunEventKind::window_unfocused,
                    RunEventKind::other}) {
    bool prevent = false;
    on_exit_requested(*app, RunEvent{kind, 3}, prevent);
    EXPECT_FALSE(prevent);
    EXPECT_FALSE(cleanup_started());
  }
  EXPECT_TRUE(log.calls().empty());
}

TEST_F(ExitHook, WithoutAScopeTheExitProceedsAtOnce) {
  bool prevent = false;
  on_exit_requested(*app, exit_request(3), prevent);
  EXPECT_FALSE(prevent);
  EXPECT_FALSE(cleanup_started());
  EXPECT_TRUE(log.calls().empty());
}

// A poisoned lock cannot tell whether a scope is open. The exit goes ahead rather than being held.
TEST_F(ExitHook, PoisonedScopeLockCountsAsNoScope) {
  open_storage_scope();
  storage().poison_for_test();
  bool prevent = false;
  on_exit_requested(*app, exit_request(1), prevent);
  EXPECT_FALSE(prevent);
  EXPECT_FALSE(cleanup_started());
}

// The exit is held once, the scope closed, and the process ends with the first code.
TEST_F(ExitHook, ExitWithAScopeIsHeldOnceAndEndsWithTheRequestedCode) {
  struct Case {
    std::optional<std::int32_t> asked;
    std::int32_t ends_with;
  };
  for (const Case& c : {Case{3, 3}, Case{std::nullopt, 0}}) {
    SCOPED_TRACE(c.ends_with);
    // The exits of the previous round must go, or wait_for_exits(1) would return at once with the
    // old code. The scope is opened anew because that round closed it.
    shell.exits.clear();
    open_storage_scope();
    bool prevent = false;
    on_exit_requested(*app, exit_request(c.asked), prevent);
    EXPECT_TRUE(prevent);
    EXPECT_TRUE(cleanup_started());

    auto exits = wait_for_exits(1);
    ASSERT_EQ(exits, std::vector<std::int32_t>{c.ends_with});
    EXPECT_FALSE(storage().has_active_scope());
    // The log runs on across both rounds, so the totals are compared with each other and not with
    // 1.
    EXPECT_EQ(log.count("maintenance.stop"), log.count("sync.deactivate"));

    // The exit the shell raises with that code passes and resets the flag.
    bool again = false;
    on_exit_requested(*app, exit_request(c.ends_with), again);
    EXPECT_FALSE(again);
    EXPECT_FALSE(cleanup_started());
  }
}

// The gate keeps the shutdown from finishing, so the second request arrives while the first is
// still held. It passes and clears the flag, and the shutdown, once released, still ends with its
// own code 5, not 9.
TEST_F(ExitHook, FurtherExitDuringTheShutdownPassesAtOnce) {
  maintenance->gate.emplace();
  open_storage_scope();
  bool prevent = false;
  on_exit_requested(*app, exit_request(5), prevent);
  ASSERT_TRUE(prevent);

  bool second = false;
  on_exit_requested(*app, exit_request(9), second);
  EXPECT_FALSE(second);
  EXPECT_FALSE(cleanup_started());
  EXPECT_TRUE(shell.exit_codes().empty());

  maintenance->gate->cancel();
  EXPECT_EQ(wait_for_exits(1), std::vector<std::int32_t>{5});
}

TEST_F(ExitHook, ExitFollowsEvenWhenTheShutdownThrows) {
  maintenance->throw_on_stop = true;
  // Takes the exception if the shutdown lets it out to the runtime, leaving the exit code as the
  // thing to check.
  runtime->set_exception_handler([](std::exception_ptr) {});
  open_storage_scope();
  bool prevent = false;
  on_exit_requested(*app, exit_request(4), prevent);
  ASSERT_TRUE(prevent);
  EXPECT_EQ(wait_for_exits(1), std::vector<std::int32_t>{4});
}

// Lock order: a writer queued on the scope lock while a settings path holds the scope lock and
// waits for AppState, and the exit hook runs: everything completes.
TEST_F(ExitHook, ExitHookDoesNotDeadlockAgainstAQueuedScopeWriterAndASettingsPath) {
  // If the hook held AppState while waiting for the scope lock, the ring would close: the reader
  // waits for AppState, the hook waits behind the queued writer, and the writer waits for the
  // reader.
  auto scope = open_storage_scope();
  struct Shared {
    std::promise<void> reader_in;
    std::promise<void> release_reader;
    std::promise<void> reader_done, writer_done, hook_done;
  };
  // The threads are detached and may outlast this function, so they share ownership of the
  // promises.
  auto sh = std::make_shared<Shared>();
  auto release = sh->release_reader.get_future().share();
  auto a = app;
  std::thread([sh, a, scope, release] {
    (void)a->state<storage::StorageManager>().with_current_scope(scope, [&]() -> ScopeResult {
      sh->reader_in.set_value();
      release.wait();
      lock_app_state(*a)->rooms = Json::object();  // the settings path's AppState section
      return {};
    });
    sh->reader_done.set_value();
  }).detach();
  sh->reader_in.get_future().wait();
  std::thread([sh, a] {
    a->state<storage::StorageManager>().clear_scope();
    sh->writer_done.set_value();
  }).detach();
  std::this_thread::sleep_for(30ms);  // let the writer queue behind the reader
  std::thread([sh, a] {
    bool prevent = false;
    on_exit_requested(*a, exit_request(0), prevent);
    sh->hook_done.set_value();
  }).detach();
  std::this_thread::sleep_for(30ms);  // let the hook reach the scope lock
  sh->release_reader.set_value();

  for (auto* p : {&sh->reader_done, &sh->writer_done, &sh->hook_done}) {
    if (p->get_future().wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock between the exit hook, the scope writer and the settings path";
      std::fflush(nullptr);
      // Stuck threads may still hold the locks, so an ordinary teardown could hang too. _Exit
      // skips it, and the flush before it saves the failure message.
      std::_Exit(1);
    }
  }
}

// The same with the real publish path, which takes the scope lock and then AppState.
TEST_F(ExitHook, PublishPathAndExitHookDoNotDeadlockWithAQueuedWriter) {
  auto scope = open_storage_scope();
  auto a = app;
  auto done = std::make_shared<std::array<std::promise<void>, 3>>();
  {
    // Holding AppState here stops the publish path inside the scope lock until the block ends, by
    // which time the writer and the hook have had time to queue.
    auto held = lock_app_state(*app);  // the publish path will wait for AppState inside the scope lock
    std::thread([done, a, scope] {
      (void)publish_scope_settings(*a, scope, Json::object(), RoomDeviceMap{});
      (*done)[0].set_value();
    }).detach();
    std::this_thread::sleep_for(30ms);
    std::thread([done, a] {
      a->state<storage::StorageManager>().clear_scope();
      (*done)[1].set_value();
    }).detach();
    std::this_thread::sleep_for(30ms);
    std::thread([done, a] {
      bool prevent = false;
      on_exit_requested(*a, exit_request(0), prevent);
      (*done)[2].set_value();
    }).detach();
    std::this_thread::sleep_for(30ms);
  }
  for (auto& p : *done) {
    if (p.get_future().wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "deadlock between the publish path, the scope writer and the exit hook";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
}

class LifecycleWake : public ScopeFixture {
 protected:
  LifecycleWake() { use_fake_maintenance(); }
  void wake() { run_virtual(auth_lifecycle_wake(*app)); }
};

TEST_F(LifecycleWake, WakesAtMostOncePerTwoSeconds) {
  struct Step {
    Duration after;
    bool wakes;
  };
  // The calls fall at 0, 1500, 2000, 3999 and 8999 ms. The one at 2000 wakes because exactly two
  // seconds suffice and the refused call at 1500 did not move the instant; the one at 3999 is 1999
  // ms after the last wake and is refused.
  const std::vector<Step> steps = {{0ms, true}, {1500ms, false}, {500ms, true}, {1999ms, false}, {5000ms, true}};
  std::size_t expected = 0;
  for (const Step& s : steps) {
    clock->advance(s.after);
    wake();
    if (s.wakes) ++expected;
    EXPECT_EQ(log.count("maintenance.wake"), expected);
    EXPECT_EQ(log.count("sync.wake:11"), expected);
  }
}

TEST_F(LifecycleWake, WithoutAMaintenanceLoopTheInstantMovesButNothingIsWoken) {
  maintenance->loop_running = false;
  wake();
  EXPECT_EQ(maintenance->instant.instant, clock->steady_now());
  EXPECT_EQ(log.count("sync.wake:11"), 0u);
  clock->advance(1s);
  wake();  // throttled by the instant the first wake stored
  // The single count is from the first call; a second would mean the throttle had ignored the
  // stored instant.
  EXPECT_EQ(log.count("maintenance.wake"), 1u);
}

// The difference to a future instant would be negative. It is taken as zero, which is below two
// seconds, so nothing is woken.
TEST_F(LifecycleWake, AStoredInstantInTheFutureCountsAsNoTimePassed) {
  maintenance->instant.instant = clock->steady_now() + 10s;
  wake();
  EXPECT_EQ(log.count("maintenance.wake"), 0u);
}

TEST_F(LifecycleWake, OnlyResumeAndFocusGainSpawnAWake) {
  auto drain = [this] { run_virtual([]() -> Task<void> { co_return; }()); };
  struct Case {
    RunEventKind kind;
    bool wakes;
  };
  // The kinds that must not wake come first, while expected is 0, so a stray wake shows in the
  // count and is not hidden by a wanted one.
  const std::vector<Case> cases = {{RunEventKind::window_unfocused, false}, {RunEventKind::other, false},
                                   {RunEventKind::exit_requested, false},   {RunEventKind::window_focused, true},
                                   {RunEventKind::resumed, true}};
  std::size_t expected = 0;
  for (const Case& c : cases) {
    on_auth_lifecycle_event(*app, RunEvent{c.kind, std::nullopt});
    if (c.wakes) ++expected;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (log.count("sync.wake:11") < expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    drain();  // the one-thread runtime has run whatever the hook spawned
    EXPECT_EQ(log.count("maintenance.wake"), expected);
    EXPECT_EQ(log.count("sync.wake:11"), expected);
    // Moves past the two-second throttle; without it, resumed would be refused right after
    // window_focused.
    clock->advance(3s);
  }
}

}  // namespace
}  // namespace corvane::app
