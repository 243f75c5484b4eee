// Cost of one settings commit (with its flushes) and of reading the settings snapshot, beside
// a bare write + fsync + rename of the same bytes. The ratio counter is commit / bare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store_bench_support.hpp"
#include "storage/settings_commands.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench::settings_bench {

namespace fs = std::filesystem;
using corvane::Json;
using namespace corvane::storage;
using corvane::bench::bare_once;

struct Bench : corvane::bench::StoreBench {
  Bench() : StoreBench("settings") {
    for (int i = 0; i < 20; ++i) (void)set_name(access(), scope, SettingsStoreKind::rfid_tag_names, "tag-" + std::to_string(i), "Tag");
  }
};

// The transaction's own work: one changed name per iteration.
double commit_once(Bench& b, long i) {
  const auto start = std::chrono::steady_clock::now();
  (void)set_name(b.access(), b.scope, SettingsStoreKind::rfid_tag_names, "tag-0", "Tag " + std::to_string(i));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SettingsCommit(benchmark::State& state) {
  Bench b;
  const fs::path file = SettingsStorage::store_path(b.scope, SettingsStoreKind::rfid_tag_names);
  const fs::path bare_target = file.parent_path() / "bare.json";
  double commit_total = 0, bare_total = 0;
  long i = 0;
  for (auto _ : state) {
    const double c = commit_once(b, ++i);
    commit_total += c;
    state.PauseTiming();
    bare_total += bare_once(bare_target, store_file_bytes(read_store_file(file)->document));
    state.ResumeTiming();
  }
  state.counters["bare_us"] = benchmark::Counter(bare_total * 1e6 / static_cast<double>(i));
  state.counters["commit_over_bare"] = benchmark::Counter(bare_total > 0 ? commit_total / bare_total : 0);
}
BENCHMARK(BM_SettingsCommit)->Unit(benchmark::kMicrosecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  Bench b;
  const fs::path file = SettingsStorage::store_path(b.scope, SettingsStoreKind::rfid_tag_names);
  const std::string bytes = store_file_bytes(read_store_file(file)->document);
  const fs::path target = file.parent_path() / "bare.json";
  for (auto _ : state) bare_once(target, bytes);
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMicrosecond);

// The snapshot without the network subsystem's part: two reads and the serialisation.
class NoNetwork final : public NetworkSettings {
 public:
  std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<Preferences, std::string> load_network_preferences(NetworkOperation&) override { return Preferences{}; }
  std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(const StorageScope&) override {
    return PreferencesReadiness{};
  }
};

void BM_SettingsSnapshot(benchmark::State& state) {
  Bench b;
  NoNetwork network;
  for (auto _ : state) benchmark::DoNotOptimize(get_settings(b.access(), b.host, network));
}
BENCHMARK(BM_SettingsSnapshot)->Unit(benchmark::kMicrosecond);

// The snapshot with the preferences loaded by the local stand-in (its own locks and read).
void BM_SettingsSnapshotWithPreferences(benchmark::State& state) {
  Bench b;
  LocalNetworkSettings network(b.access(), b.host);
  for (auto _ : state) benchmark::DoNotOptimize(get_settings(b.access(), b.host, network));
}
BENCHMARK(BM_SettingsSnapshotWithPreferences)->Unit(benchmark::kMicrosecond);

}  // namespace corvane::bench::settings_bench
