#include "discovery/discovery_services.hpp"

#include "app/scope_services.hpp"
#include "discovery/ble_scanner.hpp"
#include "discovery/discovery_reconnect.hpp"
#include "discovery/mdns_discovery.hpp"
#include "foundation/async.hpp"
#include "platform/ble_central_bluez.hpp"

namespace corvane::discovery {

namespace {

// BlueZ on the system bus; none without a bus, without BlueZ on it, or with no bus thread free.
Task<std::shared_ptr<platform::BleCentral>> find_bluez(std::weak_ptr<app::Application> weak) {
  auto app = weak.lock();
  if (!app) co_return nullptr;
  auto find = [] { return platform::make_bluez_central(); };
  auto none = [] { return decltype(platform::make_bluez_central())(); };
  co_return co_await app->runtime().spawn_on_bus(std::move(find), std::move(none));
}

// BlueZ is the host's central unless one was installed already; the scanner looks for it
// until it is found.
Task<void> run_ble_scanner_on_host(std::shared_ptr<app::Application> app) {
  if (!app->try_state<BleCentralSource>()) {
    BleCentralSource source;
    source.find = [weak = std::weak_ptr<app::Application>(app)] { return find_bluez(weak); };
    app->manage(std::make_shared<BleCentralSource>(std::move(source)));
  }
  co_await start_ble_scanner(std::move(app));
}

class DiscoveryBackgroundServices final : public app::BackgroundServicesService {
 public:
  void start(app::Application& app, app::BackgroundService service) override {
    auto handle = app.shared_from_this();
    // Detached: each runs until the process ends.
    switch (service) {
      case app::BackgroundService::mdns_browser:
        (void)spawn_task(app.runtime().executor(), run_mdns_browser(std::move(handle)));
        break;
      case app::BackgroundService::ble_scanner:
        (void)spawn_task(app.runtime().executor(), run_ble_scanner_on_host(std::move(handle)));
        break;
      case app::BackgroundService::auto_reconnect:
        (void)spawn_task(app.runtime().executor(), start_auto_reconnect_task(std::move(handle)));
        break;
      default: break;
    }
  }
};

}  // namespace

void install_discovery_services(app::Application& app) {
  app.manage<app::BackgroundServicesService>(std::make_shared<DiscoveryBackgroundServices>());
}

}  // namespace corvane::discovery
