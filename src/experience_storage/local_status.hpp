#pragma once
// Records as presented (the editor's view merged in), the local status record and the facts
// record of the cloud state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "experience_storage/records.hpp"
#include "experience_storage/store_files.hpp"

namespace corvane::experience_storage {

class StoreHost;

enum class LocalStatusState : std::uint8_t { saved, checkpoint_waiting, quarantined };
std::string_view to_string(LocalStatusState state) noexcept;

struct ExperienceLocalStatus {
  std::string experience_id;
  LocalStatusState state = LocalStatusState::saved;
  std::uint32_t pending_revision_count = 0;
  std::uint32_t quarantined_count = 0;
  bool backup_pending = true;
  bool operator==(const ExperienceLocalStatus&) const = default;
};
Json to_json(const ExperienceLocalStatus& status);

// One element of the cloud state's "facts"; every member is always written.
struct LocalExperienceFact {
  std::string experience_id;
  bool local_only = false;
  bool cloud_only = false;
  bool content_differs_from_cloud = false;
  bool local_content_not_checkpointed = false;
  std::uint32_t pending_revision_count = 0;
  bool cloud_update_available = false;
  bool divergent = false;
  bool latest_local_backed_up_but_not_current = false;
  std::optional<std::string> last_backed_up_at;
  bool uploading = false;
  std::optional<Json> error;  // an ExperienceCloudError object
};
Json to_json(const LocalExperienceFact& fact);

// The record with view.json's initialized flag and viewport when that file is a readable
// version-1 view; otherwise unchanged, with a warning for a bad file. Never fails.
LocalExperienceRecord present_record(storage::FileOps& files, const ExperiencePaths& paths, LocalExperienceRecord record);
// The same, in place, from the view file at `path`.
void present_view(storage::FileOps& files, const fs::path& path, LocalExperienceRecord& record);

// Entries named "*.json" (case-sensitive); 0 for a missing directory; saturates.
std::expected<std::uint32_t, std::string> count_json_entries(storage::FileOps& files, const fs::path& dir);
std::expected<ExperienceLocalStatus, std::string> build_local_status(storage::FileOps& files, const ExperiencePaths& paths,
                                                                     const LocalExperienceRecord& record);
// The same in two steps, for a body that counts while its own files are still being written:
// the folders' counts, then the status, with the revision files committed since (each one new
// ".json" name in "pending") added.
struct StatusCounts {
  std::expected<std::uint32_t, std::string> pending;
  std::expected<std::uint32_t, std::string> quarantined;
};
StatusCounts count_status_folders(storage::FileOps& files, const ExperiencePaths& paths);
std::expected<ExperienceLocalStatus, std::string> local_status_from(const StatusCounts& counts,
                                                                    const LocalExperienceRecord& record,
                                                                    std::uint32_t pending_added = 0);

}  // namespace corvane::experience_storage
