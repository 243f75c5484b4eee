// The sync engine against baselines in the same run: an idle one-second tick (nothing due)
// against three uncontended lock/unlock pairs, and the cloud-state publication over 1,000
// experiences against the store's facts operation alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>

#include "bench_support.hpp"
#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "app/experience_store_host.hpp"
#include "app/setup.hpp"
#include "auth/auth_manager.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/storage_operations.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "storage/storage_manager.hpp"
#include "support/scope_stand_ins.hpp"
#include "sync/experience_sync.hpp"

namespace corvane::bench::experience_sync_bench {

namespace es = corvane::experience_storage;
namespace fs = std::filesystem;
using corvane::Task;

// Runs coroutines of the sync engine from the benchmark's own thread and times them through one
// blocking bridge. Each measured call is spawned on the application's runtime and its result comes
// back through a promise, so the cost of that handover is in the baselines as well as in the
// figures beside them. The application, its store and its sync state are built once per store size
// and shared by a benchmark and its baseline. Call the bridge from outside the runtime, as it
// blocks its thread until the task ends.
template <class T>
T run(corvane::Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  // The task and the promise are parameters, not captures: parameters are kept in the coroutine's
  // frame, while captures would live in the lambda object, which is gone once this statement ends.
  runtime.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> {
    // A promise of void takes no value, so the two cases need separate calls.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p.set_value();
    } else {
      p.set_value(co_await std::move(t));
    }
  }(std::move(task), promise));
  return future.get();
}

// One signed-out application with an open store of `count` experiences and a sync state
// prepared for its scope, whose catalog refresh has just failed (next one a minute away).
struct World {
  explicit World(int count) {
    char tmpl[] = "/tmp/corvane-sync-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    runtime = std::make_shared<corvane::Runtime>(corvane::Runtime::Options{.threads = 2, .blocking_threads = 2});
    // Nothing here advances this clock, so the retry a minute away stays in the future however
    // long the benchmark runs.
    clock = std::make_shared<corvane::ManualClock>();
    corvane::app::AppSettings settings;
    settings.cloud_base_url = "https://127.0.0.1:1";
    app = std::make_shared<corvane::app::Application>(runtime, clock, settings, &shell);
    corvane::storage::StorageHost host = corvane::storage::default_storage_host();
    auto data_home = dir / "data";
    // The callback holds its own copy of the path, because the host outlives this constructor's
    // local variable.
    host.data_home = [data_home]() -> std::expected<fs::path, std::string> { return data_home; };
    app->manage(std::make_shared<corvane::storage::StorageHost>(std::move(host)));
    corvane::app::SetupEnvironment env = corvane::test_support::stand_in_environment("Controller-0123456789ab");
    env.register_auth_manager = [](corvane::app::Application& a) { return corvane::auth::register_auth_manager(a); };
    (void)corvane::app::run_setup(*app, env);
    sync = std::make_shared<corvane::sync::ExperienceSyncManager>(1);
    app->manage<corvane::app::ExperienceSyncService>(sync);  // no worker: wakes are dropped
    (void)app->state<corvane::storage::StorageManager>().activate_scope(corvane::app::scope_storage_host(*app),
                                                                       "user-1", "Ada", "loc-1");
    corvane::app::AppExperienceStoreHost store_host(*app);
    (void)app->state<es::ExperienceStorage>().open(store_host);
    scope = *app->state<corvane::storage::StorageManager>().current_scope(corvane::app::scope_storage_host(*app));
    handle = corvane::app::experience_storage_handle(*app, scope);
    es::ExperienceContent content;
    content.name = "Room";
    content.nodes.push_back(corvane::Json{{"id", "s"}, {"type", "start"}, {"position", {{"x", 0}, {"y", 0}}}});
    // Experiences are created one at a time, each under a new identifier. With a count of 0 the
    // loop does nothing, and the scope is prepared over an empty store.
    for (int i = 0; i < count; ++i) (void)run(*runtime, es::create_local_experience(handle, es::new_uuid_v4(), content));
    (void)run(*runtime, sync->prepare_scope(*app, scope));
    (void)run(*runtime, sync->refresh_catalog(*app, scope));  // signed out: fails, due in a minute
  }
  // Drops this object's share of the sync state and its store handle first, then stops and joins
  // the runtime, so that no worker thread is still using the directory when it is removed. The
  // error code keeps a failed removal from throwing out of the destructor.
  ~World() {
    sync.reset();
    handle = {};
    runtime->stop();
    runtime->join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  // The application holds a plain pointer to the shell, so the shell is declared before it and
  // destroyed after it.
  corvane::bench::QuietShell shell;
  std::shared_ptr<corvane::Runtime> runtime;
  std::shared_ptr<corvane::ManualClock> clock;
  std::shared_ptr<corvane::app::Application> app;
  corvane::storage::StorageScope scope;
  es::ScopedStorageHandle handle;
  std::shared_ptr<corvane::sync::ExperienceSyncManager> sync;
};

World& idle_world() {
  static World world(0);
  return world;
}

// Built on the first call, which the benchmarks make before their loops, so the thousand creations
// are not timed. A run that selects only the idle benchmarks does not build it.
World& large_world() {
  static World world(1000);
  return world;
}

void BM_IdleTick(benchmark::State& state) {
  World& w = idle_world();
  for (auto _ : state)
    benchmark::DoNotOptimize(run(*w.runtime, w.sync->run_sync_cycle(*w.app, w.scope, {false, false, false})));
}
BENCHMARK(BM_IdleTick);

// Each guard ends with its own block, so one lock is released before the next is taken and no two
// are held together.
Task<bool> three_lock_pairs(corvane::AsyncMutex a, corvane::AsyncMutex b, corvane::AsyncMutex c) {
  { auto g = co_await a.lock(); }
  { auto g = co_await b.lock(); }
  { auto g = co_await c.lock(); }
  co_return true;
}

void BM_Baseline_ThreeUncontendedLockPairs(benchmark::State& state) {
  World& w = idle_world();
  // Local to this call and used by one task at a time, so no lock ever has to wait for another
  // holder.
  corvane::AsyncMutex a, b, c;
  for (auto _ : state) benchmark::DoNotOptimize(run(*w.runtime, three_lock_pairs(a, b, c)));
}
BENCHMARK(BM_Baseline_ThreeUncontendedLockPairs);

void BM_EmitState1000Experiences(benchmark::State& state) {
  World& w = large_world();
  for (auto _ : state) benchmark::DoNotOptimize(run(*w.runtime, w.sync->emit_state(*w.app, w.scope)));
}
BENCHMARK(BM_EmitState1000Experiences)->Unit(benchmark::kMillisecond);

void BM_Baseline_CollectFacts1000Experiences(benchmark::State& state) {
  // The same store as the publication above, so the difference between the two figures is what the
  // publication adds to gathering the facts.
  World& w = large_world();
  for (auto _ : state)
    benchmark::DoNotOptimize(run(*w.runtime, es::collect_local_facts(w.handle, std::nullopt)));
}
BENCHMARK(BM_Baseline_CollectFacts1000Experiences)->Unit(benchmark::kMillisecond);

}  // namespace corvane::bench::experience_sync_bench
