// Trigger to action on loopback: a keypad code entered on a simulated tablet until the next
// step's screen call reaches that tablet, through the device link, the console's service,
// the engine and the room step executor; against two bare call round trips over the same
// link in the same run. The "ratio" counter is trigger-to-action time / two round trips (the
// floor, "two_round_trips_us"); "goal" is the ratio it must stay within, on a busy machine too.
// The console runs on the program's runtime (its default threads), where every hand-off between
// tasks may wake another thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "bench_support.hpp"
#include "run_bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/run_task.hpp"
#include "experience/step_context.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/sim_device.hpp"
#include "steps/step_execution.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::trigger_to_action_bench {

using namespace corvane;
namespace asio = boost::asio;
namespace cs = shared::controller_service;
namespace ds = shared::device_service;
using experience::Node;
using experience::NodeType;
using BenchClock = std::chrono::steady_clock;

const std::string kTablet = "AABBCCDD";
const std::string kExperience = "exp-bench";

struct World {
  World() {
    runtime = std::make_shared<Runtime>();
    app = bench::make_bench_app(runtime, clock, shell);
    tablet.emplace(runtime->executor(), test_peers::SimDevice::Options{.clock = clock.get(), .device_id = kTablet});
    devices::DeviceLinkServices services;
    test_support::fill_link_stand_ins(services);
    devices::install_link_services(*app, std::move(services));
    auto e = app::make_device_entry(kTablet, "tablet", "RaspberryPi5", tablet->endpoint().address().to_v4(),
                                    tablet->endpoint().port());
    app::lock_app_state(*app)->devices[e.device_id] = e;
    devices::spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                                devices::DeviceConnectionMode::Normal, std::nullopt);
    for (int i = 0; i < 2000 && !linked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host = std::make_shared<bench::RecordRunHost>(app);
    steps = std::make_shared<steps::RoomStepExecutor>(app);
    // start -> keypad -> video -> end
    NodeType::KeypadPuzzle keypad;
    keypad.device = kTablet;
    keypad.code = "4711";
    const std::vector<Node> nodes = {Node{"start", NodeType{NodeType::Start{}}}, Node{"keypad", NodeType{keypad}},
                                     Node{"video", NodeType{NodeType::Video{"v", kTablet}}},
                                     Node{"end", NodeType{NodeType::End{}}}};
    auto built = experience::ExperienceEngine::build(nodes, bench::chain_edges(nodes));
    if (built) plan = std::make_shared<const experience::ExperienceEngine>(std::move(*built));
  }
  ~World() {
    tablet.reset();
    runtime->stop();
    runtime->join();
  }
  bool linked() {
    auto s = app::lock_app_state(*app);
    auto it = s->devices.find(kTablet);
    return it != s->devices.end() && it->second.device_client &&
           it->second.connection_state == app::DeviceConnectionState::Connected && tablet->ready_sessions() == 1;
  }
  // The screens the tablet was asked for, from the n-th call on. Only the new calls are copied:
  // the poll shares the tablet's lock with the call it waits for.
  std::optional<ds::ChangeScreen> screen_after(std::size_t& seen) {
    for (const auto& call : tablet->calls_from(seen)) {
      ++seen;
      if (auto* m = std::get_if<ds::ChangeScreen>(&call.request)) return *m;
    }
    return std::nullopt;
  }
  ds::ChangeScreen wait_screen(std::size_t& seen) {
    for (;;) {
      if (auto s = screen_after(seen)) return *s;
      std::this_thread::yield();
    }
  }

  std::shared_ptr<Clock> clock{std::shared_ptr<Clock>(&system_clock(), [](Clock*) {})};
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<app::Application> app;
  std::optional<test_peers::SimDevice> tablet;
  std::shared_ptr<bench::RecordRunHost> host;
  std::shared_ptr<steps::RoomStepExecutor> steps;
  std::shared_ptr<const experience::ExperienceEngine> plan;
};

// One run: waits for the keypad's screen, enters the code and times until the video's
// screen call arrives; then lets the run end.
double trigger_to_action(World& w, int run, std::uint64_t& request_id, std::size_t& seen) {
  auto in = bench::register_run(*w.app, kExperience, "run-" + std::to_string(run));
  in.host = w.host;
  in.steps = w.steps;
  in.clock = w.clock.get();
  in.plan = w.plan;
  auto finished = asio::co_spawn(w.runtime->executor(), experience::run_experience(std::move(in)), asio::use_future);

  const auto puzzle = w.wait_screen(seen);
  const auto start = BenchClock::now();
  w.tablet->send_console_request(++request_id, cs::CodeEntered{"4711", puzzle.screen_id});
  const auto video = w.wait_screen(seen);
  const std::chrono::duration<double> took = BenchClock::now() - start;
  w.tablet->send_console_request(++request_id, cs::ScreenCompleted{video.screen_id});
  finished.get();
  return took.count();
}

// Two bare call round trips on the same link: the console pings the tablet twice.
double two_round_trips(World& w) {
  auto client = *app::lock_app_state(*w.app)->devices.at(kTablet).device_client;
  const auto start = BenchClock::now();
  for (int i = 0; i < 2; ++i) {
    auto done = asio::co_spawn(w.runtime->executor(), client.ping(shared::default_call_context(*w.clock)),
                               asio::use_future);
    (void)done.get();
  }
  const std::chrono::duration<double> took = BenchClock::now() - start;
  return took.count();
}

void BM_KeypadCodeToNextScreen(benchmark::State& state) {
  World w;
  if (!w.linked() || !w.plan) {
    state.SkipWithError("the tablet did not connect");
    return;
  }
  std::uint64_t request_id = 1000;
  std::size_t seen = 0;
  int run = 0;
  double chain_s = 0, bare_s = 0;
  for (auto _ : state) {
    const double chain = trigger_to_action(w, ++run, request_id, seen);
    const double bare = two_round_trips(w);
    chain_s += chain;
    bare_s += bare;
    state.SetIterationTime(chain);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["trigger_to_action_us"] = 1e6 * chain_s / n;
  state.counters["two_round_trips_us"] = 1e6 * bare_s / n;
  state.counters["ratio"] = bare_s > 0 ? chain_s / bare_s : 0;
  state.counters["goal"] = 1.3;
}
BENCHMARK(BM_KeypadCodeToNextScreen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace corvane::bench::trigger_to_action_bench
