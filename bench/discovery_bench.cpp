// Discovery at scale, against a baseline in the same run: one accepted mDNS resolution with
// 200 devices listed (its devices-updated copy and emission included) against copying the
// device map alone; and the intake of one repeated BLE advertisement (locks, name choice,
// diagnostics) against parsing its payload alone. And the device diagnostic state a connection
// attempt logs, with every listed device seen by mDNS and Bluetooth and heard on both, against
// the same with that device alone in the diagnostics tables: `ratio`, venue over alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <memory>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/diagnostics_source.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/runtime_state.hpp"
#include "discovery/ble_scanner.hpp"
#include "discovery/discovery_payload.hpp"
#include "discovery/mdns_discovery.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"

namespace corvane::bench::discovery_bench {

using namespace corvane;
constexpr std::size_t kDevices = 200;

struct Listed {
  Listed() {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
    clock = std::make_shared<ManualClock>();
    app = bench::make_bench_app(runtime, clock, shell);
    auto s = app::lock_app_state(*app);
    for (std::size_t i = 0; i < kDevices; ++i) {
      char id[9];
      std::snprintf(id, sizeof id, "%08zX", 0xB0000000 + i);
      s->devices[id] = app::make_device_entry(id, id, i % 2 ? "Tablet" : "RaspberryPi5",
                                              boost::asio::ip::make_address_v4("10.0.0.1"), 5000);
    }
  }
  ~Listed() {
    runtime->stop();
    runtime->join();
  }
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<app::Application> app;
};

void BM_CopyDeviceMap(benchmark::State& state) {
  Listed l;
  for (auto _ : state) {
    auto copy = app::lock_app_state(*l.app)->devices;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDeviceMap);

void BM_AcceptedResolution(benchmark::State& state) {
  Listed l;
  auto discovery = std::make_shared<discovery::SharedMdnsDiscovery>();
  discovery::MdnsServiceRecord record;
  record.service_type = std::string(discovery::kEndDeviceServiceType);
  record.fullname = "Lobby._corvane-sync._tcp.local.";
  record.port = 5000;
  record.ipv4_addresses = {{10, 0, 0, 7}};
  record.txt = {{"name", std::string("Lobby")}, {"device_id", std::string("B0000007")}, {"device_type", std::string("Tablet")}};
  for (auto _ : state) {
    boost::asio::co_spawn(l.runtime->executor(),
                          discovery::handle_mdns_event(l.app, discovery, discovery::mdns_event::ServiceResolved{record}),
                          boost::asio::use_future)
        .get();
  }
}
BENCHMARK(BM_AcceptedResolution);

// A tablet's advertisement with its identifier and an SSID.
const std::vector<std::uint8_t> kTabletAdvertisement{0x16, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6,
                                                     0x07, 0x18, 0x05, 'V',  'e',  'n',  'u',  'e'};

void BM_ParseAdvertisement(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = discovery::parse_ble_advertisement(kTabletAdvertisement);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseAdvertisement);

void BM_AdvertisementIntake(benchmark::State& state) {
  Listed l;
  auto sightings = std::make_shared<discovery::BleSightings>();
  sightings->clock = l.clock.get();
  auto ids = std::make_shared<discovery::BlePeripheralIds>();
  platform::BlePeripheralProperties properties;
  properties.address = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  properties.manufacturer_data[0x4ED7] = kTabletAdvertisement;
  properties.rssi = -60;
  for (auto _ : state) {
    boost::asio::co_spawn(l.runtime->executor(),
                          discovery::handle_ble_advertisement(l.app, "0A:1B:2C:3D:4E:5F", properties,
                                                            kTabletAdvertisement, sightings, ids),
                          boost::asio::use_future)
        .get();
  }
}
BENCHMARK(BM_AdvertisementIntake);

// Each of the first `devices` listed devices seen by mDNS and Bluetooth, heard on both, and
// with a connection record, as a venue's diagnostics tables hold them.
void fill_diagnostics(std::size_t devices) {
  {
    auto s = diagnostics::diagnostics_runtime_state().lock_or_die();
    s->discovery.clear();
    s->signals.clear();
    s->connections.clear();
  }
  for (std::size_t i = 0; i < devices; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08zX", 0xB0000000 + i);
    Json mdns = Json::object();
    for (const char* key : {"device_name", "device_type", "service_name", "address", "port", "network_status",
                            "experience_id", "room_owner", "room_id"})
      mdns[key] = std::string(key) + "-" + id;
    diagnostics::record_discovery_seen(id, "mdns", mdns);
    diagnostics::record_discovery_seen(id, "bluetooth", Json{{"device_type", "Tablet"}, {"bluetooth_address", id}});
    diagnostics::record_device_signal(id, "wifi", -55);
    diagnostics::record_device_signal(id, "bluetooth", -60);
    auto s = diagnostics::diagnostics_runtime_state().lock_or_die();
    s->connections[id] = Json{{"device_id", id}, {"connection_state", "Connected"}, {"connection_id", id}};
  }
}

double seconds_per_state(Listed& l, std::size_t devices) {
  fill_diagnostics(devices);
  constexpr int kStates = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStates; ++i) {
    auto picture = app::device_diagnostic_state(*l.app, "B0000000");
    benchmark::DoNotOptimize(picture);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kStates;
}

void BM_DeviceDiagnosticStateInAVenue(benchmark::State& state) {
  Listed l;
  double venue = 0, alone = 0;
  for (auto _ : state) {
    alone = seconds_per_state(l, 1);
    venue = seconds_per_state(l, kDevices);
    state.SetIterationTime(venue);
  }
  fill_diagnostics(0);
  state.counters["venue_us"] = venue * 1e6;
  state.counters["alone_us"] = alone * 1e6;
  state.counters["ratio"] = alone > 0 ? venue / alone : 0;
}
BENCHMARK(BM_DeviceDiagnosticStateInAVenue)->Iterations(5)->UseManualTime();

}  // namespace corvane::bench::discovery_bench
