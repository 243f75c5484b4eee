/*
 * Turns a location and an experience id into store paths, and replaces files there so that a
 * reader finds either the old bytes or the new ones under the target name. A write goes to an
 * exclusively created temporary beside the target, is flushed, and is then renamed over it; the
 * directory is synced last so that the rename itself lasts. Between staging and rename a
 * StagedFile owns the temporary and its descriptor, and dropping it undoes the staging. The
 * cleanup functions recognise temporaries left by an interrupted write from the name pattern that
 * atomic_temporary_name produces, so the two must change together. Errors are returned as prefixed
 * strings, or as plain error codes from the deletions.
 */
#include "experience_storage/store_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "diagnostics/log.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/log_targets.hpp"

namespace corvane::experience_storage {
namespace {}  // namespace

// The folder is named by the parsed form of the id, not by the text passed in.
std::expected<ExperiencePaths, std::string> experience_paths(const fs::path& location_dir, std::string_view id) {
  auto canonical = parse_experience_id(id);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return paths_in(location_dir / kExperiencesDir / *canonical);
}

ExperiencePaths paths_in(const fs::path& dir) {
  return ExperiencePaths{dir, dir / kCurrentFile, dir / kViewFile, dir / kPendingDir, dir / kQuarantineDir};
}

std::optional<fs::file_type> entry_kind(storage::FileOps& files, const fs::path& path) {
  return files.entry_kind(path);
}

// A kind of none means the listing did not tell, so only then is the file layer asked.
std::optional<fs::file_type> entry_kind(storage::FileOps& files, const storage::DirEntry& entry) {
  if (entry.kind != fs::file_type::none) return entry.kind;
  return files.entry_kind(entry.path);
}

std::error_code remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

// The cast goes sideways from FileOps to a separate interface: a layer takes part by deriving from
// both. With any other layer the file is unlinked directly.
std::error_code remove_store_file(storage::FileOps& files, const fs::path& path) {
  if (auto* removal = dynamic_cast<FileRemoval*>(&files)) return removal->remove_file(path);
  return remove_file(path);
}

std::string storage_io_error(std::string_view context, const fs::path& path, const std::error_code& error) {
  return "experience_storage_io:" + std::string(context) + ":" + path.string() + ":" + storage::error_text(error);
}

std::string malformed_json_error(const fs::path& path, std::string_view message) {
  return "malformed_json:" + path.string() + ":" + std::string(message);
}

std::string atomic_temporary_name(std::string_view target) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, seeded once, so that concurrent writers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".";
  name += target;
  name += '.';
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(engine)];
  return name;
}

// A null files_ marks a handle that owns nothing. Clearing it in the source leaves one owner, so
// the source's destructor cannot delete the temporary the new handle still needs.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : files_(std::exchange(other.files_, nullptr)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  // Without this check a self-assignment would abandon the very file it is meant to keep.
  if (this != &other) {
    abandon();
    files_ = std::exchange(other.files_, nullptr);
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StagedFile::abandon() noexcept {
  // Makes a second call harmless, and also the destructor after a rename or a move.
  if (!files_) return;
  files_->close(fd_);
  files_->remove(temporary_);
  files_ = nullptr;
}

std::expected<StagedFile, std::string> stage_atomic_bytes(storage::FileOps& files, const fs::path& target,
                                                          std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto ec = files.create_directories(parent); ec) return std::unexpected(storage_io_error("create atomic JSON parent", parent, ec));
  }
  const std::string target_name = target.filename().string();
  // Owns nothing until a temporary exists. From then on every early return below closes and
  // deletes it through the destructor.
  StagedFile staged;
  while (true) {
    fs::path temp = parent / atomic_temporary_name(target_name);
    auto created = files.create_exclusive(temp);
    if (created) {
      // Kept as a plain pointer, so the file layer must outlive the handle.
      staged.files_ = &files;
      staged.target_ = target;
      staged.temporary_ = std::move(temp);
      staged.fd_ = *created;
      break;
    }
    // The random name is taken already: try another. Any other error ends the loop, since a new
    // name would not cure it.
    if (created.error() == std::errc::file_exists) continue;
    return std::unexpected(storage_io_error("open atomic JSON temporary file", target, created.error()));
  }
  if (auto ec = files.write_all(staged.fd_, bytes); ec)
    return std::unexpected("serialize_json:" + target.string() + ":" + storage::error_text(ec));
  // One flush carries the data to the disk; a second one on the same clean file would only
  // wait for the device again.
  if (auto ec = files.sync(staged.fd_); ec) return std::unexpected(storage_io_error("sync atomic JSON temporary file", target, ec));
  return staged;
}

// Needs a handle that still owns a temporary: files_ is dereferenced unchecked, so it must not be
// called on an empty, moved-from or already renamed one.
std::expected<void, std::string> StagedFile::rename_into_place() {
  storage::FileOps& files = *files_;
  if (auto ec = files.rename(temporary_, target_); ec) {
    // Clears files_ but leaves target_, which the error text still needs.
    abandon();
    return std::unexpected(storage_io_error("commit atomic JSON file", target_, ec));
  }
  files.close(fd_);
  // The temporary's name is gone and the descriptor closed. Letting go here keeps the destructor
  // from closing that number again, when it may belong to another file.
  files_ = nullptr;
  return {};
}

// A bare file name has an empty parent path, which means the working directory, so "." is synced
// in its place.
void sync_store_directory(storage::FileOps& files, const fs::path& dir) {
  // A change of the directory's entries lasts only once it is on disk; but the change is made,
  // so the operation has happened: reporting it as failed would leave the caller with a stale
  // view of what is stored.
  if (auto ec = files.sync_directory(dir.empty() ? fs::path(".") : dir); ec) {
    if (diagnostics::enabled(diagnostics::Level::warn, kExperienceStorageTarget))
      diagnostics::log_event(diagnostics::Level::warn, kExperienceStorageTarget, "experience_storage.write_atomic",
                             "Directory sync after atomic write failed",
                             Json{{"path", dir.string()}, {"error", storage::error_text(ec)}});
  }
}

void sync_parent_directory(storage::FileOps& files, const fs::path& target) {
  sync_store_directory(files, target.parent_path());
}

std::expected<void, std::string> StagedFile::commit() {
  // Taken before the rename, which clears files_ on success, while the directory sync still needs
  // the layer.
  storage::FileOps& files = *files_;
  const fs::path target = target_;
  if (auto renamed = rename_into_place(); !renamed) return renamed;
  sync_parent_directory(files, target);
  return {};
}

std::expected<void, std::string> write_atomic_bytes(storage::FileOps& files, const fs::path& target,
                                                    std::string_view bytes) {
  auto staged = stage_atomic_bytes(files, target, bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit();
}

std::expected<std::string, std::string> read_store_bytes(storage::FileOps& files, const fs::path& path) {
  auto bytes = files.read_file(path);
  if (!bytes) return std::unexpected(storage_io_error("read JSON file", path, bytes.error()));
  return std::move(*bytes);
}

// Splits at the last dot, since the target may hold dots itself: ".current.json.Ab12Cd" has it at
// index 13, so the suffix is "Ab12Cd" and the target "current.json". In ".Ab12Cd" the only dot is
// the leading one, so there is no target.
std::optional<std::string> atomic_temporary_target(std::string_view name) {
  if (name.empty() || name.front() != '.') return std::nullopt;
  const auto last = name.rfind('.');
  if (last == 0 || last == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = name.substr(last + 1);
  if (suffix.size() != 6) return std::nullopt;
  for (char c : suffix) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(name.substr(1, last - 1));
}

std::expected<void, std::string> cleanup_atomic_temporaries(storage::FileOps& files, const fs::path& dir,
                                                            std::string_view target) {
  auto listing = files.list_directory(dir);
  return cleanup_atomic_temporaries(files, dir, listing, target);
}

std::expected<void, std::string> cleanup_atomic_temporaries(storage::FileOps&, const fs::path& dir, DirListing& listing,
                                                            std::string_view target) {
  if (!listing) {
    if (listing.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(storage_io_error("read directory for temporary cleanup", dir, listing.error()));
  }
  auto& entries = *listing;
  for (auto it = entries.begin(); it != entries.end();) {
    // An entry that could not be read ends the cleanup; temporaries deleted before it stay deleted
    // and are out of the listing.
    if (it->error) return std::unexpected(storage_io_error("read temporary cleanup entry", dir, it->error));
    auto of = atomic_temporary_target(it->path.filename().string());
    if (!of || *of != target) {
      ++it;
      continue;
    }
    if (auto ec = remove_file(it->path); ec)
      return std::unexpected(storage_io_error("remove stale atomic temporary file", it->path, ec));
    // Erasing gives the next entry, so the iterator is not advanced here. Later users of the
    // listing then do not meet a file that is gone.
    it = entries.erase(it);
  }
  return {};
}

}  // namespace corvane::experience_storage
