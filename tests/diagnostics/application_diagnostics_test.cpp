#include "diagnostics/application_diagnostics.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::event_fields;
using testing::keys_of;

using testing::parse;

class FakeSource final : public AppDiagnosticsSource {
 public:
  std::string app_version() const override { return "0.1.0"; }
  std::string architecture() const override { return "x86_64"; }
  std::string controller_id() override { return "Controller-0123456789ab"; }
  std::optional<AppSnapshotParts> snapshot_parts() override {
    std::lock_guard l(m);
    if (!app_state_registered) return std::nullopt;
    AppSnapshotParts parts;
    parts.controller_id = controller_id();
    parts.devices = devices;
    parts.bluetooth_devices = bluetooth;
    return parts;
  }
  std::optional<std::expected<Json, std::string>> remembered_devices() override {
    std::lock_guard l(m);
    return remembered;
  }
  DeviceStateParts device_state_parts(std::string_view device_id) override {
    DeviceStateParts parts;
    if (device_id == "KNOWN") parts.device_fields = Json{{"device_id", "KNOWN"}, {"device_name", "Box"}};
    parts.affected_runs = device_id == "KNOWN" ? parse(R"([{"experience_id":"e1"}])") : Json::array();
    return parts;
  }

  std::mutex m;
  bool app_state_registered = true;
  Json devices = Json::array();
  Json bluetooth = Json::array();
  std::optional<std::expected<Json, std::string>> remembered;
};

// Scripted enumeration results, taken in order; the last one repeats.
class FakeEnumerator {
 public:
  using Result = std::expected<std::vector<NetworkAdapter>, std::string>;
  void push(Result r, std::chrono::milliseconds takes = {}) {
    std::lock_guard l(m_);
    script_.push_back({std::move(r), takes});
  }
  AdapterEnumerator function(ManualClock& clock) {
    return [this, &clock]() -> Result {
      Step step;
      {
        std::lock_guard l(m_);
        ++calls_;
        step = script_.front();
        if (script_.size() > 1) script_.pop_front();
      }
      if (step.takes.count() > 0) clock.advance(step.takes);
      return step.result;
    };
  }
  int calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  struct Step {
    Result result;
    std::chrono::milliseconds takes{};
  };
  mutable std::mutex m_;
  std::deque<Step> script_;
  int calls_ = 0;
};

std::vector<NetworkAdapter> adapters(std::vector<std::array<std::uint8_t, 4>> v4, std::string name = "eth0") {
  NetworkAdapter a{std::move(name), 2, {}};
  for (auto& b : v4) a.addresses.push_back(IpAddress::v4_from(b));
  return {a};
}

class ApplicationDiagnostics : public ::testing::Test {
 protected:
  ApplicationDiagnostics() { testing::reset_diagnostics_state(); }
  ~ApplicationDiagnostics() override {
    cancel_scan();
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
    testing::reset_diagnostics_state();
  }

  void run_io() {
    runner = std::thread([this] { io.run(); });
  }
  // Waits until the scan is parked on the clock again (a condition, not a timed sleep).
  void wait_parked() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock.sleeper_count() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "scan never parked";
      std::this_thread::yield();
    }
  }
  void advance_ms(std::int64_t ms) {
    clock.advance(std::chrono::milliseconds(ms));
    wait_parked();
  }
  void start_scan() {
    InterfaceScanOptions options{&clock, enumerator.function(clock), &pool};
    boost::asio::co_spawn(io, run_interface_scan(source, options),
                          boost::asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
    run_io();
    wait_parked();
  }
  void cancel_scan() {
    std::promise<void> done;
    auto f = done.get_future();
    boost::asio::post(io, [&] {
      stop.emit(boost::asio::cancellation_type::all);
      done.set_value();
    });
    if (runner.joinable()) f.wait();
  }
  Json service(const std::string& name) {
    auto state = diagnostics_runtime_state().lock_or_die();
    auto it = state->services.find(name);
    return it == state->services.end() ? Json() : it->second;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{1};
  boost::asio::cancellation_signal stop;
  std::thread runner;
  ManualClock clock;
  ScopedElapsedClock elapsed{clock};
  LogCapture capture;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  FakeEnumerator enumerator;
};

TEST_F(ApplicationDiagnostics, StartSetsContextLogsAndSeeds) {
  diagnostics_runtime_state().lock_or_die()->services["cloud_api"] = parse(R"({"status":{"reachable":true},"observed_elapsed_ms":5})");
  log_application_started(source, io.get_executor(), InterfaceScanOptions{});
  EXPECT_EQ(dump_compact(global_diagnostic_context()),
            R"({"controller_id":"Controller-0123456789ab","user_id":null,"location_id":null,"auth_phase":"loading","auth_mode":null})");
  auto started = capture.with_event("application.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, kDiagnosticsRuntimeTarget);
  EXPECT_EQ(started[0].message, "Controller application started");
  EXPECT_EQ(keys_of(event_fields(started[0])),
            (std::vector<std::string>{"controller_id", "user_id", "location_id", "auth_phase", "auth_mode", "app_version",
                                      "platform", "architecture", "log_level"}));
  EXPECT_EQ(started[0].kv()["platform"], "linux");
  EXPECT_EQ(started[0].kv()["architecture"], "x86_64");
  EXPECT_EQ(started[0].kv()["app_version"], "0.1.0");
  EXPECT_EQ(started[0].kv()["log_level"], "info");

  auto snapshots = capture.with_event("application.snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  const Json& kv = snapshots[0].kv();
  EXPECT_EQ(kv["reason"], "startup");
  EXPECT_EQ(kv["remembered_devices"], nullptr);
  EXPECT_EQ(kv["remembered_devices_error"], nullptr);
  const Json& services = kv["observations"]["services"];
  EXPECT_EQ(keys_of(services), (std::vector<std::string>{"api_health", "browser_connectivity", "cloud_api",
                                                         "controller_wifi", "experience_sync"}));
  EXPECT_EQ(dump_compact(services["api_health"]), R"({"status":null,"observed_elapsed_ms":null})");
  EXPECT_EQ(services["cloud_api"]["observed_elapsed_ms"], 5);
}

TEST_F(ApplicationDiagnostics, SnapshotFieldsAndRememberedDevices) {
  source->remembered = std::expected<Json, std::string>(std::unexpected(std::string("offline_devices must be an object")));
  source->devices = parse(R"([{"device_id":"D1"}])");
  log_application_snapshot(*source, "before_account_scope_cleanup");
  auto snap = capture.with_event("application.snapshot").at(0);
  EXPECT_EQ(snap.message, "Application diagnostic state");
  EXPECT_EQ(keys_of(event_fields(snap)),
            (std::vector<std::string>{"reason", "controller_id", "devices", "bluetooth_devices", "experiences",
                                      "room_assignments", "observations", "remembered_devices",
                                      "remembered_devices_error"}));
  EXPECT_EQ(snap.kv()["remembered_devices"], nullptr);
  EXPECT_EQ(snap.kv()["remembered_devices_error"], "offline_devices must be an object");
  EXPECT_EQ(snap.kv()["devices"][0]["device_id"], "D1");

  capture.clear();
  source->remembered = std::expected<Json, std::string>(parse(R"({"D1":{"device_id":"D1"}})"));
  log_application_snapshot(*source, "shutdown");
  EXPECT_EQ(capture.with_event("application.snapshot").at(0).kv()["remembered_devices"]["D1"]["device_id"], "D1");

  capture.clear();
  source->app_state_registered = false;
  log_application_snapshot(*source, "periodic");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ApplicationDiagnostics, BluetoothEntrySetsCooldownInPlace) {
  EXPECT_EQ(dump_compact(bluetooth_device_entry(parse(R"({"id":"B","provisioning_cooldown":true,"kind":"x"})"), false)),
            R"({"id":"B","provisioning_cooldown":false,"kind":"x"})");
  EXPECT_EQ(dump_compact(bluetooth_device_entry(parse(R"({"id":"B"})"), true)), R"({"id":"B","provisioning_cooldown":true})");
}

TEST_F(ApplicationDiagnostics, DeviceDiagnosticState) {
  record_device_signal("KNOWN", "wifi", -50);
  record_device_signal("KNOWN", "bluetooth", -70);
  record_device_signal("OTHER", "wifi", -50);
  Json known = device_diagnostic_state(*source, "KNOWN");
  EXPECT_EQ(keys_of(known), (std::vector<std::string>{"device_id", "device_name", "affected_runs", "signals"}));
  ASSERT_EQ(known["signals"].size(), 2u);
  EXPECT_EQ(known["signals"][0]["source"], "bluetooth");
  EXPECT_EQ(known["affected_runs"].size(), 1u);
  EXPECT_EQ(dump_compact(device_diagnostic_state(*source, "NOBODY")),
            R"({"device_id":"NOBODY","affected_runs":[],"signals":[]})");
}

TEST_F(ApplicationDiagnostics, InterfaceScanLogsChangesOnly) {
  auto base = adapters({{10, 0, 0, 2}, {10, 0, 0, 3}});
  enumerator.push(base);
  enumerator.push(adapters({{10, 0, 0, 3}, {10, 0, 0, 2}}));            // reordered: silent
  enumerator.push(adapters({{10, 0, 0, 3}, {10, 0, 0, 2}, {10, 0, 0, 9}}));  // added
  start_scan();
  auto changed = capture.with_event("network.interfaces_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].kv()["previous"], nullptr);
  EXPECT_EQ(changed[0].target, kDiagnosticsRuntimeTarget);
  EXPECT_EQ(keys_of(event_fields(changed[0])), (std::vector<std::string>{"previous", "interfaces"}));
  const Json first_entry = service("local_interfaces");
  EXPECT_EQ(keys_of(first_entry), (std::vector<std::string>{"interfaces", "observed_elapsed_ms"}));

  advance_ms(5000);
  EXPECT_EQ(capture.with_event("network.interfaces_changed").size(), 1u);
  EXPECT_EQ(service("local_interfaces")["observed_elapsed_ms"], first_entry["observed_elapsed_ms"].get<std::uint64_t>() + 5000);

  advance_ms(5000);
  changed = capture.with_event("network.interfaces_changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(dump_compact(changed[1].kv()["previous"]), dump_compact(local_interface_entries(base)));
  EXPECT_EQ(changed[1].kv()["interfaces"][0]["addresses"].size(), 3u);
  EXPECT_EQ(enumerator.calls(), 3);
}

TEST_F(ApplicationDiagnostics, FailedScanKeepsTheLastLoggedList) {
  auto base = adapters({{10, 0, 0, 2}});
  enumerator.push(base);
  enumerator.push(std::unexpected(std::string("netlink unavailable")));
  enumerator.push(base);
  start_scan();
  const Json entry = service("local_interfaces");
  advance_ms(5000);
  auto failed = capture.with_event("network.interface_scan_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::warn);
  EXPECT_EQ(failed[0].message, "Could not inspect local network interfaces");
  EXPECT_EQ(failed[0].kv()["error"], "netlink unavailable");
  EXPECT_EQ(dump_compact(service("local_interfaces")), dump_compact(entry));
  advance_ms(5000);
  EXPECT_EQ(capture.with_event("network.interfaces_changed").size(), 1u);
}

TEST_F(ApplicationDiagnostics, PeriodicDutiesAtLeastAMinuteApart) {
  enumerator.push(adapters({{10, 0, 0, 2}}));
  start_scan();
  // A repeated warning for the flush to summarise.
  record_background_diagnostic(Level::warn, "auth.start_maintenance", "Maintenance failed", Json::object());
  record_background_diagnostic(Level::warn, "auth.start_maintenance", "Maintenance failed", Json::object());
  for (int tick = 1; tick < 12; ++tick) advance_ms(5000);
  EXPECT_TRUE(capture.with_event("application.snapshot").empty());
  advance_ms(5000);  // 60 s after the start
  auto periodic = capture.with_event("application.snapshot");
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_EQ(periodic[0].kv()["reason"], "periodic");
  auto repeated = capture.with_event("diagnostic.repeated");
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].kv()["suppressed_count"], 1);
  for (int tick = 0; tick < 11; ++tick) advance_ms(5000);
  EXPECT_EQ(capture.with_event("application.snapshot").size(), 1u);
  advance_ms(5000);
  EXPECT_EQ(capture.with_event("application.snapshot").size(), 2u);
}

TEST_F(ApplicationDiagnostics, SlowScanFiresOneLateTickThenKeepsTheGrid) {
  const SteadyTime start = clock.steady_now();
  enumerator.push(adapters({{10, 0, 0, 2}}), std::chrono::milliseconds(12000));
  enumerator.push(adapters({{10, 0, 0, 2}}));
  start_scan();
  EXPECT_EQ(enumerator.calls(), 2);
  EXPECT_EQ(clock.next_deadline(), start + std::chrono::seconds(15));
  advance_ms(3000);
  EXPECT_EQ(enumerator.calls(), 3);
  EXPECT_EQ(clock.next_deadline(), start + std::chrono::seconds(20));
}

}  // namespace
}  // namespace corvane::diagnostics
