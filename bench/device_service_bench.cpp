// The end-device service at scale, each against a baseline in the same run: one record update
// with 200 devices in the table against serialising that table alone, and one room reload's
// startability checks for 9 experiences of 50 nodes against their bare metadata reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/device_records.hpp"
#include "devices/startability.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"

namespace corvane::bench::device_service_bench {

using namespace corvane;
constexpr std::size_t kDevices = 200;

// The id is eight hex digits, which with the terminator fill the nine chars: i = 7 gives
// "B0000007". The same index gives the same id on every call, so the benchmarks below can name a
// device of the table by calling this again. Odd indices are tablets.
app::DeviceEntry bench_device(std::size_t i) {
  char id[9];
  std::snprintf(id, sizeof id, "%08zX", 0xB0000000 + i);
  auto e = app::make_device_entry(id, id, i % 2 ? "Tablet" : "RaspberryPi5", std::nullopt, 4000);
  e.connection_state = app::DeviceConnectionState::Connected;
  e.sensors.connection_id = 1;
  e.sensors.current.revision = 3;
  e.sensors.current.switches["s1"] = shared::SensorSample<bool>{1, true};
  e.sensors.current.rfid["r1"] = shared::SensorSample<std::optional<std::string>>{1, std::string("TAG")};
  e.capabilities = shared::DeviceCapabilities{1, 1, 0, true, std::nullopt, 1};
  return e;
}

struct Table {
  Table() {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
    clock = std::make_shared<ManualClock>();
    app = bench::make_bench_app(runtime, clock, shell);
    // The guard lives to the end of the constructor, so the table is filled under one lock.
    auto s = app::lock_app_state(*app);
    for (std::size_t i = 0; i < kDevices; ++i) {
      auto e = bench_device(i);
      s->devices[e.device_id] = e;
    }
  }
  // The runtime's threads are joined here, before the members they may use are destroyed.
  ~Table() {
    runtime->stop();
    runtime->join();
  }
  // Declared before `app`, which is made with it, and so destroyed after it.
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<app::Application> app;
};

void BM_SerializeDeviceTable(benchmark::State& state) {
  Table t;
  // A copy: the guard is a temporary that goes at the end of this statement, so the loop times
  // serialising without the lock.
  const auto devices = app::lock_app_state(*t.app)->devices;
  for (auto _ : state) {
    Json table = Json::object();
    for (const auto& [id, e] : devices) table[id] = app::to_json(e);
    benchmark::DoNotOptimize(table.dump());
  }
}
BENCHMARK(BM_SerializeDeviceTable);

void BM_UpdateDeviceStatus(benchmark::State& state) {
  Table t;
  const std::string id = bench_device(7).device_id;
  std::uint32_t n = 0;
  for (auto _ : state) {
    // The names run "Box 1", "Box 2", "Box 3", "Box 0" and round again, so no update repeats the
    // name set just before it and each one changes the record.
    const std::string name = "Box " + std::to_string(++n % 4);
    devices::update_device_status(*t.app, id, [&](app::DeviceEntry& r) { devices::rename_device(r, name); });
  }
}
BENCHMARK(BM_UpdateDeviceStatus);

// Nine graphs, each a chain of 49 audio nodes closed by an end node, with the device snapshot and
// the media files on disk that they refer to.
struct Experiences {
  Experiences() {
    dir = std::filesystem::temp_directory_path() / "corvane-startability-bench";
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < kDevices; ++i) {
      auto e = bench_device(i);
      devices[e.device_id] = e;
    }
    for (int x = 0; x < 9; ++x) {
      Json nodes = Json::array();
      Json edges = Json::array();
      for (int n = 0; n < 50; ++n) {
        const std::string media = (dir / ("m" + std::to_string(x) + "_" + std::to_string(n) + ".mp3")).string();
        // The temporary stream closes at the end of the statement, so the one-byte file is
        // complete before its metadata is read.
        std::ofstream(media) << "x";
        paths.push_back(media);
        Json node = Json::object();
        node["id"] = "n" + std::to_string(n);
        node["type"] = n == 49 ? "end" : "audio";
        // Each audio node names its own file but the same device, B0000001, which is in `devices`.
        node["data"] = n == 49 ? Json::object()
                               : Json{{"device", bench_device(1).device_id}, {"audio", media}, {"volume_percent", 80}};
        nodes.push_back(node);
        // From the second node on, each is linked from the one before: n0 to n1, up to n48 to n49.
        if (n > 0) edges.push_back(Json{{"source", "n" + std::to_string(n - 1)}, {"target", "n" + std::to_string(n)}});
      }
      graphs.emplace_back(std::move(nodes), std::move(edges));
    }
  }
  ~Experiences() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  devices::DeviceSnapshot devices;
  // Stays empty: the checks run with no device assigned.
  devices::RoomAssignedSet room_assigned;
  std::vector<std::pair<Json, Json>> graphs;
  std::vector<std::string> paths;
};

void BM_MetadataReadsAlone(benchmark::State& state) {
  Experiences x;
  for (auto _ : state)
    for (const auto& p : x.paths) benchmark::DoNotOptimize(devices::file_fingerprint(p, {media::MediaKind::audio}, std::nullopt));
}
BENCHMARK(BM_MetadataReadsAlone);

void BM_ReloadChecks(benchmark::State& state) {
  Experiences x;
  // One iteration checks all nine graphs, as one iteration of the baseline goes through all of
  // `paths`, so the two times can be set side by side.
  for (auto _ : state)
    for (const auto& [nodes, edges] : x.graphs)
      benchmark::DoNotOptimize(
          devices::validate_experience_startable("exp", nodes, edges, x.devices, x.room_assigned, SteadyTime{},
                                                  std::nullopt));
}
BENCHMARK(BM_ReloadChecks);

}  // namespace corvane::bench::device_service_bench
