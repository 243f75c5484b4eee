#pragma once
// An application on a small runtime with a manual clock and a recording shell, simulated end
// devices on loopback, and helpers to wait for what the connection tasks do.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "devices/session.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"
#include "platform/shell.hpp"
#include "storage/file_ops.hpp"
#include "support/link_stand_ins.hpp"
#include "support/eventually.hpp"

namespace corvane::devices::test {

class EventShell final : public platform::Shell {
 public:
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view event, std::string payload) override {
    std::lock_guard l(m);
    if (keep) events.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}

  std::vector<Json> payloads(std::string_view name) {
    std::lock_guard l(m);
    std::vector<Json> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(Json::parse(e.second));
    return out;
  }
  // The devices-updated the page keeps: the highest version. Publishers emit after letting the
  // table go, so a later version can arrive before an earlier one. Null before the first.
  Json newest_devices_update() {
    Json newest;
    for (auto& p : payloads("devices-updated"))
      if (newest.is_null() || p["snapshotVersion"].get<std::uint64_t>() > newest["snapshotVersion"].get<std::uint64_t>())
        newest = std::move(p);
    return newest;
  }
  // The kinds of device-lifecycle-notify for one device, in order.
  std::vector<std::string> lifecycle(std::string_view device_id) {
    std::vector<std::string> out;
    for (auto& p : payloads("device-lifecycle-notify"))
      if (p["deviceId"] == device_id) out.push_back(p["kind"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard l(m);
    events.clear();
  }

  std::mutex m;
  bool keep = true;
  std::vector<std::pair<std::string, std::string>> events;
};

using test_support::eventually;

inline const test_peers::TestCertificate& device_certificate() {
  static const test_peers::TestCertificate cert = test_peers::make_test_certificate("device");
  return cert;
}

// A console service whose ScreenCompleted answers at once, or after 5 s for a screen id
// starting "slow": enough to hold replies in flight.
inline Task<shared::ControllerServiceResponse> slow_or_fast(std::shared_ptr<ControllerServer> server,
                                                            shared::CallContext,
                                                            shared::ControllerServiceRequest request) {
  using shared::controller_service::ScreenCompleted;
  if (auto* s = std::get_if<ScreenCompleted>(&request); s && s->screen_id.rfind("slow", 0) == 0)
    co_await server->app->clock().sleep_for(std::chrono::seconds(5));
  co_return shared::make_reply<ScreenCompleted>(shared::Unit{});
}

// The real file calls, counting the syncs and reads that ran on a thread of `runtime`.
class SyncThreadFiles final : public storage::FileOps {
 public:
  const Runtime* runtime = nullptr;
  std::atomic<int> syncs{0};
  std::atomic<int> syncs_on_runtime{0};
  std::atomic<int> reads{0};
  std::atomic<int> reads_on_runtime{0};
  std::atomic<int> closes{0};
  std::atomic<int> closes_on_runtime{0};
  std::error_code sync(int fd) override {
    ++syncs;
    if (on_runtime()) ++syncs_on_runtime;
    return storage::FileOps::sync(fd);
  }
  std::expected<std::string, std::error_code> read_file(const std::filesystem::path& file) override {
    ++reads;
    if (on_runtime()) ++reads_on_runtime;
    return storage::FileOps::read_file(file);
  }
  // A closed lock file gives its lock back: that may wait on the disk too.
  void close(int fd) override {
    ++closes;
    if (on_runtime()) ++closes_on_runtime;
    storage::FileOps::close(fd);
  }

 private:
  bool on_runtime() const { return runtime && runtime->running_in_this_runtime(); }
};

class DeviceLinkTest : public ::testing::Test {
 public:
  // `threads`: the runtime's; `settings`: the application's (the buses of sleep prevention).
  explicit DeviceLinkTest(std::function<void(DeviceLinkServices&)> customize = {},
                          Runtime::Options threads = {.threads = 2, .blocking_threads = 1},
                          app::AppSettings settings = {}) {
    const bool manual_clock = true;
    runtime = std::make_shared<Runtime>(threads);
    if (manual_clock) {
      manual = std::make_shared<ManualClock>();
      clock = manual;
    } else {
      clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    }
    app = std::make_shared<app::Application>(runtime, clock, std::move(settings), &shell);
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
    DeviceLinkServices services;
    services.pinned_certificate_pem = device_certificate().cert_pem;
    services.for_each_room_display = [this](app::Application&) { ++room_display_refreshes; };
    services.schedule_room_assignment_reconcile = [this](app::Application&, const std::string& id,
                                                         const std::string& reason) {
      std::lock_guard l(m);
      reconciles.push_back(id + ":" + reason);
    };
    if (customize) customize(services);
    test_support::fill_link_stand_ins(services);
    install_link_services(*app, std::move(services));
  }
  ~DeviceLinkTest() override {
    devices_.clear();
    runtime->stop();
    runtime->join();
  }


  // A simulated device answering `id`; TLS when `tls`.
  test_peers::SimDevice& add_device(const std::string& id, bool tls = false,
                                    test_peers::SimDevice::Options options = {}) {
    options.clock = clock.get();
    if (!options.device_id) options.device_id = id;
    if (tls) {
      options.cert_pem = device_certificate().cert_pem;
      options.key_pem = device_certificate().key_pem;
    }
    devices_.push_back(std::make_unique<test_peers::SimDevice>(runtime->executor(), std::move(options)));
    return *devices_.back();
  }

  // The record as discovery makes it, also stored in the devices table.
  app::DeviceEntry known_device(const std::string& id, const std::string& type, const test_peers::SimDevice& sim) {
    auto e = app::make_device_entry(id, "Device " + id, type, sim.endpoint().address().to_v4(), sim.endpoint().port());
    app::lock_app_state(*app)->devices[id] = e;
    return e;
  }

  // Clears the page's events once every devices-updated already counted has reached it. A
  // publisher counts its change under the table's lock and emits after letting go, so the table
  // can show a change whose event is still on its way. Only before any other clear.
  void clear_page_events() {
    EXPECT_TRUE(eventually([&] {
      const auto counted = app::lock_app_state(*app)->devices_snapshot_version;
      std::set<std::uint64_t> arrived;
      for (auto& p : shell.payloads("devices-updated")) arrived.insert(p["snapshotVersion"].get<std::uint64_t>());
      return arrived.size() == counted;
    })) << "a counted devices-updated never reached the page";
    shell.clear();
  }

  std::optional<app::DeviceEntry> record(const std::string& id) {
    auto s = app::lock_app_state(*app);
    auto it = s->devices.find(id);
    if (it == s->devices.end()) return std::nullopt;
    return it->second;
  }
  app::DeviceConnectionState state_of(const std::string& id) {
    auto r = record(id);
    return r ? r->connection_state : app::DeviceConnectionState::Disconnected;
  }
  bool task_registered(const std::string& id) {
    auto s = app::lock_app_state(*app);
    return s->connection_tasks.contains(id);
  }
  bool connected(const std::string& id) { return state_of(id) == app::DeviceConnectionState::Connected; }
  bool handle_registered(const std::string& id) { return app::lock_app_state(*app)->device_connections.contains(id); }

  bool connect(const app::DeviceEntry& e) {
    return spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                              DeviceConnectionMode::Normal, std::nullopt);
  }

  // Runs a coroutine on the runtime and waits for it.
  template <class T>
  T run(Task<T> task) {
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    return f.get();
  }
  void run(Task<void> task) {
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    f.get();
  }

  // Runs a coroutine while virtual time moves on, until it has finished.
  void run_advancing(Task<void> task, std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready) manual->advance(step);
    f.get();
  }

  // Advances virtual time in steps so that tasks woken on the way get to run.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
      manual->advance(std::min(step, total - done));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  // Advances virtual time in steps until `done` holds, at most `total`: a timer the program arms
  // only once the test has begun moving the clock is still reached.
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds total,
                     std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
    for (auto moved = std::chrono::milliseconds(0); !done(); moved += step) {
      if (moved >= total) return eventually(done, std::chrono::seconds(2));
      manual->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return true;
  }

  // Records of one message.
  static std::vector<diagnostics::CapturedRecord> with_message(const diagnostics::LogCapture& capture,
                                                              std::string_view message) {
    std::vector<diagnostics::CapturedRecord> out;
    for (auto& r : capture.records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  static Json fields_of(const diagnostics::CapturedRecord& r) { return r.kv(); }

  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<Clock> clock;
  EventShell shell;
  std::shared_ptr<app::Application> app;
  std::mutex m;
  std::atomic<int> room_display_refreshes{0};
  std::vector<std::string> reconciles;
  std::vector<std::unique_ptr<test_peers::SimDevice>> devices_;
};

}  // namespace corvane::devices::test
