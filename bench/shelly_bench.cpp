// Shelly plugs on loopback. Read each pair as a ratio: a request through the session's shared
// handle against the bare WebSocket exchange of the same bytes, and a power-off pass over 50
// plugs (it delays every run start) against 50 bare exchanges one after the other.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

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
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_link_services.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "shelly/shelly_socket.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/shelly_plug.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::shelly_bench {

using namespace corvane;
// Measures the session layer for plugs and the power-off pass built on it, each beside raw socket
// traffic to the same plugs. One world serves all the benchmarks here: every fake plug has a
// session kept by its connection task and, apart from that, a bare socket opened directly.
// Requests run as coroutines on the world's runtime while the benchmark thread blocks for the
// result.
constexpr std::size_t kPlugs = 50;

struct World {
  World() {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 3, .blocking_threads = 1});
    app = bench::make_bench_app(runtime, bench::real_clock(), shell);
    devices::DeviceLinkServices services;
    shelly::install_shelly_sessions(*app);
    shelly::install_owed_switch_offs(*app);
    shelly::fill_shelly_link_services(services);
    services.current_scope = [](app::Application&) -> std::expected<storage::StorageScope, std::string> {
      return storage::StorageScope{};
    };
    test_support::fill_link_stand_ins(services);
    devices::install_link_services(*app, std::move(services));
    for (std::size_t i = 0; i < kPlugs; ++i) {
      char mac[13];
      // Eight zeros, four hex digits and the terminator fill the 13 bytes: i = 49 gives
      // "000000000031".
      std::snprintf(mac, sizeof mac, "00000000%04zX", i);
      plugs.push_back(std::make_unique<test_peers::FakeShellyPlug>(mac));
      auto e = app::make_device_entry(mac, mac, "Shelly Plug", plugs.back()->address(), plugs.back()->port());
      app::lock_app_state(*app)->devices[mac] = e;
      devices::spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                                  devices::DeviceConnectionMode::Normal, std::nullopt);
    }
    // The wait is for sessions because the benchmarks reach the plugs through session handles.
    while (shelly::shelly_sessions(*app).size() < kPlugs)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& p : plugs) {
      // This second connection bypasses the session. Sockets are added in plug order, so bare[i]
      // talks to plugs[i].
      auto opened = run(shelly::open_shelly_socket(runtime->executor(), p->address(), p->port()));
      bare.push_back(*opened);
    }
  }
  // The connection tasks are aborted first, so that they don't go on working on links whose plugs
  // are being destroyed. The inner block gives the lock back before the sockets, the plugs and the
  // runtime go.
  ~World() {
    {
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    bare.clear();
    plugs.clear();
    runtime->stop();
    runtime->join();
  }
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
  }

  std::shared_ptr<Runtime> runtime;
  bench::QuietShell shell;
  std::shared_ptr<app::Application> app;
  std::vector<std::unique_ptr<test_peers::FakeShellyPlug>> plugs;
  std::vector<std::shared_ptr<shelly::ShellySocket>> bare;
};

// Built by whichever benchmark asks first, before its timed loop, and kept until the process
// exits.
World& world() {
  static World w;
  return w;
}

// Ready-made text, so the baseline spends nothing on building JSON.
const std::string kSwitchFrame = R"({"id":1,"src":"tamberlo","method":"Switch.Set","params":{"id":0,"on":false}})";

// The socket is held by value, which keeps it alive for as long as the coroutine. One read follows
// each write; without it the replies would pile up from one iteration to the next.
Task<void> bare_exchange(std::shared_ptr<shelly::ShellySocket> socket) {
  auto write = socket->write_text(kSwitchFrame);
  (void)co_await std::move(write);
  auto read = socket->read();
  (void)co_await std::move(read);
}

void BM_ShellyRequestRoundTrip(benchmark::State& state) {
  auto& w = world();
  // The handle is looked up once, so the loop times the request and not the lookup.
  auto conn = *shelly::shelly_connection_handle(*w.app, w.plugs[0]->mac());
  for (auto _ : state) {
    // The parameters are moved into the request, so they have to be built anew each time, and that
    // is part of the measured time.
    Json params = Json::object();
    params["id"] = 0u;
    params["on"] = false;
    benchmark::DoNotOptimize(w.run(shelly::send_shelly_request(conn, "Switch.Set", std::move(params))));
  }
}
BENCHMARK(BM_ShellyRequestRoundTrip)->UseRealTime();

void BM_BareWebSocketExchange(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) w.run(bare_exchange(w.bare[0]));
}
BENCHMARK(BM_BareWebSocketExchange)->UseRealTime();

void BM_PowerOffPassOver50Plugs(benchmark::State& state) {
  auto& w = world();
  std::vector<std::string> ids;
  for (auto& p : w.plugs) ids.push_back(p->mac());
  shelly::ShellyPowerOff service;
  for (auto _ : state) w.run(service.power_off_devices(*w.app, ids, "workflow_start"));
}
BENCHMARK(BM_PowerOffPassOver50Plugs)->UseRealTime();

// Each exchange is a separate run() call, so one iteration hands work to the runtime and waits for
// it 50 times, where the power-off pass does so once.
void BM_FiftyBareExchanges(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    for (auto& socket : w.bare) w.run(bare_exchange(socket));
}
BENCHMARK(BM_FiftyBareExchanges)->UseRealTime();

}  // namespace corvane::bench::shelly_bench
