#pragma once
// Background experience sync of the signed-in scope: the manager with its state and locks,
// one worker per scope, the cycle (catalog refresh and reconcile, completion of journalled
// cloud actions, upload drain, publication of "experience-cloud-state"), the journalled
// promotion of a chosen revision and the head updates of the library commands.
//
// Lock order: cycle_lock, then an experience's cloud action lock, then the state lock. The
// worker-slot lock is a leaf. The state lock is never held across a cloud request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_forms.hpp"
#include "app/scope_services.hpp"
#include "experience_storage/storage_operations.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "app/page_events.hpp"
#include "storage/storage_manager.hpp"
#include "sync/experience_api.hpp"
#include "sync/experience_records.hpp"

namespace corvane::sync {

using experience_storage::CachedExperienceCatalog;
using experience_storage::CloudActionJournal;
using experience_storage::LocalExperienceFact;
using experience_storage::LocalExperienceRecord;

inline constexpr std::string_view kExperienceSyncTarget = "tamberlo_lib::experience_sync";
inline constexpr std::string_view kCloudStateEvent = page_events::kExperienceCloudState;
inline constexpr std::string_view kRecordReplacedEvent = page_events::kExperienceRecordReplaced;
inline constexpr std::size_t kWakeQueueCapacity = 4;
inline constexpr std::size_t kMaxDrainsInFlight = 4;
inline constexpr std::chrono::seconds kCatalogRefreshPeriod{60};
inline constexpr std::chrono::seconds kWorkerTick{1};
// A Retry-After beyond this is the service's mistake, not a reason to stop backing up.
inline constexpr std::chrono::hours kMaxRetryAfter{24};

enum class SyncService : std::uint8_t { unknown, available, unavailable };
// "unknown", "available", "unavailable"
std::string_view sync_service_label(SyncService service) noexcept;

// The published state: payload of "experience-cloud-state".
struct ExperienceSyncState {
  std::optional<std::uint64_t> scope_generation;
  SyncService service = SyncService::unknown;
  std::vector<ExperienceHeadSummary> catalog;
  std::optional<std::string> catalog_etag;
  std::optional<std::string> catalog_fetched_at;
  bool catalog_refreshing = false;
  bool first_catalog_reconciled = false;
  std::vector<LocalExperienceFact> facts;
  std::optional<ExperienceCloudError> last_error;
};
Json to_json(const ExperienceSyncState& state);

struct UploadBackoff {
  std::uint64_t failures = 0;
  SteadyTime retry_at{};
};

struct AdvancedHead {
  std::string revision_id;
  std::string content_hash;
};

struct SyncManagerState {
  ExperienceSyncState snapshot;
  std::optional<CachedExperienceCatalog> cached_catalog;
  std::optional<SteadyTime> catalog_refresh_due_at;
  std::map<std::string, AdvancedHead> advanced_heads;
  std::map<std::string, UploadBackoff> upload_backoff;
  std::map<std::string, ExperienceCloudError> experience_errors;
  std::set<std::string> uploading_experiences;
};

struct SyncCycleRequest {
  bool requested = false;
  bool force_catalog_refresh = false;
  bool reset_upload_backoff = false;
};

// The base delay before the next upload attempt after `failures` earlier retryable failures.
std::chrono::seconds upload_backoff_base(std::uint64_t failures) noexcept;
// `base` times `factor`, at least the Retry-After (clamped at kMaxRetryAfter), as nanoseconds.
Duration upload_backoff_delay(std::chrono::seconds base, double factor, std::optional<std::uint64_t> retry_after) noexcept;
// `at + delay`, held at the clock's maximum instead of wrapping.
SteadyTime saturating_add(SteadyTime at, Duration delay) noexcept;

// Cloud refusals only: a status-bearing failure or a request the service can never accept.
bool is_cloud_refusal(const ExperienceCloudError& error) noexcept;

// An error of a bare code: not retryable, every other member none.
ExperienceCloudError cloud_error_from_code(std::string code);

// The head summary describing a cloud revision as its experience's head.
ExperienceHeadSummary head_summary_from_revision(const ExperienceRevisionResponse& revision);

// "current_head_changed" (409, with the head's id and hash) unless the head is the reviewed one.
std::expected<void, ExperienceCloudError> ensure_reviewed_head_current(const ExperienceRevisionMetadata& head,
                                                                       std::string_view reviewed_revision_id);

// What the store takes of a downloaded revision, and of an upload's answer.
experience_storage::CloudRevision to_cloud_revision(const ExperienceRevisionResponse& revision);
experience_storage::UploadAcknowledgement to_acknowledgement(const UploadRevisionResult& result);
experience_storage::RequestScope request_scope_of(const OnlineRequestContext& context);

// {experience_id, content_hash, scope_generation}
std::string record_replaced_payload(const LocalExperienceRecord& record, std::uint64_t scope_generation);

struct CloudActionRequest {
  std::string experience_id;
  std::string source_revision_id;
  std::string expected_current_revision_id;
  std::string expected_local_content_hash;
  RevisionKind kind = RevisionKind::resolution;
};

struct PromotedHead {
  LocalExperienceRecord record;
  ExperienceHeadSummary head;
};

using SyncResult = std::expected<void, ExperienceCloudError>;

class ExperienceSyncManager final : public app::ExperienceSyncService {
 public:
  // The seed drives the upload back-off's jitter.
  explicit ExperienceSyncManager(std::uint64_t seed = std::random_device{}());
  ~ExperienceSyncManager() override;

  // app::ExperienceSyncService
  Task<void> activate(app::Application& app) override { return start_for_scope(app); }
  Task<void> deactivate(app::Application&) override { return stop_and_reset(); }
  Task<void> wake(app::Application&, bool force_catalog_refresh, bool reset_upload_backoff) override {
    return wake_sync_worker(force_catalog_refresh, reset_upload_backoff);
  }

  Task<void> start_for_scope(app::Application& app);
  Task<void> stop_and_reset();
  // The scope start's preparation: the cached catalog loaded, the state reset for the scope
  // and published. False (state left as it was) when the cache cannot be read or the scope
  // moved on. The caller holds cycle_lock, or no worker runs.
  Task<bool> prepare_scope(app::Application& app, storage::StorageScope scope);
  Task<void> wake_sync_worker(bool force_catalog_refresh, bool reset_upload_backoff);

  // One cycle under cycle_lock (the worker's, and the retry and refresh commands').
  Task<SyncResult> run_sync_cycle(app::Application& app, storage::StorageScope scope, SyncCycleRequest request);
  // The published record after recomputing the facts; never fails, emits nothing.
  Task<ExperienceSyncState> sync_state_snapshot(app::Application& app);

  Task<SyncResult> emit_state(app::Application& app, storage::StorageScope scope);
  Task<SyncResult> refresh_facts(app::Application& app, storage::StorageScope scope);
  Task<SyncResult> refresh_catalog(app::Application& app, storage::StorageScope scope);
  Task<SyncResult> import_cloud_revision(app::Application& app, storage::StorageScope scope);
  Task<SyncResult> drain_pending_experiences(app::Application& app, storage::StorageScope scope,
                                             std::vector<std::string> candidates);
  Task<SyncResult> drain_experience(app::Application& app, storage::StorageScope scope,
                                    std::string experience_id);

  // The experience's cloud action lock (copies share one mutex); wait on it with lock().
  Task<AsyncMutex> lock_cloud_action(std::string experience_id);
  // With the experience's cloud action lock held.
  Task<std::expected<CloudActionJournal, ExperienceCloudError>> begin_cloud_action(app::Application& app,
                                                                                   storage::StorageScope scope,
                                                                                   CloudActionRequest request);
  // With the experience's cloud action lock held; repeatable with the same journal.
  Task<std::expected<PromotedHead, ExperienceCloudError>> promote_and_adopt(app::Application& app,
                                                                            storage::StorageScope scope,
                                                                            CloudActionJournal journal);
  // A head update of the library commands; without any cloud action lock held.
  Task<SyncResult> record_cloud_head(app::Application& app, storage::StorageScope scope,
                                     ExperienceHeadSummary head);

  // A copy of the whole state, for tests and diagnostics.
  Task<SyncManagerState> state_copy();
  // Whether a worker handle is in the slot.
  Task<bool> worker_running();

 private:
  struct Worker {
    CancellationSignal cancel;
    BoundedQueue<SyncCycleRequest>::Sender wake;
    TaskHandle task;
    boost::asio::strand<Executor> strand;
    std::uint64_t scope_generation = 0;
  };
  class StateGuard;

  Task<std::expected<StateGuard, ExperienceCloudError>> sync_storage_scope(app::Application& app,
                                                                           storage::StorageScope scope);
  Task<SyncResult> cycle_body(app::Application& app, storage::StorageScope scope, SyncCycleRequest request);
  Task<SyncResult> drain_upload_list(app::Application& app, storage::StorageScope scope);
  Task<SyncResult> record_upload_failure(app::Application& app, storage::StorageScope scope,
                                         const std::string& experience_id, const ExperienceRevision& revision,
                                         ExperienceCloudError failure);
  Task<void> run_worker(app::Application& app, storage::StorageScope scope, CancellationSignal cancel,
                        BoundedQueue<SyncCycleRequest>::Receiver wake);
  double draw_jitter();

  AsyncMutex worker_lock_;
  std::optional<Worker> worker_;  // guarded by worker_lock_
  AsyncMutex state_lock_;
  SyncManagerState state_;  // guarded by state_lock_
  AsyncMutex cycle_lock_;
  AsyncMutex action_table_lock_;
  std::map<std::string, AsyncMutex> cloud_action_locks_;  // guarded by action_table_lock_
  std::mutex random_mutex_;
  std::mt19937_64 random_;  // guarded by random_mutex_
};

// The experience-sync stand-in of set-up, replaced: registers the manager as managed state
// and as the scope's ExperienceSyncService.
std::expected<void, std::string> register_experience_sync(app::Application& app);

}  // namespace corvane::sync
