#include "program/program.hpp"

#include "app/application.hpp"
#include "auth/account_admin.hpp"
#include "auth/auth_commands.hpp"
#include "auth/auth_manager.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_connection_commands.hpp"
#include "sync/experience_sync.hpp"

namespace corvane::program {

std::shared_ptr<app::Application> make_application(app::AppSettings settings) {
  auto application = app::make_application(std::move(settings));
  auth::install_auth_commands(*application);
  auth::install_account_admin_commands(*application);
  devices::install_device_connection_commands(*application);
  devices::install_end_device_service(*application);
  return application;
}

app::ShellHookOptions hook_options() {
  app::ShellHookOptions options;
  options.environment.register_auth_manager = [](app::Application& app) { return auth::register_auth_manager(app); };
  options.environment.register_experience_sync = [](app::Application& app) {
    return sync::register_experience_sync(app);
  };
  return options;
}

}  // namespace corvane::program
