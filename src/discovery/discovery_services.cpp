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
        (void)spawn_task(app.runtime().executor(), start_ble_scanner(std::move(handle)));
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
  // BlueZ is the host's central; the scanner looks for it until it is found.
  BleCentralSource source;
  source.find = [weak = app.weak_from_this()] { return find_bluez(weak); };
  app.manage(std::make_shared<BleCentralSource>(std::move(source)));
  app.manage<app::BackgroundServicesService>(std::make_shared<DiscoveryBackgroundServices>());
}

}  // namespace corvane::discovery
