#include "program/program.hpp"

#include "app/application.hpp"
#include "app/core_commands.hpp"
#include "app/entry.hpp"
#include "sync/experience_commands.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "auth/account_admin.hpp"
#include "auth/auth_commands.hpp"
#include "auth/auth_manager.hpp"
#include "cameras/camera_commands.hpp"
#include "cameras/camera_link_services.hpp"
#include "devices/controller_service.hpp"
#include "devices/link_services.hpp"
#include "foundation/runtime.hpp"
#include "devices/device_connection_commands.hpp"
#include "device_management/device_management.hpp"
#include "discovery/discovery_services.hpp"
#include "device_management/media_transfer.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_link_services.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "rooms/rooms.hpp"
#include "network/network_commands.hpp"
#include "network/ble_provisioning.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"
#include "sync/experience_sync.hpp"
#include "sync/library_commands.hpp"

namespace corvane::program {

devices::DeviceLinkServices link_services(const LinkFills& fills) {
  devices::DeviceLinkServices link;
  for (const auto& fill : fills) fill.fill(link);
  return link;
}

const LinkFills& link_fills() {
  static const LinkFills fills = {
      {"devices", devices::fill_device_link_services},
      {"shelly", shelly::fill_shelly_link_services},
      {"cameras", cameras::fill_camera_link_services},
      {"network", network::fill_network_link_services},
  };
  return fills;
}

std::shared_ptr<app::Application> make_application(app::AppSettings settings, const LinkFills& fills) {
  auto application = app::make_application(std::move(settings));
  app::install_core_commands(*application);
  app::install_settings_commands(*application);
  app::install_remembered_devices(*application);
  sync::install_experience_commands(*application);
  app::install_scope_services(*application);
  // The device links reach the modules around them through these slots; the start refuses while
  // one stays empty.
  shelly::install_shelly_sessions(*application);
  shelly::install_owed_switch_offs(*application);
  devices::install_link_services(*application, link_services(fills));
  devices::warn_if_no_device_certificate(*application);
  auth::install_auth_commands(*application);
  auth::install_account_admin_commands(*application);
  devices::install_device_connection_commands(*application);
  devices::install_end_device_service(*application);
  shelly::install_shelly_power_off(*application);
  cameras::install_camera_commands(*application);
  discovery::install_discovery_services(*application);
  steps::install_step_execution(*application);
  device_management::install_device_management(*application);
  device_management::install_media_transfer(*application);
  runs::install_run_control(*application);
  rooms::install_rooms(*application);
  sync::install_experience_library_commands(*application);
  network::install_network(*application);
  network::install_ble_provisioning(*application);
  return application;
}

app::ShellHookOptions hook_options() {
  app::ShellHookOptions options;
  options.start_checks.push_back(devices::check_link_services);
  options.start_checks.push_back(runs::check_run_control);
  options.environment.register_auth_manager = [](app::Application& app) { return auth::register_auth_manager(app); };
  options.environment.register_experience_sync = [](app::Application& app) {
    return sync::register_experience_sync(app);
  };
  options.environment.register_network = [](app::Application& app) { return network::register_network(app); };
  return options;
}

shell::Entrance entrance(std::function<app::AppSettings()> settings, HookWrap wrap) {
  // Held until the process ends: the hooks and the shell's threads reach the core through it.
  auto application = std::make_shared<std::shared_ptr<app::Application>>();
  shell::Entrance entrance;
  entrance.build = [application, settings = std::move(settings), wrap = std::move(wrap)] {
    *application = program::make_application(settings());
    auto hooks = app::shell_hooks(*application, hook_options());
    if (wrap) hooks = wrap(std::move(hooks), **application);
    return hooks;
  };
  entrance.finish = [application](int status) -> int {
    // Services keep the application alive past main; its runtime's threads must end before the
    // statics go, or a task logging at that moment reads destroyed state (and crashes the exit).
    (*application)->runtime().stop();
    (*application)->runtime().join();
    // Threads of the bus clients (BlueZ, NetworkManager) live as long as the application, which
    // is never destroyed; leave without running static destructors under them. Every file the
    // program writes was synced when it was written.
    app::leave_process(status);
  };
  return entrance;
}

}  // namespace corvane::program
