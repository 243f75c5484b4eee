// Cost of the settings snapshot's network part (`load_network_settings`: the lock, the
// preferences, the metadata and the password bundle) with the bundle on the Secret Service
// (gnome-keyring on a private bus) and in the private file, each beside a bare read of
// preferences.json. The ratio counters are snapshot / bare.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "network/credentials.hpp"
#include "peers/keyring_session.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::bench::network_settings_bench {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::storage;

// Measures how much slower a full network settings load is than reading the preferences file
// alone, once for each kind of credential store. A Bench sets up a private temporary home,
// activates a scope in it and saves eight networks with their passwords, so that the timed loads
// have stored data to find. The run function then times both reads in turn within each iteration
// and reports the quotient of the two sums. The benchmarks differ just in the store they pass to
// Bench, which has to be ready before Bench is built.
struct Bench {
  fs::path home;
  StorageHost host;
  StorageManager manager;
  SettingsStorage settings;
  StorageScope scope;
  std::unique_ptr<network::NetworkCredentialManager> credentials;

  explicit Bench(std::shared_ptr<secure_storage::CredentialStore> store) {
    // mkdtemp replaces the six X's in place, so it needs a writable string. Each Bench gets a new
    // directory, which keeps saved state from leaking between runs.
    std::string tmpl = (fs::temp_directory_path() / "corvane-network-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    (void)manager.activate_scope(host, "bench-user", "Bench", "bench-location");
    scope = *manager.current_scope(host);
    network::CredentialBackends backends;
    backends.store = [store] { return store; };
    credentials = std::make_unique<network::NetworkCredentialManager>(SettingsAccess{settings, manager, nullptr}, host,
                                                                      backends);
    // Lives until the constructor returns, so the preferences are read, changed and saved within
    // one operation, and it has ended before run starts loading.
    auto operation = credentials->begin_network_operation();
    auto preferences = credentials->load_network_preferences(**operation);
    auto loaded = credentials->load_credential_bundle(scope, true);
    for (int i = 0; i < 8; ++i) {
      const std::string ssid = "Network " + std::to_string(i);
      // The same name keys the password and the manual network, from "Network 0" to "Network 7";
      // the selected network below has to be one of them.
      loaded->bundle.passwords[ssid] = "password-" + std::to_string(i);
      preferences->manual_networks.push_back(ssid);
    }
    preferences->selected_network = "Network 0";
    (void)credentials->save_network_state(scope, *preferences, *loaded);
  }
  ~Bench() {
    // The credential manager goes first, while the directory it was set up on still exists.
    credentials.reset();
    // With an error code remove_all reports a failed deletion instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// A store that always refuses: the first save falls back to the private file for good.
class Refusing final : public secure_storage::CredentialStore {
 public:
  std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view) override {
    return std::unexpected(std::string("refused"));
  }
  std::expected<void, std::string> store(std::string_view, std::string_view) override {
    return std::unexpected(std::string("refused"));
  }
  std::expected<void, std::string> remove(std::string_view) override { return {}; }
};

double bare_read(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  benchmark::DoNotOptimize(bytes);
  // Taken before the locals are destroyed, so opening and reading count but closing the file does
  // not.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(benchmark::State& state, Bench& b) {
  const fs::path preferences = SettingsStorage::store_path(b.scope, SettingsStoreKind::preferences);
  double snapshot = 0, bare = 0;
  // The library's own time per iteration covers both reads; only the sums kept here separate them.
  // Sums of 0.9 s and 0.3 s give a ratio of 3.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = b.credentials->load_network_settings();
    benchmark::DoNotOptimize(loaded);
    snapshot += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bare += bare_read(preferences);
  }
  state.counters["ratio_to_bare_read"] = bare > 0 ? snapshot / bare : 0;
}

void BM_LoadNetworkSettingsFile(benchmark::State& state) {
  Bench b(std::make_shared<Refusing>());
  run(state, b);
}
BENCHMARK(BM_LoadNetworkSettingsFile)->Unit(benchmark::kMicrosecond);

void BM_LoadNetworkSettingsSecretService(benchmark::State& state) {
  // Declared before Bench, so the session outlives the credential store that talks to it.
  test_peers::KeyringSession keyring;
  if (!keyring.start()) {
    state.SkipWithError("no Secret Service could be started");
    return;
  }
  Bench b(std::make_shared<secure_storage::SecretServiceStore>(
      secure_storage::SecretServiceOptions{keyring.address(), std::chrono::milliseconds(5000)}));
  run(state, b);
}
// A fixed count keeps the library from calling the function again and again to find one, which
// would start a new keyring each time.
BENCHMARK(BM_LoadNetworkSettingsSecretService)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace corvane::bench::network_settings_bench
