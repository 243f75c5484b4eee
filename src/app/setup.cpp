#include "app/setup.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/diagnostics_source.hpp"
#include "app/exit_hooks.hpp"
#include "app/mutation_queue.hpp"
#include "diagnostics/log.hpp"
#include "experience_storage/experience_storage.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "media/preview_server.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "storage/data_dir.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/semver.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

using diagnostics::kLibTarget;

namespace {

// The WebRTC runtime the view offers to the camera preview; fixed for this build, not probed.
void log_webrtc_preflight_snapshot() {
  diagnostics::log_lazy(diagnostics::Level::info, kLibTarget, "lib.log_webrtc_preflight_snapshot",
                        "WebRTC runtime capabilities observed", [&] {
                          Json fields = Json::object();
                          fields["runtime"] = "qtwebengine";
                          fields["webrtc_setting"] = "default_runtime";
                          fields["platform"] = "linux";
                          return fields;
                        });
}

const storage::StorageHost& storage_host(Application& app) {
  if (auto* host = app.try_state<storage::StorageHost>()) return *host;
  app.manage(std::make_shared<storage::StorageHost>(storage::default_storage_host()));
  return app.state<storage::StorageHost>();
}

// A module's registration; a program built without it does not start.
std::expected<void, std::string> register_with(
    Application& app, const std::function<std::expected<void, std::string>(Application&)>& registration,
    std::string_view module) {
  if (!registration) return std::unexpected("no " + std::string(module) + " module registered");
  return registration(app);
}

}  // namespace

SetupEnvironment default_setup_environment() {
  return SetupEnvironment{.read_controller_id = [] { return platform::controller_id(); }};
}

std::expected<void, SetupFailure> run_setup(Application& app, const SetupEnvironment& env) {
  auto fail = [](std::string text) { return std::unexpected(SetupFailure{std::move(text), std::nullopt}); };
  const storage::StorageHost& host = storage_host(app);

  // 1. The data directory exists and is allowed before anything else.
  if (auto prepared = storage::prepare_app_data_dir(host); !prepared) return fail(prepared.error());
  auto data_dir = storage::resolve_app_data_dir(host);
  if (!data_dir) return fail(data_dir.error());

  // 2. The TLS library in use.
  if (diagnostics::enabled(diagnostics::Level::info, kLibTarget))
    diagnostics::log_event(diagnostics::Level::info, kLibTarget, "lib.run", "TLS provider configured",
                           Json{{"crypto_provider", "openssl"}});

  // 3.
  log_webrtc_preflight_snapshot();

  // 4. Data written by a newer version stops start-up with the operator's box and status 1.
  auto running = storage::SemanticVersion::parse(app.settings().version);
  if (!running) return fail("invalid application version '" + app.settings().version + "': " + running.error());
  if (auto checked = storage::check_startup_version(*data_dir, *running, host.fs()); !checked) {
    if (diagnostics::enabled(diagnostics::Level::error, kLibTarget))
      diagnostics::log_event(diagnostics::Level::error, kLibTarget, "lib.run", "Startup version check failed",
                             Json{{"error", checked.error().text()}});
    storage::show_update_required_dialog(app.shell(), checked.error());
    return std::unexpected(SetupFailure{checked.error().text(), 1});
  }

  // 5-11. Registration order is part of the contract: each exists before any command runs.
  app.manage(std::make_shared<storage::StorageManager>());
  app.manage(std::make_shared<experience_storage::ExperienceStorage>());
  app.manage(std::make_shared<storage::RememberedDeviceStorage>());
  app.manage(std::make_shared<storage::SettingsStorage>(host.fs()));
  if (auto registered = register_with(app, env.register_experience_sync, "experience sync"); !registered)
    return fail(registered.error());
  if (auto registered = register_with(app, env.register_network, "network"); !registered)
    return fail(registered.error());

  // 12-13. What is registered so far stays registered when this fails.
  if (auto registered = register_with(app, env.register_auth_manager, "sign-in"); !registered)
    return fail(registered.error());

  // 14. No controller runs without its identifier.
  auto controller_id = env.read_controller_id ? env.read_controller_id()
                                              : std::expected<std::string, std::string>(std::unexpected("no reader"));
  if (!controller_id) {
    diagnostics::log_event(diagnostics::Level::error, kLibTarget, "lib.run", kMachineIdFailure,
                           Json{{"error", controller_id.error()}});
    return fail(std::string(kMachineIdFailure));
  }

  // 15-17. The two notification channels are created with the state record.
  media::PreviewServerOptions preview;
  // Only the window's own page may read the previews from a script.
  preview.allowed_origins.push_back(std::string(platform::kAppScheme) + "://" + std::string(platform::kAppHost));
  app.manage(std::make_shared<media::PreviewServerState>(media::system_preview_file_layer(), std::move(preview)));
  // The exit hook reads its own record once the state record is there.
  app.manage(std::make_shared<ExitCleanupState>());
  app.manage(std::make_shared<SharedAppState>(make_initial_app_state(std::move(*controller_id))));

  // 18-19. The worker runs until every sender is gone.
  auto [sender, receiver] = MutationQueue::make(kMutationQueueCapacity);
  install_mutation_sender_slot(app).set(std::move(sender));
  app.runtime().spawn(run_mutation_worker(app.shared_from_this(), std::move(receiver)));

  // 20.
  start_application_diagnostics(app);
  return {};
}

}  // namespace corvane::app
