// A plug step on loopback, against a simulated tablet and a simulated Shelly plug. Read each
// "ratio" counter: a keypad code entered on the tablet until the next step's Switch.Set on
// reaches the plug, against one bare tablet call plus one bare plug request; and a stop of the
// run while the plug is held on until the plug's off request and until the tablet's lock
// release, each against two bare plug round trips.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "run_bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_link_services.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "experience/runtime_plan.hpp"
#include "experience/run_task.hpp"
#include "experience/step_context.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "throw_count.hpp"
#include "peers/shelly_plug.hpp"
#include "peers/sim_device.hpp"
#include "steps/step_execution.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::plug_step_bench {

using namespace corvane;
namespace asio = boost::asio;
namespace cs = shared::controller_service;
namespace ds = shared::device_service;
using experience::Node;
using experience::NodeType;
using BenchClock = std::chrono::steady_clock;

// Drives a real run of the experience engine from outside and times how fast its effects reach two
// simulated peers. World starts the application, connects both peers and builds the plan; one_run
// registers a run, enters the code, stops the run and waits for the matching entries in the peers'
// request logs. The logs keep growing over the benchmark, so the caller holds a read position for
// each kind of wait and hands it from run to run. After each run bare_calls times plain requests
// over the same connections, which gives every ratio a baseline from the same moment.
const std::string kTablet = "AABBCCDD";
const std::string kPlug = "AABBCCDDEEFF";
const std::string kExperience = "exp-plug-bench";

// Replaces the base's empty plug hooks and its lock release, so that ending a run sends real
// requests to both peers. The check for an active run and the claim of its record stay those of
// the base.
class PlugRunHost final : public bench::RecordRunHost {
 public:
  using RecordRunHost::RecordRunHost;
  // The run's plugs are switched off at its end, as run control does.
  std::vector<std::string> shelly_plug_device_ids(std::span<const Node>) override { return {kPlug}; }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string> ids,
                                      std::string reason) override {
    // The outcome is dropped, so a plug that fails to switch off does not keep the run from
    // finishing.
    auto pass = shelly::best_effort_power_off_shelly_devices(*app, std::move(ids), std::move(reason));
    (void)co_await std::move(pass);
  }
  // The tablet's lock is given back with one call, as run control does, then the record goes.
  Task<std::expected<void, std::string>> release_experience_locks(std::string experience_id, std::string) override {
    // Copies the client out, so the state lock lasts for this statement only and is not held
    // across the co_await below.
    auto client = *app::lock_app_state(*app)->devices.at(kTablet).device_client;
    (void)co_await client.release_experience_lock(shared::default_call_context(system_clock()), experience_id,
                                                  "Controller-bench");
    // Once the record is gone, is_run_active answers false for this run, and the next register_run
    // starts from an empty slot.
    app::lock_app_state(*app)->workflow_runtimes.erase(experience_id);
    co_return std::expected<void, std::string>{};
  }
};

struct World {
  World() {
    // The benchmark thread is not one of these threads. It may block on a future while the
    // coroutines go on here.
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1});
    app = bench::make_bench_app(runtime, clock, shell);
    tablet.emplace(runtime->executor(), test_peers::SimDevice::Options{.clock = clock.get(), .device_id = kTablet});
    devices::DeviceLinkServices services;
    // Gives an empty scope, so no storage has to be set up for the links.
    services.current_scope = [](app::Application&) -> std::expected<storage::StorageScope, std::string> {
      return storage::StorageScope{};
    };
    // The application and the device id are taken by value, so they live in the coroutine frame
    // until the switch call is done. The lambda captures nothing that could go away before then.
    services.switch_plug = [](std::shared_ptr<app::Application> a, std::string device, bool on,
                              std::string) -> Task<std::expected<void, std::string>> {
      co_return co_await shelly::set_shelly_switch(*a, std::move(device), on);
    };
    shelly::install_shelly_sessions(*app);
    shelly::install_owed_switch_offs(*app);
    shelly::fill_shelly_link_services(services);
    test_support::fill_link_stand_ins(services);
    // Hands the services over by move, so they have to be complete here, and it comes before the
    // connection tasks are spawned.
    devices::install_link_services(*app, std::move(services));
    auto e = app::make_device_entry(kTablet, "tablet", "RaspberryPi5", tablet->endpoint().address().to_v4(),
                                    tablet->endpoint().port());
    auto p = app::make_device_entry(kPlug, kPlug, "Shelly Plug", plug.address(), plug.port());
    {
      // Both entries are stored before their tasks start, and the block ends the lock before the
      // spawns. They are copied because the spawns need them again.
      auto s = app::lock_app_state(*app);
      s->devices[e.device_id] = e;
      s->devices[p.device_id] = p;
    }
    devices::spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                                devices::DeviceConnectionMode::Normal, std::nullopt);
    devices::spawn_device_connection_task_inner(app, p, app::DeviceConnectionState::Connecting,
                                                devices::DeviceConnectionMode::Normal, std::nullopt);
    // Polls for up to 12000 times 5 ms, about a minute. Running out of time is not reported here;
    // the benchmark checks linked() again before it measures.
    for (int i = 0; i < 12000 && !linked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host = std::make_shared<PlugRunHost>(app);
    steps = std::make_shared<steps::RoomStepExecutor>(app);
    // start -> keypad -> plug on for the rest of the run -> end (never reached)
    NodeType::KeypadPuzzle keypad;
    keypad.device = kTablet;
    // Has to equal the code one_run enters. With another code the run would stay at the keypad,
    // and wait_switch, which has no time limit, would not return.
    keypad.code = "4711";
    NodeType::ShellyPlug on;
    on.device = kPlug;
    on.duration.reset();
    const std::vector<Node> nodes = {Node{"start", NodeType{NodeType::Start{}}}, Node{"keypad", NodeType{keypad}},
                                     Node{"plug", NodeType{on}}, Node{"end", NodeType{NodeType::End{}}}};
    // A failed build leaves the plan null, which the benchmark checks before its first run.
    auto built = experience::ExperienceEngine::build(nodes, bench::chain_edges(nodes));
    if (built) plan = std::make_shared<const experience::ExperienceEngine>(std::move(*built));
    else std::fprintf(stderr, "plan: %s\n", built.error().c_str());
  }
  ~World() {
    {
      // Aborts the connection tasks while the tablet still exists. The lock ends with the block,
      // so it is not held while the runtime is joined.
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    tablet.reset();
    runtime->stop();
    // After the join no runtime thread is left that could touch the members destroyed next.
    runtime->join();
  }
  // Asks both ends: the application must hold a connected client for the tablet, the tablet must
  // count exactly one ready session, and there must be exactly one Shelly session.
  bool linked() {
    auto s = app::lock_app_state(*app);
    auto it = s->devices.find(kTablet);
    return it != s->devices.end() && it->second.device_client &&
           it->second.connection_state == app::DeviceConnectionState::Connected && tablet->ready_sessions() == 1 &&
           shelly::shelly_sessions(*app).size() == 1;
  }
  // Returns the next screen change from the tablet's log. The position marks the first entry not
  // yet looked at: with seen at 3 and a screen change at index 4, entry 3 is skipped, entry 4 is
  // returned and seen becomes 5. The screen is returned by value because the copied log ends with
  // the function.
  ds::ChangeScreen wait_screen(std::size_t& seen) {
    for (;;) {
      auto calls = tablet->calls();
      for (; seen < calls.size(); ++seen)
        if (auto* m = std::get_if<ds::ChangeScreen>(&calls[seen].request)) {
          // The return skips the loop's own increment, so the match has to be stepped over here or
          // the next wait would find it again.
          ++seen;
          return *m;
        }
      std::this_thread::yield();
    }
  }
  // Reads the same log as wait_screen but with a position of its own, so a release that
  // wait_screen has already passed over is still found.
  void wait_release(std::size_t& seen) {
    for (;;) {
      auto calls = tablet->calls();
      for (; seen < calls.size(); ++seen)
        if (std::get_if<ds::ReleaseExperienceLock>(&calls[seen].request)) {
          ++seen;
          return;
        }
      std::this_thread::yield();
    }
  }
  // Waits for the next Switch.Set with the given state among the plug's requests.
  void wait_switch(std::size_t& seen, bool on) {
    for (;;) {
      auto requests = plug.requests();
      for (; seen < requests.size(); ++seen) {
        const Json& r = requests[seen];
        // A request without an "on" value falls back to the opposite of what is wanted and so
        // cannot match: waiting for true, it reads as false.
        if (r.value("method", "") == "Switch.Set" && r.contains("params") && r["params"].value("on", !on) == on) {
          ++seen;
          return;
        }
      }
      std::this_thread::yield();
    }
  }
  template <class T>
  T run(Task<T> task) {
    // Blocks the caller until the task ends and rethrows what it threw. Call it from outside the
    // runtime, since a blocked runtime thread could not help to finish the task.
    return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future).get();
  }

  // The deleter does nothing because the system clock is handed out by reference and is not owned
  // here.
  std::shared_ptr<Clock> clock{std::shared_ptr<Clock>(&system_clock(), [](Clock*) {})};
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<app::Application> app;
  // Optional because it needs the runtime's executor, which exists only once the constructor body
  // runs; the destructor can also end it early.
  std::optional<test_peers::SimDevice> tablet;
  // Built before the constructor body, so its address and port are known when the device entry is
  // made.
  test_peers::FakeShellyPlug plug{kPlug};
  std::shared_ptr<PlugRunHost> host;
  std::shared_ptr<steps::RoomStepExecutor> steps;
  std::shared_ptr<const experience::ExperienceEngine> plan;
};

// Times in seconds. Both stop times count from the same moment, so the release time includes the
// off time and is not to be added to it.
struct Timings {
  double code_to_on = 0;
  double stop_to_off = 0;
  double stop_to_release = 0;
};

// One run: the code is entered, the plug goes on; then the run is stopped as stop_workflow
// stops it (the record marked stopping, Stop on the trigger channel).
Timings one_run(World& w, int run, std::uint64_t& request_id, std::size_t& screens, std::size_t& switches,
                std::size_t& releases) {
  // Each run has its own id, because the host compares the id as well as the experience before it
  // calls a run active.
  auto in = bench::register_run(*w.app, kExperience, "run-" + std::to_string(run));
  in.host = w.host;
  in.steps = w.steps;
  in.clock = w.clock.get();
  in.plan = w.plan;
  // Copied before the inputs are moved into the run, as the stop below still needs it.
  auto trigger = *in.trigger_sender;
  auto finished = asio::co_spawn(w.runtime->executor(), experience::run_experience(std::move(in)), asio::use_future);

  Timings t;
  const auto puzzle = w.wait_screen(screens);
  // The clock starts once the keypad screen is up, which leaves the start of the run out of the
  // figure.
  auto start = BenchClock::now();
  // The entry carries the id of the screen just shown, which ties it to this run's keypad.
  w.tablet->send_console_request(++request_id, cs::CodeEntered{"4711", puzzle.screen_id});
  w.wait_switch(switches, true);
  t.code_to_on = std::chrono::duration<double>(BenchClock::now() - start).count();

  start = BenchClock::now();
  {
    // The record is marked and the trigger sent under one lock, so no other holder of the lock
    // sees a stopping run whose trigger has not been sent.
    auto s = app::lock_app_state(*w.app);
    auto& r = s->workflow_runtimes.at(kExperience);
    r.stop_requested = true;
    r.state = app::WorkflowRuntimeState::stopping;
    (void)trigger.send(experience::WorkflowTrigger::termination());
  }
  w.wait_switch(switches, false);
  t.stop_to_off = std::chrono::duration<double>(BenchClock::now() - start).count();
  // Starts looking only after the off request was seen, so this time can never be below
  // stop_to_off, even if the release arrived first.
  w.wait_release(releases);
  t.stop_to_release = std::chrono::duration<double>(BenchClock::now() - start).count();
  // Waits for the whole run to end before the next one registers under the same experience id, and
  // rethrows an exception from it.
  finished.get();
  return t;
}

// Sends the same method as the plug step but straight over the connection. It switches off, so the
// plug is left off for the next run.
Task<void> bare_plug_request(shelly::ShellyConnection conn) {
  Json params = Json::object();
  params["id"] = 0u;
  params["on"] = false;
  (void)co_await shelly::send_shelly_request(conn, "Switch.Set", std::move(params));
}

// One bare tablet call and one bare plug request; then two bare plug requests.
std::pair<double, double> bare_calls(World& w) {
  // The client and the connection are looked up before the clock starts, so only the calls are
  // timed.
  auto client = *app::lock_app_state(*w.app)->devices.at(kTablet).device_client;
  auto conn = *shelly::shelly_connection_handle(*w.app, kPlug);
  auto start = BenchClock::now();
  (void)w.run(client.ping(shared::default_call_context(*w.clock)));
  // Starts after the ping has returned, so the figure is the sum of two round trips, not the
  // longer of them.
  w.run(bare_plug_request(conn));
  const double tablet_and_plug = std::chrono::duration<double>(BenchClock::now() - start).count();
  start = BenchClock::now();
  w.run(bare_plug_request(conn));
  w.run(bare_plug_request(conn));
  const double two_plug = std::chrono::duration<double>(BenchClock::now() - start).count();
  return {tablet_and_plug, two_plug};
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3, and 50 runs give the 26th smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_PlugStepFromCodeAndStop(benchmark::State& state) {
  World w;
  // Runs before the state lock is taken below, since linked() takes that lock itself.
  if (!w.linked() || !w.plan) {
    auto s = app::lock_app_state(*w.app);
    std::fprintf(stderr, "tablet client %d state %d sessions %zu, plug sessions %zu\n",
                 int(s->devices.at(kTablet).device_client.has_value()), int(s->devices.at(kTablet).connection_state),
                 w.tablet->ready_sessions(), shelly::shelly_sessions(*w.app).size());
    state.SkipWithError("the tablet or the plug did not connect");
    return;
  }
  std::uint64_t request_id = 1000;
  std::size_t screens = 0, switches = 0, releases = 0;
  int run = 0;
  Timings sum;
  double bare_mixed = 0, bare_plug = 0;
  // A loaded machine stalls single iterations: the medians of the paired ratios stand beside
  // the ratios of the sums.
  std::vector<double> code_ratios, off_ratios, release_ratios;
  std::uint64_t exceptions = 0;
  for (auto _ : state) {
    // The count is read on both sides of one_run only, so exceptions thrown during the bare calls
    // stay out of it.
    const auto thrown = bench::exceptions_thrown();
    const Timings t = one_run(w, ++run, request_id, screens, switches, releases);
    exceptions += bench::exceptions_thrown() - thrown;
    // The bare calls add Switch.Set requests of their own: look past them.
    const auto [mixed, plug2] = bare_calls(w);
    // bare_calls has waited for its three off requests, so the log's present size is where the
    // next run's requests begin.
    switches = w.plug.requests().size();
    sum.code_to_on += t.code_to_on;
    sum.stop_to_off += t.stop_to_off;
    sum.stop_to_release += t.stop_to_release;
    bare_mixed += mixed;
    bare_plug += plug2;
    // Pairs each run with its own baseline. Code times of 2 and 4 ms against 1 and 4 ms give
    // paired ratios of 2 and 1, while the ratio of the sums is 6 / 5 = 1.2.
    code_ratios.push_back(t.code_to_on / mixed);
    off_ratios.push_back(t.stop_to_off / plug2);
    release_ratios.push_back(t.stop_to_release / plug2);
    // The off time is left out because the release time already contains it; the bare calls are
    // not counted either.
    state.SetIterationTime(t.code_to_on + t.stop_to_release);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["code_to_on_us"] = 1e6 * sum.code_to_on / n;
  state.counters["tablet_plus_plug_call_us"] = 1e6 * bare_mixed / n;
  state.counters["code_ratio"] = bare_mixed > 0 ? sum.code_to_on / bare_mixed : 0;
  state.counters["stop_to_off_us"] = 1e6 * sum.stop_to_off / n;
  state.counters["stop_to_release_us"] = 1e6 * sum.stop_to_release / n;
  state.counters["two_plug_round_trips_us"] = 1e6 * bare_plug / n;
  state.counters["off_ratio"] = bare_plug > 0 ? sum.stop_to_off / bare_plug : 0;
  state.counters["release_ratio"] = bare_plug > 0 ? sum.stop_to_release / bare_plug : 0;
  state.counters["code_ratio_median"] = median(code_ratios);
  state.counters["off_ratio_median"] = median(off_ratios);
  state.counters["release_ratio_median"] = median(release_ratios);
  state.counters["exceptions_per_run"] = static_cast<double>(exceptions) / n;
}
// Manual time makes the library use the value set in the loop. The fixed count means that one
// World serves all 50 runs.
BENCHMARK(BM_PlugStepFromCodeAndStop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace corvane::bench::plug_step_bench
