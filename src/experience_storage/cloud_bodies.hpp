#pragma once
// The store's side of the cloud: the journal of the cloud action in flight, the catalog cache,
// the record reads the cloud-facing callers use, adoption of cloud revisions, protective
// checkpoints, acknowledgement, superseding and quarantine of pending revisions, and the
// local facts reported against the catalog. Each runs as a worker body.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experience_storage/experience_storage.hpp"
#include "experience_storage/local_status.hpp"
#include "experience_storage/records.hpp"

namespace corvane::experience_storage {

// The scope a cloud-side caller works for; only these three are compared.
struct RequestScope {
  std::string user_id;
  std::string location_id;
  std::uint64_t generation = 0;
  bool operator==(const RequestScope&) const = default;
};
RequestScope request_scope_of(const storage::StorageScope& scope);

// "stale_scope" unless user, location and generation are the active scope's.
std::expected<void, std::string> check_request_scope(const RequestScope& request, const storage::StorageScope& active);

// What the store takes of a revision downloaded from the cloud.
struct CloudRevision {
  std::string revision_id;
  std::string experience_id;
  std::string content_hash;
  std::string client_edited_at;
  std::string server_received_at;
  ReportedActor editor;
  ExperienceContent content;
};

// What the store takes of the cloud's answer to an upload.
struct UploadAcknowledgement {
  std::string revision_id;
  bool stored = false;
  bool head_advanced = true;  // false: "backup_only"
  std::string current_head_revision_id;
  std::string current_head_content_hash;
};

// {"code": reason, "retryable": false, and the other four null}: the cloud's refusal of the
// current content as a fact's error.
Json quarantine_cloud_error(std::string_view reason);

// --- journal and catalog cache --------------------------------------------------------------

std::expected<std::optional<CloudActionJournal>, std::string> load_cloud_action(OperationContext& ctx,
                                                                                 std::string_view experience_id);
std::expected<void, std::string> record_cloud_action(OperationContext& ctx, const RequestScope& request,
                                                     const CloudActionJournal& journal);
std::expected<void, std::string> complete_cloud_action(OperationContext& ctx, const RequestScope& request,
                                                       std::string_view experience_id,
                                                       std::string_view resolution_revision_id);
// A missing cache, a malformed one or one of another version is none (the last two warned).
std::expected<std::optional<CachedExperienceCatalog>, std::string> load_cached_catalog(OperationContext& ctx);
std::expected<CachedExperienceCatalog, std::string> store_cached_catalog(OperationContext& ctx, const RequestScope& request,
                                                                         const std::optional<std::string>& etag,
                                                                         const std::vector<ExperienceHeadSummary>& entries);

std::expected<LocalExperienceRecord, std::string> read_local_record(OperationContext& ctx, std::string_view experience_id);
std::expected<LocalExperienceRecord, std::string> read_local_experience(OperationContext& ctx,
                                                                        std::string_view experience_id);

// --- cloud revisions and pending upkeep -----------------------------------------------------

std::expected<LocalExperienceRecord, std::string> adopt_cloud_revision(OperationContext& ctx, const RequestScope& request,
                                                                       const CloudRevision& revision,
                                                                       const std::optional<std::string>& expected_local_hash,
                                                                       bool new_only);
std::expected<void, std::string> verify_local_version(OperationContext& ctx, const RequestScope& request,
                                                      std::string_view experience_id, std::string_view expected_hash);
std::expected<ExperienceRevision, std::string> create_protective_checkpoint(OperationContext& ctx,
                                                                            const RequestScope& request,
                                                                            std::string_view experience_id,
                                                                            std::string_view expected_hash);
std::expected<LocalExperienceRecord, std::string> acknowledge_pending_revision(OperationContext& ctx,
                                                                               const RequestScope& request,
                                                                               const ExperienceRevision& uploaded,
                                                                               const UploadAcknowledgement& answer);
std::expected<void, std::string> supersede_equivalent_import(OperationContext& ctx, const RequestScope& request,
                                                             const std::vector<ExperienceHeadSummary>& entries);
std::expected<void, std::string> quarantine_rejected_revision(OperationContext& ctx, std::string_view experience_id,
                                                              std::string_view revision_id, std::string_view reason);

// --- local facts ----------------------------------------------------------------------------

std::expected<LocalExperienceFact, std::string> compute_local_fact(storage::FileOps& files, const fs::path& location_dir,
                                                                   std::string_view experience_id,
                                                                   const LocalExperienceRecord* record,
                                                                   const ExperienceHeadSummary* entry);
std::expected<std::vector<LocalExperienceFact>, std::string> collect_local_facts(
    OperationContext& ctx, const std::optional<CachedExperienceCatalog>& catalog);

}  // namespace corvane::experience_storage
