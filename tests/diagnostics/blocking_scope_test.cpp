/*
 * Drives scoped diagnostic contexts and storage operations through an io_context and a thread
 * pool, and checks which context the code sees at each point. The first test nests scopes
 * synchronously; the others spawn coroutines that take a permit, run a callable on the pool and
 * come back with its result or an error string. Tests that need a fixed interleaving pump the
 * io_context by hand until the semaphore shows a waiter or a taken permit, then leave the rest to
 * await_result.
 */
#include "diagnostics/blocking_scope.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "diagnostics_fixture.hpp"
#include "diagnostics/operation_record.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using Result = std::expected<std::string, std::string>;

// Stands for a scope check that passes, so the callable's own result is kept. An error here would
// replace that result, as ScopeChangeDiscardsTheResult shows.
std::expected<void, std::string> scope_ok() { return {}; }

// Members are destroyed in reverse order, so the pool is stopped and joined while io still exists
// for handlers that pool threads post back.
class StorageOperations : public DiagnosticsTest {
 protected:
  // Runs the io_context until `fut` is ready.
  template <class T>
  T await_result(std::future<T>& fut) {
    // Polls with a zero wait because this thread is the one that runs io; blocking in get()
    // straight away would leave the coroutine with nobody to resume it.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The wait is bounded because a job may still be busy on a pool thread while io has nothing
      // ready.
      io.run_one_for(std::chrono::milliseconds(50));
      // An io_context that runs out of work stops, and further run calls return at once until it
      // is restarted.
      io.restart();
    }
    // Rethrows an exception that escaped the coroutine, and uses up the future, so call this once
    // per future.
    return fut.get();
  }

  boost::asio::io_context io;
  // Two threads, so that jobs running one at a time is the work of the single permit and not of a
  // lack of threads.
  boost::asio::thread_pool pool{2};
  Semaphore permits{1};
};

TEST(DiagnosticScopeSync, NestsAndRestoresAlsoOnThrow) {
  // Outside a scope the pointer is null, which differs from an installed but empty context.
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
  run_in_diagnostic_scope(Json{{"level", "outer"}}, [] {
    EXPECT_EQ((*DiagnosticContext::task_context())["level"], "outer");
    run_in_diagnostic_scope(Json{{"level", "inner"}}, [] {
      EXPECT_EQ((*DiagnosticContext::task_context())["level"], "inner");
    });
    EXPECT_EQ((*DiagnosticContext::task_context())["level"], "outer");
    // The throw is caught while the outer scope is still open, so the next check sees what
    // unwinding the inner scope restored.
    EXPECT_THROW(run_in_diagnostic_scope(Json{{"level", "inner"}}, [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ((*DiagnosticContext::task_context())["level"], "outer");
  });
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
  EXPECT_EQ(run_in_diagnostic_scope(Json::object(), [] { return 5; }), 5);
}

// A missing context and a missing key both give "none", so a lost context shows up as a wrong
// value in the comparison.
std::string requester_seen() {
  const Json* c = DiagnosticContext::task_context();
  const Json* r = c ? find_member(*c, "requester") : nullptr;
  return r ? r->get<std::string>() : "none";
}

// Collects four sightings in order: at the start, after a repost, inside the pool job and after
// the job has returned.
boost::asio::awaitable<std::vector<std::string>> observe_across_awaits(Semaphore permits,
                                                                       boost::asio::thread_pool& pool) {
  std::vector<std::string> seen{requester_seen()};
  // Suspends and queues the rest behind other ready handlers, so two tasks on one io_context
  // interleave here. A context tied only to the thread would leak between them.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  seen.push_back(requester_seen());
  auto call = []() -> Result { return requester_seen(); };
  auto job = co_await run_storage_operation(permits, pool, call, scope_ok);
  // An error becomes "failed", which matches neither requester name.
  seen.push_back(job.value_or("failed"));
  seen.push_back(requester_seen());
  co_return seen;
}

TEST_F(StorageOperations, ContextFollowsEachTaskAcrossAwaitsAndIntoItsJob) {
  auto run = [&](const char* name) {
    Json context = Json::object();
    context["requester"] = name;
    return boost::asio::co_spawn(io, with_diagnostic_scope(std::move(context), observe_across_awaits(permits, pool)),
                                 boost::asio::use_future);
  };
  // Neither body runs until await_result pumps io, so both tasks are pending together and compete
  // for the one permit.
  auto a = run("a");
  auto b = run("b");
  EXPECT_EQ(await_result(a), (std::vector<std::string>{"a", "a", "a", "a"}));
  EXPECT_EQ(await_result(b), (std::vector<std::string>{"b", "b", "b", "b"}));
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
}

// No scope and no process context are set, yet the job must see a context object, "{}", and not
// null.
TEST_F(StorageOperations, EmptyContextIsStillInstalled) {
  std::optional<Json> seen;
  auto call = [&]() -> Result {
    if (const Json* c = DiagnosticContext::task_context()) seen = *c;
    return "ok";
  };
  auto fut = boost::asio::co_spawn(io, run_storage_operation(permits, pool, call, scope_ok), boost::asio::use_future);
  EXPECT_EQ(await_result(fut), Result("ok"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(dump_compact(*seen), "{}");
}

TEST_F(StorageOperations, JobCarriesTheCommandsContext) {
  set_process_context(*parse_json(R"({"user_id":"u1","location_id":"l1"})"));
  auto body = [this]() -> boost::asio::awaitable<Result> {
    auto op = OperationRecord::start("command.save_experience");
    auto call = []() -> Result {
      log_event(Level::info, "tamberlo_lib::experience_storage", "storage.wrote", "wrote", Json::object());
      return "saved";
    };
    // An awaitable is lazy: the operation's body starts only when awaited inside the scope below,
    // so it sees op's context although it is created before it.
    auto work = run_storage_operation(permits, pool, call, scope_ok);
    auto r = co_await with_diagnostic_scope(op.context(), std::move(work));
    op.finish(r);
    co_return r;
  };
  // The coroutine reaches its captured pointer through the lambda object, so body has to stay
  // alive until the future is ready.
  auto fut = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  EXPECT_EQ(await_result(fut), Result("saved"));
  auto line = capture.with_event("storage.wrote").at(0);
  EXPECT_EQ(line.kv()["user_id"], "u1");
  EXPECT_EQ(line.kv()["location_id"], "l1");
  EXPECT_EQ(line.kv()["operation_id"], capture.with_event("command.save_experience.started").at(0).kv()["operation_id"]);
}

// The request keeps the keys it captured before waiting: auth_phase stays "loading". The key it
// lacked, generation, is filled in from the later process context as 4.
TEST_F(StorageOperations, CapturedKeysWinOverALaterProcessContext) {
  set_process_context(*parse_json(R"({"user_id":"u1","auth_phase":"loading"})"));
  // Hold the only permit so the request waits.
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  auto call = []() -> Result {
    log_event(Level::info, "tamberlo_lib::experience_storage", "storage.read", "read", Json::object());
    return "r";
  };
  auto fut = boost::asio::co_spawn(io, run_storage_operation(permits, pool, call, scope_ok), boost::asio::use_future);
  while (permits.waiter_count() == 0) io.run_one();
  // Runs only once the request is queued for the permit, so its first context has already been
  // captured.
  set_process_context(*parse_json(R"({"user_id":"u1","auth_phase":"signed_in","generation":4})"));
  held->release();
  EXPECT_EQ(await_result(fut), Result("r"));
  auto line = capture.with_event("storage.read").at(0);
  EXPECT_EQ(line.kv()["auth_phase"], "loading");
  EXPECT_EQ(line.kv()["generation"], 4);
}

TEST_F(StorageOperations, OneJobAtATimeEachWithItsOwnContext) {
  std::promise<void> release_first;
  auto first_gate = release_first.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::vector<std::string> seen(2);
  auto make_call = [&](int i) {
    // The index is copied because it is a parameter that ends with make_call; the rest outlives
    // the jobs and is taken by reference.
    return [&, i]() -> Result {
      const int now = ++running;
      max_running = std::max(max_running.load(), now);
      // Job 0 keeps its permit until the test opens the gate. If job 1 could start meanwhile, it
      // would raise running to 2 on the second pool thread.
      if (i == 0) first_gate.wait();
      seen[i] = (*DiagnosticContext::task_context())["requester"].get<std::string>();
      --running;
      return std::to_string(i);
    };
  };
  auto request = [&](int i) -> boost::asio::awaitable<Result> {
    auto call = make_call(i);
    auto work = run_storage_operation(permits, pool, call, scope_ok);
    Json context = Json::object();
    context["requester"] = "r" + std::to_string(i);
    co_return co_await with_diagnostic_scope(std::move(context), std::move(work));
  };
  auto f0 = boost::asio::co_spawn(io, request(0), boost::asio::use_future);
  auto f1 = boost::asio::co_spawn(io, request(1), boost::asio::use_future);
  while (permits.waiter_count() == 0) io.run_one();
  while (running.load() == 0) std::this_thread::yield();
  // Job 0 is running and job 1 is still queued on the semaphore.
  EXPECT_EQ(permits.waiter_count(), 1u);
  release_first.set_value();
  EXPECT_EQ(await_result(f0), Result("0"));
  EXPECT_EQ(await_result(f1), Result("1"));
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1"}));
}

TEST_F(StorageOperations, ThrowingJobIsReportedAndTheNextRuns) {
  auto bad = []() -> Result { throw std::runtime_error("lock \"map\" broke\n"); };
  auto good = []() -> Result {
    EXPECT_NE(DiagnosticContext::task_context(), nullptr);
    return "fine";
  };
  auto f0 = boost::asio::co_spawn(io, run_storage_operation(permits, pool, bad, scope_ok), boost::asio::use_future);
  auto r0 = await_result(f0);
  ASSERT_FALSE(r0);
  const std::string prefix = "experience_storage_worker_failed:task ";
  ASSERT_TRUE(r0.error().starts_with(prefix)) << r0.error();
  // What follows the prefix is a task number, a space and the reason, so the first space splits
  // them.
  const auto rest = r0.error().substr(prefix.size());
  const auto space = rest.find(' ');
  EXPECT_GT(std::stoull(rest.substr(0, space)), 0u);
  // The message is quoted, with its inner quotes and newline escaped.
  EXPECT_EQ(rest.substr(space), R"( panicked with message "lock \"map\" broke\n")");
  // Can finish only if the throwing job gave its permit back.
  auto f1 = boost::asio::co_spawn(io, run_storage_operation(permits, pool, good, scope_ok), boost::asio::use_future);
  EXPECT_EQ(await_result(f1), Result("fine"));
  EXPECT_EQ(permits.available(), 1u);
}

TEST_F(StorageOperations, NonStandardThrowHasNoMessage) {
  // An int carries no what() text, so the error ends without a message part.
  auto bad = []() -> Result { throw 42; };
  auto f = boost::asio::co_spawn(io, run_storage_operation(permits, pool, bad, scope_ok), boost::asio::use_future);
  auto r = await_result(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with(" panicked")) << r.error();
}

// The callable still runs, so its effects stand; only its result is replaced by the check's error.
TEST_F(StorageOperations, ScopeChangeDiscardsTheResult) {
  bool ran = false;
  auto call = [&]() -> Result {
    ran = true;
    return "written";
  };
  auto stale = []() -> std::expected<void, std::string> { return std::unexpected(std::string("stale_scope")); };
  auto f = boost::asio::co_spawn(io, run_storage_operation(permits, pool, call, stale), boost::asio::use_future);
  EXPECT_EQ(await_result(f), Result(std::unexpected("stale_scope")));
  EXPECT_TRUE(ran);
}

// With the semaphore closed beforehand, the request fails at the permit and the callable is not
// run.
TEST_F(StorageOperations, ClosedSemaphore) {
  permits.close();
  bool ran = false;
  auto call = [&]() -> Result {
    ran = true;
    return "x";
  };
  auto f = boost::asio::co_spawn(io, run_storage_operation(permits, pool, call, scope_ok), boost::asio::use_future);
  EXPECT_EQ(await_result(f), Result(std::unexpected("experience_storage_closed")));
  EXPECT_FALSE(ran);
}

TEST_F(StorageOperations, DiscardedJobIsCancelledAndReturnsItsPermit) {
  auto stopped = std::make_unique<boost::asio::thread_pool>(1);
  // Stopped and joined first, so no thread can pick up the job and it stays queued.
  stopped->stop();
  stopped->join();
  bool ran = false;
  auto call = [&]() -> Result {
    ran = true;
    return "x";
  };
  auto f = boost::asio::co_spawn(io, run_storage_operation(permits, *stopped, call, scope_ok), boost::asio::use_future);
  while (permits.available() == 1) io.run_one();
  stopped.reset();  // the pool drops the queued job
  // Dropping the job must still wake the coroutine, which finishes on io with a cancellation
  // error.
  auto r = await_result(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("experience_storage_worker_failed:task ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" was cancelled")) << r.error();
  EXPECT_FALSE(ran);
  EXPECT_EQ(permits.available(), 1u);
}

}  // namespace
}  // namespace corvane::diagnostics
