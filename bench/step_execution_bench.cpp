// Step execution against baselines in the same run: one run trigger fanned out to 100 waiting
// sensor steps (each evaluating under the AppState lock) against a bare broadcast of that
// message to 100 receivers; a screen step's round trip against a bare screen change on the
// same device link.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "devices/session.hpp"
#include "experience/step_context.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/sim_device.hpp"
#include "steps/step_execution.hpp"

namespace corvane::bench::step_execution_bench {

using namespace corvane;
namespace asio = boost::asio;
// Measures what step execution adds on top of the channel and the device link it uses. The sensor
// pair runs on a local io_context polled by the benchmark thread, so waking the waiters involves
// no other thread. The screen pair runs on the app's runtime over a simulated device, with the
// benchmark thread waiting on a future. In the screen step that thread also plays the part of the
// display that reports a screen as finished.
constexpr int kWaiters = 100;

// A host that does nothing and reports every run as active, so that steps run without a real run
// behind them.
class ActiveHost final : public experience::RunHost {
 public:
  bool is_run_active(std::string_view, std::string_view) override { return true; }
  std::shared_ptr<experience::CompletedStepSet> completed_steps(std::string_view) override { return nullptr; }
  std::shared_ptr<experience::ExperienceTimerRegistry> timer_registry(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::unique_ptr<experience::SleepPreventionGuard> acquire_sleep_prevention(std::string) override { return nullptr; }
  experience::RunRecordClaim claim_run_record(std::string_view, std::string_view) override { return {}; }
  Task<void> cleanup_camera_inference_after_run(std::string) override { co_return; }
  Task<void> cleanup_tracking_after_run(std::string) override { co_return; }
  std::vector<std::string> shelly_plug_device_ids(std::span<const experience::Node>) override { return {}; }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string>, std::string) override {
    co_return;
  }
  Task<std::expected<void, std::string>> release_experience_locks(std::string, std::string) override {
    co_return std::expected<void, std::string>{};
  }
  void run_stopping(std::string_view, std::string_view) override {}
  void run_stopped(std::string_view, std::string_view) override {}
  void reload_room_displays() override {}
};

// With the manual clock time stands still unless someone advances it; with false the app runs on
// the system clock, which the display's real link uses.
struct App {
  explicit App(bool manual = true) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
    clock = manual ? std::shared_ptr<Clock>(std::make_shared<ManualClock>())
                   : std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    app = bench::make_bench_app(runtime, clock, shell);
  }
  // The thread is stopped and joined here, before the members it may still be using are destroyed.
  ~App() {
    runtime->stop();
    runtime->join();
  }
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<app::Application> app;
};

void BM_SensorStepsWokenByOneTrigger(benchmark::State& state) {
  App a;
  {
    auto s = app::lock_app_state(*a.app);
    auto e = app::make_device_entry("B0000001", "box", "RaspberryPi5", std::nullopt, 4000);
    e.sensors.fresh = true;
    // The reading is stamped with the manual clock's present time, and nobody advances that clock,
    // so it never grows older during the benchmark.
    e.sensors.applied_at = a.clock->steady_now();
    e.sensors.current.switches["s1"] = shared::SensorSample<bool>{1, true};
    s->devices[e.device_id] = e;
  }
  experience::TriggerSender triggers(experience::kTriggerChannelCapacity);
  auto executor = std::make_shared<steps::RoomStepExecutor>(a.app);
  auto context = experience::build_step_context(std::make_shared<ActiveHost>(), executor, *a.clock, "run", "exp",
                                                triggers, std::nullopt);
  experience::NodeType::Switch sw;
  sw.device = "B0000001";
  sw.switch_id = "s1";
  sw.completion_mode = experience::SwitchCompletionMode::when_deactivated;  // never holds
  const experience::Node node{"sw", experience::NodeType{sw}};
  asio::io_context io;
  for (int i = 0; i < kWaiters; ++i)
    asio::co_spawn(io, executor->execute_step(nullptr, node, context), asio::detached);
  // Runs every step up to the point where it waits. This has to come before the first send, or the
  // first iteration would also pay for starting the steps.
  io.poll();
  const auto trigger = experience::WorkflowTrigger::device_changed({"B0000001"});
  for (auto _ : state) {
    triggers.send(trigger);
    // poll() leaves the context stopped when it runs out of work, and a stopped context runs no
    // handlers until restart().
    io.restart();
    io.poll();
  }
  // Closing the channel and polling once more lets the waiting coroutines end while the context,
  // the executor and the node still exist.
  triggers.close();
  io.restart();
  io.poll();
}
BENCHMARK(BM_SensorStepsWokenByOneTrigger);

// Same channel capacity, receiver count and message as in the sensor benchmark, but the receivers
// only take the message and wait again, with no evaluation and no app state lock.
void BM_BareBroadcastToReceivers(benchmark::State& state) {
  experience::TriggerSender triggers(experience::kTriggerChannelCapacity);
  asio::io_context io;
  for (int i = 0; i < kWaiters; ++i)
    asio::co_spawn(
        io,
        [](experience::TriggerSender::Receiver rx) -> Task<void> {
          // The receiver is a parameter and not a capture because the lambda is a temporary: it is
          // gone after the spawning statement, while parameters live in the coroutine's frame. The
          // loop ends when recv() yields nothing.
          while (co_await rx.recv()) {
          }
        }(triggers.subscribe()),
        asio::detached);
  io.poll();
  const auto trigger = experience::WorkflowTrigger::device_changed({"B0000001"});
  for (auto _ : state) {
    triggers.send(trigger);
    io.restart();
    io.poll();
  }
  triggers.close();
  io.restart();
  io.poll();
}
BENCHMARK(BM_BareBroadcastToReceivers);

// A display on a real link; the device answers every screen at once.
struct Display {
  Display() : sim(a.runtime->executor(), test_peers::SimDevice::Options{.clock = a.clock.get(), .device_id = "D0000001"}) {
    devices::install_link_services(*a.app, {});
    auto e = app::make_device_entry("D0000001", "display", "RaspberryPi5", sim.endpoint().address().to_v4(),
                                    sim.endpoint().port());
    app::lock_app_state(*a.app)->devices[e.device_id] = e;
    devices::spawn_device_connection_task_inner(a.app, e, app::DeviceConnectionState::Connecting,
                                                devices::DeviceConnectionMode::Normal, std::nullopt);
    // Up to 2000 tries with 5 ms between them, so about ten seconds. The inner block frees the
    // lock before the sleep, so that the connection task can store the client.
    for (int i = 0; i < 2000; ++i) {
      {
        auto s = app::lock_app_state(*a.app);
        auto it = s->devices.find("D0000001");
        if (it != s->devices.end() && it->second.device_client) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Declared before sim, whose initialiser takes the runtime's executor and the clock from it.
  // Destruction goes the other way, so the simulator is gone before the runtime stops.
  App a{false};
  test_peers::SimDevice sim;
};

void BM_ScreenStepRoundTrip(benchmark::State& state) {
  Display d;
  experience::TriggerSender triggers(experience::kTriggerChannelCapacity);
  auto executor = std::make_shared<steps::RoomStepExecutor>(d.a.app);
  auto context = experience::build_step_context(std::make_shared<ActiveHost>(), executor, *d.a.clock, "run", "exp",
                                                triggers, std::nullopt);
  const experience::Node node{"v", experience::NodeType{experience::NodeType::Video{"hash", "D0000001"}}};
  // How many recorded calls earlier iterations have dealt with. If the first one leaves it at 3,
  // the second looks for its screen from index 3 on and can't pick up the old one.
  std::size_t seen = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(d.a.runtime->executor(), executor->execute_step(nullptr, node, context), asio::use_future);
    // The device reports the screen done as soon as it has it.
    for (;;) {
      auto calls = d.sim.calls();
      std::optional<std::string> id;
      for (std::size_t i = seen; i < calls.size(); ++i)
        if (auto* m = std::get_if<shared::device_service::ChangeScreen>(&calls[i].request)) id = m->screen_id;
      // Until a screen change turns up, seen stays as it is and the same calls are looked at again
      // in the next pass.
      if (id) {
        seen = calls.size();
        // The completion must carry the id the step sent to the device, which is why it is read
        // back from the recorded call. The step waits for this report, so it has to come before
        // done.get().
        context.pending_screens->complete("D0000001", *id);
        break;
      }
      std::this_thread::yield();
    }
    benchmark::DoNotOptimize(done.get());
  }
}
BENCHMARK(BM_ScreenStepRoundTrip)->UseRealTime();

void BM_BareScreenChange(benchmark::State& state) {
  Display d;
  // The client is copied under the lock, which ends with this statement, so the calls in the loop
  // don't hold it.
  auto client = *app::lock_app_state(*d.a.app)->devices.at("D0000001").device_client;
  for (auto _ : state) {
    // Only the device's answer is awaited here; nobody has to report the screen as finished.
    auto done = asio::co_spawn(d.a.runtime->executor(),
                               client.change_screen(shared::default_call_context(*d.a.clock),
                                                    shared::Screen{shared::screen::Video{"hash"}}, std::string("id")),
                               asio::use_future);
    benchmark::DoNotOptimize(done.get());
  }
}
BENCHMARK(BM_BareScreenChange)->UseRealTime();

}  // namespace corvane::bench::step_execution_bench
