// Discovery at scale, against a baseline in the same run: one accepted mDNS resolution with
// 200 devices listed (its devices-updated copy and emission included) against copying the
// device map alone; and the intake of one repeated BLE advertisement (locks, name choice,
// diagnostics) against parsing its payload alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <memory>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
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

}  // namespace corvane::bench::discovery_bench
