#pragma once
// The bodies of `get_settings` and `update_preferences`, and what they need of the network
// subsystem (the preferences as it loads them, its per-scope operation lock).
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/async.hpp"
#include "foundation/guarded.hpp"
#include "foundation/runtime.hpp"
#include "storage/data_dir.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::storage {

inline constexpr std::string_view kCredentialRegistryPoisoned = "credential registry lock poisoned";
inline constexpr std::string_view kNetworkOperationsFile = "network_operations.json";
inline constexpr std::string_view kLegacyNetworkUnmigrated = "legacy_network_credentials_unmigrated";

// How far `network_ready` is known: from a bundle that was read, not yet (its look-up still
// runs), or not while the credential store does not answer. Only `known` makes a false
// `network_ready` mean that the password is missing.
enum class NetworkCredentialStatus : std::uint8_t { known, looking_up, store_not_answering };

struct PreferencesReadiness {
  Preferences preferences;
  bool network_ready = false;
  NetworkCredentialStatus credential_status = NetworkCredentialStatus::known;
  // Rises with every change of what the process knows of the passwords, so that of two
  // answers the page keeps the later.
  std::uint64_t credential_revision = 0;
};

// {"status": "known" | "looking_up" | "store_not_answering", "revision": n}
Json network_credentials_json(const PreferencesReadiness& readiness);

// The answer of `get_settings`.
struct SettingsSnapshot {
  std::uint64_t scope_generation = 0;
  RoomMap rooms;
  std::map<std::string, std::string> rfid_tag_names;
  Preferences preferences;
  bool network_ready = false;
  Json network_credentials;
};
// The six members in this order.
Json to_json(const SettingsSnapshot& snapshot);

// A begun network operation: its scope and the held operation locks, released on destruction.
class NetworkOperation {
 public:
  virtual ~NetworkOperation() = default;
  virtual const StorageScope& scope() const = 0;
};

// The network-operation locks of one process: an asynchronous mutex per user folder, then the
// exclusive lock of another process's reach on "network_operations.lock". Copies share them.
class NetworkOperationLocks {
 public:
  NetworkOperationLocks();
  // Waits for the mutex without holding a thread; the file lock's wait runs on `blocking`.
  // The scope is checked before and after each wait ("stale_scope").
  Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> lock(const StorageManager& storage,
                                                                           StorageScope scope, FileOps& files,
                                                                           boost::asio::thread_pool& blocking) const;
  // The same for a thread that may wait (the blocking pool, never a runtime thread).
  std::expected<std::unique_ptr<NetworkOperation>, std::string> lock_blocking(const StorageManager& storage,
                                                                             StorageScope scope,
                                                                             FileOps& files) const;

 private:
  std::expected<AsyncMutex, std::string> mutex_for(const StorageScope& scope) const;
  std::shared_ptr<Guarded<std::unordered_map<std::string, AsyncMutex>>> registry_;
};

// What the settings commands use of the network subsystem. The plain calls may wait on a
// disk, a lock of another process or the credential store: blocking pool only.
class NetworkSettings {
 public:
  virtual ~NetworkSettings() = default;
  // The current scope with the scope's network operation lock held.
  virtual std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() = 0;
  // The same for `scope`, waiting without a thread of the runtime.
  virtual Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> lock_network_operation(
      StorageScope scope, boost::asio::thread_pool& blocking);
  // The stored preferences of the operation's scope.
  virtual std::expected<Preferences, std::string> load_network_preferences(NetworkOperation& operation) = 0;
  // The preferences and whether the selected network has a saved password, inside an
  // operation of its own for `scope` ("stale_scope" when it is no longer active).
  virtual std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(
      const StorageScope& scope) = 0;
  // The same inside a held operation.
  virtual std::expected<PreferencesReadiness, std::string> preferences_and_network_ready(NetworkOperation& operation);
  // What a read of the settings needs, for a coroutine. By default inside an operation of its
  // own (the lock taken without a thread, the reads on `blocking`).
  virtual Task<std::expected<PreferencesReadiness, std::string>> read_preferences_and_network_ready(
      StorageScope scope, boost::asio::thread_pool& blocking);
};

// load_preferences_and_network_ready for a coroutine: the lock taken without a thread, the
// reads on the blocking pool.
Task<std::expected<PreferencesReadiness, std::string>> load_preferences_and_network_ready_async(
    NetworkSettings& network, StorageScope scope, boost::asio::thread_pool& blocking);

// Stands in until the network subsystem brings its credential bundle: it serialises the
// preferences changes per scope as the network operations do, and knows no saved password,
// so no network counts as ready. A legacy record that still holds a network (and its
// password) is refused rather than rewritten, so the password is never dropped.
class LocalNetworkSettings final : public NetworkSettings {
 public:
  LocalNetworkSettings(SettingsAccess access, StorageHost host) : access_(access), host_(std::move(host)) {}

  std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() override;
  Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> lock_network_operation(
      StorageScope scope, boost::asio::thread_pool& blocking) override;
  std::expected<Preferences, std::string> load_network_preferences(NetworkOperation& operation) override;
  std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(
      const StorageScope& scope) override;

 private:
  SettingsAccess access_;
  StorageHost host_;
  NetworkOperationLocks locks_;
};

// `get_settings`: the settings snapshot of the current scope as compact JSON bytes.
std::expected<std::string, std::string> get_settings(const SettingsAccess& access, const StorageHost& host,
                                                     NetworkSettings& network);
// The same from a coroutine: the network lock awaited, every read on the blocking pool.
Task<std::expected<std::string, std::string>> get_settings_async(SettingsAccess access, StorageHost host,
                                                                 NetworkSettings& network,
                                                                 boost::asio::thread_pool& blocking);

// `update_preferences`: sets the two display flags; the selected and manual networks stay.
// `reload_room_displays` runs after a successful save.
// A record of the old form moves its network out first, inside a network operation.
std::expected<Preferences, std::string> update_preferences(const SettingsAccess& access, const StorageHost& host,
                                                           NetworkSettings& network, bool require_device,
                                                           bool show_unavailable_devices_room_menu,
                                                           const std::function<void()>& reload_room_displays);
// The same from a coroutine: the write on the blocking pool.
Task<std::expected<Preferences, std::string>> update_preferences_async(SettingsAccess access, StorageHost host,
                                                                       NetworkSettings& network, bool require_device,
                                                                       bool show_unavailable_devices_room_menu,
                                                                       std::function<void()> reload_room_displays,
                                                                       boost::asio::thread_pool& blocking);

}  // namespace corvane::storage
