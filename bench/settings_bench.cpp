// Cost of one settings commit (with its flushes) and of reading the settings snapshot, beside
// a bare write + fsync + rename of the same bytes. The ratio counter is commit / bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "storage/settings_commands.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::Json;
using namespace corvane::storage;

struct Bench {
  fs::path home;
  StorageHost host;
  StorageManager manager;
  SettingsStorage settings;
  StorageScope scope;

  Bench() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-settings-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    (void)manager.activate_scope(host, "bench-user", "Bench", "bench-location");
    scope = *manager.current_scope(host);
    SettingsAccess access{settings, manager, nullptr};
    for (int i = 0; i < 20; ++i) (void)set_name(access, scope, SettingsStoreKind::rfid_tag_names, "tag-" + std::to_string(i), "Tag");
  }
  ~Bench() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  SettingsAccess access() { return SettingsAccess{settings, manager, nullptr}; }
};

// The transaction's own work: one changed name per iteration.
double commit_once(Bench& b, long i) {
  const auto start = std::chrono::steady_clock::now();
  (void)set_name(b.access(), b.scope, SettingsStoreKind::rfid_tag_names, "tag-0", "Tag " + std::to_string(i));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same bytes written the plain way: temporary, write, fsync, rename, directory fsync.
double bare_once(const fs::path& target, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path temp = target.string() + ".bare";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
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

}  // namespace
