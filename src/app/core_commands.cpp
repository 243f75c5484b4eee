/*
 * Installs the small set of bodies that need little more than the application state, the data
 * directory and the frontend log. Each is wrapped by sync_command or async_command and registered
 * under its table name, and the kind must match the row. Bodies that read AppState take its lock,
 * copy out what they need and answer from the copy.
 */
#include "app/core_commands.hpp"

#include <algorithm>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "diagnostics/frontend_log.hpp"
#include "foundation/json.hpp"
#include "storage/data_dir.hpp"

namespace corvane::app {

// Takes no lock itself; the caller must hold the state's lock while this reads the map. Sorting
// makes the result independent of the map's own order.
std::vector<std::string> running_experience_ids(const AppState& state) {
  std::vector<std::string> ids;
  for (const auto& [experience_id, run] : state.workflow_runtimes)
    if (run.state == WorkflowRuntimeState::running) ids.push_back(experience_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Json signed_out_auth_snapshot() {
  Json s = Json::object();
  s["revision"] = 0;
  s["generation"] = 0;
  s["transition_reason"] = nullptr;
  s["phase"] = "signed_out";
  s["accounts"] = Json::array();
  s["user"] = nullptr;
  s["mode"] = nullptr;
  s["offline_valid_until"] = nullptr;
  s["reconnect_requires_password"] = false;
  return s;
}

// Must run before any module that brings its own auth_initialize, since the last install of a name
// wins.
void install_core_commands(Application& app) {
  CommandBodies& commands = app.commands();

  commands.install_sync("get_controller_id", sync_command<>([](Application& app) -> std::string {
                          // The explicit std::string return type copies the id while the guard is
                          // still held; the guard is released only after the return value exists.
                          auto state = lock_app_state(app);
                          return state->controller_id;
                        }));

  commands.install_sync("get_controller_data_dir",
                        sync_command<>([](Application& app) -> std::expected<std::string, std::string> {
                          auto dir = storage::resolve_app_data_dir(scope_storage_host(app));
                          if (!dir) return std::unexpected(dir.error());
                          return dir->string();
                        }));

  commands.install_sync("record_frontend_log",
                        sync_command<diagnostics::FrontendLog>([](Application&, diagnostics::FrontendLog record) {
                          return diagnostics::ingest_frontend_log(record);
                        }));

  commands.install_async("get_running_experiences",
                         async_command<>([](std::shared_ptr<Application> app) -> Task<Json> {
                           // The inner block ends the lock before the JSON is built, so the lock
                           // covers just the copying of the ids.
                           std::vector<std::string> ids;
                           {
                             auto state = lock_app_state(*app);
                             ids = running_experience_ids(*state);
                           }
                           co_return Json(ids);
                         }));

  // Seam: the sign-in module installs its own auth_initialize (show the window, load the
  // saved accounts, answer the current snapshot). Until then nobody can be signed in.
  commands.install_async("auth_initialize", async_command<>([](std::shared_ptr<Application> app) -> Task<Json> {
                           // Showing the window is a side step: without a shell it is skipped, and
                           // its result is dropped, so the page gets the snapshot either way.
                           if (app->has_shell()) (void)app->shell().show_main_window();
                           co_return signed_out_auth_snapshot();
                         }));
}

}  // namespace corvane::app
