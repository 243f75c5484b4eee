#include "app/entry.hpp"

#include <cstdlib>
#include <exception>

#include "app/account_scope_defaults.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "app/exit_hooks.hpp"
#include "app/experience_commands.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/log.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/data_dir.hpp"

namespace corvane::app {

std::shared_ptr<Application> make_application(AppSettings settings) {
  auto runtime = std::make_shared<Runtime>();
  runtime->set_exception_handler([](std::exception_ptr error) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    diagnostics::log_event(diagnostics::Level::error, "tamberlo_lib", "lib.task_failed", "Background task failed",
                           Json{{"error", what}});
  });
  auto app = std::make_shared<Application>(std::move(runtime), std::make_shared<SystemClock>(), std::move(settings));
  app->manage(std::make_shared<storage::StorageHost>(storage::default_storage_host()));
  install_core_commands(*app);
  install_settings_commands(*app);
  install_remembered_devices(*app);
  install_experience_commands(*app);
  return app;
}

platform::ShellHooks shell_hooks(std::shared_ptr<Application> app, ShellHookOptions options) {
  platform::ShellHooks hooks;
  auto exit_process = options.exit_process ? options.exit_process : [](int status) {
    diagnostics::flush_logger();
    std::exit(status);
  };
  hooks.setup = [app, env = std::move(options.environment),
                 exit_process](platform::Shell& shell) -> std::expected<void, std::string> {
    app->attach_shell(shell);
    auto done = run_setup(*app, env);
    if (!done) {
      if (done.error().exit_status) exit_process(*done.error().exit_status);
      return std::unexpected(std::move(done.error().error));
    }
    // Stand-ins for the scope steps of modules not built yet fill only what is missing.
    register_default_scope_services(*app);
    return {};
  };
  hooks.invoke = [app](platform::CommandCall call, platform::AnswerFn answer) {
    sign_in_gate(*app, std::move(call), std::move(answer));
  };
  hooks.run_event = [app](const platform::RunEvent& event, bool& prevent_exit) {
    // Before set-up has finished nothing is held and nothing needs waking.
    if (!app->try_state<SharedAppState>()) return;
    on_auth_lifecycle_event(*app, event);
    on_exit_requested(*app, event, prevent_exit);
  };
  return hooks;
}

}  // namespace corvane::app
