#pragma once
// A signed-in application with real settings stores in a temp dir, the real mutation worker
// and the rooms module, and simulated tablets over loopback TLS.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "app/account_scope.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "app/mutation_queue.hpp"
#include "app/frontend.hpp"
#include "app/settings_bodies.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_test_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "rooms/rooms.hpp"
#include "shared/types_json.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::rooms::test {

using namespace corvane::devices::test;
namespace ds = shared::device_service;
using Answer = platform::CommandAnswer;
using test_peers::SimReply;

inline const std::string kController = "Controller-test";

inline Json room_json(const std::string& name) {
  shared::Room room;
  room.name = name;
  room.background_color = "#1d1e20";
  room.experience_color = "#1a1a1a";
  room.scale_background = true;
  return shared::to_named_json(room);
}

template <class Method>
SimReply reply_of(typename Method::Result value) {
  return SimReply::value(shared::DeviceServiceResponse{shared::Reply<Method>{std::move(value)}});
}

class RoomsTest : public DeviceLinkTest {
 public:
  explicit RoomsTest(bool start_worker = true, Runtime::Options threads = {.threads = 2, .blocking_threads = 1},
                     app::AppSettings settings = {})
      : DeviceLinkTest([this](devices::DeviceLinkServices& s) {
          // The connection's own reconcile goes to the real worker, as the rooms module queues it,
          // and is counted once it is in the queue, so a test can wait until it has run.
          s.schedule_room_assignment_reconcile = [this](app::Application& a, const std::string& id,
                                                        const std::string& reason) {
            auto scope = a.state<storage::StorageManager>().current_scope(app::scope_storage_host(a));
            auto sender = app::mutation_worker_sender(a);
            if (scope && sender) {
              ++reconciles_scheduled;
              app::MutationRequest request{app::mutation::ReconcileRoomAssignments{*scope, reason, id}};
              a.runtime().spawn([](app::MutationSender to, app::MutationRequest r, std::atomic<int>* queued) -> Task<void> {
                (void)co_await to.send(std::move(r));
                ++*queued;
              }(std::move(*sender), std::move(request), &reconciles_queued));
            }
            // Last, so that a test seeing it also sees the reconcile counted as scheduled.
            ++connection_reconciles;
          };
        }, threads, std::move(settings)) {
    char tmpl[] = "/tmp/corvane-rooms-XXXXXX";
    home = mkdtemp(tmpl);
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    // Kept by the application: the runtime's last file calls may come after this test's members.
    settings_files = std::make_shared<SyncThreadFiles>();
    settings_files->runtime = runtime.get();
    app->manage(settings_files);
    app->manage(std::make_shared<storage::SettingsStorage>(*settings_files));
    app->manage(std::make_shared<storage::RememberedDeviceStorage>(*settings_files));
    app::install_settings_commands(*app);
    devices::install_end_device_service(*app);
    install_rooms(*app);
    sign_in("u");
    if (start_worker) start_mutation_worker();
  }
  ~RoomsTest() override {
    app::install_mutation_sender_slot(*app).set(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void start_mutation_worker() {
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
  }

  void sign_in(const std::string& user) {
    auto& manager = app->state<storage::StorageManager>();
    ASSERT_TRUE(manager.activate_scope(app->state<storage::StorageHost>(), user, "Ann", "loc"));
    scope = *manager.current_scope(app->state<storage::StorageHost>());
    for (auto store : {storage::SettingsStoreKind::rooms, storage::SettingsStoreKind::room_devices})
      ASSERT_TRUE(storage::initialize_store(app::settings_access(*app), scope, store));
  }

  // A command body through the table's argument reader, started and not waited for.
  std::future<Answer> start_call(std::string_view name, Json args = Json::object()) {
    const auto* spec = app::find_command(name);
    auto handler = app->commands().async_handler(name);
    EXPECT_TRUE(spec && handler) << name;
    return boost::asio::co_spawn(runtime->executor(), (*handler)(app, *spec, std::move(args)), boost::asio::use_future);
  }
  // The same, waited for while virtual time moves on.
  Answer call(std::string_view name, Json args = Json::object()) {
    auto f = start_call(name, std::move(args));
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready) manual->advance(std::chrono::milliseconds(50));
    return f.get();
  }
  static Json body(const Answer& a) { return Json::parse(a.body); }
  // The answer's JSON, or the error text prefixed with "error: ".
  static Json result(const Answer& a) {
    if (a.kind == Answer::Kind::error) return "error: " + body(a).get<std::string>();
    return body(a);
  }

  void add_room(const std::string& id, const std::string& name = "Room") {
    auto a = call("add_room", Json{{"uuid", id}, {"room", room_json(name)}});
    ASSERT_EQ(a.kind, Answer::Kind::json) << a.body;
  }

  // The stored room-devices section.
  Json stored_map() {
    auto section = app::unpublished_settings_access(*app).read<Json>(scope, storage::SettingsStoreKind::room_devices);
    return section ? *section : Json("unreadable: " + section.error());
  }
  // Desired map in AppState as room -> device.
  std::map<std::string, std::string> desired() {
    std::map<std::string, std::string> out;
    auto s = app::lock_app_state(*app);
    for (auto& [room, devices] : s->room_device_map.room_to_devices)
      for (auto& d : devices) out[room] = d;
    return out;
  }
  void put_desired(const std::string& room, const std::string& device) {
    ASSERT_TRUE(storage::assign_room(app::settings_access(*app), scope, room, std::nullopt, device));
  }

  // A tablet over a real link, its usage report applied; `usage` is what it reports.
  test_peers::SimDevice& tablet(const std::string& id, shared::DeviceUsageState usage = {},
                                const std::string& type = "Tablet") {
    auto& sim = add_device(id, true);
    sim.on<ds::GetUsageState>(reply_of<ds::GetUsageState>(usage));
    const int reconciles_before = connection_reconciles.load();
    EXPECT_TRUE(connect(known_device(id, type, sim)));
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
             r->usage_state_known;
    }));
    // The usage report lands before the connection asks for its reconcile: wait for the ask, or a
    // reconcile of the tablet's first usage could run after the test has linked it.
    EXPECT_TRUE(eventually([&] { return connection_reconciles.load() > reconciles_before; }));
    settle_reconciles();
    return sim;
  }
  // Every reconcile a connection queued has run: the worker takes one request at a time, in
  // order, so a request queued behind them answers after them.
  void settle_reconciles() {
    EXPECT_TRUE(eventually([&] { return reconciles_queued.load() == reconciles_scheduled.load(); }));
    (void)call("link_room_device", Json{{"roomId", "no room: settles the worker"}, {"deviceId", "00000000"}});
  }
  std::atomic<int> reconciles_scheduled{0};
  std::atomic<int> reconciles_queued{0};
  std::atomic<int> connection_reconciles{0};
  static shared::DeviceUsageState showing(const std::string& room, const std::string& owner = kController) {
    shared::DeviceUsageState u;
    u.room_display_owner = owner;
    u.room_display_room_id = room;
    return u;
  }

  template <class Method>
  static std::vector<Method> calls_of(const test_peers::SimDevice& sim) {
    std::vector<Method> out;
    for (auto& c : sim.calls())
      if (auto* m = std::get_if<Method>(&c.request)) out.push_back(*m);
    return out;
  }
  // Names of the room/display calls a device saw, in order.
  static std::vector<std::string> display_calls(const test_peers::SimDevice& sim) {
    std::vector<std::string> out;
    for (auto& c : sim.calls()) {
      if (auto* a = std::get_if<ds::AssignRoomDisplay>(&c.request)) out.push_back("assign:" + a->room_id);
      if (std::get_if<ds::ReleaseRoomDisplay>(&c.request)) out.push_back("release");
    }
    return out;
  }

  std::vector<Json> state_events() { return shell.payloads(kRoomAssignmentStateUpdated); }
  // The status of one room in the latest state event.
  Json last_state_of(const std::string& room) {
    auto events = state_events();
    if (events.empty()) return nullptr;
    for (auto& s : events.back())
      if (s["room_id"] == room) return s;
    return nullptr;
  }

  std::filesystem::path home;
  std::shared_ptr<SyncThreadFiles> settings_files;
  storage::StorageScope scope;
};

}  // namespace corvane::rooms::test
