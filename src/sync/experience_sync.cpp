/*
 * Keeps the locally stored experiences of one account scope in step with the cloud service. A
 * cycle refreshes the catalog of cloud heads, finishes journalled cloud actions, uploads pending
 * revisions and emits the resulting state as an event. Cycles come from a worker that ticks and
 * can be woken, and the cycle lock lets one run at a time. The shared state has its own lock,
 * mostly taken through a guard that first checks the scope, so start_for_scope must have prepared
 * the state before that check can pass. Restores and resolutions write a journal before they
 * promote a revision, so an interrupted one can be completed by a retry or a later cycle.
 */
#include "sync/experience_sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/experience_store_host.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "diagnostics/service_diagnostics.hpp"
#include "diagnostics/stale_scope.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"

namespace corvane::sync {

namespace es = experience_storage;
using app::Application;
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

// The one code taken to speak for the service as a whole: record_upload_failure marks the service
// unavailable on it, and a later acknowledged upload clears last_error if it carries this code.
constexpr std::string_view kStorageUnavailable = "experience_storage_unavailable";

// An absent value becomes an explicit null, so the key stays in the emitted object.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json error_json(const ExperienceCloudError& error) {
  Json j;
  app::to_json(j, error);
  return j;
}

// Asked again after awaits, because the account scope can change while a coroutine is suspended.
bool scope_current(Application& app, storage::StorageScope scope) {
  return storage::require_storage_scope(app.state<storage::StorageManager>(), scope).has_value();
}

// The caller must hold the state lock. Without a cached catalog the snapshot keeps the catalog
// fields it has.
void publish_cached_catalog(SyncManagerState& state) {
  if (!state.cached_catalog) return;
  state.snapshot.catalog = state.cached_catalog->experiences;
  state.snapshot.catalog_etag = state.cached_catalog->etag;
  state.snapshot.catalog_fetched_at = state.cached_catalog->fetched_at;
}

// Matches on the experience id. A known head is overwritten in place and keeps its position; an
// unknown one goes to the end.
void replace_or_append(std::vector<ExperienceHeadSummary>& heads, ExperienceHeadSummary head) {
  auto it = std::find_if(heads.begin(), heads.end(),
                         [&](const ExperienceHeadSummary& h) { return h.experience_id == head.experience_id; });
  if (it != heads.end()) *it = std::move(head);
  else heads.push_back(std::move(head));
}

// A failed emit is logged and not returned: by the time this is called the record is already
// adopted in the store, so there is nothing to undo.
void emit_record_replaced(Application& app, const LocalExperienceRecord& record, std::uint64_t scope_generation) {
  auto emitted = app.emit(kRecordReplacedEvent, record_replaced_payload(record, scope_generation));
  if (!emitted) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceSyncTarget, "experience_sync.emit_record_replaced",
                          "Failed to emit replaced experience record", [&] {
                            Json fields = Json::object();
                            fields["error"] = emitted.error();
                            return fields;
                          });
  }
}

// One of at most four lanes of a drain: each takes the next id when its last one is done.
Task<void> drain_lane(ExperienceSyncManager* manager, Application& app, storage::StorageScope scope,
                      std::shared_ptr<const std::vector<std::string>> ids, std::shared_ptr<std::atomic<std::size_t>> next) {
  for (;;) {
    // The counter is shared by the lanes, so each index goes to exactly one of them. With 5 ids
    // and 4 lanes, the lanes take 0 to 3, the first to finish takes 4, and the others then draw 5
    // or more and end.
    const std::size_t i = next->fetch_add(1);
    if (i >= ids->size()) co_return;
    // The result is dropped so that one experience's failure does not stop the rest;
    // drain_experience has already put upload and storage errors into the state. An exception
    // still leaves the lane.
    auto drained = co_await manager->drain_experience(app, scope, (*ids)[i]);
    (void)drained;
  }
}

}  // namespace

// --- records ----------------------------------------------------------------------------------

std::string_view sync_service_label(SyncService service) noexcept {
  // There is no default label; the unknown case and any value outside the enumerators share the
  // return below the switch.
  switch (service) {
    case SyncService::available:
      return "available";
    case SyncService::unavailable:
      return "unavailable";
    case SyncService::unknown:
      break;
  }
  return "unknown";
}

// Builds the payload of the cloud state event. Every key is written each time, with null for an
// unset generation, tag, fetch time or error.
Json to_json(const ExperienceSyncState& state) {
  Json j = Json::object();
  j["scope_generation"] = state.scope_generation ? Json(*state.scope_generation) : Json(nullptr);
  j["service"] = std::string(sync_service_label(state.service));
  Json catalog = Json::array();
  for (const auto& head : state.catalog) catalog.push_back(es::to_json(head));
  j["catalog"] = std::move(catalog);
  j["catalog_etag"] = optional_text(state.catalog_etag);
  j["catalog_fetched_at"] = optional_text(state.catalog_fetched_at);
  j["catalog_refreshing"] = state.catalog_refreshing;
  j["first_catalog_reconciled"] = state.first_catalog_reconciled;
  Json facts = Json::array();
  for (const auto& fact : state.facts) facts.push_back(es::to_json(fact));
  j["facts"] = std::move(facts);
  j["last_error"] = state.last_error ? error_json(*state.last_error) : Json(nullptr);
  return j;
}

// Takes the count of earlier failures, capped at the last index of the table: 0 gives 1 s, 3 gives
// 8 s, and 6 or more gives 60 s.
std::chrono::seconds upload_backoff_base(std::uint64_t failures) noexcept {
  static constexpr std::array<int, 7> kSeconds = {1, 2, 4, 8, 15, 30, 60};
  return std::chrono::seconds(kSeconds[static_cast<std::size_t>(std::min<std::uint64_t>(failures, 6))]);
}

// The longer of the jittered base and the service's own wait. With a base of 8 s and a factor of
// 1.1 the result is 8.8 s; a retry_after of 5 does not change that, while one of 20 raises it to
// 20 s as long as the cap allows it.
Duration upload_backoff_delay(std::chrono::seconds base, double factor, std::optional<std::uint64_t> retry_after) noexcept {
  const auto base_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count();
  const auto jittered = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base_ns) * factor));
  // The cap is applied while the value is still unsigned, so a huge retry_after cannot turn
  // negative in the conversion to a signed count.
  const std::uint64_t cap = static_cast<std::uint64_t>(std::chrono::seconds(kMaxRetryAfter).count());
  const auto wait = std::chrono::seconds(static_cast<std::int64_t>(std::min(retry_after.value_or(0), cap)));
  return std::chrono::duration_cast<Duration>(std::max<std::chrono::nanoseconds>(jittered, wait));
}

// Compares the delay with the room left before the maximum instead of adding first, since the
// addition itself could overflow. A zero or negative delay gives the time back unchanged.
SteadyTime saturating_add(SteadyTime at, Duration delay) noexcept {
  if (delay.count() <= 0) return at;
  if (SteadyTime::max() - at < delay) return SteadyTime::max();
  return at + delay;
}

// Tells whether the service turned the revision itself down, which sends it to quarantine in
// record_upload_failure. A non-retryable error with status 409 counts; an expired session or stale
// scope says nothing about the revision and does not. An error without a status counts only as
// malformed_request.
bool is_cloud_refusal(const ExperienceCloudError& error) noexcept {
  if (error.retryable) return false;
  if (error.code == "session_expired" || error.code == diagnostics::kStaleScope) return false;
  return error.status.has_value() || error.code == "malformed_request";
}

ExperienceCloudError cloud_error_from_code(std::string code) { return cloud_error(std::move(code), false); }

// Builds a catalog entry from a downloaded revision, as if that revision were the head. The
// modification time is the time the server received it, not the client's edit time, and the editor
// and the uploader are kept apart.
ExperienceHeadSummary head_summary_from_revision(const ExperienceRevisionResponse& revision) {
  ExperienceHeadSummary h;
  h.experience_id = revision.metadata.experience_id;
  h.current_revision_id = revision.metadata.revision_id;
  h.current_content_hash = revision.metadata.content_hash;
  h.name = revision.content.name;
  h.archived = revision.content.archived;
  h.schema_version = revision.metadata.schema_version;
  h.modified_at = revision.metadata.server_received_at;
  h.modified_by = revision.metadata.editor;
  h.advanced_by = revision.metadata.uploaded_by;
  return h;
}

// Yields the same conflict that promote_and_adopt builds when another head has won:
// current_head_changed with status 409. It carries the actual head's id and hash, so a caller can
// go on from there.
std::expected<void, ExperienceCloudError> ensure_reviewed_head_current(const ExperienceRevisionMetadata& head,
                                                                       std::string_view reviewed_revision_id) {
  if (head.revision_id == reviewed_revision_id) return {};
  ExperienceCloudError e = cloud_error_from_code("current_head_changed");
  e.status = 409;
  e.current_head_revision_id = head.revision_id;
  e.current_head_content_hash = head.content_hash;
  return std::unexpected(std::move(e));
}

// Keeps what the local store needs to adopt a revision. Lineage, kind, change summary and pin
// state are not carried over.
es::CloudRevision to_cloud_revision(const ExperienceRevisionResponse& revision) {
  es::CloudRevision r;
  r.revision_id = revision.metadata.revision_id;
  r.experience_id = revision.metadata.experience_id;
  r.content_hash = revision.metadata.content_hash;
  r.client_edited_at = revision.metadata.client_edited_at;
  r.server_received_at = revision.metadata.server_received_at;
  r.editor = revision.metadata.editor;
  r.content = revision.content;
  return r;
}

// The store is told the disposition as a flag: advanced becomes true and backup_only becomes
// false.
es::UploadAcknowledgement to_acknowledgement(const UploadRevisionResult& result) {
  es::UploadAcknowledgement a;
  a.revision_id = result.revision_id;
  a.stored = result.stored;
  a.head_advanced = result.head_disposition == HeadDisposition::advanced;
  a.current_head_revision_id = result.current_head_revision_id;
  a.current_head_content_hash = result.current_head_content_hash;
  return a;
}

// Taken from the context a request was made under. Writes that follow a cloud answer use it, so
// they are tied to the user, location and generation that asked, even if the scope has changed
// since.
es::RequestScope request_scope_of(const OnlineRequestContext& context) {
  return es::RequestScope{context.user_id, context.location_id, context.scope_generation};
}

// The payload identifies the replaced record by id and content hash and does not carry its
// content. The generation lets a listener tell which scope the event belongs to.
std::string record_replaced_payload(const LocalExperienceRecord& record, std::uint64_t scope_generation) {
  Json j = Json::object();
  j["experience_id"] = record.experience_id;
  j["content_hash"] = record.sync.content_hash;
  j["scope_generation"] = scope_generation;
  return dump_compact(j);
}

// --- the manager ------------------------------------------------------------------------------

class ExperienceSyncManager::StateGuard {
 public:
  // Owns the state lock for as long as it lives, so the pointer must not be kept beyond it.
  // Callers open small blocks around it to release the lock before a network request or a call
  // that locks the state again.
  StateGuard(AsyncMutex::Guard guard, SyncManagerState* state) : guard_(std::move(guard)), state_(state) {}
  SyncManagerState* operator->() const noexcept { return state_; }
  SyncManagerState& operator*() const noexcept { return *state_; }

 private:
  AsyncMutex::Guard guard_;
  SyncManagerState* state_;
};

ExperienceSyncManager::ExperienceSyncManager(std::uint64_t seed) : random_(seed) {}
ExperienceSyncManager::~ExperienceSyncManager() = default;

// Has its own mutex because the engine changes with each draw and several drain lanes may fail at
// once. The factor spreads retries by about a fifth either way.
double ExperienceSyncManager::draw_jitter() {
  std::lock_guard lock(random_mutex_);
  return std::uniform_real_distribution<double>(0.8, 1.2)(random_);
}

Task<std::expected<ExperienceSyncManager::StateGuard, ExperienceCloudError>> ExperienceSyncManager::sync_storage_scope(
    Application& app, storage::StorageScope scope) {
  // Lock first, then check: checked the other way round, the state could be replaced while this
  // call waits for the lock.
  auto guard = co_await state_lock_.lock();
  if (auto current = storage::require_storage_scope(app.state<storage::StorageManager>(), scope); !current)
    co_return std::unexpected(cloud_error_from_code(current.error()));
  // The scope can be current in storage while this state is empty or belongs to another
  // generation, as after stop_and_reset. Both cases count as stale, so late work of an old scope
  // cannot write into a new one.
  if (!state_.snapshot.scope_generation || *state_.snapshot.scope_generation != scope.generation)
    co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
  co_return StateGuard(std::move(guard), &state_);
}

// Copies the whole state under the lock without a scope check, so it also works when no scope has
// been started.
Task<SyncManagerState> ExperienceSyncManager::state_copy() {
  auto guard = co_await state_lock_.lock();
  co_return state_;
}

// Tells that a worker is installed, not that a cycle is running. The entry stays until
// stop_and_reset takes it out, even if the worker's loop has ended by itself.
Task<bool> ExperienceSyncManager::worker_running() {
  auto guard = co_await worker_lock_.lock();
  co_return worker_.has_value();
}

// --- publication ------------------------------------------------------------------------------

Task<SyncResult> ExperienceSyncManager::refresh_facts(Application& app, storage::StorageScope scope) {
  // Takes the state lock itself, so callers must have let go of any guard.
  auto state = co_await sync_storage_scope(app, scope);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // A copy, because the overlay below is meant for the comparison alone and must not alter the
  // cached catalog.
  std::optional<CachedExperienceCatalog> catalog = (*state)->cached_catalog;
  if (catalog) {
    // Lays heads advanced by uploads since the last refresh over the catalog. If the catalog still
    // names r1 and an upload made r2 the head, the facts are computed against r2. Advanced heads
    // missing from the catalog are not added.
    for (auto& entry : catalog->experiences) {
      auto advanced = (*state)->advanced_heads.find(entry.experience_id);
      if (advanced == (*state)->advanced_heads.end()) continue;
      entry.current_revision_id = advanced->second.revision_id;
      entry.current_content_hash = advanced->second.content_hash;
    }
  }
  // The state stays locked across the computation, so no one changes it meanwhile.
  auto handle = app::experience_storage_handle(app, scope);
  auto facts = co_await es::collect_local_facts(handle, catalog);
  // Facts that cannot be collected leave the previous ones in the snapshot, and the call still
  // succeeds so that the state can be published.
  if (!facts || !scope_current(app, scope)) co_return SyncResult{};
  // The store does not know what is being uploaded or which error came last, so the manager adds
  // both to its facts.
  for (auto& fact : *facts) {
    fact.uploading = (*state)->uploading_experiences.contains(fact.experience_id);
    auto error = (*state)->experience_errors.find(fact.experience_id);
    if (error != (*state)->experience_errors.end()) fact.error = error_json(error->second);
  }
  if (!scope_current(app, scope))
    co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
  (*state)->snapshot.facts = std::move(*facts);
  co_return SyncResult{};
}

// Callers must not hold the state guard, as both steps lock the state. A failed emit is only
// logged; an error result means that the scope check failed.
Task<SyncResult> ExperienceSyncManager::emit_state(Application& app, storage::StorageScope scope) {
  auto refreshed = co_await refresh_facts(app, scope);
  if (!refreshed) co_return refreshed;
  ExperienceSyncState copy;
  {
    // The snapshot is copied and the lock released before the state is serialized and emitted, so
    // other work is not held up by it.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    copy = (*state)->snapshot;
  }
  Json reachability = Json::object();
  reachability["availability"] = std::string(sync_service_label(copy.service));
  reachability["last_error"] = copy.last_error ? error_json(*copy.last_error) : Json(nullptr);
  diagnostics::record_service_reachability("experience_sync", reachability);
  auto emitted = app.emit(kCloudStateEvent, dump_compact(to_json(copy)));
  if (!emitted) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceSyncTarget, "experience_sync.emit_state",
                          "Failed to emit experience cloud state", [&] {
                            Json fields = Json::object();
                            fields["error"] = emitted.error();
                            return fields;
                          });
  }
  co_return SyncResult{};
}

Task<ExperienceSyncState> ExperienceSyncManager::sync_state_snapshot(Application& app) {
  // Refreshing is an attempt: without a scope, or when it fails, the caller gets the snapshot as
  // it stands.
  auto scope = app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
  if (scope) {
    auto refreshed = co_await refresh_facts(app, *scope);
    (void)refreshed;
  }
  auto guard = co_await state_lock_.lock();
  co_return state_.snapshot;
}

// --- catalog refresh --------------------------------------------------------------------------

Task<SyncResult> ExperienceSyncManager::refresh_catalog(Application& app, storage::StorageScope scope) {
  {
    // The next due time is moved a full period ahead before the request goes out. A failed fetch
    // is therefore not repeated on every worker tick; an upload that advances a head, or a forced
    // request, can still bring the refresh forward.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->snapshot.catalog_refreshing = true;
    (*state)->catalog_refresh_due_at = saturating_add(app.clock().steady_now(), kCatalogRefreshPeriod);
  }
  {
    // Published before the request, so listeners see that a refresh is under way while the network
    // is slow.
    auto emitted = co_await emit_state(app, scope);
    if (!emitted) co_return emitted;
  }

  std::optional<std::string> tag;
  bool cache_held = false;
  {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // The cache and its tag are noted separately, because a cache can be held without a tag:
    // uploads and record_cloud_head drop the tag to get a full catalog next time.
    if ((*state)->cached_catalog) {
      cache_held = true;
      tag = (*state)->cached_catalog->etag;
    }
  }

  // No state guard is held here, so readers and uploads are not blocked for the length of the
  // request.
  auto fetched = co_await fetch_catalog(app, tag);
  if (fetched && !fetched->catalog && !cache_held) {
    // A "not modified" to a request without a tag says nothing: ask once more.
    auto again = co_await fetch_catalog(app, std::nullopt);
    fetched = std::move(again);
  }
  // The cached catalog stays in use. The caller, cycle_body, emits the changed state.
  if (!fetched) {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->snapshot.catalog_refreshing = false;
    (*state)->snapshot.service = SyncService::unavailable;
    (*state)->snapshot.last_error = fetched.error();
    co_return std::unexpected(std::move(fetched.error()));
  }

  // Failure exit after the fetch: the flag cleared and the error recorded; the rest kept.
  auto fail_storage = [this, &app, &scope](std::string text) -> Task<SyncResult> {
    // The service did answer in this case, so unlike a failed fetch this leaves its availability
    // alone.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->snapshot.catalog_refreshing = false;
    (*state)->snapshot.last_error = cloud_error_from_code(text);
    co_return std::unexpected(cloud_error_from_code(std::move(text)));
  };

  std::optional<CachedExperienceCatalog> held;
  {
    // Read again after the fetch, because the state was unlocked in the meantime.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    held = (*state)->cached_catalog;
  }
  std::vector<ExperienceHeadSummary> heads;
  // A full answer brings new heads, and "not modified" keeps the held ones. With neither there is
  // nothing to store, and the refresh fails rather than publish an empty catalog.
  if (fetched->catalog) {
    heads = std::move(fetched->catalog->experiences);
  } else if (held) {
    heads = held->experiences;
  } else {
    auto failed = co_await fail_storage("catalog_cache_missing");
    co_return failed;
  }
  std::optional<std::string> stored_tag = fetched->etag ? fetched->etag : (held ? held->etag : std::nullopt);

  const es::RequestScope request = request_scope_of(fetched->context);
  auto handle = app::experience_storage_handle(app, scope);
  auto stored = co_await es::store_cached_catalog(handle, request, stored_tag, heads);
  // The scope is asked once more after the await, and a lost scope overrides a successful store.
  // Otherwise the catalog of a scope that has been left could go on to be published.
  if (auto current = es::require_storage_scope(handle); !current) stored = std::unexpected(current.error());
  if (!stored) {
    auto failed = co_await fail_storage(std::move(stored.error()));
    co_return failed;
  }
  // Runs before the state in memory is replaced. If it fails, the store already has the new
  // catalog but the manager goes on with the old one, and the refresh counts as failed.
  auto superseded = co_await es::supersede_equivalent_import(handle, request, stored->experiences);
  if (auto current = es::require_storage_scope(handle); !current) superseded = std::unexpected(current.error());
  if (!superseded) {
    auto failed = co_await fail_storage(std::move(superseded.error()));
    co_return failed;
  }

  // Everything is taken over under one guard, so nobody sees the new catalog with old flags. The
  // advanced heads are dropped because the catalog now speaks for them, and
  // first_catalog_reconciled opens the import and upload steps of the cycle.
  auto state = co_await sync_storage_scope(app, scope);
  if (!state) co_return std::unexpected(std::move(state.error()));
  (*state)->cached_catalog = std::move(*stored);
  (*state)->advanced_heads.clear();
  (*state)->snapshot.service = SyncService::available;
  (*state)->snapshot.catalog_refreshing = false;
  (*state)->snapshot.first_catalog_reconciled = true;
  (*state)->snapshot.last_error.reset();
  publish_cached_catalog(**state);
  co_return SyncResult{};
}

// --- completion of journalled actions ---------------------------------------------------------

Task<SyncResult> ExperienceSyncManager::import_cloud_revision(Application& app, storage::StorageScope scope) {
  // Finishes actions that were promoted in the cloud but not completed locally, for instance
  // because the program ended between the promotion and the adoption.
  auto handle = app::experience_storage_handle(app, scope);
  auto ids = co_await es::list_experience_ids(handle);
  // A failed listing is not an error of the cycle: the journals stay where they are and a later
  // cycle looks again.
  if (!ids) co_return SyncResult{};
  std::unordered_map<std::string, std::string> heads;
  {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Without a cached catalog the map stays empty, no journal matches and the loop changes
    // nothing.
    if ((*state)->cached_catalog) heads = catalog_head_revisions((*state)->cached_catalog->experiences);
  }
  for (const auto& id : *ids) {
    // The same per-experience lock that drain_experience takes, so a record is not replaced while
    // its revisions are being uploaded. The mutex is declared before the guard and so outlives it.
    AsyncMutex action_lock = co_await lock_cloud_action(id);
    auto held = co_await action_lock.lock();
    auto journal = co_await es::load_cloud_action(handle, id);
    if (!journal || !*journal) continue;
    const CloudActionJournal& action = **journal;
    auto head = heads.find(id);
    // A journal is completed here only if the catalog names its resolution revision as the head.
    // One that was not promoted, or whose head has since been overtaken, is left alone.
    if (head == heads.end() || head->second != action.resolution_revision_id) continue;

    // Adopted before the journal could be removed: only the removal is left.
    auto local = co_await es::read_local_record(handle, id);
    if (local && local->sync.base_cloud_revision_id == action.resolution_revision_id) {
      auto removed = co_await es::complete_cloud_action(handle, es::request_scope_of(scope), id,
                                                        action.resolution_revision_id);
      (void)removed;
      // Checked before the event goes out, so that no replacement is announced for a scope that
      // has been left.
      if (!scope_current(app, scope))
        co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
      emit_record_replaced(app, *local, scope.generation);
      continue;
    }

    // The catalog gives ids but no content, so the head is downloaded.
    auto downloaded = co_await download_current_revision(app, id);
    if (!downloaded) continue;
    const auto& metadata = downloaded->revision.metadata;
    // The head may have moved since the catalog was fetched. Anything but the journalled revision
    // of this very experience is skipped, and the journal stays.
    if (metadata.revision_id != action.resolution_revision_id || metadata.experience_id != id) continue;
    const es::RequestScope request = request_scope_of(downloaded->context);
    auto revision = std::make_shared<const es::CloudRevision>(to_cloud_revision(downloaded->revision));
    // The hash recorded when the action began goes along, so the adoption is tied to the local
    // content the action was meant to replace.
    auto adopted = co_await es::adopt_cloud_revision(handle, request, revision,
                                                     std::optional<std::string>(action.expected_local_content_hash),
                                                     false);
    // The journal is kept after a failed adoption, so a later cycle can try again.
    if (!adopted) continue;
    // The result can be ignored: if the journal survives, the next cycle finds the record already
    // based on this revision and takes the short branch above.
    auto removed = co_await es::complete_cloud_action(handle, request, id, action.resolution_revision_id);
    (void)removed;
    if (!scope_current(app, scope))
      co_return std::unexpected(cloud_error_from_code(std::string(diagnostics::kStaleScope)));
    emit_record_replaced(app, *adopted, downloaded->context.scope_generation);
  }
  co_return SyncResult{};
}

// --- upload drain -----------------------------------------------------------------------------

Task<SyncResult> ExperienceSyncManager::drain_pending_experiences(Application& app, storage::StorageScope scope,
                                                                  std::vector<std::string> candidates) {
  // Shared ownership lets the lanes read one list, each for as long as it runs.
  auto kept = std::make_shared<std::vector<std::string>>();
  {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    const SteadyTime now = app.clock().steady_now();
    for (auto& id : candidates) {
      // Experiences still waiting out a backoff are left for a later cycle. One without an entry,
      // or whose retry time has been reached, is drained now.
      auto backoff = (*state)->upload_backoff.find(id);
      if (backoff == (*state)->upload_backoff.end() || backoff->second.retry_at <= now) kept->push_back(std::move(id));
    }
  }
  if (kept->empty()) co_return SyncResult{};
  auto executor = co_await boost::asio::this_coro::executor;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<const std::vector<std::string>> ids = kept;
  using Lane = decltype(boost::asio::co_spawn(executor, drain_lane(this, app, scope, ids, next), boost::asio::deferred));
  std::vector<Lane> lanes;
  // No more lanes than ids: two experiences start two lanes, even where the limit would allow
  // more.
  const std::size_t count = std::min(kMaxDrainsInFlight, ids->size());
  for (std::size_t i = 0; i < count; ++i)
    lanes.push_back(boost::asio::co_spawn(executor, drain_lane(this, app, scope, ids, next), boost::asio::deferred));
  // The lanes were made with deferred and have not started; waiting on the group launches them
  // together.
  auto group = boost::asio::experimental::make_parallel_group(std::move(lanes));
  // Waits for all lanes, not just the first, so none is still running when the drain returns.
  auto finished = co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  // A lane ends with an exception only when the cycle is being cancelled: end with it.
  for (const auto& error : std::get<1>(finished))
    if (error) std::rethrow_exception(error);
  co_return SyncResult{};
}

Task<SyncResult> ExperienceSyncManager::record_upload_failure(Application& app, storage::StorageScope scope,
                                                              const std::string& experience_id,
                                                              const ExperienceRevision& revision,
                                                              ExperienceCloudError failure) {
  if (failure.retryable) {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // The first failure is stored as 0 and waits about 1 s, the second as 1 and waits about 2 s.
    // The count stops at its maximum instead of wrapping to 0, which would shorten the wait again.
    std::uint64_t failures = 0;
    if (auto old = (*state)->upload_backoff.find(experience_id); old != (*state)->upload_backoff.end())
      failures = old->second.failures == std::numeric_limits<std::uint64_t>::max() ? old->second.failures
                                                                                  : old->second.failures + 1;
    // The jitter is drawn per failure, so experiences that failed together do not all come back at
    // the same moment.
    const Duration delay = upload_backoff_delay(upload_backoff_base(failures), draw_jitter(), failure.retry_after);
    (*state)->upload_backoff[experience_id] = UploadBackoff{failures, saturating_add(app.clock().steady_now(), delay)};
    // Other retryable errors concern this experience and leave the service's state as it was.
    if (failure.code == kStorageUnavailable) {
      (*state)->snapshot.service = SyncService::unavailable;
      (*state)->snapshot.last_error = failure;
    }
    (*state)->experience_errors[experience_id] = std::move(failure);
    co_return SyncResult{};
  }
  // A refusal is not scheduled for a retry. The revision is handed to the store's quarantine
  // together with the cloud's code.
  if (is_cloud_refusal(failure)) {
    auto handle = app::experience_storage_handle(app, scope);
    auto kept = co_await es::quarantine_rejected_revision(handle, experience_id, revision.revision_id, failure.code);
    // The cloud's error is still recorded below, so a storage failure here shows up in the log and
    // not in its place.
    if (!kept) {
      diagnostics::log_lazy(diagnostics::Level::error, kExperienceSyncTarget, "experience_sync.drain_experience",
                            "Failed to preserve rejected experience revision", [&] {
                              Json fields = Json::object();
                              fields["storage_error"] = kept.error();
                              return fields;
                            });
    }
  }
  // Reached by every non-retryable failure, refusal or not. No backoff entry is made here, so
  // after an expired session the next drain tries this experience again.
  auto state = co_await sync_storage_scope(app, scope);
  if (!state) co_return std::unexpected(std::move(state.error()));
  (*state)->experience_errors[experience_id] = std::move(failure);
  co_return SyncResult{};
}

Task<SyncResult> ExperienceSyncManager::drain_experience(Application& app, storage::StorageScope scope,
                                                         std::string experience_id) {
  // Held for the whole drain, so import_cloud_revision cannot adopt a new head for the same
  // experience between two uploads.
  AsyncMutex action_lock = co_await lock_cloud_action(experience_id);
  auto held = co_await action_lock.lock();
  auto handle = app::experience_storage_handle(app, scope);
  // Returns success once the error is in the state. An error result means that the scope check
  // failed, and the callers then stop at once.
  auto record_storage_error = [this, &app, &scope, &experience_id](std::string text) -> Task<SyncResult> {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->experience_errors[experience_id] = cloud_error_from_code(std::move(text));
    co_return SyncResult{};
  };

  auto listed = co_await es::list_pending_revisions(handle, experience_id);
  if (!listed) {
    auto recorded = co_await record_storage_error(std::move(listed.error()));
    co_return recorded;
  }
  // Nothing left to upload also settles earlier trouble, so an old error does not stick to the
  // experience.
  if (listed->empty()) {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->upload_backoff.erase(experience_id);
    (*state)->experience_errors.erase(experience_id);
    co_return SyncResult{};
  }
  {
    // The mark is taken off at the end of this method. The early returns in between follow a
    // failed scope check, when this state is no longer in use for the scope.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->uploading_experiences.insert(experience_id);
  }
  {
    auto emitted = co_await emit_state(app, scope);
    if (!emitted) co_return emitted;
  }

  // Uploads go one after another in listed order, and the first failure ends the loop, so a later
  // revision is not sent ahead of one that failed. The break still leads to the cleanup below.
  for (const auto& entry : *listed) {
    auto loaded = co_await es::load_pending_revision(handle, experience_id, entry);
    if (!loaded) {
      auto recorded = co_await record_storage_error(std::move(loaded.error()));
      if (!recorded) co_return recorded;
      break;
    }
    auto revision = std::make_shared<const ExperienceRevision>(std::move(*loaded));
    auto uploaded = co_await upload_revision_recorded(app, scope, *revision);
    if (!uploaded) {
      auto recorded = co_await record_upload_failure(app, scope, experience_id, *revision, std::move(uploaded.error()));
      if (!recorded) co_return recorded;
      break;
    }
    const UploadRevisionResult& result = uploaded->second;
    auto acknowledged = co_await es::acknowledge_pending_revision(handle, request_scope_of(uploaded->first), revision,
                                                                  to_acknowledgement(result));
    // The cloud has the revision by now, but the store could not note it. The storage error is
    // recorded and the remaining revisions wait for another drain.
    if (!acknowledged) {
      auto recorded = co_await record_storage_error(std::move(acknowledged.error()));
      if (!recorded) co_return recorded;
      break;
    }
    // Asked beforehand so that the fields are not built when the level is off.
    if (diagnostics::enabled(diagnostics::Level::info, kExperienceSyncTarget)) {
      Json fields = Json::object();
      fields["stage"] = "acknowledged";
      fields["experience_id"] = experience_id;
      fields["revision_id"] = revision->revision_id;
      fields["disposition"] = std::string(log_name(result.head_disposition));
      fields["current_head_revision_id"] = result.current_head_revision_id;
      diagnostics::log_event(diagnostics::Level::info, kExperienceSyncTarget, "experience_sync.drain_experience",
                             "Cloud revision acknowledgement recorded", fields);
    }
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->upload_backoff.erase(experience_id);
    (*state)->experience_errors.erase(experience_id);
    (*state)->snapshot.service = SyncService::available;
    // An acknowledged upload disproves the unavailability error alone. An error with another code,
    // such as a storage failure, stays visible.
    if ((*state)->snapshot.last_error && (*state)->snapshot.last_error->code == kStorageUnavailable)
      (*state)->snapshot.last_error.reset();
    // The cached catalog is now behind. The new head is remembered for refresh_facts, the tag is
    // dropped so that the next request asks for a full catalog, and the refresh is made due at
    // once, which the next cycle picks up. A backup_only upload moved no head and needs none of
    // this.
    if (result.head_disposition == HeadDisposition::advanced) {
      (*state)->advanced_heads[experience_id] = AdvancedHead{result.current_head_revision_id,
                                                             result.current_head_content_hash};
      if ((*state)->cached_catalog) (*state)->cached_catalog->etag.reset();
      (*state)->snapshot.catalog_etag.reset();
      (*state)->catalog_refresh_due_at = app.clock().steady_now();
    }
  }
  // Also reached after a break, so a failed upload does not leave the experience marked as
  // uploading. The change goes out with the emit at the end of the cycle.
  auto state = co_await sync_storage_scope(app, scope);
  if (!state) co_return std::unexpected(std::move(state.error()));
  (*state)->uploading_experiences.erase(experience_id);
  co_return SyncResult{};
}

// --- the cycle --------------------------------------------------------------------------------

Task<SyncResult> ExperienceSyncManager::drain_upload_list(Application& app, storage::StorageScope scope) {
  auto handle = app::experience_storage_handle(app, scope);
  auto ids = co_await es::list_experience_ids(handle);
  // Recorded as the last error and answered with success, so the cycle still reaches its final
  // emit and the error is published.
  if (!ids) {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    (*state)->snapshot.last_error = cloud_error_from_code(std::move(ids.error()));
    co_return SyncResult{};
  }
  auto drained = co_await drain_pending_experiences(app, scope, std::move(*ids));
  co_return drained;
}

Task<SyncResult> ExperienceSyncManager::run_sync_cycle(Application& app, storage::StorageScope scope,
                                                       SyncCycleRequest request) {
  // Held for the whole cycle. start_for_scope and record_cloud_head take the same lock, so neither
  // replaces the state in the middle of a cycle.
  auto cycle = co_await cycle_lock_.lock();
  auto result = co_await cycle_body(app, scope, request);
  co_return result;
}

Task<SyncResult> ExperienceSyncManager::cycle_body(Application& app, storage::StorageScope scope,
                                                   SyncCycleRequest request) {
  bool refresh_due = false;
  bool retry_due = false;
  {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Clearing the backoffs also leaves nothing to be found due below, so such a request relies on
    // its requested flag to get past the early exit.
    if (request.reset_upload_backoff) (*state)->upload_backoff.clear();
    const SteadyTime now = app.clock().steady_now();
    // A missing due time counts as due.
    refresh_due = request.force_catalog_refresh || !(*state)->catalog_refresh_due_at ||
                  now >= *(*state)->catalog_refresh_due_at;
    for (const auto& entry : (*state)->upload_backoff)
      if (entry.second.retry_at <= now) retry_due = true;
  }
  // Most idle ticks are meant to end here, without a network request or an event.
  if (!request.requested && !refresh_due && !retry_due) co_return SyncResult{};

  if (refresh_due) {
    auto refreshed = co_await refresh_catalog(app, scope);
    if (!refreshed) {
      // The failed refresh has changed the state, so it is published before the error goes back.
      // No imports or uploads run in this cycle.
      auto emitted = co_await emit_state(app, scope);
      if (!emitted) co_return emitted;
      co_return refreshed;
    }
  }
  bool reconciled = false;
  {
    // The flag can still be false here: a failed first refresh moves the due time ahead, and a
    // woken cycle then skips the refresh. A catalog loaded from the cache does not set it, so
    // nothing is imported or uploaded before the service has confirmed the heads once.
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    reconciled = (*state)->snapshot.first_catalog_reconciled;
  }
  if (reconciled) {
    {
    // Unfinished actions come before uploads, so the drain sees the store after any adoption.
    auto imported = co_await import_cloud_revision(app, scope);
    if (!imported) co_return imported;
  }
    {
    auto drained = co_await drain_upload_list(app, scope);
    if (!drained) co_return drained;
  }
  }
  auto emitted = co_await emit_state(app, scope);
  co_return emitted;
}

// --- the worker -------------------------------------------------------------------------------

Task<void> ExperienceSyncManager::run_worker(Application& app, storage::StorageScope scope, CancellationSignal cancel,
                                             BoundedQueue<SyncCycleRequest>::Receiver wake) {
  Clock& clock = app.clock();
  // A failed cycle is recorded and swallowed, so the worker lives on and tries again at a later
  // tick. Exceptions pass through.
  auto run = [this, &app, &scope](SyncCycleRequest request) -> Task<void> {
    auto done = co_await run_sync_cycle(app, scope, request);
    if (!done) {
      Json fields = Json::object();
      fields["code"] = done.error().code;
      diagnostics::record_background_diagnostic(diagnostics::Level::warn, "experience_sync.activate",
                                                "Experience sync cycle failed", fields);
    }
  };
  // The first tick is at once; ticks missed while a cycle runs are skipped.
  SteadyTime next_tick = clock.steady_now();
  while (!cancel.is_cancelled()) {
    if (clock.steady_now() >= next_tick) {
      co_await run(SyncCycleRequest{});
      // Measured after the cycle, to step over the ticks it used up. If the tick were 5 s, a cycle
      // due at 10 and finished at 22 would move the next tick to 25.
      const SteadyTime after = clock.steady_now();
      while (next_tick <= after) next_tick += kWorkerTick;
      // Goes back to the loop condition, so a cancellation during the cycle is seen before the
      // next wait.
      continue;
    }
    // Every wait of the race answers when it loses, rather than throwing.
    auto woke = co_await (clock.sleep_until_unless_cancelled(next_tick) || cancel.cancelled_unless_cancelled() ||
                          wake.recv_unless_cancelled());
    if (woke.index() == 0 && !std::get<0>(woke)) break;  // the worker itself was stopped
    // The cancel signal given to this worker fired.
    if (woke.index() == 1) break;
    if (woke.index() == 2) {
      auto& message = std::get<2>(woke);
      // None: the worker itself was stopped; a closed channel: the slot let go of this worker.
      if (!message || !*message || cancel.is_cancelled()) break;
      // A woken cycle leaves next_tick alone. If it ran past that time, the next round starts a
      // plain tick cycle at once.
      co_await run(**message);
    }
  }
}

Task<bool> ExperienceSyncManager::prepare_scope(Application& app, storage::StorageScope scope) {
  auto handle = app::experience_storage_handle(app, scope);
  // Loaded before the state is touched. If it fails, the state stays as stop_and_reset left it,
  // with no generation, and scoped calls answer with a stale scope.
  auto loaded = co_await es::load_cached_catalog(handle);
  if (!loaded) {
    diagnostics::log_lazy(diagnostics::Level::warn, kExperienceSyncTarget, "experience_sync.start_for_scope",
                          "Experience sync not started: the cached catalog could not be read", [&] {
                            Json fields = Json::object();
                            fields["error"] = loaded.error();
                            return fields;
                          });
    co_return false;
  }
  // The load was awaited, so the scope may have changed; a left scope must not be installed.
  if (!scope_current(app, scope)) co_return false;
  {
    // Takes the lock directly: sync_storage_scope would refuse, since the generation it compares
    // with is set just below.
    auto guard = co_await state_lock_.lock();
    // The whole state is replaced, so no errors, backoffs or heads of an earlier scope carry over.
    state_ = SyncManagerState{};
    state_.cached_catalog = std::move(*loaded);
    state_.snapshot.scope_generation = scope.generation;
    publish_cached_catalog(state_);
    // Due at once, so the worker's first tick fetches the catalog. Until then the cached one is
    // shown.
    state_.catalog_refresh_due_at = app.clock().steady_now();
  }
  auto emitted = co_await emit_state(app, scope);
  (void)emitted;
  co_return true;
}

Task<void> ExperienceSyncManager::start_for_scope(Application& app) {
  auto& manager = app.state<storage::StorageManager>();
  auto current = manager.current_scope(app::scope_storage_host(app));
  // Without a current scope there is nothing to start.
  if (!current) co_return;
  const storage::StorageScope scope = *current;
  {
    auto slot = co_await worker_lock_.lock();
    // A second start for the same generation changes nothing. The slot lock ends with this block
    // because stop_and_reset takes it too.
    if (worker_ && worker_->scope_generation == scope.generation) co_return;
  }
  // The old worker is stopped before the cycle lock is awaited: it may be holding that lock in a
  // long cycle, and stopping it ends that cycle early.
  co_await stop_and_reset();
  auto cycle = co_await cycle_lock_.lock();
  {
    // Another start may have come first while this one waited.
    auto slot = co_await worker_lock_.lock();
    if (worker_ && worker_->scope_generation == scope.generation) co_return;
  }
  auto prepared = co_await prepare_scope(app, scope);
  if (!prepared) co_return;

  // The worker gets a child of this signal, while the signal itself is kept in the slot for
  // stop_and_reset.
  CancellationSignal cancel;
  auto queue = make_bounded_queue<SyncCycleRequest>(kWakeQueueCapacity);
  auto sender = std::move(queue.first);
  auto receiver = std::move(queue.second);
  // The worker has its own strand, kept in the slot so that stop_and_reset can tell when it is
  // being called from the worker itself.
  auto strand = boost::asio::make_strand(app.runtime().executor());
  // The worker may begin running before the slot is filled. Its first cycle still waits, because
  // the cycle lock is held until this method returns.
  TaskHandle task = spawn_task(strand, run_worker(app, scope, cancel.child(), std::move(receiver)),
                               [&app](std::exception_ptr error) {
                                 // An abort ends the worker with operation_aborted: its normal end.
                                 try {
                                   // Rethrown to look at its type, as an exception_ptr cannot be
                                   // inspected directly.
                                   std::rethrow_exception(error);
                                 } catch (const boost::system::system_error& e) {
                                   if (e.code() == boost::asio::error::operation_aborted) return;
                                   app.runtime().report_exception(error);
                                 } catch (...) {
                                   app.runtime().report_exception(error);
                                 }
                               });
  // Only now do worker_running and wake_sync_worker see the new worker.
  auto slot = co_await worker_lock_.lock();
  worker_.emplace(Worker{std::move(cancel), std::move(sender), std::move(task), std::move(strand), scope.generation});
}

Task<void> ExperienceSyncManager::stop_and_reset() {
  std::optional<Worker> worker;
  {
    auto slot = co_await worker_lock_.lock();
    // Taken out under the lock and stopped outside it, so the join does not block other users of
    // the slot, and a second stop at the same time finds it empty.
    worker = std::exchange(worker_, std::nullopt);
  }
  if (worker) {
    worker->cancel.cancel();
    // On the worker's own task it is only told to stop: awaiting itself would never end.
    if (!worker->strand.running_in_this_thread()) {
      // The abort ends a wait or request in progress, and the join makes sure that the worker no
      // longer touches the state when it is cleared below.
      worker->task.abort();
      co_await worker->task.join();
    }
    worker.reset();  // the sending end goes: the queue closes
  }
  // With the generation gone, calls still in flight fail their next scope check instead of writing
  // into the cleared state.
  auto guard = co_await state_lock_.lock();
  state_ = SyncManagerState{};
}

// Sends a request and does not wait for the cycle. The requested flag is set, so the cycle runs
// even when neither a refresh nor a retry is due; without a worker nothing happens.
Task<void> ExperienceSyncManager::wake_sync_worker(bool force_catalog_refresh, bool reset_upload_backoff) {
  auto slot = co_await worker_lock_.lock();
  if (!worker_) co_return;
  // A full queue already promises a cycle; a closed one has no worker behind it.
  (void)worker_->wake.try_send(SyncCycleRequest{true, force_catalog_refresh, reset_upload_backoff});
}

// --- cloud actions ----------------------------------------------------------------------------

Task<AsyncMutex> ExperienceSyncManager::lock_cloud_action(std::string experience_id) {
  // The table lock covers the lookup alone. The caller then waits for the experience's own lock,
  // so one busy experience does not hold up the others. The entry is made on first use.
  auto table = co_await action_table_lock_.lock();
  auto entry = cloud_action_locks_.try_emplace(std::move(experience_id)).first;
  co_return entry->second;
}

Task<std::expected<CloudActionJournal, ExperienceCloudError>> ExperienceSyncManager::begin_cloud_action(
    Application& app, storage::StorageScope scope, CloudActionRequest request) {
  auto handle = app::experience_storage_handle(app, scope);
  // One journal per experience: a stored one decides whether this call resumes, is refused or
  // starts anew.
  auto loaded = co_await es::load_cloud_action(handle, request.experience_id);
  if (!loaded) co_return std::unexpected(cloud_error_from_code(std::move(loaded.error())));
  if (*loaded) {
    const CloudActionJournal& stored = **loaded;
    // The same request gets the stored journal back with its resolution id, so a retry continues
    // the earlier attempt and does not draw a second id. A request that differs in any of these
    // fields is refused until the pending action is done.
    if (stored.source_revision_id == request.source_revision_id &&
        stored.expected_current_revision_id == request.expected_current_revision_id &&
        stored.expected_local_content_hash == request.expected_local_content_hash && stored.kind == request.kind)
      co_return stored;
    co_return std::unexpected(cloud_error_from_code("cloud_action_pending"));
  }
  CloudActionJournal journal;
  journal.experience_id = request.experience_id;
  // Drawn here, before the service is asked, so promote_and_adopt can later recognise its own
  // promotion by this id, even if the answer was lost.
  journal.resolution_revision_id = es::new_uuid_v4();
  journal.source_revision_id = std::move(request.source_revision_id);
  journal.expected_current_revision_id = std::move(request.expected_current_revision_id);
  journal.expected_local_content_hash = std::move(request.expected_local_content_hash);
  {
    // Locked in a block of its own, so the application state is not held across the await below.
    auto state = app.state<app::SharedAppState>().lock();
    if (!state) co_return std::unexpected(cloud_error_from_code("application state lock poisoned"));
    journal.source_device_id = (*state)->controller_id;
  }
  journal.kind = request.kind;
  journal.confirmed = true;
  auto created = es::format_rfc3339(app.clock().system_now());
  if (!created) co_return std::unexpected(cloud_error_from_code(std::move(created.error())));
  journal.created_at = std::move(*created);
  journal.format_version = 1;
  // Written before the journal is returned: a caller does not get to promote anything that a
  // restart could not pick up.
  auto written = co_await es::record_cloud_action(handle, es::request_scope_of(scope), journal);
  if (!written) co_return std::unexpected(cloud_error_from_code(std::move(written.error())));
  co_return journal;
}

Task<std::expected<PromotedHead, ExperienceCloudError>> ExperienceSyncManager::promote_and_adopt(
    Application& app, storage::StorageScope scope, CloudActionJournal journal) {
  using Result = std::expected<PromotedHead, ExperienceCloudError>;
  // The journal is this call's own copy, as the expected head in it may be changed further down.
  const std::string experience_id = journal.experience_id;
  auto handle = app::experience_storage_handle(app, scope);
  const es::RequestScope local_request = es::request_scope_of(scope);

  // A revision that belongs to another experience is turned into an error here, so neither use of
  // the head has to check it again.
  auto fetch_head = [&app, &experience_id]() -> Task<std::expected<FetchedRevision, ExperienceCloudError>> {
    auto head = co_await download_current_revision(app, experience_id);
    if (head)
      if (auto same = check_revision_experience(head->revision, experience_id); !same)
        co_return std::unexpected(std::move(same.error()));
    co_return head;
  };
  auto remove_journal = [&handle, &local_request, &experience_id, &journal]() -> Task<SyncResult> {
    auto removed = co_await es::complete_cloud_action(handle, local_request, experience_id,
                                                      journal.resolution_revision_id);
    if (!removed) co_return std::unexpected(cloud_error_from_code(std::move(removed.error())));
    co_return SyncResult{};
  };
  auto adopt = [&handle, &journal, &experience_id, &remove_journal](FetchedRevision head) -> Task<Result> {
    // Built before the branches, because both ways out return it.
    ExperienceHeadSummary summary = head_summary_from_revision(head.revision);
    // A record whose base already is this console-drawn id was adopted by an earlier attempt.
    auto local = co_await es::read_local_record(handle, experience_id);
    if (local && local->sync.base_cloud_revision_id == journal.resolution_revision_id) {
      auto removed = co_await remove_journal();
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return PromotedHead{std::move(*local), std::move(summary)};
    }
    auto revision = std::make_shared<const es::CloudRevision>(to_cloud_revision(head.revision));
    auto adopted = co_await es::adopt_cloud_revision(handle, request_scope_of(head.context), revision,
                                                     std::optional<std::string>(journal.expected_local_content_hash),
                                                     false);
    // The promotion stands, so the journal is kept: a retry finds the promoted head and comes
    // straight back to the adoption.
    if (!adopted) co_return std::unexpected(cloud_error_from_code(std::move(adopted.error())));
    // Removed after the adoption, not before. Otherwise an interruption in between would leave a
    // promoted head that nothing brings into the local store.
    auto removed = co_await remove_journal();
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return PromotedHead{std::move(*adopted), std::move(summary)};
  };

  auto head = co_await fetch_head();
  if (!head) co_return std::unexpected(std::move(head.error()));
  // An earlier attempt may have been promoted without reaching the adoption. In that case nothing
  // is sent again.
  if (head->revision.metadata.revision_id == journal.resolution_revision_id) {
    auto done = co_await adopt(std::move(*head));
    co_return done;
  }

  // A restore tolerates a moved head if the new head has exactly the local content the user
  // started from. With r1 reviewed and the local version since uploaded as r2, the hashes match
  // and r2 becomes the expected head. With different content the expectation stays at r1.
  if (journal.kind == RevisionKind::restore &&
      head->revision.metadata.revision_id != journal.expected_current_revision_id) {
    const std::string moved_hash = es::shareable_hash(head->revision.content);
    if (moved_hash == journal.expected_local_content_hash) {
      diagnostics::log_lazy(diagnostics::Level::info, kExperienceSyncTarget, "experience_sync.promote_and_adopt",
                            "Restore accepted locally saved cloud head", [&] {
                              Json fields = Json::object();
                              fields["experience_id"] = experience_id;
                              fields["reviewed_revision_id"] = journal.expected_current_revision_id;
                              fields["current_revision_id"] = head->revision.metadata.revision_id;
                              return fields;
                            });
      journal.expected_current_revision_id = head->revision.metadata.revision_id;
      // Stored before the promotion, so the journal on disk names the same expected head as the
      // request.
      auto rewritten = co_await es::record_cloud_action(handle, local_request, journal);
      if (!rewritten) co_return std::unexpected(cloud_error_from_code(std::move(rewritten.error())));
    }
  }

  // The last check before the cloud is changed: if the local version is no longer the one the
  // action was based on, the call ends without a promotion and the journal stays.
  auto verified = co_await es::verify_local_version(handle, local_request, experience_id,
                                                    journal.expected_local_content_hash);
  if (!verified) co_return std::unexpected(cloud_error_from_code(std::move(verified.error())));

  // Filled by position. The first four members are all strings, so a swapped pair would still
  // compile.
  PromotionRequest promotion{journal.resolution_revision_id, journal.expected_current_revision_id,
                             journal.source_revision_id, journal.source_device_id, journal.kind};
  Json fields = Json::object();
  fields["experience_id"] = experience_id;
  auto record = diagnostics::OperationRecord::start("cloud.revision_promote", fields);
  auto work = promote_revision(app, scope, experience_id, promotion);
  auto promoted = co_await with_diagnostic_scope(record.context(), std::move(work));
  // The cloud error is added before finish, so the closed record carries the outcome as well as
  // the failure.
  Json end = Json::object();
  end["cloud_error"] = promoted ? Json(nullptr) : error_json(promoted.error());
  record.extend_context(end);
  record.finish(promoted);
  if (!promoted) {
    // The expected head has been replaced, so repeating this action cannot succeed and the journal
    // is removed to make room for a new decision. After other errors it stays, and the same
    // request can be resumed.
    if (promoted.error().code == "current_head_changed") {
      auto removed = co_await remove_journal();
      if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    co_return std::unexpected(std::move(promoted.error()));
  }
  // The promotion was accepted, yet another revision is the head. To the caller this is the same
  // conflict as a refusal, so it gets the same code and status along with the winning head.
  if (promoted->second.current_head_revision_id != journal.resolution_revision_id) {
    auto removed = co_await remove_journal();
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    ExperienceCloudError e = cloud_error_from_code("current_head_changed");
    e.status = 409;
    e.current_head_revision_id = promoted->second.current_head_revision_id;
    e.current_head_content_hash = promoted->second.current_head_content_hash;
    co_return std::unexpected(std::move(e));
  }

  // The promotion answer holds ids and a hash but no content, so the new head is downloaded for
  // the adoption.
  auto after = co_await fetch_head();
  if (!after) co_return std::unexpected(std::move(after.error()));
  // The head moved between the promotion and this download. Nothing is adopted, and the journal is
  // kept.
  if (after->revision.metadata.revision_id != journal.resolution_revision_id)
    co_return std::unexpected(cloud_error_from_code("cloud_action_incomplete"));
  auto done = co_await adopt(std::move(*after));
  co_return done;
}

Task<SyncResult> ExperienceSyncManager::record_cloud_head(Application& app, storage::StorageScope scope,
                                                          ExperienceHeadSummary head) {
  // Waits for a running cycle, whose refresh could otherwise replace this head with an older
  // catalog it had already fetched.
  auto cycle = co_await cycle_lock_.lock();
  {
    auto state = co_await sync_storage_scope(app, scope);
    if (!state) co_return std::unexpected(std::move(state.error()));
    // Copied first, because head is moved from before the id is needed again.
    const std::string experience_id = head.experience_id;
    // With a cache the head goes in there and is published from it. Without one it goes straight
    // into the snapshot, where listeners can see it until the first catalog arrives. Either way
    // the tag is dropped, and an older advanced head is erased that would otherwise hide this one
    // in refresh_facts.
    if ((*state)->cached_catalog) {
      replace_or_append((*state)->cached_catalog->experiences, std::move(head));
      (*state)->cached_catalog->etag.reset();
      publish_cached_catalog(**state);
    } else {
      replace_or_append((*state)->snapshot.catalog, std::move(head));
      (*state)->snapshot.catalog_etag.reset();
    }
    (*state)->advanced_heads.erase(experience_id);
    (*state)->catalog_refresh_due_at = app.clock().steady_now();
  }
  {
    auto emitted = co_await emit_state(app, scope);
    if (!emitted) co_return emitted;
  }
  // Sent while the cycle lock is still held: the worker can take the request at once, but its
  // cycle starts after this method returns.
  co_await wake_sync_worker(true, false);
  co_return SyncResult{};
}

std::expected<void, std::string> register_experience_sync(Application& app) {
  auto manager = std::make_shared<ExperienceSyncManager>();
  // One object registered under two types, so the concrete manager and the service interface share
  // the same state and worker. No worker is started here.
  app.manage(manager);
  app.manage<app::ExperienceSyncService>(manager);
  return {};
}

}  // namespace corvane::sync
