#pragma once
// Shelly sessions through the real connection task against fake plugs on loopback.
#include "devices/device_test_support.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_link_services.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_session.hpp"
#include "app/settings_bodies.hpp"
#include "peers/returnable_port.hpp"
#include "peers/shelly_plug.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::devices::test {

// The real settings store on `home`, one scope signed in; answers the activation's error.
inline std::expected<void, std::string> open_settings_store(app::Application& app, const std::filesystem::path& home) {
  storage::StorageHost host = storage::default_storage_host();
  host.data_home = [home]() -> std::expected<std::filesystem::path, std::string> { return home; };
  app.manage(std::make_shared<storage::StorageHost>(host));
  app.manage(std::make_shared<storage::StorageManager>());
  app.manage(std::make_shared<storage::SettingsStorage>(app.state<storage::StorageHost>().fs()));
  app.manage(std::make_shared<app::AppStateSettingsPublisher>(app));
  auto r = app.state<storage::StorageManager>().activate_scope(app.state<storage::StorageHost>(), "user-1", "Ada",
                                                              "loc-1");
  if (!r) return std::unexpected(r.error());
  return {};
}

class ShellyTest : public DeviceLinkTest {
 public:
  ShellyTest()
      : DeviceLinkTest([this](DeviceLinkServices& s) {
          shelly::fill_shelly_link_services(s);
          s.current_scope = [this](app::Application&) -> std::expected<storage::StorageScope, std::string> {
            if (!signed_in) return std::unexpected(std::string("authentication_required"));
            storage::StorageScope scope;
            scope.user_id = "u";
            scope.location_id = "l";
            return scope;
          };
        }) {
    shelly::install_shelly_sessions(*app);
  }
  // After the fixtures' constructors: the table lives in the data folder they registered, if any.
  void SetUp() override { shelly::install_owed_switch_offs(*app); }
  ~ShellyTest() override {
    // Sessions end before their plugs go.
    std::vector<std::string> ids;
    {
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    plugs_.clear();
  }

  test_peers::FakeShellyPlug& add_plug(const std::string& mac) {
    // On a port it can come back to after a power cut, which nothing else takes meanwhile.
    plugs_.push_back(test_peers::on_returnable_port(
        [&](std::uint16_t port) { return std::make_unique<test_peers::FakeShellyPlug>(mac, port); }));
    return *plugs_.back();
  }
  app::DeviceEntry known_plug(const test_peers::FakeShellyPlug& plug, const std::string& name = "Prop plug") {
    auto e = app::make_device_entry(plug.mac(), name, "Shelly Plug", plug.address(), plug.port());
    app::lock_app_state(*app)->devices[plug.mac()] = e;
    return e;
  }
  bool registered(const std::string& id) { return shelly::shelly_sessions(*app).find(id).has_value(); }
  // Connects and waits for the registration.
  app::DeviceEntry connect_plug(test_peers::FakeShellyPlug& plug) {
    auto e = known_plug(plug);
    EXPECT_TRUE(connect(e));
    EXPECT_TRUE(eventually([&] { return registered(plug.mac()) && connected(plug.mac()); }));
    return e;
  }
  // Requests of one method seen by the plug.
  std::vector<Json> sent(const test_peers::FakeShellyPlug& plug, const std::string& method) {
    std::vector<Json> out;
    for (auto& r : plug.requests())
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  bool signed_in = true;
  std::vector<std::unique_ptr<test_peers::FakeShellyPlug>> plugs_;
};

}  // namespace corvane::devices::test
