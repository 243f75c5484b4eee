#pragma once
// The experience store's view of the application: scope, controller identifier, the
// "experience-local-status" event and the sync engine's wake-up.
#include "experience_storage/store_host.hpp"

namespace corvane::app {

class Application;

class AppExperienceStoreHost final : public experience_storage::StoreHost {
 public:
  explicit AppExperienceStoreHost(Application& app) : app_(app) {}
  const storage::StorageManager& storage_manager() override;
  const storage::StorageHost& storage_host() override;
  std::expected<std::string, std::string> read_controller_id() override;
  std::expected<void, std::string> emit_local_status(const experience_storage::ExperienceLocalStatus& status) override;
  // A detached wake of the sync engine; the caller neither waits for it nor sees its outcome.
  void request_sync_after_local_change() override;
  std::chrono::system_clock::time_point now() override;

 private:
  Application& app_;
};

}  // namespace corvane::app
