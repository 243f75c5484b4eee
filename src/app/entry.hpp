#pragma once
// What the shell's main() calls: build the application, then hand the shell its hooks.
#include <functional>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/app_settings.hpp"
#include "app/setup.hpp"
#include "platform/shell.hpp"

namespace corvane::app {

class Application;

// A runtime on its own threads, the system clocks and the default data-directory host; the
// program installs the commands.
std::shared_ptr<Application> make_application(AppSettings settings);

struct ShellHookOptions {
  SetupEnvironment environment = default_setup_environment();
  // Ends the process with a status (the "Update required" refusal); flushes the log first.
  std::function<void(int)> exit_process;
  // The wiring of the modules above the core, checked after set-up as the scope services are:
  // the first error fails the start.
  std::vector<std::function<std::expected<void, std::string>(Application&)>> start_checks;
};

// plugins: the shell's plugin table, with the logging plugin and the lifecycle and exit
// clean-up hooks; setup: attaches the shell and runs the set-up hook; invoke: the sign-in gate.
platform::ShellHooks shell_hooks(std::shared_ptr<Application> app, ShellHookOptions options = {});

// Ends the process with `status` once the log and standard streams are flushed, without static
// destructors: the window's and the runtime's threads may still run.
[[noreturn]] void leave_process(int status);

}  // namespace corvane::app
