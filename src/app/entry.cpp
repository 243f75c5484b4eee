/*
 * Builds the application and the set of hooks through which the shell drives it. The application
 * comes first, with its runtime, clock and storage host; the hooks then share ownership of it. The
 * shell's set-up hook attaches the shell, runs the application's set-up and checks the wiring, and
 * its first error fails the start. Lifecycle events are passed on only once the shared state
 * exists, and commands go through the sign-in gate.
 */
#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "app/exit_hooks.hpp"
#include "app/logging_plugin.hpp"
#include "app/scope_services.hpp"
#include "diagnostics/log.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/data_dir.hpp"

namespace corvane::app {

using diagnostics::kLibTarget;

namespace {

// A mismatch either fails the start or is only logged as an error, as the settings choose.
std::expected<void, std::string> check_command_bodies(Application& app) {
  const auto mismatches = app.commands().mismatches();
  if (mismatches.empty()) return {};
  if (app.settings().fail_on_command_mismatch) {
    std::string text = "the command table differs from its bodies:";
    for (const auto& m : mismatches) text += " " + m + ";";
    // Drops the last semicolon: mismatches a and b read "bodies: a; b".
    text.pop_back();
    return std::unexpected(std::move(text));
  }
  diagnostics::log_event(diagnostics::Level::error, kLibTarget, "lib.command_table",
                         "Command table differs from the installed bodies", Json{{"mismatches", mismatches}});
  return {};
}

}  // namespace

std::shared_ptr<Application> make_application(AppSettings settings) {
  auto runtime = std::make_shared<Runtime>();
  // Installed before the runtime is moved into the application, so no task of the application can
  // fail without it.
  runtime->set_exception_handler([](std::exception_ptr error) {
    std::string what = "unknown exception";
    // Rethrowing is the way to read a stored exception. A null pointer or a type not derived from
    // std::exception keeps the text "unknown exception".
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    diagnostics::log_event(diagnostics::Level::error, kLibTarget, "lib.task_failed", "Background task failed",
                           Json{{"error", what}});
  });
  auto app = std::make_shared<Application>(std::move(runtime), std::make_shared<SystemClock>(), std::move(settings));
  // The set-up hook fetches this host with `state` before the set-up runs, so it has to be managed
  // already here.
  app->manage(std::make_shared<storage::StorageHost>(storage::default_storage_host()));
  return app;
}

void leave_process(int status) {
  diagnostics::flush_logger();
  // The null argument flushes every open output stream; `_Exit` runs no exit handlers that could
  // do it afterwards.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Each hook that needs the application holds a shared pointer to it, so it lives at least as long
// as the hooks do. `options` is taken by value, and its environment and checks are moved into the
// set-up hook.
platform::ShellHooks shell_hooks(std::shared_ptr<Application> app, ShellHookOptions options) {
  platform::ShellHooks hooks;
  // The window's and the runtime's threads still run here.
  auto exit_process = options.exit_process ? options.exit_process : [](int status) { leave_process(status); };
  // Before set-up has finished nothing is held and nothing needs waking.
  auto set_up = [app] { return app->try_state<SharedAppState>() != nullptr; };
  // An entry with a name and empty hooks: it keeps the plugin's place in the order but does
  // nothing here.
  auto shell_plugin = [](const char* name) { return platform::ShellPlugin{name, {}, {}}; };
  // The order of the shell's plugin table; the set-up hook below runs after all their set-ups.
  hooks.plugins = {
      shell_plugin("fs"),
      logging_plugin(app),
      shell_plugin("webview-settings"),
      shell_plugin("opener"),
      shell_plugin("store"),
      shell_plugin("dialog"),
      shell_plugin("trusted-navigation"),
      platform::ShellPlugin{"auth-lifecycle", {},
                            [app, set_up](const platform::RunEvent& event, bool&) {
                              // Asked anew at each event, since the state appears only in the
                              // course of set-up.
                              if (set_up()) on_auth_lifecycle_event(*app, event);
                            }},
      platform::ShellPlugin{"shelly-exit-cleanup", {},
                            [app, set_up](const platform::RunEvent& event, bool& prevent_exit) {
                              if (set_up()) on_exit_requested(*app, event, prevent_exit);
                            }},
  };
  hooks.setup = [app, env = std::move(options.environment), checks = std::move(options.start_checks),
                 exit_process](platform::Shell& shell) -> std::expected<void, std::string> {
    // Attached before anything else, so the set-up can already reach the shell.
    app->attach_shell(shell);
    // The data directory is allowed in the shell's file scope by the set-up itself.
    if (auto& host = app->state<storage::StorageHost>(); !host.allow_file_access)
      host.allow_file_access = [&shell](const std::filesystem::path& dir) { return shell.allow_file_access(dir); };
    auto done = run_setup(*app, env);
    if (!done) {
      // An `exit_process` given in the options may return; the error below then still fails the
      // start.
      if (done.error().exit_status) exit_process(*done.error().exit_status);
      return std::unexpected(std::move(done.error().error));
    }
    // A module whose wiring was forgotten fails the start here, not at the first sign-out.
    if (auto checked = check_scope_services(*app); !checked) return checked;
    // Run in the order given, and only after the scope services passed; the command table is
    // compared last.
    for (const auto& check : checks)
      if (auto checked = check(*app); !checked) return checked;
    return check_command_bodies(*app);
  };
  // The exit event is the shell's last: it goes next, while runtime threads may still report.
  hooks.run_event = [app](const platform::RunEvent& event, bool&) {
    if (event.kind == platform::RunEventKind::exit) app->detach_shell();
  };
  // The call and its answer function are both moved into the gate, so nothing is answered from
  // this hook itself.
  hooks.invoke = [app](platform::CommandCall call, platform::AnswerFn answer) {
    sign_in_gate(*app, std::move(call), std::move(answer));
  };
  return hooks;
}

}  // namespace corvane::app
