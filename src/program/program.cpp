#include "program/program.hpp"

#include "app/application.hpp"
#include "devices/device_connection_commands.hpp"

namespace corvane::program {

std::shared_ptr<app::Application> make_application(app::AppSettings settings) {
  auto application = app::make_application(std::move(settings));
  devices::install_device_connection_commands(*application);
  return application;
}

app::ShellHookOptions hook_options() {
  app::ShellHookOptions options;
  return options;
}

}  // namespace corvane::program
