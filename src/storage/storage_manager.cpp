/*
 * Holds the single active account scope behind a read-write lock and lets storage work check that
 * its snapshot still names that scope. Activation prepares directories and legacy stores first and
 * commits the new generation and record last, all under one exclusive hold. Storage work takes a
 * snapshot without a lock and later has its user, location and generation compared with the live
 * record. Activation and clearing pass through the turnstile mutex before the scope lock, in that
 * order, and let go of it once the exclusive hold is theirs.
 */
#include "storage/storage_manager.hpp"

#include <limits>

#include "foundation/base64.hpp"
#include "storage/legacy_migration.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

// Makes an id usable as one directory name: the URL-safe alphabet has no slash, so an id cannot
// add path levels. For example "ab" becomes "YWI", with the trailing "=" left off.
std::string encode_scope_dir_name(std::string_view id) {
  return base64_encode(id, Base64Alphabet::url_safe, Base64Padding::none);
}

std::expected<void, std::string> StorageManager::activate_scope(const StorageHost& host, std::string_view user_id,
                                                                std::string_view display_name,
                                                                std::string_view location_id) {
  // New works in with_current_scope need this mutex too, so they queue here while the writer waits
  // for running ones to finish. It is released before the slow directory work below.
  std::unique_lock gate(turnstile_);
  auto guard = scope_.write();
  gate.unlock();
  if (!guard) return std::unexpected(std::string(kScopeLockPoisoned));

  const std::uint64_t current = generation_.load(std::memory_order_acquire);
  // At the maximum, current + 1 would wrap to 0, so activation stops before it touches the disk.
  if (current == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(kGenerationExhausted));

  // Built in a local, so every early return below leaves the old scope active; directories already
  // created by then stay.
  ActiveScope next{
      .location_subdir = "locations/" + encode_scope_dir_name(location_id),
      .user_subdir = "users/" + encode_scope_dir_name(user_id),
      .user_id = std::string(user_id),
      .display_name = std::string(display_name),
      .location_id = std::string(location_id),
      .generation = current + 1,
  };

  auto data_dir = resolve_app_data_dir(host);
  if (!data_dir) return std::unexpected(data_dir.error());
  const fs::path location_dir = *data_dir / next.location_subdir;
  const fs::path user_dir = *data_dir / next.user_subdir;

  FileOps& files = host.fs();
  if (auto ec = files.create_directories(location_dir))
    return std::unexpected("Failed creating location storage directory '" + location_dir.string() + "': " + error_text(ec));
  if (auto ec = files.create_directories(user_dir))
    return std::unexpected("Failed creating user storage directory '" + user_dir.string() + "': " + error_text(ec));

  // Runs after both target directories exist and before the commit, so no snapshot of the new
  // scope can be taken until the migration has succeeded.
  if (auto migrated = migrate_legacy_stores(*data_dir, user_dir, location_dir, files); !migrated)
    return std::unexpected(migrated.error());

  // is_current_scope reads this counter without the lock, so holders of an older generation are
  // refused from here on, even before the record is replaced.
  generation_.store(next.generation, std::memory_order_release);
  **guard = std::move(next);
  return {};
}

void StorageManager::clear_scope() noexcept {
  std::unique_lock gate(turnstile_);
  auto guard = scope_.write();
  gate.unlock();
  if (!guard) return;
  const std::uint64_t current = generation_.load(std::memory_order_acquire);
  // Saturate rather than wrap: a wrapped counter would let ancient snapshots match again.
  if (current != std::numeric_limits<std::uint64_t>::max())
    generation_.store(current + 1, std::memory_order_release);
  // With generation 7 active, clearing stores 8 and the next activation gets 9; a snapshot from 7
  // stays stale even for the same user and location.
  guard->get().reset();
}

std::expected<StorageScope, std::string> StorageManager::current_scope(const StorageHost& host) const {
  auto guard = scope_.read();
  if (!guard) return std::unexpected(std::string(kScopeLockPoisoned));
  const std::optional<ActiveScope>& active = **guard;
  if (!active) return std::unexpected(std::string(kAuthenticationRequired));
  auto data_dir = resolve_app_data_dir(host);
  if (!data_dir) return std::unexpected(data_dir.error());
  return StorageScope{
      .user_dir = *data_dir / active->user_subdir,
      .location_dir = *data_dir / active->location_subdir,
      .user_id = active->user_id,
      .display_name = active->display_name,
      .location_id = active->location_id,
      .generation = active->generation,
  };
}

bool StorageManager::is_current_scope(std::string_view user_id, std::string_view location_id,
                                      std::uint64_t generation) const noexcept {
  // A stale generation is refused without waiting for the lock.
  if (generation_.load(std::memory_order_acquire) != generation) return false;
  auto guard = scope_.read();
  if (!guard) return false;
  const std::optional<ActiveScope>& active = **guard;
  // The counter alone does not settle it: after a clearing it can equal the given generation with
  // no scope active, and a writer may commit between the load above and the lock.
  return active && active->user_id == user_id && active->location_id == location_id &&
         active->generation == generation;
}

std::expected<void, std::string> StorageManager::ensure_current_scope(const StorageScope& scope) const {
  auto guard = scope_.read();
  if (!guard) return std::unexpected(std::string(kScopeLockPoisoned));
  const std::optional<ActiveScope>& active = **guard;
  if (!active || active->user_id != scope.user_id || active->location_id != scope.location_id ||
      active->generation != scope.generation)
    return std::unexpected(std::string(diagnostics::kStaleScope));
  return {};
}

bool StorageManager::has_active_scope() const noexcept {
  auto guard = scope_.read();
  return guard && (**guard).has_value();
}

std::optional<std::uint64_t> StorageManager::active_generation() const noexcept {
  auto guard = scope_.read();
  if (!guard || !(**guard)) return std::nullopt;
  return (**guard)->generation;
}

void StorageManager::poison_for_test() noexcept { scope_.poison_for_test(); }

std::expected<void, std::string> require_storage_scope(const StorageManager& manager, const StorageScope& scope) {
  // A poisoned lock also comes out as the stale error here, whereas ensure_current_scope reports
  // it under its own text.
  if (!manager.is_current_scope(scope.user_id, scope.location_id, scope.generation))
    return std::unexpected(std::string(diagnostics::kStaleScope));
  return {};
}

std::expected<ScopedStorage, std::string> current_storage_scope(const StorageManager& manager,
                                                                const StorageHost& host) {
  auto scope = manager.current_scope(host);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Only the manager's address is kept, so the manager must outlive the pair and any thread it is
  // handed to.
  return ScopedStorage{&manager, host, std::move(*scope)};
}

std::expected<void, std::string> require_storage_scope(const ScopedStorage& scoped) {
  return require_storage_scope(*scoped.manager, scoped.scope);
}

}  // namespace corvane::storage
