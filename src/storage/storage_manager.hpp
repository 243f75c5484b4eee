#pragma once
// The one active account scope of the process (user and location directories) and its
// generation, which every activation and every clearing advances.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnostics/stale_scope.hpp"
#include "foundation/guarded.hpp"
#include "storage/data_dir.hpp"

namespace corvane::storage {

inline constexpr std::string_view kScopeLockPoisoned = "storage scope lock poisoned";
inline constexpr std::string_view kAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kGenerationExhausted = "storage scope generation exhausted";

// The record held under the scope lock: relative directories only.
struct ActiveScope {
  std::string location_subdir;  // "locations/" + encoded location id
  std::string user_subdir;      // "users/" + encoded user id
  std::string user_id;
  std::string display_name;
  std::string location_id;
  std::uint64_t generation = 0;
};

// Snapshot handed to storage work; holds no lock.
struct StorageScope {
  std::filesystem::path user_dir;
  std::filesystem::path location_dir;
  std::string user_id;
  std::string display_name;
  std::string location_id;
  std::uint64_t generation = 0;

  // Identity only: display name and directories take no part.
  bool same_scope(const StorageScope& other) const noexcept {
    return user_id == other.user_id && location_id == other.location_id &&
           generation == other.generation;
  }
};

// An independent copy of a snapshot.
inline StorageScope clone_storage_scope(const StorageScope& scope) { return scope; }

// RFC 4648 section 5 alphabet, no padding.
std::string encode_scope_dir_name(std::string_view id);

class StorageManager {
 public:
  StorageManager() = default;
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Opens a scope for the identity, replacing any active one, under the exclusive lock:
  // creates both directories, moves legacy root stores, then commits the next generation.
  // On error neither scope nor generation changes.
  std::expected<void, std::string> activate_scope(const StorageHost& host, std::string_view user_id,
                                                  std::string_view display_name,
                                                  std::string_view location_id);

  // Advances the generation and drops the scope; does nothing when the lock is poisoned.
  void clear_scope() noexcept;

  // "authentication_required" without a scope, "storage scope lock poisoned", or the data
  // directory's resolution error.
  std::expected<StorageScope, std::string> current_scope(const StorageHost& host) const;

  bool is_current_scope(std::string_view user_id, std::string_view location_id,
                        std::uint64_t generation) const noexcept;

  // "stale_scope" when the snapshot no longer names the active scope (or none is active).
  std::expected<void, std::string> ensure_current_scope(const StorageScope& scope) const;

  // Read lock only to ask; a poisoned lock counts as no scope.
  bool has_active_scope() const noexcept;
  // The active scope's generation, without resolving its paths; none as for has_active_scope.
  std::optional<std::uint64_t> active_generation() const noexcept;

  // Runs `work` once while the scope lock is held shared, when `expected` is still the
  // active scope. `work` gives std::expected<T, E> with E constructible from std::string;
  // the lock and stale errors come back in that E. The work is dropped unrun on refusal.
  // A work must not activate or clear a scope, nor call this again: it holds the lock.
  template <class Work>
  auto with_current_scope(const StorageScope& expected, Work work) const
      -> std::invoke_result_t<Work&&>;

  // Latest generation issued (activation or clearing).
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Swaps the flag to true and gives its old value: false only for the first caller.
  bool exchange_background_services_started() noexcept {
    return background_started_.exchange(true, std::memory_order_acq_rel);
  }
  bool background_services_started() const noexcept {
    return background_started_.load(std::memory_order_acquire);
  }

  // Tests: start the counter elsewhere (the exhausted-generation case).
  void set_generation_for_test(std::uint64_t value) noexcept {
    generation_.store(value, std::memory_order_release);
  }
  // Tests: the lock as a panicking writer would leave it.
  void poison_for_test() noexcept;

 private:
  // Taken by writers while they wait for the exclusive hold and briefly by new works, so a
  // waiting activation or clearing is not starved by a stream of works.
  mutable std::mutex turnstile_;
  mutable corvane::GuardedRw<std::optional<ActiveScope>> scope_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> background_started_{false};
};

template <class Work>
auto StorageManager::with_current_scope(const StorageScope& expected, Work work) const
    -> std::invoke_result_t<Work&&> {
  using Result = std::invoke_result_t<Work&&>;
  using Error = typename Result::error_type;
  static_assert(std::constructible_from<Error, std::string>,
                "the work's error must be constructible from an error text");
  std::unique_lock gate(turnstile_);
  auto guard = scope_.read();
  gate.unlock();
  if (!guard) return Result(std::unexpect, Error(std::string(kScopeLockPoisoned)));
  const std::optional<ActiveScope>& active = **guard;
  if (!active || active->user_id != expected.user_id || active->location_id != expected.location_id ||
      active->generation != expected.generation) {
    return Result(std::unexpect, Error(std::string(diagnostics::kStaleScope)));
  }
  return std::move(work)();
}

// "stale_scope" unless `scope` still names the active scope.
std::expected<void, std::string> require_storage_scope(const StorageManager& manager,
                                                       const StorageScope& scope);

// What storage work handed to another thread takes along: the data store's view of the
// application handle (the manager and the data-directory host) and the snapshot it runs in.
struct ScopedStorage {
  const StorageManager* manager = nullptr;
  StorageHost host;
  StorageScope scope;
};

// The current snapshot paired with copies of the handle; the error of `current_scope`.
std::expected<ScopedStorage, std::string> current_storage_scope(const StorageManager& manager,
                                                                const StorageHost& host);
// "stale_scope" unless the pair's snapshot still names the active scope.
std::expected<void, std::string> require_storage_scope(const ScopedStorage& scoped);

}  // namespace corvane::storage
