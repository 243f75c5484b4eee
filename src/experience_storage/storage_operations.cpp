/*
 * Lets callers that hold a ScopedStorageHandle run the store operations that themselves work on an
 * OperationContext. Apart from the scope check, each function packs its arguments into a lambda
 * and gives it to run_storage_operation, which supplies the context; the lambda then calls the
 * overload of the same name that takes that context. Captures are by value or by move, with string
 * views turned into owned strings, so no lambda refers to the caller's memory. No state is kept
 * here between calls, and the rules of each operation live in the context overloads.
 */
#include "experience_storage/storage_operations.hpp"

#include <utility>

#include "experience_storage/worker.hpp"

namespace corvane::experience_storage {

// Answers directly, without run_storage_operation and so without an OperationContext. Both
// handle.worker and its host are dereferenced unchecked, so the handle must have them set. The
// storage:: qualifier names the function of that namespace, which takes the manager and the scope
// apart.
std::expected<void, std::string> require_storage_scope(const ScopedStorageHandle& handle) {
  return storage::require_storage_scope(handle.worker->host->storage_manager(), handle.scope);
}

StorageResult<PresentedRecords> list_experiences(const ScopedStorageHandle& handle) {
  // The overload is chosen by the argument's type: passing ctx reaches the operation itself, while
  // passing the handle would come back to this wrapper and queue another run.
  return run_storage_operation(handle, [](OperationContext& ctx) { return list_experiences(ctx); });
}

StorageResult<ExperienceDocuments> list_experience_documents(const ScopedStorageHandle& handle) {
  return run_storage_operation(handle, [](OperationContext& ctx) { return list_experience_documents(ctx); });
}

StorageResult<std::vector<std::string>> list_experience_ids(const ScopedStorageHandle& handle) {
  return run_storage_operation(handle, [](OperationContext& ctx) { return list_experience_ids(ctx); });
}

StorageResult<LocalExperienceRecord> create_local_experience(const ScopedStorageHandle& handle,
                                                             std::string_view experience_id,
                                                             const ExperienceContent& content) {
  // A captured string_view would copy just a pointer and a length, leaving the text with the
  // caller; the std::string takes the characters too. The content is captured whole, nodes and
  // edges included, so later changes to the caller's object do not reach the operation.
  return run_storage_operation(handle, [id = std::string(experience_id), content](OperationContext& ctx) {
    return create_local_experience(ctx, id, content);
  });
}

StorageResult<LocalExperienceRecord> save_local_experience(const ScopedStorageHandle& handle,
                                                           std::string_view experience_id,
                                                           std::string_view expected_content_hash,
                                                           const ExperienceContentPatch& patch,
                                                           ExperienceSaveReason reason, bool initialized,
                                                           const ExperienceViewport& viewport, SavedAnswer answer) {
  // The lambda is not mutable, so its captures are const inside the call: the operation can read
  // the patch and the hash but cannot move out of them.
  return run_storage_operation(handle, [id = std::string(experience_id), hash = std::string(expected_content_hash),
                                        patch, reason, initialized, viewport, answer](OperationContext& ctx) {
    auto saved = save_local_experience(ctx, id, hash, patch, reason, initialized, viewport);
    // The success test must come first, since a failed save holds no record to reach into. With
    // SavedAnswer::metadata the caller must not count on the nodes and edges of the returned
    // record; the other fields are left as the save gave them. Any other answer returns the record
    // untouched, and an error passes through whichever answer was asked for.
    if (saved && answer == SavedAnswer::metadata) {
      // Let go where they were made, leaves first: far cheaper than on another thread later.
      release_json(saved->content.nodes);
      release_json(saved->content.edges);
    }
    return saved;
  });
}

// Unlike save_local_experience, this takes no expected content hash, so the caller states no
// version of the content that the view belongs to.
StorageResult<void> save_local_view(const ScopedStorageHandle& handle, std::string_view experience_id, bool initialized,
                                    const ExperienceViewport& viewport) {
  return run_storage_operation(handle, [id = std::string(experience_id), initialized, viewport](OperationContext& ctx) {
    return save_local_view(ctx, id, initialized, viewport);
  });
}

StorageResult<std::vector<PendingRevisionEntry>> list_pending_revisions(const ScopedStorageHandle& handle,
                                                                        std::string_view experience_id) {
  return run_storage_operation(handle, [id = std::string(experience_id)](OperationContext& ctx) {
    return list_pending_revisions(ctx, id);
  });
}

StorageResult<ExperienceRevision> load_pending_revision(const ScopedStorageHandle& handle, std::string_view experience_id,
                                                        const PendingRevisionEntry& entry) {
  return run_storage_operation(handle, [id = std::string(experience_id), entry](OperationContext& ctx) {
    return load_pending_revision(ctx, id, entry);
  });
}

// Two levels of outcome: an error means the operation failed, while an empty optional is a success
// without a catalog. Callers have to test both before reading it.
StorageResult<std::optional<CachedExperienceCatalog>> load_cached_catalog(const ScopedStorageHandle& handle) {
  return run_storage_operation(handle, [](OperationContext& ctx) { return load_cached_catalog(ctx); });
}

StorageResult<CachedExperienceCatalog> store_cached_catalog(const ScopedStorageHandle& handle, const RequestScope& request,
                                                            const std::optional<std::string>& etag,
                                                            const std::vector<ExperienceHeadSummary>& entries) {
  // Copies the whole vector, with the strings of each summary, so the cost grows with the size of
  // the catalog.
  return run_storage_operation(handle, [request, etag, entries](OperationContext& ctx) {
    return store_cached_catalog(ctx, request, etag, entries);
  });
}

StorageResult<void> supersede_equivalent_import(const ScopedStorageHandle& handle, const RequestScope& request,
                                                const std::vector<ExperienceHeadSummary>& entries) {
  return run_storage_operation(handle, [request, entries](OperationContext& ctx) {
    return supersede_equivalent_import(ctx, request, entries);
  });
}

StorageResult<std::vector<LocalExperienceFact>> collect_local_facts(const ScopedStorageHandle& handle,
                                                                    const std::optional<CachedExperienceCatalog>& catalog) {
  // An empty catalog is passed on as it is, not turned into an error here.
  return run_storage_operation(handle, [catalog](OperationContext& ctx) { return collect_local_facts(ctx, catalog); });
}

StorageResult<LocalExperienceRecord> acknowledge_pending_revision(const ScopedStorageHandle& handle,
                                                                  const RequestScope& request, SharedRevision uploaded,
                                                                  const UploadAcknowledgement& answer) {
  // Moving the shared pointer into the lambda keeps the revision alive for the operation without
  // copying its nodes and edges. It is dereferenced without a check, so the caller must pass a
  // non-null one. The request and the answer are plain copies.
  return run_storage_operation(handle, [request, uploaded = std::move(uploaded), answer](OperationContext& ctx) {
    return acknowledge_pending_revision(ctx, request, *uploaded, answer);
  });
}

StorageResult<LocalExperienceRecord> adopt_cloud_revision(const ScopedStorageHandle& handle, const RequestScope& request,
                                                          SharedCloudRevision revision,
                                                          const std::optional<std::string>& expected_local_hash,
                                                          bool new_only) {
  // The revision is handed over by pointer, as in acknowledge_pending_revision, and must not be
  // null either. An empty expected_local_hash stays empty on its way to the operation, so it
  // remains distinct from a hash that is an empty string.
  return run_storage_operation(handle, [request, revision = std::move(revision), expected_local_hash,
                                        new_only](OperationContext& ctx) {
    return adopt_cloud_revision(ctx, request, *revision, expected_local_hash, new_only);
  });
}

StorageResult<LocalExperienceRecord> read_local_experience(const ScopedStorageHandle& handle,
                                                           std::string_view experience_id) {
  return run_storage_operation(handle, [id = std::string(experience_id)](OperationContext& ctx) {
    return read_local_experience(ctx, id);
  });
}

StorageResult<LocalExperienceRecord> read_local_record(const ScopedStorageHandle& handle, std::string_view experience_id) {
  return run_storage_operation(handle, [id = std::string(experience_id)](OperationContext& ctx) {
    return read_local_record(ctx, id);
  });
}

StorageResult<void> verify_local_version(const ScopedStorageHandle& handle, const RequestScope& request,
                                         std::string_view experience_id, std::string_view expected_hash) {
  // The id and the hash are both strings, so swapping them would still compile; keep the order id,
  // then hash.
  return run_storage_operation(handle, [request, id = std::string(experience_id),
                                        hash = std::string(expected_hash)](OperationContext& ctx) {
    return verify_local_version(ctx, request, id, hash);
  });
}

StorageResult<SharedRevision> create_protective_checkpoint(const ScopedStorageHandle& handle, const RequestScope& request,
                                                           std::string_view experience_id,
                                                           std::string_view expected_hash) {
  // The return type is spelled out because the two return statements have different types,
  // std::unexpected and a shared pointer, from which a lambda cannot deduce one.
  return run_storage_operation(
      handle, [request, id = std::string(experience_id), hash = std::string(expected_hash)](
                  OperationContext& ctx) -> std::expected<SharedRevision, std::string> {
        auto revision = create_protective_checkpoint(ctx, request, id, hash);
        if (!revision) return std::unexpected(std::move(revision.error()));
        // Moves the revision into shared, const storage, so its content is not copied here and
        // later holders share one object that they cannot change. The result has the type
        // acknowledge_pending_revision takes, so a caller can pass it on as it is.
        return std::make_shared<const ExperienceRevision>(std::move(*revision));
      });
}

StorageResult<void> quarantine_rejected_revision(const ScopedStorageHandle& handle, std::string_view experience_id,
                                                 std::string_view revision_id, std::string_view reason) {
  // Three strings in a row, which the compiler cannot tell apart: experience, revision, reason.
  // The same order must hold in the parameters and in the call below.
  return run_storage_operation(handle, [id = std::string(experience_id), revision = std::string(revision_id),
                                        reason = std::string(reason)](OperationContext& ctx) {
    return quarantine_rejected_revision(ctx, id, revision, reason);
  });
}

StorageResult<void> record_cloud_action(const ScopedStorageHandle& handle, const RequestScope& request,
                                        const CloudActionJournal& journal) {
  // The journal is copied as a whole, so the caller may change or drop its own once this call has
  // been made.
  return run_storage_operation(handle, [request, journal](OperationContext& ctx) {
    return record_cloud_action(ctx, request, journal);
  });
}

StorageResult<std::optional<CloudActionJournal>> load_cloud_action(const ScopedStorageHandle& handle,
                                                                   std::string_view experience_id) {
  return run_storage_operation(handle, [id = std::string(experience_id)](OperationContext& ctx) {
    // The view points into the lambda's own string, which lives as long as the lambda and so
    // through the call. An empty optional in the result is again a success, not an error.
    return load_cloud_action(ctx, std::string_view(id));
  });
}

StorageResult<void> complete_cloud_action(const ScopedStorageHandle& handle, const RequestScope& request,
                                          std::string_view experience_id, std::string_view resolution_revision_id) {
  // Just the two ids are passed, not the journal; both are also members of CloudActionJournal, so
  // a caller holding a loaded one can take them from there.
  return run_storage_operation(handle, [request, id = std::string(experience_id),
                                        resolution = std::string(resolution_revision_id)](OperationContext& ctx) {
    return complete_cloud_action(ctx, request, id, resolution);
  });
}

}  // namespace corvane::experience_storage
