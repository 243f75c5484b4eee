// A live game's latency on the console as the program sizes its runtime: a page command (the
// rooms page's list) and a device round trip (a ping to a simulated device on loopback), first
// on the idle console, then while the Secret Service answers each call only after 20 s with
// eight saved-network writes waiting on it, then while 200 simulated devices send status
// reports (each once per the benchmark's argument, in milliseconds); last, while eight runs
// start with the login manager and the screensaver sitting on their sleep-prevention calls and
// eight saved-network writes wait on the Secret Service. Counters: the idle median
// and p99 in microseconds, and every other figure as its ratio to the idle one of the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/scope_stand_ins.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "app/mutation_queue.hpp"
#include "app/core_commands.hpp"
#include "app/settings_bodies.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/controller_service.hpp"
#include "devices/link_services.hpp"
#include "network/network_commands.hpp"
#include "peers/sim_device.hpp"
#include "peers/slow_bus_peer.hpp"
#include "peers/test_certs.hpp"
#include "platform/wlan_fake.hpp"
#include "rooms/rooms.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"
#include "shared/rpc_call.hpp"
#include "shared/types_json.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::live_game_bench {

using namespace corvane;
namespace ss = storage::secure_storage;
using Answer = platform::CommandAnswer;

constexpr std::size_t kReporters = 200;
// Also the number of runs started, and so the number of calls that must be pending at the login
// manager before sampling begins.
constexpr int kWaitingWrites = 8;
// Divided by the rounds as integers: 3000 / 5 gives 600 samples a round. The condition with the
// runs and its own idle baseline are measured once each, so they have 600 samples, not 3000.
constexpr int kSamples = 3000;  // per condition, over the rounds
constexpr int kRounds = 5;
// Longer than the 20 s a hung service takes to answer, so a command held up by one such call still
// counts as a slow sample instead of ending the benchmark.
constexpr auto kAnswerLimit = std::chrono::seconds(60);

// A shell that, like the program's window, writes each large event text on a thread of its
// own, where the window delivers it; the other events are dropped, as by the quiet shell.
class WindowShell final : public platform::Shell {
 public:
  WindowShell() : window_([this] { deliver(); }) {}
  // The flag is set under the mutex so that the thread cannot miss it between testing its
  // condition and going to sleep. The join then waits until the queue is drained.
  ~WindowShell() override {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    wake_.notify_one();
    window_.join();
  }

  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view, std::string) override { return {}; }
  // Only queues a shared pointer, so the emitting thread does not pay for writing the text; that
  // cost falls on the window's thread.
  std::expected<void, std::string> emit_event_payload(std::string_view,
                                                      std::shared_ptr<const platform::EventPayload> payload) override {
    {
      std::lock_guard l(m_);
      queued_.push_back(std::move(payload));
    }
    wake_.notify_one();
    return {};
  }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}

 private:
  void deliver() {
    std::unique_lock l(m_);
    for (;;) {
      wake_.wait(l, [&] { return stopping_ || !queued_.empty(); });
      // Awake with an empty queue means stopping. While payloads remain they are delivered first,
      // even after the stop flag is set.
      if (queued_.empty()) return;
      auto payload = std::move(queued_.front());
      queued_.pop_front();
      // The text is written without the lock, so emitters can go on queueing meanwhile. The
      // payload is also released before the lock is taken again, as this may be the last reference
      // and freeing a large one takes time.
      l.unlock();
      benchmark::DoNotOptimize(payload->json());
      payload.reset();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const platform::EventPayload>> queued_;
  bool stopping_ = false;
  // Must stay the last member: the thread starts in the constructor and at once uses the mutex,
  // the condition, the queue and the flag, which have to exist by then.
  std::thread window_;
};

// The console under test with all its peers. The constructor returns only when the scope, a room
// and every device connection are ready, so sampling can start at once.
struct Console {
  Console() {
    if (!secrets.running()) throw std::runtime_error("the stand-in Secret Service did not start");
    char tmpl[] = "/tmp/corvane-live-game-bench-XXXXXX";
    home = mkdtemp(tmpl);
    if (!logind.running()) throw std::runtime_error("the stand-in login manager did not start");
    // Default options, so the runtime has the size the program gives it; a fixed thread count here
    // would change what is measured.
    runtime = std::make_shared<Runtime>(Runtime::Options{});
    app::AppSettings settings;
    settings.system_bus_address = logind.address();
    settings.session_bus_address = secrets.address();
    app = bench::make_bench_app(runtime, clock, shell, std::move(settings));
    devices::DeviceLinkServices services;
    services.pinned_certificate_pem = cert.cert_pem;
    services.for_each_room_display = [](app::Application&) {};
    services.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
    test_support::fill_link_stand_ins(services);
    devices::install_link_services(*app, std::move(services));

    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<storage::SettingsStorage>());
    app->manage(std::make_shared<storage::RememberedDeviceStorage>());
    app::install_settings_commands(*app);
    devices::install_end_device_service(*app);
    rooms::install_rooms(*app);
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    runs::install_run_control(*app);
    corvane::test_support::register_stand_in_scope_services(*app);
    if (!network::register_network(*app)) throw std::runtime_error("saved networks not registered");
    network::install_network(*app, network::NetworkOptions{.wlan = std::make_shared<platform::FakeWlan>()});
    ss::install_credential_store(
        std::make_shared<ss::SecretServiceStore>(ss::SecretServiceOptions{.bus_address = secrets.address()}));

    auto& manager = app->state<storage::StorageManager>();
    // The scope comes before the stores, which are initialized for the current scope.
    if (!manager.activate_scope(app->state<storage::StorageHost>(), "u", "Ann", "loc"))
      throw std::runtime_error("no scope");
    auto scope = *manager.current_scope(app->state<storage::StorageHost>());
    for (auto store : {storage::SettingsStoreKind::rooms, storage::SettingsStoreKind::room_devices})
      if (!storage::initialize_store(app::settings_access(*app), scope, store)) throw std::runtime_error("no store");
    // The sender goes into the application's slot and the receiver to the worker; both are in
    // place before the first command below is issued.
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
    shared::Room room;
    room.name = "Attic";
    room.background_color = "#1d1e20";
    room.experience_color = "#1a1a1a";
    // Gives the measured page command a room to list, created through the same command path that
    // the samples use.
    if (command("add_room", Json{{"uuid", "room-1"}, {"room", shared::to_named_json(room)}}).kind != Answer::Kind::json)
      throw std::runtime_error("no room");

    // The devices run on a runtime of their own, so their side does not count as the console's.
    for (std::size_t i = 0; i <= kReporters; ++i) {
      char id[9];
      // Eight hexadecimal digits and the terminator fill the nine bytes: device 0 is C0000000 and
      // device 200 is C00000C8.
      std::snprintf(id, sizeof id, "%08zX", 0xC0000000 + i);
      test_peers::SimDevice::Options o;
      o.device_id = id;
      o.clock = clock.get();
      sims.push_back(std::make_unique<test_peers::SimDevice>(device_runtime.executor(), o));
      // The port is read from the simulated device, so the device must exist before its entry can
      // be made.
      auto entry = app::make_device_entry(id, id, "RaspberryPi5", sims.back()->endpoint().address().to_v4(),
                                          sims.back()->endpoint().port());
      // The entry is in the application's state before its connection task starts. The lock is a
      // temporary and is released at the end of this statement.
      app::lock_app_state(*app)->devices[id] = entry;
      ids.push_back(id);
      (void)devices::spawn_device_connection_task_inner(app, entry, app::DeviceConnectionState::Connecting,
                                                        devices::DeviceConnectionMode::Normal, std::nullopt);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_connected()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the devices did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Keeps device 0's client, so that a ping needs neither the application's state lock nor a
    // lookup by identifier. The wait above has made sure the client is present.
    measured = app::lock_app_state(*app)->devices.at(ids[0]).device_client;
  }
  // The order matters. The reporter uses the simulated devices, so it stops first; the services
  // are released so that waiting writes can finish; the sender is cleared before the runtime
  // stops; and the devices go before the runtime they run on. The directory is removed when both
  // runtimes have been joined.
  ~Console() {
    stop_reports();
    secrets.release();
    logind.release();
    for (auto& w : writes) (void)w.wait_for(std::chrono::seconds(30));
    app::install_mutation_sender_slot(*app).set(std::nullopt);
    sims.clear();
    runtime->stop();
    runtime->join();
    device_runtime.stop();
    device_runtime.join();
    ss::install_credential_store(std::make_shared<ss::SecretServiceStore>());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Checks every device under one hold of the state lock. A connected state alone is not enough,
  // as the constructor goes on to read the client.
  bool all_connected() {
    auto s = app::lock_app_state(*app);
    for (const auto& id : ids) {
      auto it = s->devices.find(id);
      if (it == s->devices.end() || it->second.connection_state != app::DeviceConnectionState::Connected ||
          !it->second.device_client)
        return false;
    }
    return true;
  }

  // Starts the command's handler on the console's runtime and returns at once, so a caller can
  // leave it waiting. An exception thrown in the handler comes out of the future's get.
  std::future<Answer> start_command(std::string_view name, Json args = Json::object()) {
    const auto* spec = app::find_command(name);
    auto handler = app->commands().async_handler(name);
    if (!spec || !handler) throw std::runtime_error("no command " + std::string(name));
    return boost::asio::co_spawn(runtime->executor(), (*handler)(app, *spec, std::move(args)), boost::asio::use_future);
  }
  Answer command(std::string_view name, Json args = Json::object()) {
    auto f = start_command(name, std::move(args));
    if (f.wait_for(kAnswerLimit) != std::future_status::ready) throw std::runtime_error(std::string(name) + " never answered");
    return f.get();
  }

  // One page command and one ping, each timed from its start to its answer.
  void sample(std::vector<double>& page, std::vector<double>& ping) {
    auto start = std::chrono::steady_clock::now();
    auto listed = command("get_room_assignment_state");
    // Taken before the answer is checked, so the check is not part of the sample.
    auto end = std::chrono::steady_clock::now();
    if (listed.kind != Answer::Kind::json) throw std::runtime_error("the page command failed: " + listed.body);
    page.push_back(std::chrono::duration<double, std::micro>(end - start).count());

    auto client = *measured;
    start = std::chrono::steady_clock::now();
    // The client is passed by value and lives in the coroutine's frame. The clock is passed by
    // reference and belongs to this object, which outlives the call. The time includes the spawn
    // and the wake-up through the future, in the idle samples as in the loaded ones.
    auto answered = boost::asio::co_spawn(
        runtime->executor(),
        [](shared::DeviceServiceClient c, Clock& clk) -> Task<bool> {
          auto r = co_await c.call(shared::default_call_context(clk), shared::device_service::Ping{});
          co_return r.has_value();
        }(client, *clock),
        boost::asio::use_future);
    if (answered.wait_for(kAnswerLimit) != std::future_status::ready) throw std::runtime_error("the ping never ended");
    end = std::chrono::steady_clock::now();
    if (!answered.get()) throw std::runtime_error("the ping failed");
    ping.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

  // Saved-network writes that wait on the hanging Secret Service, the first on the pool.
  // Each network is new, so that each write reaches the store.
  void start_waiting_writes() {
    // The counter runs on across calls: the first batch uses Venue-0 to Venue-7, the second
    // Venue-8 to Venue-15. Starting again from 0 would repeat networks that are already saved.
    for (int i = 0; i < kWaitingWrites; ++i, ++networks_added)
      writes.push_back(start_command("add_manual_network", Json{{"ssid", "Venue-" + std::to_string(networks_added)},
                                                                {"password", "passphrase-" + std::to_string(i)}}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One pending call is enough to go on, since the other writes may queue behind it. The service
    // must already be hanging, or the call could be answered before this loop sees it.
    while (secrets.pending() == 0) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no write reached the Secret Service");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool writes_still_waiting() {
    // A zero timeout only polls. One finished write is enough to say no, because the load was then
    // no longer the intended one.
    for (auto& w : writes)
      if (w.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    return secrets.pending() > 0;
  }

  // Every reporter sends a status report each period, spread evenly over it.
  void start_reports(std::chrono::milliseconds period) {
    // Set before the thread starts, or its loop could end at once. An earlier reporter must have
    // been joined by now: assigning over a running std::thread ends the program.
    reporting = true;
    reporter = std::thread([this, period] {
      auto next = std::chrono::steady_clock::now();
      // A period of 1000 ms over 200 devices gives a gap of 5000 microseconds, or 200 reports a
      // second; 500 ms gives 2500 microseconds and 400 a second.
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(period) / kReporters;
      while (reporting) {
        // Starts at 1 to leave out device 0, whose ping is being measured.
        for (std::size_t i = 1; i <= kReporters && reporting; ++i) {
          shared::controller_service::DeviceStatus status;
          // The level stays between 50 and 99: request 0 gives 50, request 49 gives 99 and request
          // 50 gives 50 again.
          status.battery = shared::battery_status::Battery{static_cast<std::uint32_t>(50 + request % 50)};
          status.default_screen_text = "No Screen Selected";
          (void)sims[i]->send_console_request(++request, std::move(status));
          // Deadlines add up from the start instead of from each wake-up, so a late send does not
          // slow the rate: the following sleeps are shorter, or return at once, until the schedule
          // is met again.
          next += gap;
          std::this_thread::sleep_until(next);
        }
      }
    });
  }
  void stop_reports() {
    reporting = false;
    // The check makes this harmless when no reporter was started, as when the destructor calls it
    // after a normal run.
    if (reporter.joinable()) reporter.join();
  }
  std::size_t reports_answered() {
    // A running total since the devices were made, so a caller interested in one interval
    // subtracts an earlier reading.
    std::size_t n = 0;
    for (std::size_t i = 1; i <= kReporters; ++i) n += sims[i]->console_replies().size();
    return n;
  }

  // Eight runs, each holding a one-hour timer, whose sleep prevention waits on both services.
  void start_runs() {
    // Start leads to a timer of 3600 seconds and then to the end, so a run is still active long
    // after the sampling is over.
    const Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                    Json{{"id", "t1"}, {"type", "timer"}, {"data", Json{{"duration", 3600}}}},
                                    Json{{"id", "end"}, {"type", "end"}, {"data", Json::object()}}});
    const Json edges = Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t1"}},
                                    Json{{"id", "2"}, {"source", "t1"}, {"target", "end"}}});
    for (int i = 0; i < kWaitingWrites; ++i) {
      const std::string experience = "bench-run-" + std::to_string(i);
      auto run = command("lock_experience_devices", Json{{"experienceId", experience}, {"sourceDeviceId", nullptr},
                                                         {"nodes", nodes}, {"edges", Json::array()}});
      if (run.kind != Answer::Kind::json) throw std::runtime_error("no run: " + run.body);
      // The run id is the answer to the lock command, so each experience has to be locked before
      // its workflow starts.
      auto started = command("start_workflow", Json{{"nodes", nodes}, {"edges", edges}, {"experienceId", experience},
                                                    {"runId", parse_json(run.body).value()}});
      if (started.kind != Answer::Kind::json) throw std::runtime_error("the run did not start: " + started.body);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for one pending call per run. The login manager must already be hanging, as answered
    // calls would not add up to eight.
    while (logind.pending() < static_cast<std::size_t>(kWaitingWrites)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the runs' calls did not reach logind");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The two bus peers come first among the members, so they are still there while the application
  // and its runtime are being destroyed.
  test_peers::SlowBusPeer secrets{test_peers::SlowBusPeer::Service::secret_service_and_screensaver};
  test_peers::SlowBusPeer logind{test_peers::SlowBusPeer::Service::login_manager};
  test_peers::TestCertificate cert = test_peers::make_test_certificate("device");
  std::shared_ptr<Clock> clock = bench::real_clock();
  WindowShell shell;
  std::filesystem::path home;
  std::shared_ptr<Runtime> runtime;
  Runtime device_runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<app::Application> app;
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  std::vector<std::string> ids;
  std::optional<shared::DeviceServiceClient> measured;
  std::vector<std::future<Answer>> writes;
  int networks_added = 0;
  std::atomic<bool> reporting{false};
  // Needs no lock: only the reporter thread touches it, and one reporter is joined before the next
  // starts.
  std::uint64_t request = 0;  // the reporter's
  std::thread reporter;
};

// Takes a copy, so sorting leaves the caller's samples in order. The position is rounded down,
// without interpolation: of 3000 samples the median is index 1499 and the 0.99 quantile index
// 2969. No samples give 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

struct Figures {
  std::vector<double> page, ping;
};

// Samples added to `f`, after a few that warm the path up.
void measure(Console& console, Figures& f, int samples) {
  // The warm-up runs under the load already in force, and its twenty samples are thrown away.
  Figures warm;
  for (int i = 0; i < 20; ++i) console.sample(warm.page, warm.ping);
  for (int i = 0; i < samples; ++i) console.sample(f.page, f.ping);
}

void run_conditions(benchmark::State& state) {
  const std::chrono::milliseconds period(state.range(0));
  for (auto _ : state) {
    Console console;
    // Both services answer from the start, so no hang reaches the first idle samples.
    console.secrets.release();
    console.logind.release();
    Figures idle, hang, reports, runs_idle, runs;
    double reports_answered = 0, reporting_seconds = 0;
    // The three conditions take turns, so that the machine's own ups and downs fall on each alike.
    for (int round = 0; round < kRounds; ++round) {
      measure(console, idle, kSamples / kRounds);

      console.secrets.hang();
      console.start_waiting_writes();
      measure(console, hang, kSamples / kRounds);
      // Checked after the samples: if a write has finished, some of them were taken without the
      // full load, and the whole result is dropped.
      if (!console.writes_still_waiting()) {
        state.SkipWithError("the writes stopped waiting during the measurement");
        return;
      }
      console.secrets.release();
      for (auto& w : console.writes) (void)w.wait_for(std::chrono::seconds(30));
      // Finished futures must not stay in the list, or the next check for waiting writes would
      // find one ready and give up.
      console.writes.clear();

      console.start_reports(period);
      // Lets the reports get going before the count and the clock start.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto answered_before = console.reports_answered();
      const auto started = std::chrono::steady_clock::now();
      measure(console, reports, kSamples / kRounds);
      // Covers the warm-up samples as well, and so does the count of answers below, which keeps
      // the rate consistent.
      reporting_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      reports_answered += static_cast<double>(console.reports_answered() - answered_before);
      console.stop_reports();
    }

    // Last, as the runs stay: idle once more, then the runs and the writes on hung services.
    measure(console, runs_idle, kSamples / kRounds);
    // Both services hang before the writes and the runs start, because both starters wait until
    // calls are pending.
    console.secrets.hang();
    console.logind.hang();
    console.start_waiting_writes();
    console.start_runs();
    measure(console, runs, kSamples / kRounds);
    if (!console.writes_still_waiting()) {
      state.SkipWithError("the writes stopped waiting during the measurement");
      return;
    }

    auto& c = state.counters;
    // Compared with the idle samples taken just before the runs, not with those pooled over the
    // rounds.
    c["page_runs_hang_p99_ratio"] = quantile(runs.page, 0.99) / quantile(runs_idle.page, 0.99);
    c["page_runs_hang_median_ratio"] = quantile(runs.page, 0.5) / quantile(runs_idle.page, 0.5);
    struct Row {
      const char* name;
      // A pointer to member picks the series, so the same arithmetic serves the page command and
      // the ping in every condition.
      std::vector<double> Figures::*series;
    };
    for (const Row row : {Row{"page", &Figures::page}, Row{"ping", &Figures::ping}}) {
      const std::string n = row.name;
      const double idle_median = quantile(idle.*row.series, 0.5);
      const double idle_p99 = quantile(idle.*row.series, 0.99);
      c[n + "_idle_median_us"] = idle_median;
      c[n + "_idle_p99_us"] = idle_p99;
      // Ratios compare like with like, median to median and p99 to p99: 250 microseconds under
      // load against 200 idle gives 1.25.
      c[n + "_hang_median_ratio"] = quantile(hang.*row.series, 0.5) / idle_median;
      c[n + "_hang_p99_ratio"] = quantile(hang.*row.series, 0.99) / idle_p99;
      c[n + "_reports_median_ratio"] = quantile(reports.*row.series, 0.5) / idle_median;
      c[n + "_reports_p99_ratio"] = quantile(reports.*row.series, 0.99) / idle_p99;
    }
    // Shows whether the intended load was there: with a period of 1000 ms, about 200 a second
    // means the console kept up with the reports.
    c["reports_answered_per_s"] = reports_answered / reporting_seconds;
  }
}

void BM_PageCommandAndDeviceRoundTrip(benchmark::State& state) {
  try {
    run_conditions(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
// One iteration builds one console and goes through all the rounds, so each period gets a fresh
// console. The time column includes that setup; the results are in the counters.
BENCHMARK(BM_PageCommandAndDeviceRoundTrip)->ArgName("report_period_ms")->Arg(1000)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace corvane::bench::live_game_bench
