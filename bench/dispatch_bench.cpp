// Command dispatch: argument decoding, the gate, and encoding the answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench::dispatch_bench {

using namespace corvane;
using namespace corvane::app;

// Stands in for the window: events are dropped and reported as delivered, so event delivery adds
// next to nothing to the measured path.
struct NullShell final : platform::Shell {
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view, std::string) override { return {}; }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
};

struct BenchApp {
  BenchApp() {
    dir = std::filesystem::temp_directory_path() / "corvane-dispatch-bench";
    std::filesystem::create_directories(dir);
    app = std::make_shared<Application>(std::make_shared<Runtime>(Runtime::Options{1, 1}),
                                        std::make_shared<ManualClock>(), AppSettings{}, &shell);
    storage::StorageHost host = storage::default_storage_host();
    // The lambda holds its own copy of the path. The host is then copied into the app, and the
    // local one is used again below for activate_scope, so both point at the scratch directory.
    host.data_home = [d = dir]() -> std::expected<std::filesystem::path, std::string> { return d; };
    app->manage(std::make_shared<storage::StorageHost>(host));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<SharedAppState>(make_initial_app_state("Controller-0123456789ab")));
    install_core_commands(*app);
    (void)app->state<storage::StorageManager>().activate_scope(host, "user", "User", "location");
    // A typical gated synchronous command with string arguments and a look-up under the state
    // lock. The bench's own body: only the path around it is measured.
    app->commands().install_sync("stop_workflow",
                                 sync_command<std::string, std::string>([](Application& a, std::string run, std::string) {
                                   // The guard lives until the return value is computed, so the
                                   // look-up happens under the lock.
                                   auto state = lock_app_state(a);
                                   // No device is added to this app, so the id is not found and
                                   // the answer is `false`, which BM_GatedSyncCommand expects.
                                   return state->devices.contains(run);
                                 }));
  }
  ~BenchApp() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The app holds this shell's address. Members are destroyed in reverse order, so the shell must
  // stay declared before `app`.
  NullShell shell;
  std::filesystem::path dir;
  std::shared_ptr<Application> app;
};

// Built on the first call and shared by the benchmarks below, so a change one of them makes to the
// app is seen by those that run after it.
BenchApp& bench_app() {
  static BenchApp b;
  return b;
}

constexpr std::string_view kGatedArgs = R"({"expectedRunId":"AABBCCDDEEFF","expectedExperienceId":"exp-1"})";

// A rate of a path that answered something else is no figure: the run stops with an error.
void expect_answer(const platform::CommandAnswer& a, platform::CommandAnswer::Kind kind, std::string_view body) {
  // The body is compared as raw JSON text: a string answer must include its quotes, so `false` and
  // `"false"` differ.
  if (a.kind == kind && a.body == body) return;
  std::fprintf(stderr, "dispatch bench: unexpected answer %s\n", a.body.c_str());
  std::fflush(stderr);
  // _Exit runs no static destructors, so the shared app is not torn down from inside one of its
  // own answer callbacks. It need not flush streams either, hence the fflush.
  std::_Exit(1);
}

void BM_UngatedGetControllerId(benchmark::State& st) {
  auto& b = bench_app();
  sign_in_gate(*b.app, {"get_controller_id", "{}"}, [](platform::CommandAnswer a) {
    expect_answer(a, platform::CommandAnswer::Kind::json, R"("Controller-0123456789ab")");
  });
  for (auto _ : st) {
    std::string body;
    // The callback writes to a local of this iteration, so the answer has to arrive before the
    // iteration ends.
    sign_in_gate(*b.app, {"get_controller_id", "{}"}, [&](platform::CommandAnswer a) { body = std::move(a.body); });
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_UngatedGetControllerId);

void BM_GatedSyncCommand(benchmark::State& st) {
  auto& b = bench_app();
  // Checked once ahead of the loop, which keeps the comparison out of the timing. It needs the
  // scope that BenchApp's constructor activated.
  sign_in_gate(*b.app, {"stop_workflow", std::string(kGatedArgs)},
               [](platform::CommandAnswer a) { expect_answer(a, platform::CommandAnswer::Kind::json, "false"); });
  for (auto _ : st) {
    std::string body;
    sign_in_gate(*b.app, {"stop_workflow", std::string(kGatedArgs)},
                 [&](platform::CommandAnswer a) { body = std::move(a.body); });
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GatedSyncCommand);

void BM_GatedRefusedWithoutScope(benchmark::State& st) {
  auto& b = bench_app();
  // The shared app's scope is dropped and not activated again, so benchmarks that need it must run
  // earlier. Repeated calls of this function start from the same cleared state.
  b.app->state<storage::StorageManager>().clear_scope();
  sign_in_gate(*b.app, {"stop_workflow", std::string(kGatedArgs)}, [](platform::CommandAnswer a) {
    expect_answer(a, platform::CommandAnswer::Kind::error, R"("authentication_required")");
  });
  for (auto _ : st) {
    std::string body;
    sign_in_gate(*b.app, {"stop_workflow", std::string(kGatedArgs)},
                 [&](platform::CommandAnswer a) { body = std::move(a.body); });
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_GatedRefusedWithoutScope);

}  // namespace corvane::bench::dispatch_bench
