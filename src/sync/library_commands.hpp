#pragma once
// The experience library commands: fetching one revision, opening a cloud-only experience,
// taking the cloud version or keeping the local one after a conflict, reviewing both versions,
// reloading a replaced record, reading history, restoring a revision, and running the sync
// engine on demand. Every failure is an ExperienceCloudError; results that hold a whole
// experience are answered as raw JSON bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_bodies.hpp"
#include "sync/experience_sync.hpp"

namespace corvane::sync {

inline constexpr std::chrono::seconds kHistoryLimit{15};

template <class T>
using CloudResult = std::expected<T, ExperienceCloudError>;

// One side of a version review.
struct ExperienceVersionSummary {
  std::string experience_id;
  std::optional<std::string> revision_id;
  std::string content_hash;
  std::string name;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::string edited_at;
  std::optional<std::string> editor_name;
};

struct ExperienceVersionReview {
  ExperienceVersionSummary local;
  ExperienceVersionSummary cloud;
  std::string local_precondition_hash;
};

Json to_json(const ExperienceVersionSummary& summary);
Json to_json(const ExperienceVersionReview& review);
// {experience_id, local, sync}: a record without its content.
Json local_experience_metadata(const LocalExperienceRecord& record);

// "versions_already_match" when the two hashes are the same bytes.
std::expected<void, ExperienceCloudError> ensure_versions_differ(std::string_view first, std::string_view second);

// "None", or "Some(<status>)".
std::string status_log_text(const std::optional<std::uint16_t>& status);

Task<CloudResult<app::BinaryBody>> get_experience_revision(Application& app, std::string experience_id,
                                                           std::string revision_id);
Task<CloudResult<app::BinaryBody>> open_cloud_experience(Application& app, std::string experience_id,
                                                         std::string expected_revision_id);
Task<CloudResult<app::BinaryBody>> use_cloud_experience(Application& app, std::string experience_id,
                                                        std::string reviewed_cloud_revision_id,
                                                        std::string reviewed_cloud_content_hash,
                                                        std::string reviewed_local_content_hash,
                                                        std::string reviewed_local_precondition_hash);
Task<CloudResult<ExperienceVersionReview>> review_experience_versions(Application& app, std::string experience_id);
Task<CloudResult<app::BinaryBody>> load_local_experience(Application& app, std::string experience_id,
                                                         std::string expected_content_hash,
                                                         std::uint64_t scope_generation);
Task<CloudResult<ExperienceHistoryPage>> get_experience_history(Application& app, std::string experience_id,
                                                                std::optional<std::string> cursor,
                                                                std::optional<std::string> lineage_id);
Task<CloudResult<Json>> continue_with_local_experience(Application& app, std::string experience_id,
                                                       std::string reviewed_cloud_revision_id,
                                                       std::string reviewed_cloud_content_hash,
                                                       std::string reviewed_local_content_hash,
                                                       std::string reviewed_local_precondition_hash);
Task<CloudResult<app::BinaryBody>> restore_experience_revision(Application& app, std::string experience_id,
                                                               std::string source_revision_id,
                                                               std::string reviewed_cloud_revision_id,
                                                               std::string reviewed_local_precondition_hash);
Task<CloudResult<Json>> retry_experience_sync(Application& app);
Task<CloudResult<Json>> refresh_experience_catalog(Application& app);

// Installs the ten bodies in the command table.
void install_experience_library_commands(Application& app);

}  // namespace corvane::sync
