// The room assignment list built from 50 rooms, 200 device records and the two stores it reads
// on disk, beside reading those stores alone; and one `update_room` of a room carrying a 13 MB
// background (the name field sends it per keystroke), beside a bare atomic write of the same
// bytes. The ratio counters are what to watch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store_bench_support.hpp"
#include "rooms/rooms.hpp"
#include "shared/types_json.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench::rooms_bench {

namespace fs = std::filesystem;
using corvane::Json;
using namespace corvane::storage;
using corvane::bench::bare_once;
namespace rooms = corvane::rooms;

// Times two room operations on real store files and sets each against the plain disk work it
// cannot avoid. Bench adds the remembered devices to the shared store setup and creates the rooms
// store, which has to exist before a room is added. Each benchmark fills its stores first, then
// measures the operation and its baseline with its own clock in every iteration. The baseline runs
// while the library's timer is paused, so the reported time is that of the operation.
struct Bench : corvane::bench::StoreBench {
  RememberedDeviceStorage remembered;

  Bench() : StoreBench("rooms") { (void)initialize_store(access(), scope, SettingsStoreKind::rooms); }
};

// Eight upper-case hex digits padded with zeros, so 26 gives "0000001A"; the ninth byte holds the
// terminator.
std::string hex_id(int i) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", i);
  return buf;
}

corvane::shared::Room room_named(std::string name) {
  corvane::shared::Room room;
  room.name = std::move(name);
  room.background_color = "#1d1e20";
  room.experience_color = "#1a1a1a";
  room.scale_background = true;
  return room;
}

// Reads what the list reads from disk: the remembered devices and the saved Shelly names.
std::pair<RememberedDeviceMap, std::map<std::string, std::string>> read_stores(Bench& b) {
  auto update = b.remembered.run_operation(b.manager, b.scope, remembered_op::Read{});
  auto names = b.access().read<std::map<std::string, std::string>>(b.scope, SettingsStoreKind::shelly_device_names);
  // A store that cannot be read counts as empty, so the benchmark goes on with a shorter list.
  return {update ? update->snapshot.devices : RememberedDeviceMap{}, names ? *names : std::map<std::string, std::string>{}};
}

void BM_RoomAssignmentState(benchmark::State& state) {
  Bench b;
  rooms::AssignmentInputs base;
  for (int i = 0; i < 50; ++i) {
    base.room_ids.push_back("room-" + std::to_string(i));
    // Gives the 25 even rooms a device, with ids taken from the live devices made below.
    if (i % 2 == 0) base.room_to_device["room-" + std::to_string(i)] = hex_id(i);
  }
  for (int i = 0; i < 200; ++i) {
    // Every fourth device is a plug, which makes 50 plugs and 150 tablets.
    auto e = corvane::app::make_device_entry(hex_id(i), "Device " + std::to_string(i), i % 4 ? "Tablet" : "Shelly Plug",
                                            std::nullopt, 0);
    if (i % 3 == 0) e.room_display_room_id = "room-" + std::to_string(i % 50);
    base.devices[e.device_id] = e;
  }
  // Ids start at 1000, above the live range of 0 to 199, so these 100 devices are known only from
  // the store.
  for (int i = 0; i < 100; ++i)
    (void)b.remembered.run_operation(b.manager, b.scope,
                                     remembered_op::Remember{OfflineDevice{hex_id(1000 + i), "Old " + std::to_string(i), "Tablet"}});
  // Counting from 10 keeps the suffix at two digits, so each id has twelve characters.
  for (int i = 0; i < 20; ++i)
    (void)set_name(b.access(), b.scope, SettingsStoreKind::shelly_device_names, "0000000000" + std::to_string(10 + i), "Plug");

  double build_total = 0, read_total = 0;
  long n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto [devices, names] = read_stores(b);
    // The builder consumes its inputs, so each iteration needs a new copy; the cost of that copy
    // is part of the measured time.
    rooms::AssignmentInputs in = base;
    in.remembered = std::move(devices);
    in.aliases.insert(names.begin(), names.end());
    benchmark::DoNotOptimize(rooms::build_room_assignment_state(std::move(in)));
    build_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_stores(b));
    read_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++n;
    state.ResumeTiming();
  }
  state.counters["stores_only_us"] = benchmark::Counter(read_total * 1e6 / static_cast<double>(n));
  // The measured time includes one read of the stores, so 1.2 means that building the list adds
  // about a fifth on top of reading.
  state.counters["list_over_stores"] = benchmark::Counter(read_total > 0 ? build_total / read_total : 0);
}
BENCHMARK(BM_RoomAssignmentState)->Unit(benchmark::kMicrosecond);

void BM_UpdateRoomWithLargeBackground(benchmark::State& state) {
  Bench b;
  auto room = room_named("Big");
  room.background_image_data = std::string(13'000'000, 'Q');
  room.background_image_name = "big.png";
  (void)edit_room(b.access(), b.scope, room_edit::Add{"big", room});
  const fs::path file = SettingsStorage::store_path(b.scope, SettingsStoreKind::rooms);
  // Lies in the same directory as the rooms store, so both writes go to the same file system, and
  // the store itself stays untouched.
  const fs::path bare_target = file.parent_path() / "bare.json";
  double update_total = 0, bare_total = 0;
  long n = 0;
  for (auto _ : state) {
    // A new name each time, "Big 0", then "Big 1", so no update equals the room already stored.
    room.name = "Big " + std::to_string(n);
    // The room is copied into the edit after this point, so copying the 13 MB image counts towards
    // the update.
    const auto start = std::chrono::steady_clock::now();
    (void)edit_room(b.access(), b.scope, room_edit::Update{"big", room});
    update_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // Reads back what the update has just stored. The bytes are ready before bare_once is entered,
    // so preparing them is not part of the time it returns.
    bare_total += bare_once(bare_target, store_file_bytes(read_store_file(file)->document));
    ++n;
    state.ResumeTiming();
  }
  state.counters["bare_ms"] = benchmark::Counter(bare_total * 1e3 / static_cast<double>(n));
  state.counters["update_over_bare"] = benchmark::Counter(bare_total > 0 ? update_total / bare_total : 0);
}
BENCHMARK(BM_UpdateRoomWithLargeBackground)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace corvane::bench::rooms_bench
