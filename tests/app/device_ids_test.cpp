// Device identifier rules, ordered per-device locks, the snapshot version and timer registries.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_core_support.hpp"

namespace corvane::app::core_test {
namespace {

// White space, Unicode kinds included, is trimmed at the ends only, and the rest must be plain
// ASCII hex digits, which are then upper-cased. The accepted rows have 8, 12 or 16 digits, while
// 10 and 14 are refused. Separators are not stripped, so a colon or an inner space makes the id
// invalid.
TEST(NormalizeDeviceId, Table) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {" aabbccddeeff ", "AABBCCDDEEFF"},
      {"deadbeef", "DEADBEEF"},
      {"0123456789abcdef", "0123456789ABCDEF"},
      {"\t\n0123abcd\r\v\f", "0123ABCD"},
      {"\u00a0aabbccddeeff\u00a0", "AABBCCDDEEFF"},
      {"\u3000aabbccddeeff\u3000", "AABBCCDDEEFF"},
      {"\u2028\u205f\u1680aabbccddeeff\u0085\u202f", "AABBCCDDEEFF"},
      {"AaBbCcDdEeFf", "AABBCCDDEEFF"},
      {"aa:bb:cc:dd:ee:ff", std::nullopt},
      {"aabbcc ddeeff", std::nullopt},
      {"aabbccddeefg", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0123456789", std::nullopt},
      {"0123456789abcd", std::nullopt},
      {"\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17", std::nullopt},  // full-width digits
      {"aabbccddeeff\u200b", std::nullopt},  // zero-width space is not white space
      {"aabb-ccdd", std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_device_id(in), out) << "input: [" << in << "]";
}

TEST(NormalizedDeviceIdSet, SortsDropsInvalidAndDuplicates) {
  const std::vector<std::string> in = {"ab", "deadbeef", "DEADBEEF", "  0123456789abcdef  "};
  // `ab` is too short and is dropped, both spellings of `deadbeef` become one entry, and the
  // trimmed 16-digit id sorts first because `0` comes before `D`.
  EXPECT_EQ(normalized_device_id_set(in), (std::vector<std::string>{"0123456789ABCDEF", "DEADBEEF"}));
  EXPECT_TRUE(normalized_device_id_set(std::vector<std::string>{"x", ""}).empty());
}

TEST(SnapshotVersion, SaturatesAtTheMaximum) {
  EXPECT_EQ(saturating_increment(0), 1u);
  EXPECT_EQ(saturating_increment(41), 42u);
  EXPECT_EQ(saturating_increment(UINT64_MAX - 1), UINT64_MAX);
  // At the maximum the value stays put; wrapping round would send the version back to 0.
  EXPECT_EQ(saturating_increment(UINT64_MAX), UINT64_MAX);
}

class DeviceLocksTest : public AppFixture {
 protected:
  void SetUp() override { setup_or_fail(); }
  // A member, so that the signal outlives the coroutine whose cancellation slot is connected to
  // it.
  boost::asio::cancellation_signal stop_slot_;
};

TEST_F(DeviceLocksTest, OnlyInvalidIdsTakeNothingAndLeaveAppStateAlone) {
  // A poisoned AppState would be fatal if it were touched.
  app->state<SharedAppState>().poison_for_test();
  // Neither id survives normalization, so the call has to return before it locks AppState.
  auto held = run_task(*runtime, acquire_device_operation_locks(*app, {"nope", "aa:bb"}));
  EXPECT_TRUE(held.empty());
  app->state<SharedAppState>().clear_poison();
}

TEST_F(DeviceLocksTest, TakesOneLockPerDeviceInAscendingOrder) {
  // Two spellings of one device yield one lock, and the larger id is asked for first to show that
  // the order comes from sorting.
  auto held = run_task(*runtime, acquire_device_operation_locks(*app, {"ffffffff", "aaaaaaaa", "AAAAAAAA"}));
  EXPECT_EQ(held.device_ids(), (std::vector<std::string>{"AAAAAAAA", "FFFFFFFF"}));
  {
    auto state = lock_app_state(*app);
    ASSERT_EQ(state->device_operation_locks.size(), 2u);
    EXPECT_TRUE(state->device_operation_locks.held("AAAAAAAA"));
    EXPECT_TRUE(state->device_operation_locks.held("FFFFFFFF"));
  }
  // Assigning an empty holder drops both locks at once.
  held = DeviceOperationLocks{};
  auto state = lock_app_state(*app);
  // Released, but the lock handles stay for the next operation.
  EXPECT_EQ(state->device_operation_locks.size(), 2u);
  EXPECT_FALSE(state->device_operation_locks.held("AAAAAAAA"));
}

TEST_F(DeviceLocksTest, OppositeOrdersBothFinish) {
  // Two tasks ask for the same two devices in opposite orders, each holding its locks across
  // a yield; both must complete.
  auto worker = [](std::shared_ptr<Application> app, std::vector<std::string> ids,
                   std::shared_ptr<std::atomic<int>> done) -> Task<void> {
    // `held` ends with each round, so both locks are released and taken again 50 times, giving the
    // tasks many chances to collide. Taken in the order given, each task could hold one lock while
    // waiting for the other; sorting makes both ask for `11111111` first.
    for (int i = 0; i < 50; ++i) {
      auto held = co_await acquire_device_operation_locks(*app, ids);
      // Yield while holding, so the other task runs into the held locks.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    ++*done;
  };
  auto done = std::make_shared<std::atomic<int>>(0);
  auto both = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::string> up{"11111111", "22222222"}, down{"22222222", "11111111"};
    // With `deferred` nothing starts yet; the parallel group below launches both workers together.
    auto a = boost::asio::co_spawn(ex, worker(app, up, done), boost::asio::deferred);
    auto b = boost::asio::co_spawn(ex, worker(app, down, done), boost::asio::deferred);
    co_await boost::asio::experimental::make_parallel_group(std::move(a), std::move(b))
        .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  };
  run_task(*runtime, both());
  // The group hands back a worker's exception as a result instead of throwing it, so this count is
  // what shows that both finished every round.
  EXPECT_EQ(*done, 2);
}

TEST_F(DeviceLocksTest, CancelledWaitReleasesWhatItHeld) {
  // Hold the larger id elsewhere so the waiter holds the smaller one and parks on the second.
  AsyncMutex big;
  {
    auto state = lock_app_state(*app);
    // The key must be in normalized form to name the same lock that `bbbbbbbb` leads to below.
    big = state->device_operation_locks.lock_for("BBBBBBBB");
  }
  auto blocker = big.try_lock();
  ASSERT_TRUE(blocker);
  auto attempt = [&]() -> Task<bool> {
    try {
      // The inner coroutine has its own cancellation slot, so the signal ends that one alone and
      // the outer one survives to catch the error and report true.
      co_await boost::asio::co_spawn(
          co_await boost::asio::this_coro::executor,
          [&]() -> Task<void> {
            std::vector<std::string> ids{"aaaaaaaa", "bbbbbbbb"};
            (void)co_await acquire_device_operation_locks(*app, std::move(ids));
          }(),
          boost::asio::bind_cancellation_slot(stop_slot_.slot(), boost::asio::use_awaitable));
      co_return false;
    } catch (const boost::system::system_error&) {
      co_return true;
    }
  };
  // `run_task` blocks until the task ends, so it gets its own thread while this one watches the
  // lock and sends the cancellation.
  auto fut = std::async(std::launch::async, [&] { return run_task(*runtime, attempt()); });
  // Wait until the task is parked on the second lock.
  ASSERT_TRUE(wait_for_state([&] { return big.waiter_count() != 0; }));
  ASSERT_EQ(big.waiter_count(), 1u);
  {
    auto state = lock_app_state(*app);
    // This confirms the half-way state: the first lock is held while the task waits for the
    // second.
    EXPECT_TRUE(state->device_operation_locks.held("AAAAAAAA"));
  }
  // Cancellation signals are not thread-safe, so the signal is emitted from the runtime's executor
  // and not from this thread.
  boost::asio::post(runtime->executor(), [&] { stop_slot_.emit(boost::asio::cancellation_type::all); });
  EXPECT_TRUE(fut.get());
  auto state = lock_app_state(*app);
  // `blocker` still holds the larger lock, so the waiter cannot have finished normally; the
  // smaller one was released as the cancelled coroutine unwound.
  EXPECT_FALSE(state->device_operation_locks.held("AAAAAAAA"));
}

}  // namespace
}  // namespace corvane::app::core_test
