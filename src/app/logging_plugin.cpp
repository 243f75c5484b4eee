/*
 * Builds a shell plugin from two hooks: set-up opens the logger and gives its handle to the
 * application, and the exit event fetches that handle again for the closing records. Both hooks
 * hold the application by shared_ptr, so it lives at least as long as they do.
 */
#include "app/logging_plugin.hpp"

#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "diagnostics/log_files.hpp"
#include "diagnostics/logging_setup.hpp"
#include "storage/data_dir.hpp"

namespace corvane::app {

platform::ShellPlugin logging_plugin(std::shared_ptr<Application> app) {
  platform::ShellPlugin plugin;
  plugin.name = kLoggingPluginName;
  plugin.setup = [app](platform::Shell& shell) -> std::expected<void, std::string> {
    diagnostics::FileLoggingOptions options;
    // A registered storage host takes precedence; the default host serves when none is registered
    // yet.
    if (const auto* host = app->try_state<storage::StorageHost>())
      options.data_dir = storage::resolve_app_data_dir(*host);
    else
      options.data_dir = storage::resolve_app_data_dir(storage::default_storage_host());
    options.base_name = diagnostics::log_base_name(shell.program_argument());
    // Never fails: without a file the run logs to standard error.
    if (auto handle = diagnostics::setup_logging(options))
      app->manage(std::make_shared<diagnostics::LoggerHandle>(std::move(*handle)));
    return {};
  };
  plugin.run_event = [app](const platform::RunEvent& event, bool&) {
    if (event.kind != platform::RunEventKind::exit) return;
    // Held as a shared owner until the closing records are written.
    auto handle = app->shared_state<diagnostics::LoggerHandle>();
    diagnostics::log_application_stopped(
        [&] {
          // Absent when set-up never finished; then there is no state to describe.
          if (auto* snapshots = app->try_state<DiagnosticSnapshotService>()) snapshots->log_snapshot(*app, "shutdown");
        },
        handle.get());
  };
  return plugin;
}

}  // namespace corvane::app
