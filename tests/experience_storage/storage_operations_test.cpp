// The operations through the one worker gate: order, callers that stop waiting, and scope
// changes before and after a body.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "experience_storage/storage_operations.hpp"
#include "experience_storage/worker.hpp"
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

using namespace std::chrono_literals;

// A body that holds the gate until released.
struct Latch {
  // Guards both flags, which go from false to true once, so a latch serves a single body. The
  // waits test the flags, so an entry or a release that comes before its wait is not lost.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Blocks the thread that runs the body, so release has to come from another one.
  void enter_and_wait() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
};

// The test thread runs io, the caller's side, only inside drive_until or an explicit poll, while
// bodies run on the pool. A test can therefore change something between two steps of an operation.
class StorageOperationsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    make_empty_store();
    // The worker gets pointers to fixture members, so no body may outlive the fixture; the join in
    // TearDown sees to that.
    worker = std::make_shared<StorageWorker>(StorageWorker{&storage, &pool, &host});
  }
  void TearDown() override {
    io.stop();
    pool.join();
  }
  // Takes the scope that is current now. A handle made before a scope change keeps the old scope,
  // which is how the tests get a stale one.
  ScopedStorageHandle handle() const { return ScopedStorageHandle{worker, scope()}; }

  // Binds the scope at once, but the operation first moves when io is run. Its result or exception
  // reaches the test through the future. A cancel signal has to outlive the operation, whose slot
  // refers to it.
  template <class Body>
  auto start(Body body, boost::asio::cancellation_signal* cancel = nullptr) {
    auto op = run_storage_operation(handle(), std::move(body));
    if (cancel)
      return boost::asio::co_spawn(io, std::move(op),
                                   boost::asio::bind_cancellation_slot(cancel->slot(), boost::asio::use_future));
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  }
  // Runs the caller side until `done` holds.
  void drive_until(const std::function<bool()>& done) {
    // At most 2000 rounds of 5 ms, about ten seconds. The restart is needed because run_for leaves
    // the context stopped when it runs out of work, and a stopped context returns at once.
    for (int i = 0; i < 2000 && !done(); ++i) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done());
  }

  boost::asio::io_context io;
  // With two threads, only the gate keeps two bodies from overlapping.
  boost::asio::thread_pool pool{2};
  std::shared_ptr<StorageWorker> worker;
};

TEST_F(StorageOperationsTest, WaitersAreServedInTheOrderTheyAsked) {
  std::vector<int> order;
  std::mutex m;
  auto noting = [&](int n) {
    return [&, n](OperationContext&) -> std::expected<int, std::string> {
      std::lock_guard l(m);
      order.push_back(n);
      return n;
    };
  };
  auto held = storage.worker_gate().try_acquire();
  ASSERT_TRUE(held);
  std::vector<std::future<std::expected<int, std::string>>> queued;
  // The numbers neither rise nor fall, so serving by value or newest first (2, 1, 3) would fail
  // the check below.
  for (int n : {3, 1, 2}) {
    queued.push_back(start(noting(n)));
    // Each asks before the next is started.
    drive_until([&] { return storage.worker_gate().waiter_count() == queued.size(); });
  }
  held.reset();
  drive_until([&] { return queued.back().wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST_F(StorageOperationsTest, ACallerThatStopsWaitingRunsNothingAndTheNextMovesUp) {
  std::atomic<int> dropped_runs{0}, next_runs{0};
  auto held = storage.worker_gate().try_acquire();
  ASSERT_TRUE(held);
  boost::asio::cancellation_signal cancel;
  auto dropped = start([&](OperationContext&) -> std::expected<int, std::string> { return ++dropped_runs; }, &cancel);
  auto next = start([&](OperationContext&) -> std::expected<int, std::string> { return ++next_runs; });
  // Both are queued behind the held gate, the dropped one first, so its removal has to let the
  // other move up.
  drive_until([&] { return storage.worker_gate().waiter_count() == 2; });
  // Emitted between two runs of io, on the thread that runs it, so it cannot race with the
  // operation's own handlers.
  cancel.emit(boost::asio::cancellation_type::terminal);
  drive_until([&] { return dropped.wait_for(0s) == std::future_status::ready; });
  EXPECT_THROW(dropped.get(), boost::system::system_error);
  EXPECT_EQ(storage.worker_gate().waiter_count(), 1u);
  held.reset();
  drive_until([&] { return next.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(*next.get(), 1);
  // By now the next body has run, so a dropped one still queued ahead of it would have been
  // counted.
  EXPECT_EQ(dropped_runs.load(), 0);
}

TEST_F(StorageOperationsTest, ABodyHandedOverRunsToItsEndBeforeTheNext) {
  auto created = start([](OperationContext& ctx) { return create_local_experience(ctx, kA, sample_content()); });
  drive_until([&] { return created.wait_for(0s) == std::future_status::ready; });
  const std::string hash = created.get()->sync.content_hash;

  Latch latch;
  boost::asio::cancellation_signal cancel;
  ExperienceContentPatch rename;
  rename.name = "Saved anyway";
  std::atomic<bool> save_done{false};
  auto save = start(
      [&](OperationContext& ctx) {
        latch.enter_and_wait();
        auto saved = save_local_experience(ctx, kA, hash, rename, ExperienceSaveReason::editor_exit, false, {});
        save_done = true;
        return saved;
      },
      &cancel);
  std::atomic<bool> next_saw_saved{false};
  auto next = start([&](OperationContext& ctx) -> std::expected<bool, std::string> {
    next_saw_saved = save_done.load();
    return read_local_record(ctx, kA).has_value();
  });
  drive_until([&] { return storage.worker_gate().waiter_count() == 1; });
  // The cancel must come after the body has entered. Earlier, it could hit the wait for the gate,
  // where the body would not run at all.
  latch.wait_entered();
  cancel.emit(boost::asio::cancellation_type::terminal);
  latch.release();
  // Waits on the next operation rather than the cancelled save. The next body gets the gate only
  // once the save's body has returned, so it sees save_done set.
  drive_until([&] { return next.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(next_saw_saved.load());
  EXPECT_EQ(read_json_file<LocalExperienceRecord>(files, paths(kA).current)->content.name, "Saved anyway");
}

TEST_F(StorageOperationsTest, SignOutWhileWaitingRefusesTheBody) {
  std::atomic<int> runs{0};
  auto held = storage.worker_gate().try_acquire();
  ASSERT_TRUE(held);
  auto waiting = start([&](OperationContext&) -> std::expected<int, std::string> { return ++runs; });
  drive_until([&] { return storage.worker_gate().waiter_count() == 1; });
  // The waiting operation took its handle before this, so it now carries a scope that is no longer
  // current.
  manager.clear_scope();
  held.reset();
  drive_until([&] { return waiting.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(waiting.get().error(), "stale_scope");
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(StorageOperationsTest, AScopeChangeAfterTheBodyKeepsItsEffectsButAnswersStale) {
  std::atomic<bool> finished{false};
  auto created = start([&](OperationContext& ctx) {
    auto r = create_local_experience(ctx, kA, sample_content());
    finished = true;
    return r;
  });
  // The caller's side is not driven while the body runs, so the after-check comes later.
  io.restart();
  // One poll takes the free gate and hands the body to the pool. The completion then stays queued,
  // as io does not run again until drive_until.
  io.poll();
  for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished);
  // Same user and same location, yet the old scope goes stale: a new activation is enough.
  ASSERT_TRUE(manager.activate_scope(shost, "user-1", "Ann", "loc-1"));  // waits for the body to return
  drive_until([&] { return created.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(created.get().error(), "stale_scope");
  EXPECT_TRUE(fs::exists(paths(kA).current));
}

TEST_F(StorageOperationsTest, WrappersCarryTheirArgumentsAndTheAfterCheck) {
  auto run_op = [&](auto op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  };
  std::string id = kA;
  auto created = run_op(create_local_experience(handle(), id, sample_content()));
  id = "overwritten before the call ran";
  ASSERT_TRUE(created) << created.error();
  auto listed = run_op(list_experiences(handle()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto request = request_scope_of(scope());
  ASSERT_TRUE(run_op(verify_local_version(handle(), request, kA, created->sync.content_hash)));
  auto checkpoint = run_op(create_protective_checkpoint(handle(), request, kA, created->sync.content_hash));
  ASSERT_TRUE(checkpoint);
  // The content is unchanged since the create, and the checkpoint answers with the revision id the
  // create recorded.
  EXPECT_EQ((*checkpoint)->revision_id, *created->local.latest_local_revision_id);
  auto old = handle();
  ASSERT_TRUE(manager.activate_scope(shost, "user-1", "Ann", "loc-1"));
  EXPECT_EQ(run_op(read_local_record(old, kA)).error(), "stale_scope");
  EXPECT_EQ(run_op(load_cached_catalog(old)).error(), "stale_scope");
}

TEST_F(StorageOperationsTest, CreateKeepsTheIdInTheCanonicalFormOfItsFolder) {
  auto run_op = [&](auto op) {
    auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  };
  // Braces, a urn prefix and plain upper case. The ids differ in one digit (b810, b811, b812), so
  // each create makes an experience of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"},
      {"urn:uuid:6ba7b811-9dad-41d1-80b4-00c04fd430c8", "6ba7b811-9dad-41d1-80b4-00c04fd430c8"},
      {"6BA7B812-9DAD-41D1-80B4-00C04FD430C8", "6ba7b812-9dad-41d1-80b4-00c04fd430c8"},
  };
  for (const auto& [given, canonical] : cases) {
    auto created = run_op(create_local_experience(handle(), given, sample_content()));
    ASSERT_TRUE(created) << given << ": " << created.error();
    EXPECT_EQ(created->experience_id, canonical) << given;
    // Reading by the canonical id shows that the folder and the record agree on it.
    auto read = run_op(read_local_record(handle(), canonical));
    ASSERT_TRUE(read) << given << ": " << read.error();
    EXPECT_EQ(read->experience_id, canonical) << given;
  }
  EXPECT_FALSE(run_op(create_local_experience(handle(), "not-a-uuid", sample_content())));
}

}  // namespace
}  // namespace corvane::experience_storage::testing
