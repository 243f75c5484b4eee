#include "app/experience_store_host.hpp"

#include <memory>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "experience_storage/local_status.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"

namespace corvane::app {

const storage::StorageManager& AppExperienceStoreHost::storage_manager() { return app_.state<storage::StorageManager>(); }

const storage::StorageHost& AppExperienceStoreHost::storage_host() { return scope_storage_host(app_); }

std::expected<std::string, std::string> AppExperienceStoreHost::read_controller_id() {
  auto state = app_.state<SharedAppState>().lock();
  if (!state) return std::unexpected(std::string("application state lock poisoned"));
  return (*state)->controller_id;
}

std::expected<void, std::string> AppExperienceStoreHost::emit_local_status(
    const experience_storage::ExperienceLocalStatus& status) {
  return app_.emit(experience_storage::kLocalStatusEvent, dump_compact(experience_storage::to_json(status)));
}

void AppExperienceStoreHost::request_sync_after_local_change() {
  auto keep = app_.weak_from_this().lock();
  auto wake = [](std::shared_ptr<Application> keep, Application& app) -> Task<void> {
    (void)keep;
    co_await app.state<ExperienceSyncService>().wake(app, false, false);
  };
  app_.runtime().spawn(wake(std::move(keep), app_));
}

std::chrono::system_clock::time_point AppExperienceStoreHost::now() { return app_.clock().system_now(); }

}  // namespace corvane::app
