// The experience engine: steps per second through a long chain and a wide join, and the time
// to build a plan as the graph grows.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "experience/run_task.hpp"
#include "throw_count.hpp"

namespace corvane::experience::engine_bench {

// Steps that finish at once without waiting for anything, so the time measured is the engine's own
// scheduling and bookkeeping.
class NoopSteps : public StepExecutor {
 public:
  Task<StepOutcome> execute_step(StopReceiver*, const Node& step, const StepContext&) override {
    // The outcome follows the node's kind: an end node reports end_reached and any other node
    // reports completed.
    co_return step_kind_of(step.kind) == StepKind::end ? StepOutcome::end_reached : StepOutcome::completed;
  }
  Task<void> cleanup_branch_terminated_step(const Node&, const StepContext&) override { co_return; }
  Json node_device_ids(const Node&) override { return Json::array(); }
};

// A host with nothing behind it: look-ups give null or empty results and the cleanup coroutines
// finish immediately, so a run does no device or storage work through it.
class NullHost : public RunHost {
 public:
  // Answers yes whatever ids are asked about, so a benchmark run is not reported as replaced or
  // stopped.
  bool is_run_active(std::string_view, std::string_view) override { return true; }
  std::shared_ptr<CompletedStepSet> completed_steps(std::string_view) override { return nullptr; }
  std::shared_ptr<ExperienceTimerRegistry> timer_registry(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::unique_ptr<SleepPreventionGuard> acquire_sleep_prevention(std::string) override { return nullptr; }
  RunRecordClaim claim_run_record(std::string_view, std::string_view) override { return {}; }
  Task<void> cleanup_camera_inference_after_run(std::string) override { co_return; }
  Task<void> cleanup_tracking_after_run(std::string) override { co_return; }
  std::vector<std::string> shelly_plug_device_ids(std::span<const Node>) override { return {}; }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string>, std::string) override {
    co_return;
  }
  Task<std::expected<void, std::string>> release_experience_locks(std::string, std::string) override {
    // A value-initialised expected<void, ...> holds success, so the lock release reports no error.
    co_return std::expected<void, std::string>{};
  }
  void run_stopping(std::string_view, std::string_view) override {}
  void run_stopped(std::string_view, std::string_view) override {}
  void reload_room_displays() override {}
};

Node step(std::string id, NodeType kind) { return Node{std::move(id), std::move(kind)}; }
Edge edge(std::string from, std::string to) {
  Edge e;
  e.source = std::move(from);
  e.target = std::move(to);
  return e;
}

struct GraphLists {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// Builds start, n switch steps in a row, then end: n + 2 nodes and n + 1 edges. With n = 2 that is
// start, s0, s1, end; with n = 0 start leads straight to end.
GraphLists chain(std::size_t n) {
  GraphLists g;
  g.nodes.push_back(step("start", NodeType{NodeType::Start{}}));
  std::string prev = "start";
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = "s" + std::to_string(i);
    g.nodes.push_back(step(id, NodeType{NodeType::Switch{}}));
    g.edges.push_back(edge(prev, id));
    // The id is moved only here, after the node and the edge have taken their copies.
    prev = std::move(id);
  }
  g.nodes.push_back(step("end", NodeType{NodeType::End{}}));
  g.edges.push_back(edge(prev, "end"));
  return g;
}

// Start fans out to n switch steps that meet in one join before end: n + 3 nodes and 2n + 1 edges,
// so n = 10 gives 13 nodes and 21 edges.
GraphLists wide_join(std::size_t n) {
  GraphLists g;
  g.nodes.push_back(step("start", NodeType{NodeType::Start{}}));
  g.nodes.push_back(step("join", NodeType{NodeType::Join{}}));
  g.nodes.push_back(step("end", NodeType{NodeType::End{}}));
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = "b" + std::to_string(i);
    g.nodes.push_back(step(id, NodeType{NodeType::Switch{}}));
    g.edges.push_back(edge("start", id));
    g.edges.push_back(edge(id, "join"));
  }
  g.edges.push_back(edge("join", "end"));
  return g;
}

// Chains of split-and-join diamonds: every fourth step a join.
GraphLists diamonds(std::size_t steps) {
  GraphLists g;
  g.nodes.push_back(step("start", NodeType{NodeType::Start{}}));
  std::string at = "start";
  // The guard counts start but not the end node added later, so the size comes near `steps`
  // without matching it. For 100, the list grows from 1 to 97 nodes in 24 rounds, and end makes
  // 98.
  for (std::size_t i = 0; g.nodes.size() + 4 <= steps; ++i) {
    const auto n = std::to_string(i);
    g.nodes.push_back(step("d" + n, NodeType{NodeType::Switch{}}));
    g.nodes.push_back(step("a" + n, NodeType{NodeType::Switch{}}));
    g.nodes.push_back(step("b" + n, NodeType{NodeType::Switch{}}));
    g.nodes.push_back(step("j" + n, NodeType{NodeType::Join{}}));
    g.edges.push_back(edge(at, "d" + n));
    g.edges.push_back(edge("d" + n, "a" + n));
    g.edges.push_back(edge("d" + n, "b" + n));
    g.edges.push_back(edge("a" + n, "j" + n));
    g.edges.push_back(edge("b" + n, "j" + n));
    // The next diamond hangs off this join. If no diamond fits, `at` is still "start" and the last
    // edge joins start to end.
    at = "j" + n;
  }
  g.nodes.push_back(step("end", NodeType{NodeType::End{}}));
  g.edges.push_back(edge(at, "end"));
  return g;
}

// Each run gets its own io_context, host, steps and channels, and only the plan and clock are
// shared. That set-up falls inside the timed loop, so it is part of the cost per run.
void run_once(const std::shared_ptr<const ExperienceEngine>& plan, Clock& clock) {
  boost::asio::io_context io;
  RunInputs in;
  in.host = std::make_shared<NullHost>();
  in.steps = std::make_shared<NoopSteps>();
  // Only the address is passed, so the clock must outlive the run; run_plan keeps one clock for
  // its whole loop.
  in.clock = &clock;
  in.plan = plan;
  in.run_id = "bench";
  in.experience_id = "bench";
  in.trigger_sender.emplace(kTriggerChannelCapacity);
  in.step_broadcast_sender.emplace(kStepBroadcastCapacity);
  boost::asio::co_spawn(io, run_experience(std::move(in)), boost::asio::detached);
  // Runs the coroutine on this thread and returns once the context has no work left, which is how
  // the end of the detached run is awaited.
  io.run();
}

// Builds the plan once outside the timing and runs it once per iteration. `steps` must be the
// graph's full node count, since the rates are computed from it and not from the graph.
void run_plan(benchmark::State& state, const GraphLists& g, std::size_t steps) {
  auto built = ExperienceEngine::build(g.nodes, g.edges);
  if (!built) {
    // A graph the engine refuses is reported as a benchmark error with the build's own message,
    // and nothing is run.
    state.SkipWithError(built.error().c_str());
    return;
  }
  auto plan = std::make_shared<const ExperienceEngine>(std::move(*built));
  ManualClock clock;
  // The counter is running already, so its value before the loop is subtracted afterwards to leave
  // only the exceptions thrown by these runs.
  const auto thrown = bench::exceptions_thrown();
  for (auto _ : state) run_once(plan, clock);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));
  state.counters["exceptions_per_run"] =
      static_cast<double>(bench::exceptions_thrown() - thrown) / static_cast<double>(state.iterations());
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * steps), benchmark::Counter::kIsRate);
}

void BM_RunChainOfNoopSteps(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The 2 stands for start and end, so an argument of 10,000 is counted as 10,002 steps.
  run_plan(state, chain(n), n + 2);
}
BENCHMARK(BM_RunChainOfNoopSteps)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The floor of a chain: one awaited coroutine per step in one task.
Task<StepOutcome> noop_step(std::size_t i) { co_return i == 0 ? StepOutcome::end_reached : StepOutcome::completed; }
// `done` is held by reference across suspensions, so the caller must keep it alive until the
// context has run dry. Neither outcome of noop_step is `interrupted`, so it rises by one per step.
Task<void> await_chain(std::size_t n, std::size_t& done) {
  for (std::size_t i = 0; i < n; ++i) {
    const StepOutcome outcome = co_await noop_step(i);
    if (outcome != StepOutcome::interrupted) ++done;
  }
}
void BM_FloorChainOfAwaitedCoroutines(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t done = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    // n + 2 awaits match the step count of chain(n), which makes the two steps_per_second figures
    // comparable.
    boost::asio::co_spawn(io, await_chain(n + 2, done), boost::asio::detached);
    io.run();
  }
  benchmark::DoNotOptimize(done);
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (n + 2)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FloorChainOfAwaitedCoroutines)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Per branch the cost should stay flat as the join grows: compare the per-branch times.
void BM_RunParallelBranchesIntoOneJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The 3 stands for start, join and end. The counter below divides by branches alone: a 54 ms run
  // of 1,000 branches shows as 54u.
  run_plan(state, wide_join(n), n + 3);
  // Seconds per branch ("54u" is 54 microseconds).
  state.counters["seconds_per_branch"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunParallelBranchesIntoOneJoin)->Arg(10)->Arg(1'000)->Arg(3'000)->Unit(benchmark::kMillisecond);

void BM_BuildPlan(benchmark::State& state) {
  const auto g = diamonds(static_cast<std::size_t>(state.range(0)));
  // The plan is local to the iteration, so the time includes destroying it as well as building it.
  for (auto _ : state) {
    auto plan = ExperienceEngine::build(g.nodes, g.edges);
    benchmark::DoNotOptimize(plan);
  }
  // The complexity fit uses the real node count, not the argument: 98 nodes for an argument of
  // 100.
  state.SetComplexityN(static_cast<std::int64_t>(g.nodes.size()));
}
BENCHMARK(BM_BuildPlan)->RangeMultiplier(2)->Range(100, 10'000)->Complexity(benchmark::oNLogN)->Unit(benchmark::kMicrosecond);

}  // namespace corvane::experience::engine_bench
