// What the page feels when every device goes away at once and comes back (an access point's
// restart): 300 connected simulated TLS devices, remembered in the scope, with the automatic
// reconnect running and a file logger as the program has. The page reads its settings every
// 20 ms through the command gate, as the window calls it: first on the idle console, then from
// the moment every device's link is cut, through their absence, to the moment every device is
// connected again after its mDNS answer came back.
// Counters: the page read's p99 and worst in ms, idle and through the drop; `ratio`, the drop's
// p99 over the idle one; `log_bytes`, what the log file grew by from the drop to the last
// reconnect; `away_s` and `return_s`, how long the devices were gone and how long it took
// all of them to be connected again.
// CORVANE_DROP_DEVICES sets the number of devices (default 300), CORVANE_DROP_AWAY_SECONDS how
// long they stay away (default 25, which spans two reconnect passes), CORVANE_DROP_ROUNDS how
// many drops and returns follow one another (default 1; the page figures are the first's).
// With more than one, `rss_kib_per_round` and `heap_kib_per_round` are what the process's
// resident memory and heap in use grew by from the end of the first return to the end of the
// last, per round: what each drop and return leaves behind.
// CORVANE_DROP_SMAPS=PREFIX writes /proc/self/smaps after each round to PREFIX<round>, to see
// which mappings the resident memory grew in.
// CORVANE_DROP_DEVICE_CPUS (a CPU list as taskset takes it, "4-5") keeps the simulated devices'
// threads on those CPUs and the console's on the rest of the process's: in a venue the devices'
// half of each TLS handshake runs on the devices.
// CORVANE_DROP_DEVICES_APART=1 runs the devices in a process of their own (the many-tablets peer,
// tests/peers/server/sim_device_fleet_server.cpp), so that the process's memory is the console's
// alone: in one process the devices' sessions, made anew each round, share its allocator.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "announced_devices.hpp"
#include "bench_support.hpp"
#include "app/commands.hpp"
#include "app/settings_bodies.hpp"
#include "device_management/device_management.hpp"
#include "devices/controller_service.hpp"
#include "devices/link_services.hpp"
#include "devices/session.hpp"
#include "diagnostics/logger.hpp"
#include "diagnostics/logging_setup.hpp"
#include "discovery/discovery_reconnect.hpp"
#include "discovery/mdns_discovery.hpp"
#include "peers/line_process.hpp"
#include "peers/returnable_port.hpp"
#include "peers/sim_device.hpp"
#include "rooms/rooms.hpp"
#include "peers/test_certs.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::devices {}
namespace corvane::discovery {}

namespace corvane::bench::device_drop_bench {

using namespace corvane;
using namespace corvane::devices;
using namespace corvane::discovery;
using Steady = std::chrono::steady_clock;

constexpr auto kReadGap = std::chrono::milliseconds(20);
constexpr auto kIdleLength = std::chrono::seconds(5);
constexpr auto kReturnLimit = std::chrono::seconds(120);

std::size_t device_count() {
  if (const char* s = std::getenv("CORVANE_DROP_DEVICES")) return static_cast<std::size_t>(std::atoi(s));
  return 300;
}

std::chrono::seconds away_length() {
  if (const char* s = std::getenv("CORVANE_DROP_AWAY_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(25);
}

std::size_t round_count() {
  if (const char* s = std::getenv("CORVANE_DROP_ROUNDS")) return std::max(1, std::atoi(s));
  return 1;
}

// The CPUs of CORVANE_DROP_DEVICE_CPUS, or none when it is not set.
std::optional<cpu_set_t> device_cpus() {
  const char* list = std::getenv("CORVANE_DROP_DEVICE_CPUS");
  if (!list || !*list) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* at = list; *at;) {
    char* end = nullptr;
    const long first = std::strtol(at, &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at) throw std::runtime_error("CORVANE_DROP_DEVICE_CPUS is not a CPU list");
  }
  return set;
}

std::vector<pid_t> other_threads() {
  std::vector<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::atol(e->d_name) != gettid()) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    closedir(d);
  }
  return out;
}

// Puts every thread there is now but this one on the devices' CPUs and this one, whose later
// threads are the console's, on the others.
void split_cpus() {
  const auto devices = device_cpus();
  if (!devices) return;
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) throw std::runtime_error("no CPU mask");
  cpu_set_t console;
  CPU_XOR(&console, &all, &*devices);
  CPU_AND(&console, &console, &all);
  if (CPU_COUNT(&console) == 0) throw std::runtime_error("CORVANE_DROP_DEVICE_CPUS leaves the console no CPU");
  for (pid_t tid : other_threads()) sched_setaffinity(tid, sizeof *devices, &*devices);
  sched_setaffinity(0, sizeof console, &console);
}

void keep_on_device_cpus() {
  if (const auto devices = device_cpus()) sched_setaffinity(0, sizeof *devices, &*devices);
}

// A "VmRSS:"-like line of /proc/self/status, in KiB.
double status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
  return 0;
}

double rss_kib() { return status_kib("VmRSS:"); }

bool devices_apart() {
  const char* s = std::getenv("CORVANE_DROP_DEVICES_APART");
  return s && *s && std::string_view(s) != "0";
}

// The many-tablets peer as a child process: one JSON command a line in, one answer a line out.
class Fleet {
 public:
  Fleet(std::size_t count, const std::optional<cpu_set_t>& cpus) {
    if (std::string_view(CORVANE_SIM_DEVICE_FLEET).empty())
      throw std::runtime_error("CORVANE_DROP_DEVICES_APART needs the many-tablets peer, which this build lacks");
    // Status every day: the devices here only come and go.
    child_ = test_peers::spawn_line_process(
        CORVANE_SIM_DEVICE_FLEET, {CORVANE_SIM_DEVICE_FLEET, std::to_string(count), "D000", "86400"}, cpus);
    if (child_.pid < 0) throw std::runtime_error("the device fleet could not be started");
    auto hello = parse_json(test_peers::read_line(child_.out));
    if (!hello || !hello->contains("devices")) throw std::runtime_error("the device fleet did not start");
    hello_ = std::move(*hello);
  }
  ~Fleet() {
    std::fclose(child_.in);  // its input closed, it ends
    std::fclose(child_.out);
    waitpid(child_.pid, nullptr, 0);
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  const Json& hello() const { return hello_; }
  void command(std::string_view name) {
    std::fprintf(child_.in, "{\"cmd\":\"%.*s\"}\n", static_cast<int>(name.size()), name.data());
    std::fflush(child_.in);
    auto answer = parse_json(test_peers::read_line(child_.out));
    if (!answer || !answer->value("ok", false)) throw std::runtime_error("the device fleet refused " + std::string(name));
  }

 private:
  test_peers::LineProcess child_;
  Json hello_;
};

double heap_kib() {
  const auto heap = mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
}

struct Venue {
  explicit Venue(std::size_t n) : count(n) {
    split_cpus();  // the device runtime's threads are the only others yet
    char tmpl[] = "/tmp/corvane-device-drop-bench-XXXXXX";
    home = mkdtemp(tmpl);
    diagnostics::FileLoggingOptions logging;
    logging.data_dir = home;
    logging.base_name = "drop";
    logging.copy_to_stderr = false;
    auto logger = diagnostics::init_file_logging(logging);
    if (!logger) throw std::runtime_error("no file logger: " + logger.error());
    log_file = logger->directory / "drop_current.log";

    if (devices_apart()) {
      fleet.emplace(count, device_cpus());
      for (const auto& d : fleet->hello()["devices"]) {
        ids.push_back(d["device_id"].get<std::string>());
        ports.push_back(d["port"].get<std::uint16_t>());
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08zX", 0xD0000000 + i);
        ids.push_back(id);
        // A port it can return to, which nothing else takes while it is away.
        sims.push_back(test_peers::on_returnable_port([&](std::uint16_t port) { return make_sim(i, port); }));
        ports.push_back(sims.back()->endpoint().port());
      }
    }
    runtime = std::make_shared<Runtime>(Runtime::Options{});
    app = bench::make_bench_app(runtime, clock, shell);
    DeviceLinkServices services;
    services.pinned_certificate_pem = fleet ? fleet->hello()["cert_pem"].get<std::string>() : cert.cert_pem;
    // The console's own room displays, room list and console service; stand-ins for the rest.
    fill_device_link_services(services);
    test_support::fill_link_stand_ins(services);
    install_link_services(*app, std::move(services));
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<storage::SettingsStorage>(app->state<storage::StorageHost>().fs()));
    app->manage(std::make_shared<storage::RememberedDeviceStorage>(app->state<storage::StorageHost>().fs()));
    app::install_settings_commands(*app);
    install_end_device_service(*app);
    rooms::install_rooms(*app);
    device_management::install_device_management(*app);
    auto& manager = app->state<storage::StorageManager>();
    if (!manager.activate_scope(app->state<storage::StorageHost>(), "u", "Ann", "loc")) throw std::runtime_error("no scope");
    const auto scope = *manager.current_scope(app->state<storage::StorageHost>());
    for (std::size_t i = 0; i < count; ++i)
      records.push_back(bench::remember_announced_device(*app, scope, ids[i], "Tablet", ports[i]));
    for (std::size_t i = 0; i < count; ++i) answer(i);
    wait_all_connected(Steady::now() + std::chrono::seconds(60));
    runtime->spawn(start_auto_reconnect_task(app));
  }
  ~Venue() {
    {
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    sims.clear();
    fleet.reset();
    runtime->stop();
    runtime->join();
    device_runtime.stop();
    device_runtime.join();
    app.reset();
    diagnostics::uninstall_logger_for_tests();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  std::unique_ptr<test_peers::SimDevice> make_sim(std::size_t i, std::uint16_t port) {
    test_peers::SimDevice::Options o;
    o.device_id = ids[i];
    o.cert_pem = cert.cert_pem;
    o.key_pem = cert.key_pem;
    o.port = port;
    return std::make_unique<test_peers::SimDevice>(device_runtime.executor(), o);
  }

  // The browser hands a resolution on and waits for it, one at a time.
  void answer(std::size_t i) {
    boost::asio::co_spawn(runtime->executor(),
                          handle_mdns_event(app, discovery, mdns_event::ServiceResolved{records[i]}),
                          boost::asio::use_future)
        .get();
  }

  std::size_t connected() {
    auto s = app::lock_app_state(*app);
    std::size_t n = 0;
    for (const auto& id : ids) {
      auto it = s->devices.find(id);
      if (it != s->devices.end() && it->second.connection_state == app::DeviceConnectionState::Connected) ++n;
    }
    return n;
  }

  void wait_all_connected(Steady::time_point until) {
    while (connected() != count) {
      if (Steady::now() > until) throw std::runtime_error("the devices did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One page read, as the window makes it: through the gate, answered on its callback.
  double read_settings_ms() {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    const auto start = Steady::now();
    app::sign_in_gate(*app, platform::CommandCall{"get_settings", "{}"},
                      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    const auto answer = future.get();
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (answer.kind == platform::CommandAnswer::Kind::error || answer.kind == platform::CommandAnswer::Kind::not_found)
      throw std::runtime_error("get_settings failed: " + answer.body);
    return ms;
  }

  // Page reads every 20 ms on a thread of their own until `done` says stop.
  template <class Done>
  std::vector<double> read_while(Done done) {
    std::vector<double> took;
    auto next = Steady::now();
    while (!done()) {
      std::this_thread::sleep_until(next);
      took.push_back(read_settings_ms());
      next = std::max(next + kReadGap, Steady::now());
    }
    return took;
  }

  std::uintmax_t log_size() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file, ec);
    return ec ? 0 : size;
  }

  // Every device goes at once, and is released.
  void drop_all() {
    if (fleet) return fleet->command("drop");
    std::vector<std::shared_future<void>> gone;
    for (auto& sim : sims) {
      sim->stop();
      gone.push_back(sim->released());
    }
    sims.clear();
    for (auto& g : gone) g.wait();
  }
  // Every device listens again on its port.
  void return_all() {
    if (fleet) return fleet->command("return");
    for (std::size_t i = 0; i < count; ++i) sims.push_back(make_sim(i, ports[i]));
  }

  std::size_t count;
  std::optional<Fleet> fleet;
  Runtime device_runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  test_peers::TestCertificate cert = test_peers::make_test_certificate("device");
  std::vector<std::string> ids;
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  std::shared_ptr<Clock> clock = bench::real_clock();
  QuietShell shell;
  std::filesystem::path home;
  std::filesystem::path log_file;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<app::Application> app;
  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();
  std::vector<MdnsServiceRecord> records;
};

struct Percentiles {
  double p99 = 0;
  double worst = 0;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, (v.size() * 99) / 100);
  return {v[at], v.back()};
}

void BM_EveryDeviceDropsAndReturns(benchmark::State& state) {
  for (auto _ : state) {
    Venue venue(device_count());
    const auto idle_until = Steady::now() + kIdleLength;
    const auto idle = percentiles(venue.read_while([&] { return Steady::now() >= idle_until; }));

    Percentiles drop;
    std::uintmax_t log_bytes = 0;
    double away_s = 0, return_s = 0;
    std::vector<double> rss, heap;
    const std::size_t rounds = round_count();
    for (std::size_t round = 0; round < rounds; ++round) {
      const auto log_before = venue.log_size();
      std::atomic<bool> returned{false};
      std::atomic<double> away{0}, back_in{0};
      std::thread devices([&] {
        keep_on_device_cpus();
        const auto dropped = Steady::now();
        venue.drop_all();
        std::this_thread::sleep_until(dropped + away_length());
        const auto back = Steady::now();
        away = std::chrono::duration<double>(back - dropped).count();
        venue.return_all();
        for (std::size_t i = 0; i < venue.count; ++i) venue.answer(i);
        venue.wait_all_connected(back + kReturnLimit);
        back_in = std::chrono::duration<double>(Steady::now() - back).count();
        returned = true;
      });
      const auto reads = percentiles(venue.read_while([&] { return returned.load(); }));
      devices.join();
      if (round == 0) {
        drop = reads;
        log_bytes = venue.log_size() - log_before;
        away_s = away.load();
        return_s = back_in.load();
      }
      malloc_trim(0);
      if (const char* dump = std::getenv("CORVANE_DROP_SMAPS")) {
        std::ifstream in("/proc/self/smaps");
        std::ofstream(std::string(dump) + std::to_string(round + 1)) << in.rdbuf();
      }
      rss.push_back(rss_kib());
      heap.push_back(heap_kib());
      auto& live = link_counters();
      const auto m = mallinfo2();
      std::fprintf(stderr,
                   "round %zu rss_kib %.0f (anon %.0f) heap_kib %.0f of %.0f from the system, sessions %lld "
                   "connection_tasks %lld session_tasks %lld\n",
                   round + 1, rss.back(), status_kib("RssAnon:"), heap.back(),
                   static_cast<double>(m.arena + m.hblkhd) / 1024.0, static_cast<long long>(live.sessions.load()),
                   static_cast<long long>(live.connection_tasks.load()), static_cast<long long>(live.session_tasks.load()));
    }

    state.counters["idle_p99_ms"] = idle.p99;
    state.counters["idle_worst_ms"] = idle.worst;
    state.counters["drop_p99_ms"] = drop.p99;
    state.counters["drop_worst_ms"] = drop.worst;
    state.counters["ratio"] = idle.p99 > 0 ? drop.p99 / idle.p99 : 0;
    state.counters["log_bytes"] = static_cast<double>(log_bytes);
    state.counters["away_s"] = away_s;
    state.counters["return_s"] = return_s;
    if (rounds > 1) {
      const double per = static_cast<double>(rounds - 1);
      state.counters["rss_kib_per_round"] = (rss.back() - rss.front()) / per;
      state.counters["heap_kib_per_round"] = (heap.back() - heap.front()) / per;
    }
  }
}
BENCHMARK(BM_EveryDeviceDropsAndReturns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace corvane::bench::device_drop_bench
