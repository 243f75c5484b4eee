#pragma once
// Where the store's files live, how each is replaced atomically and read strictly.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "experience_storage/records.hpp"
#include "storage/file_ops.hpp"

namespace corvane::experience_storage {

namespace fs = std::filesystem;

inline constexpr std::string_view kExperiencesDir = "experiences";
inline constexpr std::string_view kCurrentFile = "current.json";
inline constexpr std::string_view kViewFile = "view.json";
inline constexpr std::string_view kPendingDir = "pending";
inline constexpr std::string_view kQuarantineDir = "quarantine";
inline constexpr std::string_view kSupersededDir = "superseded";
inline constexpr std::string_view kCloudActionFile = "cloud-action.json";
inline constexpr std::string_view kCloudCatalogFile = "cloud-catalog.json";
inline constexpr std::string_view kMigrationMarkerFile = "migration-v1.json";
inline constexpr std::string_view kLegacyStoreFile = "experiences.json";
inline constexpr std::string_view kMigrationStagingPrefix = "experiences-migration-v1-";
// Beside "experiences": experience folders set aside because their record cannot be read.
inline constexpr std::string_view kExperienceQuarantineDir = "experiences-quarantine";

struct ExperiencePaths {
  fs::path directory;
  fs::path current;
  fs::path view;
  fs::path pending;
  fs::path quarantine;
};

// "experiences"/<canonical id> and the four paths inside; "invalid_uuid:" + id. Touches nothing.
std::expected<ExperiencePaths, std::string> experience_paths(const fs::path& location_dir, std::string_view id);
// The same layout under any directory that holds experience directories (a staging directory).
ExperiencePaths paths_in(const fs::path& experience_dir);

// Kind of the entry itself, not following links; none when its metadata cannot be read.
std::optional<fs::file_type> entry_kind(storage::FileOps& files, const fs::path& path);
// The same for a listed entry, from the listing where it tells the kind.
std::optional<fs::file_type> entry_kind(storage::FileOps& files, const storage::DirEntry& entry);
// Deletes a file (not a directory) and says why it could not.
std::error_code remove_file(const fs::path& path);

// A file layer that can also tell why a deletion failed; the store deletes through it when
// the host's layer is one (tests fail single deletions there).
class FileRemoval {
 public:
  virtual ~FileRemoval() = default;
  virtual std::error_code remove_file(const fs::path& path) = 0;
};
std::error_code remove_store_file(storage::FileOps& files, const fs::path& path);

// "experience_storage_io:<context>:<path>:<message (os error n)>".
std::string storage_io_error(std::string_view context, const fs::path& path, const std::error_code& error);
std::string malformed_json_error(const fs::path& path, std::string_view message);

// An atomic replace cut before its commit: the exclusive temporary beside the target holds the
// bytes and is flushed, not yet renamed. Files staged side by side are committed one by one in
// the order their readers rely on. Dropped uncommitted, the temporary is deleted.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile() { abandon(); }

  // Renames the temporary over the target, then syncs the directory. On failure the target is
  // as it was and the temporary is gone.
  std::expected<void, std::string> commit();
  // The rename alone, for files renamed into one directory one after the other: the directory
  // is synced once after the last of them (sync_parent_directory).
  std::expected<void, std::string> rename_into_place();
  void abandon() noexcept;

 private:
  friend std::expected<StagedFile, std::string> stage_atomic_bytes(storage::FileOps&, const fs::path&, std::string_view);
  storage::FileOps* files_ = nullptr;
  fs::path target_;
  fs::path temporary_;
  int fd_ = -1;
};

// Makes the renames into the target's directory last; a failure is only logged, since the files
// are in place already.
void sync_parent_directory(storage::FileOps& files, const fs::path& target);
// The same for a directory whose entries changed (a removal, a move out of it).
void sync_store_directory(storage::FileOps& files, const fs::path& dir);

// The steps before the rename; on failure nothing is left behind.
std::expected<StagedFile, std::string> stage_atomic_bytes(storage::FileOps& files, const fs::path& target,
                                                          std::string_view bytes);

// Replaces `target` with `bytes` through an exclusive temporary beside it: written, synced,
// renamed over the target, the directory synced. On failure the target is as it was and the
// temporary is gone (a crash may leave one for the next open to clean).
std::expected<void, std::string> write_atomic_bytes(storage::FileOps& files, const fs::path& target,
                                                    std::string_view bytes);

template <class T>
std::expected<void, std::string> write_atomic_json(storage::FileOps& files, const fs::path& target, const T& record) {
  return write_atomic_bytes(files, target, serialize_record(record));
}

// The whole file read and parsed as a T: "experience_storage_io:read JSON file:..." or
// "malformed_json:<path>:<message>".
std::expected<std::string, std::string> read_store_bytes(storage::FileOps& files, const fs::path& path);
template <class T>
std::expected<T, std::string> read_json_file(storage::FileOps& files, const fs::path& path) {
  auto bytes = read_store_bytes(files, path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = parse_store_record<T>(*bytes);
  if (!record) return std::unexpected(malformed_json_error(path, record.error()));
  return record;
}

// The target name that `name` is a temporary of (".T.XXXXXX", six ASCII letters or digits).
std::optional<std::string> atomic_temporary_target(std::string_view name);
// The temporary name for a target, with six fresh random characters.
std::string atomic_temporary_name(std::string_view target);

// Deletes the temporaries of `target` in `dir`; a missing directory is nothing to clean.
std::expected<void, std::string> cleanup_atomic_temporaries(storage::FileOps& files, const fs::path& dir,
                                                            std::string_view target);
// The same over a listing of `dir` taken already; what it deletes leaves the listing.
using DirListing = std::expected<std::vector<storage::DirEntry>, std::error_code>;
std::expected<void, std::string> cleanup_atomic_temporaries(storage::FileOps& files, const fs::path& dir,
                                                            DirListing& listing, std::string_view target);

}  // namespace corvane::experience_storage
