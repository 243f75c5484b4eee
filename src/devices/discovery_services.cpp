#include "devices/discovery_services.hpp"

#include "app/scope_services.hpp"
#include "devices/ble_scanner.hpp"
#include "devices/discovery_reconnect.hpp"
#include "devices/mdns_discovery.hpp"
#include "foundation/async.hpp"

namespace corvane::devices {

namespace {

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
  app.manage<app::BackgroundServicesService>(std::make_shared<DiscoveryBackgroundServices>());
}

}  // namespace corvane::devices
