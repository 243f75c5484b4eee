#include "devices/device_connection_commands.hpp"

#include "app/command_bodies.hpp"
#include "devices/wifi_readiness.hpp"

namespace corvane::devices {
namespace {

Task<void> ensure_one(std::shared_ptr<app::Application> app, std::string device_id) {
  co_await ensure_raspberry_pi_connected(std::move(app), std::move(device_id), RequestSource::ensure_device);
}

Task<void> ensure_all(std::shared_ptr<app::Application> app) {
  co_await ensure_all_raspberry_pis_connected(std::move(app));
}

}  // namespace

void install_device_connection_commands(app::Application& app) {
  app.commands().install_async("ensure_raspberry_pi_connected", app::async_command<std::string>(ensure_one));
  app.commands().install_async("ensure_all_raspberry_pis_connected", app::async_command<>(ensure_all));
}

}  // namespace corvane::devices
