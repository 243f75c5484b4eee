/*
 * Sets up a simulated console for a test and gives it a blocking way to run device commands. The
 * constructor builds the stores over a fresh temp directory, installs the command handlers and,
 * unless told otherwise, activates the scope that `store` and `remembered` read later. A test then
 * adds simulated devices, sends commands through `call`, and compares the answer, the stored data
 * and the requests the device recorded. The commands run on the runtime while the test thread
 * waits, so a test must not hold the app-state lock across a call that needs it.
 */
#pragma once
// A signed-in console with the real settings and remembered-device stores in a temp dir, the
// device commands installed, and a call through the command table.
#include <cstdlib>
#include <filesystem>

#include <boost/asio/strand.hpp>
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "devices/device_records.hpp"
#include "app/settings_bodies.hpp"
#include "devices/device_test_support.hpp"
#include "devices/controller_service.hpp"
#include "device_management/device_management.hpp"
#include "device_management/media_transfer.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::devices::test {

class DeviceCommandsTest : public DeviceLinkTest {
 public:
  explicit DeviceCommandsTest(bool signed_in = true) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-device-commands-XXXXXX";
    dir = mkdtemp(tmpl);
    storage::StorageHost host = storage::default_storage_host();
    // The data directory is a subdirectory, which leaves room in `dir` for files a test needs
    // outside it.
    auto data_home = dir / "data";
    host.data_home = [data_home]() -> std::expected<std::filesystem::path, std::string> { return data_home; };
    settings_files = std::make_shared<SyncThreadFiles>();
    settings_files->runtime = runtime.get();
    app->manage(settings_files);
    host.files = settings_files.get();
    // The host is registered before the two storages below, because both are built from its
    // `fs()`.
    app->manage(std::make_shared<storage::StorageHost>(host));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<storage::SettingsStorage>(app->state<storage::StorageHost>().fs()));
    app->manage(std::make_shared<storage::RememberedDeviceStorage>(app->state<storage::StorageHost>().fs()));
    app->manage(std::make_shared<app::AppStateSettingsPublisher>(*app));
    // Short limits let a stalled upload fail within a test. A test that needs longer raises a
    // field afterwards, as the disk pool test does with `write_stall`.
    app->manage(std::make_shared<device_management::UploadLimits>(device_management::UploadLimits{std::chrono::milliseconds(2000),
                                                            std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(50)}));
    install_end_device_service(*app);
    device_management::install_device_management(*app);
    device_management::install_media_transfer(*app);
    if (signed_in) {
      auto r = app->state<storage::StorageManager>().activate_scope(app->state<storage::StorageHost>(), "user-1",
                                                                    "Ada", "loc-1");
      EXPECT_TRUE(r) << (r ? "" : r.error());
      scope = *link_services(*app).current_scope(*app);
    }
  }
  ~DeviceCommandsTest() override {
    {
      // The block gives the lock back before the files are removed.
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    std::error_code ec;
    // With the error_code overload a failed removal is ignored instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(dir, ec);
  }

  // The command's answer: its JSON value, or {"error": text}.
  Json call(std::string_view name, Json args) {
    const auto* spec = app::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    auto handler = app->commands().async_handler(name);
    EXPECT_TRUE(handler) << name;
    // On a strand of its own, as the program runs every command: a command's side-by-side waits
    // rely on it.
    auto answer = boost::asio::co_spawn(boost::asio::make_strand(runtime->executor()),
                                        (*handler)(app, *spec, std::move(args)), boost::asio::use_future)
                      .get();
    // A command without a result has an empty body, which becomes JSON null; parsing the empty
    // text would throw.
    Json body = answer.body.empty() ? Json(nullptr) : Json::parse(answer.body);
    if (answer.kind == platform::CommandAnswer::Kind::error) return Json{{"error", body}};
    return body;
  }
  // Builds the shape `call` gives a failed command, so a test can compare the whole answer at
  // once.
  static Json error(std::string text) { return Json{{"error", std::move(text)}}; }

  // Reads one settings store in the signed-in scope; a failed read comes back as null.
  Json store(storage::SettingsStoreKind kind) {
    auto s = app::settings_access(*app).run_operation(scope, kind, "read", false);
    return s ? *s : Json(nullptr);
  }
  // A failed read comes back as an empty map.
  storage::RememberedDeviceMap remembered() {
    auto r = app->state<storage::RememberedDeviceStorage>().run_operation(app->state<storage::StorageManager>(), scope,
                                                                          storage::remembered_op::Read{});
    return r ? r->snapshot.devices : storage::RememberedDeviceMap{};
  }

  // A simulated device, known and connected (TLS for the display devices, as they speak it).
  test_peers::SimDevice& connected_device(const std::string& id, const std::string& type) {
    auto& sim = add_device(id, type == "Tablet" || type == "AndroidTV");
    EXPECT_TRUE(connect(known_device(id, type, sim)));
    EXPECT_TRUE(eventually([&] { return connected(id); }));
    return sim;
  }

  // Picks the requests of one type out of everything the device recorded, in the recorded order,
  // so `back()` is the latest of them. The result is a copy and does not grow with later calls.
  template <class Method>
  static std::vector<Method> seen(const test_peers::SimDevice& sim) {
    std::vector<Method> out;
    for (auto& c : sim.calls())
      if (auto* m = std::get_if<Method>(&c.request)) out.push_back(*m);
    return out;
  }

  std::filesystem::path dir;
  // Kept by the application: the runtime's last file calls may come after this test's members.
  std::shared_ptr<SyncThreadFiles> settings_files;
  storage::StorageScope scope;
};

}  // namespace corvane::devices::test
