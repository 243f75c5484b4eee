#pragma once
// The experience store's view of the application: scope, controller identifier, the
// "experience-local-status" event and the sync engine's wake-up.
#include <expected>
#include <memory>
#include <string>

#include "experience_storage/storage_operations.hpp"
#include "experience_storage/store_host.hpp"
#include "foundation/runtime.hpp"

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
  // Helpers on the blocking pool take indexes alongside the calling thread, which never waits
  // for a helper that has not started: a pool busy elsewhere only makes the work sequential.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) override;
  void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) override;

 private:
  Application& app_;
};

// The store operations' handle for `scope`: it keeps the application alive while any storage
// work made with it is still queued or running.
experience_storage::ScopedStorageHandle experience_storage_handle(Application& app, storage::StorageScope scope);
// The same for the active scope; "authentication_required" without one.
std::expected<experience_storage::ScopedStorageHandle, std::string> current_experience_storage_handle(Application& app);

// The stored experiences as other modules read them (the room displays' menus, the name of a
// run being prepared), replaceable by tests.
class StoredExperienceService {
 public:
  virtual ~StoredExperienceService() = default;
  virtual Task<std::expected<experience_storage::PresentedRecords, std::string>> list_experiences(
      std::shared_ptr<Application> app, storage::StorageScope scope) = 0;
  virtual Task<std::expected<experience_storage::LocalExperienceRecord, std::string>> read_local_experience(
      std::shared_ptr<Application> app, storage::StorageScope scope, std::string experience_id) = 0;
};
// The registered service, or the store's own when none was registered.
StoredExperienceService& stored_experiences(Application& app);

}  // namespace corvane::app
