// Device links at scale on loopback: the time to connect 200 simulated devices, and the CPU
// time one connected device costs per minute of heartbeats (and sensor-freshness ticks).
// The simulated devices run in the same process, so the CPU figure includes their side too.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/sim_device.hpp"

namespace corvane::bench::device_connections_bench {

using namespace corvane;
constexpr std::size_t kDevices = 200;

// Adds up the CPU time of all threads in the process, which is needed because the work happens on
// runtime threads and not on the one that measures.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An application and 200 simulated devices on one runtime, with a state entry for each device.
// Building it connects nothing. connect_all() does that, so a bench can time the two apart.
struct World {
  explicit World(std::shared_ptr<Clock> clock_) : clock(std::move(clock_)) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 3, .blocking_threads = 1});
    app = bench::make_bench_app(runtime, clock, shell);
    devices::install_link_services(*app, {});
    for (std::size_t i = 0; i < kDevices; ++i) {
      char id[9];
      // Gives the ids B0000000 to B00000C7, eight hex digits that fill the buffer together with
      // the closing zero.
      std::snprintf(id, sizeof id, "%08zX", 0xB0000000 + i);
      test_peers::SimDevice::Options o;
      o.device_id = id;
      // A bare pointer, so the clock must outlive the devices. The World's own shared pointer sees
      // to that.
      o.clock = clock.get();
      sims.push_back(std::make_unique<test_peers::SimDevice>(runtime->executor(), o));
      // The entry takes the address and port at which the simulated device really listens, so its
      // connection task can reach it.
      entries.push_back(app::make_device_entry(id, id, "RaspberryPi5", sims.back()->endpoint().address().to_v4(),
                                               sims.back()->endpoint().port()));
      app::lock_app_state(*app)->devices[id] = entries.back();
    }
  }
  ~World() {
    // The devices use the runtime's executor, so they are destroyed while it still exists and
    // runs. The threads are joined before the remaining members go.
    sims.clear();
    runtime->stop();
    runtime->join();
  }
  std::size_t connected() {
    // The whole count is taken under one lock, so it describes a single moment.
    std::size_t n = 0;
    auto s = app::lock_app_state(*app);
    for (auto& [id, e] : s->devices) n += e.connection_state == app::DeviceConnectionState::Connected;
    return n;
  }
  void connect_all() {
    // Starts a connection task for each entry without waiting in between, so the devices connect
    // side by side. The polling below returns when all 200 are connected, and its pause of 200 us
    // limits how finely the time is measured.
    for (auto& e : entries)
      (void)devices::spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                                        devices::DeviceConnectionMode::Normal, std::nullopt);
    while (connected() < kDevices) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::shared_ptr<Clock> clock;
  std::shared_ptr<Runtime> runtime;
  // Declared before the application and so destroyed after it, because the application was given
  // its address.
  bench::QuietShell shell;
  std::shared_ptr<app::Application> app;
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  std::vector<app::DeviceEntry> entries;
};

void BM_Connect200Devices(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh World for each iteration, built before the clock is read, so starting the devices is
    // not part of the connect time.
    World world(std::shared_ptr<Clock>(&system_clock(), [](Clock*) {}));
    const auto start = std::chrono::steady_clock::now();
    world.connect_all();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    // Assigned and not summed, so the counter shows the last iteration, while the reported time
    // covers all three.
    state.counters["ms_to_connect_200"] = took.count() * 1000;
  }
}
BENCHMARK(BM_Connect200Devices)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HeartbeatCpuPerDeviceMinute(benchmark::State& state) {
  for (auto _ : state) {
    // Time for the application and the devices moves only when the bench advances it, so a minute
    // of heartbeats need not take a minute.
    auto manual = std::make_shared<ManualClock>();
    World world(manual);
    world.connect_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the connected set-ups settle
    const double cpu_start = process_cpu_seconds();
    // Each simulated second gets 20 ms of real time for the work it sets off. The whole minute
    // passes in a little over 1.2 s.
    for (int second = 0; second < 60; ++second) {
      manual->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = process_cpu_seconds() - cpu_start;
    state.SetIterationTime(cpu);
    // The total is shared out over 200 devices: 0.1 s of CPU time gives 500 us for each.
    state.counters["cpu_us_per_device_minute"] = cpu * 1e6 / kDevices;
    // Reads 200 when no link dropped. A lower number means that the CPU figure above covers fewer
    // live links than it is divided by.
    state.counters["connected_at_end"] = static_cast<double>(world.connected());
  }
}
BENCHMARK(BM_HeartbeatCpuPerDeviceMinute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace corvane::bench::device_connections_bench
