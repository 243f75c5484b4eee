#include "devices/discovery_services.hpp"

#include "app/scope_services.hpp"
#include "devices/discovery_reconnect.hpp"
#include "foundation/async.hpp"

namespace corvane::devices {

namespace {

class DiscoveryBackgroundServices final : public app::BackgroundServicesService {
 public:
  void start(app::Application& app, app::BackgroundService service) override {
    if (service != app::BackgroundService::auto_reconnect) return;
    auto handle = app.shared_from_this();
    // Detached: it runs until the process ends.
    (void)spawn_task(app.runtime().executor(), start_auto_reconnect_task(std::move(handle)));
  }
};

}  // namespace

void install_discovery_services(app::Application& app) {
  app.manage<app::BackgroundServicesService>(std::make_shared<DiscoveryBackgroundServices>());
}

}  // namespace corvane::devices
