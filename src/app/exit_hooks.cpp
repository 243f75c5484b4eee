#include "app/exit_hooks.hpp"

#include <exception>
#include <memory>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

namespace {

// The spawned task keeps the application alive when it is shared-owned.
template <class Body>
void spawn_on_app(Application& app, Body body) {
  auto keep = app.weak_from_this().lock();
  app.runtime().spawn([](std::shared_ptr<Application> keep, Application& app, Body body) -> Task<void> {
    (void)keep;
    co_await body(app);
  }(std::move(keep), app, std::move(body)));
}

}  // namespace

void on_exit_requested(Application& app, const platform::RunEvent& event, bool& prevent_exit) {
  if (event.kind != platform::RunEventKind::exit_requested) return;
  // Lock order: the scope lock is asked (and released) before AppState is locked, never
  // inside it. A poisoned scope lock counts as no scope.
  const bool scope_active = app.state<storage::StorageManager>().has_active_scope();
  auto* saves = app.try_state<AccountSavesService>();
  const bool saving = saves && saves->saves_outstanding();
  {
    auto& cleanup = app.state<ExitCleanupState>();
    std::lock_guard lock(cleanup.mutex);
    if (cleanup.started) {
      cleanup.started = false;
      return;
    }
    if (!scope_active && !saving) return;
    cleanup.started = true;
  }
  prevent_exit = true;
  const std::int32_t code = event.exit_code.value_or(0);
  spawn_on_app(app, [code, scope_active](Application& app) -> Task<void> {
    if (scope_active) return exit_after_scope_shutdown(app, code);
    return exit_after_account_saves(app, code);
  });
}

Task<void> exit_after_scope_shutdown(Application& app, std::int32_t exit_code) {
  // The exit follows whatever the shutdown met; a held exit must never be lost.
  std::exception_ptr failure;
  try {
    co_await shutdown_authenticated_scope(app);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) app.runtime().report_exception(failure);
  co_await exit_after_account_saves(app, exit_code);
}

Task<void> exit_after_account_saves(Application& app, std::int32_t exit_code) {
  std::exception_ptr failure;
  try {
    if (auto* saves = app.try_state<AccountSavesService>()) co_await saves->settle_saves();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) app.runtime().report_exception(failure);
  app.shell().request_exit(exit_code);
}

void on_auth_lifecycle_event(Application& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEventKind::resumed && event.kind != platform::RunEventKind::window_focused) return;
  spawn_on_app(app, [](Application& app) { return auth_lifecycle_wake(app); });
}

Task<void> auth_lifecycle_wake(Application& app) {
  auto& maintenance = app.state<MaintenanceService>();
  const SteadyTime now = app.clock().steady_now();
  {
    LifecycleWakeInstant& last = maintenance.last_wake();
    std::lock_guard lock(last.mutex);
    // A stored instant later than now counts as no time passed.
    if (last.instant && (now <= *last.instant || now - *last.instant < kLifecycleWakeInterval)) co_return;
    last.instant = now;
  }
  if (!co_await maintenance.offer_wake(app)) co_return;
  co_await app.state<ExperienceSyncService>().wake(app, true, true);
}

}  // namespace corvane::app
