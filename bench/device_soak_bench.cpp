// The console's share of a core with 150 connected simulated devices (CORVANE_SOAK_DEVICES sets
// another number): first only their links (heartbeats and status), then while every device's
// mDNS answer arrives again every 3 s, as the browser hands it on, each spread evenly over the
// period, then while every device also repeats its status report every 3 s. The devices,
// remembered in the scope, were connected by their first answers. The devices run on a runtime
// of their own made before the console's, so their threads do not count as the console's; the
// window's thread, which wakes for each batch of page events and writes their texts, does.
// Counters: the console's share of one core in percent in each phase, the page events that
// left in each, how often the console's threads were woken each second in each, `goal` (the
// share allowed, 4 %) and `ratio`, the share of the busier of the first two phases over it;
// `devices` and the two busy phases' shares per device, which should stay flat from 50 devices
// to 300.
// The third phase is shown beside them: what a repeated report still costs is its way through
// the request server, not the page.
// CORVANE_SOAK_SECONDS sets each phase's length (default 30).
//
// The memory soak (BM_ConnectedDevicesMemoryOverTime) runs only when CORVANE_SOAK_MEMORY_MINUTES
// is set: the devices stay connected for that many minutes, answering and reporting as in the
// third phase, and the process's resident memory and heap in use are written each minute, with
// their slope after minute 10 (least squares, KiB per minute) as counters. The devices forget
// the calls and replies they recorded before each sample, so what grows is the console's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "announced_devices.hpp"
#include "bench_support.hpp"
#include "app/settings_bodies.hpp"
#include "device_management/device_management.hpp"
#include "devices/controller_service.hpp"
#include "devices/link_services.hpp"
#include "discovery/mdns_discovery.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"
#include "shell/page_event_queue.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::devices {}
namespace corvane::discovery {}

namespace corvane::bench::device_soak_bench {

using namespace corvane;
using namespace corvane::devices;
using namespace corvane::discovery;

namespace cs = shared::controller_service;

std::size_t device_count() {
  const char* s = std::getenv("CORVANE_SOAK_DEVICES");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 150;
}
const std::size_t kDevices = device_count();
constexpr auto kAnswerPeriod = std::chrono::seconds(3);
constexpr double kGoalCorePercent = 4;

// The window as the page's events reach it: they wait in the window's batches, and its thread
// wakes for the first event of a batch, waits out the frame and writes every text it lets out.
class WindowShell final : public platform::Shell {
 public:
  WindowShell() : thread_([this] { run(); }) {}
  ~WindowShell() override {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view event, std::string payload) override {
    return emit_event_payload(event, std::make_shared<const shell::TextPayload>(std::move(payload)));
  }
  std::expected<void, std::string> emit_event_payload(std::string_view event,
                                                      std::shared_ptr<const platform::EventPayload> payload) override {
    if (!queue_.push(std::string(event), std::move(payload))) return {};
    {
      std::lock_guard l(m_);
      woken_ = true;
    }
    cv_.notify_one();
    return {};
  }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}

  std::size_t delivered() const { return delivered_.load(); }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [this] { return woken_ || stop_; });
      if (stop_) return;
      woken_ = false;
      l.unlock();
      std::this_thread::sleep_for(queue_.wait(shell::PageEventQueue::Clock::now()));
      for (const auto& e : queue_.take(shell::PageEventQueue::Clock::now())) {
        benchmark::DoNotOptimize(e.payload->json());
        ++delivered_;
      }
      l.lock();
    }
  }

  shell::PageEventQueue queue_;
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::atomic<std::size_t> delivered_{0};
  std::thread thread_;
};

std::chrono::seconds phase_length() {
  if (const char* s = std::getenv("CORVANE_SOAK_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(30);
}

// CPU seconds of the threads in `ids`, from the scheduler's nanosecond count: the ticks of
// /proc/.../stat are 10 ms each, which at 50 devices is as much as the console's own phase.
double cpu_of(const std::set<long>& ids) {
  double ns = 0;
  for (long id : ids) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

// Voluntary context switches of the threads not in `outside`: how often the console's threads
// went to sleep, which is how often something woke them.
long console_sleeps(const std::set<long>& outside) {
  long n = 0;
  for (long id : thread_ids()) {
    if (outside.contains(id)) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::atol(line.c_str() + 24);
  }
  return n;
}

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Venue {
  Venue() {
    for (std::size_t i = 0; i < kDevices; ++i) {
      char id[9];
      std::snprintf(id, sizeof id, "%08zX", 0xD0000000 + i);
      test_peers::SimDevice::Options o;
      o.device_id = id;
      sims.push_back(std::make_unique<test_peers::SimDevice>(device_runtime.executor(), o));
      ids.push_back(id);
    }
    outside = thread_ids();

    char tmpl[] = "/tmp/corvane-device-soak-bench-XXXXXX";
    home = mkdtemp(tmpl);
    shell = std::make_unique<WindowShell>();
    runtime = std::make_shared<Runtime>(Runtime::Options{});
    app = bench::make_bench_app(runtime, clock, *shell);
    DeviceLinkServices services;
    services.pinned_certificate_pem = cert.cert_pem;
    services.for_each_room_display = [](app::Application&) {};
    services.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
    test_support::fill_link_stand_ins(services);
    install_link_services(*app, std::move(services));
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<storage::SettingsStorage>(app->state<storage::StorageHost>().fs()));
    app->manage(std::make_shared<storage::RememberedDeviceStorage>(app->state<storage::StorageHost>().fs()));
    app->manage(std::make_shared<app::AppStateSettingsPublisher>(*app));
    install_end_device_service(*app);
    device_management::install_device_management(*app);
    auto& manager = app->state<storage::StorageManager>();
    if (!manager.activate_scope(app->state<storage::StorageHost>(), "u", "Ann", "loc")) throw std::runtime_error("no scope");
    const auto scope = *manager.current_scope(app->state<storage::StorageHost>());
    for (std::size_t i = 0; i < kDevices; ++i)
      records.push_back(bench::remember_announced_device(*app, scope, ids[i], "RaspberryPi5", sims[i]->endpoint().port()));
    for (std::size_t i = 0; i < kDevices; ++i) answer(i);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_connected()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the devices did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first report changes each record; the phase measures the repeats.
    while (!all_ready()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the devices' sessions did not open");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    requests.assign(kDevices, 0);
    for (std::size_t i = 0; i < kDevices; ++i) report(i);
    while (!all_reported()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the first reports were not answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Venue() {
    {
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    sims.clear();
    runtime->stop();
    runtime->join();
    device_runtime.stop();
    device_runtime.join();
    app.reset();
    shell.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void answer(std::size_t i) {
    boost::asio::co_spawn(runtime->executor(),
                          handle_mdns_event(app, discovery, mdns_event::ServiceResolved{records[i]}),
                          boost::asio::use_future)
        .get();
  }

  // The status a device repeats while nothing about it changes.
  void report(std::size_t i) {
    const cs::DeviceStatus status{shared::battery_status::Battery{80}, shared::CameraAvailability::None,
                                  shared::DeviceOrientation::default_, "Ready", std::nullopt, shared::WifiSignal{-55}};
    (void)sims[i]->send_console_request(++requests[i], status);
  }

  bool all_ready() {
    for (const auto& sim : sims)
      if (sim->ready_sessions() != 1) return false;
    return true;
  }

  bool all_reported() {
    for (const auto& sim : sims)
      if (sim->console_replies().empty()) return false;
    return true;
  }

  bool all_connected() {
    auto s = app::lock_app_state(*app);
    for (const auto& id : ids) {
      auto it = s->devices.find(id);
      if (it == s->devices.end() || it->second.connection_state != app::DeviceConnectionState::Connected) return false;
    }
    return true;
  }

  struct Phase {
    double core_percent = 0;
    std::size_t page_events = 0;
    double wakeups_per_second = 0;
  };

  // The console's share of a core over one phase, in percent; `answering`: with the answers,
  // `reporting`: with the status reports.
  Phase phase(bool answering, bool reporting, std::chrono::seconds length = phase_length()) {
    const std::size_t delivered = shell->delivered();
    const double before = process_cpu() - cpu_of(outside);
    const long slept = console_sleeps(outside);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + length;
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(kAnswerPeriod) / kDevices;
    auto next = start;
    for (std::size_t i = 0; next < end; i = (i + 1) % kDevices) {
      std::this_thread::sleep_until(next);
      if (answering) answer(i);
      if (reporting) report(i);
      next += gap;
    }
    const double used = process_cpu() - cpu_of(outside) - before;
    const long woken = console_sleeps(outside) - slept;
    if (!all_connected()) throw std::runtime_error("a device lost its link");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {100.0 * used / seconds, shell->delivered() - delivered, static_cast<double>(woken) / seconds};
  }

  Runtime device_runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  std::vector<std::string> ids;
  std::set<long> outside;  // the threads that are not the console's (the devices', this one)
  test_peers::TestCertificate cert = test_peers::make_test_certificate("device");
  std::vector<std::uint64_t> requests;  // the last request id sent on each device's session
  std::shared_ptr<Clock> clock = bench::real_clock();
  std::unique_ptr<WindowShell> shell;  // made after `outside`: its thread is the console's
  std::filesystem::path home;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<app::Application> app;
  std::shared_ptr<SharedMdnsDiscovery> discovery = std::make_shared<SharedMdnsDiscovery>();
  std::vector<MdnsServiceRecord> records;
};

void BM_ConnectedDevicesAnsweringMdns(benchmark::State& state) {
  for (auto _ : state) {
    Venue venue;
    const auto idle = venue.phase(false, false);
    const auto answering = venue.phase(true, false);
    const auto reporting = venue.phase(true, true);
    state.counters["idle_core_percent"] = idle.core_percent;
    state.counters["answering_core_percent"] = answering.core_percent;
    state.counters["reporting_core_percent"] = reporting.core_percent;
    state.counters["idle_wakeups_per_s"] = idle.wakeups_per_second;
    state.counters["answering_wakeups_per_s"] = answering.wakeups_per_second;
    state.counters["reporting_wakeups_per_s"] = reporting.wakeups_per_second;
    state.counters["answering_page_events"] = static_cast<double>(answering.page_events);
    state.counters["reporting_page_events"] = static_cast<double>(reporting.page_events);
    // What one device costs, to be compared across CORVANE_SOAK_DEVICES (50, 150, 300).
    const double n = static_cast<double>(kDevices);
    state.counters["devices"] = n;
    state.counters["answering_core_percent_per_device"] = answering.core_percent / n;
    state.counters["reporting_core_percent_per_device"] = reporting.core_percent / n;
    state.counters["goal"] = kGoalCorePercent;
    state.counters["ratio"] = std::max(idle.core_percent, answering.core_percent) / kGoalCorePercent;
  }
}
BENCHMARK(BM_ConnectedDevicesAnsweringMdns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

struct Memory {
  double rss_kib = 0;
  double heap_kib = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) m.rss_kib = std::atof(line.c_str() + 6);
  const auto heap = mallinfo2();
  m.heap_kib = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024.0;
  return m;
}

// Least-squares slope of `ys` against their index, from index `from` on.
double slope_from(const std::vector<double>& ys, std::size_t from) {
  if (ys.size() < from + 2) return 0;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = from; i < ys.size(); ++i) {
    const double x = static_cast<double>(i);
    n += 1, sx += x, sy += ys[i], sxx += x * x, sxy += x * ys[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

int memory_minutes() {
  const char* s = std::getenv("CORVANE_SOAK_MEMORY_MINUTES");
  return s ? std::atoi(s) : 0;
}

void BM_ConnectedDevicesMemoryOverTime(benchmark::State& state) {
  const int minutes = memory_minutes();
  for (auto _ : state) {
    Venue venue;
    std::vector<double> rss{memory_now().rss_kib}, heap{memory_now().heap_kib};
    std::fprintf(stderr, "minute rss_kib heap_kib core_percent\n0 %.0f %.0f -\n", rss[0], heap[0]);
    double core = 0;
    for (int m = 1; m <= minutes; ++m) {
      const auto p = venue.phase(true, true, std::chrono::seconds(60));
      for (auto& sim : venue.sims) sim->forget_records();
      const auto now = memory_now();
      rss.push_back(now.rss_kib);
      heap.push_back(now.heap_kib);
      core += p.core_percent;
      std::fprintf(stderr, "%d %.0f %.0f %.2f\n", m, now.rss_kib, now.heap_kib, p.core_percent);
    }
    state.counters["devices"] = static_cast<double>(kDevices);
    state.counters["rss_start_kib"] = rss.front();
    state.counters["rss_end_kib"] = rss.back();
    state.counters["rss_slope_kib_per_minute_after_10"] = slope_from(rss, 10);
    state.counters["heap_slope_kib_per_minute_after_10"] = slope_from(heap, 10);
    state.counters["core_percent"] = core / minutes;
  }
}
// Registered only when asked for: the ordinary run stays short.
const bool memory_registered = memory_minutes() > 0 &&
    benchmark::RegisterBenchmark("BM_ConnectedDevicesMemoryOverTime", BM_ConnectedDevicesMemoryOverTime)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();

}  // namespace corvane::bench::device_soak_bench
