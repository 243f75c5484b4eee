// The runtime-status query the front end polls every 750 ms: 20 runs of 10 timers each,
// against serialising the same statuses alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "experience/step_timers.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "runs/run_control.hpp"

namespace corvane::bench::run_status_bench {

using namespace corvane;

// Measures building and dumping the status list of running workflows, and dumping a ready-made
// list, so the difference between the two is the cost of gathering the statuses. Both benchmarks
// fill an app state of their own before the timed loop, with no devices and no connection tasks.
// The clock is a manual one that nothing here advances, so time doesn't move between iterations.
struct NullShell final : platform::Shell {
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view, std::string) override { return {}; }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
};

struct Runs {
  Runs() {
    // The application gets the shell by address, which is why shell is declared before app and so
    // destroyed after it.
    app = std::make_shared<app::Application>(std::make_shared<Runtime>(Runtime::Options{1, 1}), clock,
                                             app::AppSettings{}, &shell);
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-0123456789ab")));
    std::vector<experience::Node> nodes;
    for (int t = 0; t < 10; ++t)
      nodes.push_back(experience::Node{"timer-" + std::to_string(t), experience::NodeType{experience::NodeType::Timer{60}}});
    auto state = app::lock_app_state(*app);
    for (int r = 0; r < 20; ++r) {
      app::WorkflowRuntime run;
      run.experience_id = "experience-" + std::to_string(r);
      run.run_id = "run-" + std::to_string(r);
      run.state = app::WorkflowRuntimeState::running;
      // The node list is shared by the runs, but each run gets a registry of its own: 20
      // registries over the same 10 timer nodes.
      run.timers = experience::ExperienceTimerRegistry::for_nodes(*clock, nodes);
      // Passing the id and the moved run together is fine: the pair copies its key first and only
      // then moves the run that holds the id.
      state->workflow_runtimes.emplace(run.experience_id, std::move(run));
    }
  }
  NullShell shell;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<app::Application> app;
};

void BM_RuntimeStatuses(benchmark::State& s) {
  Runs runs;
  for (auto _ : s) benchmark::DoNotOptimize(runs::workflow_runtime_statuses(*runs.app).dump());
}
BENCHMARK(BM_RuntimeStatuses);

// Baseline: the same list, built once, only written out.
void BM_SerialiseStatusesAlone(benchmark::State& s) {
  Runs runs;
  // Gathered once outside the loop, so that the iterations pay for dump() alone.
  const Json list = runs::workflow_runtime_statuses(*runs.app);
  for (auto _ : s) benchmark::DoNotOptimize(list.dump());
}
BENCHMARK(BM_SerialiseStatusesAlone);

}  // namespace corvane::bench::run_status_bench
