#pragma once
// The twenty-one operations through which everything but the store's opening reads and
// changes the experience store. Each copies its arguments, waits its turn at the one worker
// gate, runs its body on the blocking pool under the caller's diagnostic context and answers
// "stale_scope" when the handle's scope stopped being the active one meanwhile.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "experience_storage/cloud_bodies.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/local_status.hpp"

namespace corvane::experience_storage {

template <class T>
using StorageResult = boost::asio::awaitable<std::expected<T, std::string>>;

// What storage work takes of the application: the managed store, the blocking pool and the
// store's host. The owner keeps the application alive as long as any copy of it lives.
struct StorageWorker {
  ExperienceStorage* storage = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  StoreHost* host = nullptr;
};

// The application handle with the storage scope a piece of storage work belongs to.
struct ScopedStorageHandle {
  std::shared_ptr<const StorageWorker> worker;
  storage::StorageScope scope;
};

// "stale_scope" unless the handle's scope is still the active one.
std::expected<void, std::string> require_storage_scope(const ScopedStorageHandle& handle);

using SharedRevision = std::shared_ptr<const ExperienceRevision>;
using SharedCloudRevision = std::shared_ptr<const CloudRevision>;

StorageResult<PresentedRecords> list_experiences(const ScopedStorageHandle& handle);
// `list_experiences` for an answer that carries every record: the records come back as text.
StorageResult<ExperienceDocuments> list_experience_documents(const ScopedStorageHandle& handle);
StorageResult<std::vector<std::string>> list_experience_ids(const ScopedStorageHandle& handle);
StorageResult<LocalExperienceRecord> create_local_experience(const ScopedStorageHandle& handle,
                                                             std::string_view experience_id,
                                                             const ExperienceContent& content);
// What a save hands back: the presented record, or only its id and metadata, when the caller
// answers nothing more (the content's nodes and edges are let go on the worker's thread then).
enum class SavedAnswer : std::uint8_t { record, metadata };
StorageResult<LocalExperienceRecord> save_local_experience(const ScopedStorageHandle& handle,
                                                           std::string_view experience_id,
                                                           std::string_view expected_content_hash,
                                                           const ExperienceContentPatch& patch,
                                                           ExperienceSaveReason reason, bool initialized,
                                                           const ExperienceViewport& viewport,
                                                           SavedAnswer answer = SavedAnswer::record);
StorageResult<void> save_local_view(const ScopedStorageHandle& handle, std::string_view experience_id, bool initialized,
                                    const ExperienceViewport& viewport);
StorageResult<std::vector<PendingRevisionEntry>> list_pending_revisions(const ScopedStorageHandle& handle,
                                                                        std::string_view experience_id);
StorageResult<ExperienceRevision> load_pending_revision(const ScopedStorageHandle& handle, std::string_view experience_id,
                                                        const PendingRevisionEntry& entry);
StorageResult<std::optional<CachedExperienceCatalog>> load_cached_catalog(const ScopedStorageHandle& handle);
StorageResult<CachedExperienceCatalog> store_cached_catalog(const ScopedStorageHandle& handle, const RequestScope& request,
                                                            const std::optional<std::string>& etag,
                                                            const std::vector<ExperienceHeadSummary>& entries);
StorageResult<void> supersede_equivalent_import(const ScopedStorageHandle& handle, const RequestScope& request,
                                                const std::vector<ExperienceHeadSummary>& entries);
StorageResult<std::vector<LocalExperienceFact>> collect_local_facts(const ScopedStorageHandle& handle,
                                                                    const std::optional<CachedExperienceCatalog>& catalog);
StorageResult<LocalExperienceRecord> acknowledge_pending_revision(const ScopedStorageHandle& handle,
                                                                  const RequestScope& request, SharedRevision uploaded,
                                                                  const UploadAcknowledgement& answer);
StorageResult<LocalExperienceRecord> adopt_cloud_revision(const ScopedStorageHandle& handle, const RequestScope& request,
                                                          SharedCloudRevision revision,
                                                          const std::optional<std::string>& expected_local_hash,
                                                          bool new_only);
StorageResult<LocalExperienceRecord> read_local_experience(const ScopedStorageHandle& handle,
                                                           std::string_view experience_id);
StorageResult<LocalExperienceRecord> read_local_record(const ScopedStorageHandle& handle, std::string_view experience_id);
StorageResult<void> verify_local_version(const ScopedStorageHandle& handle, const RequestScope& request,
                                         std::string_view experience_id, std::string_view expected_hash);
StorageResult<SharedRevision> create_protective_checkpoint(const ScopedStorageHandle& handle, const RequestScope& request,
                                                           std::string_view experience_id, std::string_view expected_hash);
StorageResult<void> quarantine_rejected_revision(const ScopedStorageHandle& handle, std::string_view experience_id,
                                                 std::string_view revision_id, std::string_view reason);
StorageResult<void> record_cloud_action(const ScopedStorageHandle& handle, const RequestScope& request,
                                        const CloudActionJournal& journal);
StorageResult<std::optional<CloudActionJournal>> load_cloud_action(const ScopedStorageHandle& handle,
                                                                   std::string_view experience_id);
StorageResult<void> complete_cloud_action(const ScopedStorageHandle& handle, const RequestScope& request,
                                          std::string_view experience_id, std::string_view resolution_revision_id);

}  // namespace corvane::experience_storage
