#pragma once
// Saved networks per signed-in user: the two network fields of the preferences, the password
// bundle (one secret per user in the credential store, or its private file), the record of
// which backend holds it, and the per-user network-operation lock that serialises them all.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/guarded.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_commands.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::network {

inline constexpr std::string_view kCredentialsTarget = "tamberlo_lib::network_credentials";
inline constexpr std::string_view kSecretServiceUnavailable = "Secret Service is unavailable";
inline constexpr std::string_view kCredentialUnavailable = "network_credential_unavailable";
// A network command refused because the credential store did not answer in time; by then
// nothing had been written.
inline constexpr std::string_view kCredentialStoreNoAnswer = "network_credential_store_no_answer";
inline constexpr std::string_view kVersionUnsupported = "network_credentials_version_unsupported";
inline constexpr std::string_view kNetworkNotSelected = "network_not_selected";
inline constexpr std::string_view kSsidRequired = "network_ssid_required";
inline constexpr std::string_view kSsidTooLong = "network_ssid_too_long";
inline constexpr std::string_view kPasswordTooLong = "network_password_too_long";
inline constexpr std::string_view kBundleLabel = "Corvane Controller network credentials";
inline constexpr std::size_t kMaxSsidBytes = 32;
inline constexpr std::size_t kMaxPasswordBytes = 64;

// SSIDs and passwords are byte strings: no trimming, no case folding, limits in bytes.
std::expected<void, std::string> validate_network_input(std::string_view ssid, std::string_view password);

// SSID to password, ascending byte order; an empty password is an open network.
struct CredentialBundle {
  std::uint8_t version = 1;
  std::map<std::string, std::string> passwords;
};
// Compact JSON, "version" then "passwords".
std::string serialize_bundle(const CredentialBundle& bundle);
// One JSON value and trailing whitespace; both fields required, no field twice.
std::expected<CredentialBundle, std::string> parse_bundle(std::string_view bytes);

// "network:" + base64url(user id), no padding.
std::string bundle_entry_name(std::string_view user_id);

struct LoadedCredentials {
  storage::StorageScope scope;
  CredentialBundle bundle;
  std::optional<storage::CredentialMetadata> metadata;
};

// Where the bundle lives: the credential store and the data directory.
struct CredentialBackends {
  std::function<std::shared_ptr<storage::secure_storage::CredentialStore>()> store =
      [] { return storage::secure_storage::credential_store(); };
  storage::FileOps* files = &storage::real_file_ops();
  // One call of the credential store at most: what a write may wait from when it was asked.
  std::chrono::milliseconds call_timeout = storage::secure_storage::SecretServiceOptions{}.timeout;
  // How long a failed look-up of the passwords is remembered before a read starts another;
  // after a look-up the store did not answer, the next one starts on its own this much later.
  std::chrono::milliseconds failed_lookup_memory{30000};
};

// Credential-store calls made on this thread while it lives end by `deadline` (a failed
// call then answers storage::secure_storage::kStoreNoAnswer).
class StoreDeadline {
 public:
  explicit StoreDeadline(std::chrono::steady_clock::time_point deadline);
  ~StoreDeadline();
  StoreDeadline(const StoreDeadline&) = delete;
  StoreDeadline& operator=(const StoreDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

struct NetworkSelection {
  std::string ssid;
  std::string password;
};

// A held network operation: the scope it was taken in, with both locks.
class NetworkOperationGuard;

// One per process: the lock registry and the operations on the saved networks.
class NetworkCredentialManager final : public storage::NetworkSettings {
 public:
  NetworkCredentialManager(storage::SettingsAccess access, storage::StorageHost host, CredentialBackends backends = {})
      : access_(access), host_(std::move(host)), backends_(std::move(backends)) {}

  // storage::NetworkSettings
  std::expected<std::unique_ptr<storage::NetworkOperation>, std::string> begin_network_operation() override;
  Task<std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>> lock_network_operation(
      storage::StorageScope scope, boost::asio::thread_pool& blocking) override;
  std::expected<storage::Preferences, std::string> load_network_preferences(storage::NetworkOperation& operation) override;
  std::expected<storage::PreferencesReadiness, std::string> load_preferences_and_network_ready(
      const storage::StorageScope& scope) override;
  std::expected<storage::PreferencesReadiness, std::string> preferences_and_network_ready(
      storage::NetworkOperation& operation) override;

  // The current scope's operation, waiting without a runtime thread.
  Task<std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>> begin_network_operation_async(
      boost::asio::thread_pool& blocking);

  // {preferences, network_ready} of the current scope.
  std::expected<storage::PreferencesReadiness, std::string> load_network_settings();
  // The selected SSID with its password; the lock is released before this returns.
  std::expected<NetworkSelection, std::string> load_selected_network_credential();
  // The same inside a held operation (blocking pool).
  std::expected<NetworkSelection, std::string> selected_network_credential(storage::NetworkOperation& operation);
  // From a coroutine: the lock awaited, the reads (credential store included) on `blocking`.
  Task<std::expected<storage::PreferencesReadiness, std::string>> load_network_settings_async(
      boost::asio::thread_pool& blocking);
  Task<std::expected<NetworkSelection, std::string>> load_selected_network_credential_async(
      boost::asio::thread_pool& blocking);

  std::expected<LoadedCredentials, std::string> load_credential_bundle(const storage::StorageScope& scope,
                                                                      bool allow_missing);
  std::expected<void, std::string> save_credential_bundle(LoadedCredentials& loaded);
  std::expected<void, std::string> prune_credential_bundle(LoadedCredentials& loaded,
                                                           const storage::Preferences& preferences);
  // The same once a change is saved: when only this clean-up goes unanswered by the store, the
  // change stands (every SSID the saved preferences name keeps its password, whether or not
  // the unanswered write lands later) and the passwords left over go with the next save.
  std::expected<void, std::string> prune_after_change(LoadedCredentials& loaded,
                                                      const storage::Preferences& preferences);
  // Both answer the stored record as their write left it (display flags saved meanwhile included).
  std::expected<storage::Preferences, std::string> save_preferences(const storage::StorageScope& scope,
                                                                    const storage::Preferences& preferences);
  std::expected<storage::Preferences, std::string> save_network_state(const storage::StorageScope& scope,
                                                                      const storage::Preferences& preferences,
                                                                      LoadedCredentials& loaded);

  const storage::SettingsAccess& access() const { return access_; }
  std::chrono::milliseconds call_timeout() const { return backends_.call_timeout; }
  // Before the first command only.
  void set_call_timeout(std::chrono::milliseconds timeout) { backends_.call_timeout = timeout; }

  // The credential-store calls run there from now on (the disk pool until then).
  void use_bus_pool(BusPool& pool) { bus_ = &pool; }
  // Told, with the user's scope and the new revision, whenever what is known of the user's
  // passwords changes other than by a write the caller answers itself: a look-up ended, or the
  // store answered again. Set before the first command only.
  void on_known_passwords_changed(std::function<void(const storage::StorageScope&, std::uint64_t)> changed) {
    known_changed_ = std::move(changed);
  }
  // The preferences and whether the selected network has a password, without the network
  // operation lock (a write holds it across the credential store) and without waiting on the
  // store: from the passwords last loaded or written in this process. While those are not
  // known the answer is "not ready" with the status "looking_up" (or "store_not_answering"
  // once a look-up went unanswered), and the passwords are looked up on the bus pool beside
  // it; a look-up the store did not answer is tried again on its own after a pause, as long
  // as the scope lasts, and a failed one is not tried again for a while.
  Task<std::expected<storage::PreferencesReadiness, std::string>> read_preferences_and_network_ready(
      storage::StorageScope scope, boost::asio::thread_pool& blocking) override;

 private:
  struct KnownPasswords {
    std::optional<std::set<std::string>> with_password;  // none: not known yet
    std::uint64_t changes = 0;                            // the revision of the last change
    bool looking = false;
    bool no_answer = false;   // the last look-up went unanswered
    bool unreadable = false;  // the last look-up failed otherwise: no network counts as ready
    std::chrono::steady_clock::time_point retry_after{};
  };
  struct KnownReadiness {
    bool bundle_known = false;  // false: a look-up is wanted
    bool ready = false;
    storage::NetworkCredentialStatus status = storage::NetworkCredentialStatus::looking_up;
    std::uint64_t revision = 0;
  };
  // Which SSIDs of the user's bundle have a password, as last loaded or written.
  void remember_passwords(const storage::StorageScope& scope, const CredentialBundle& bundle);
  KnownReadiness known_password(const storage::StorageScope& scope, const std::string& ssid) const;
  // Starts the look-up of the user's passwords, unless one runs or failed a moment ago.
  void look_up_passwords(const storage::StorageScope& scope, boost::asio::thread_pool& blocking, Executor executor);
  // One look-up, then another after a pause for as long as the store does not answer.
  Task<void> look_up_until_answered(storage::StorageScope scope, boost::asio::thread_pool& blocking);
  // One attempt on a pool thread: true when the store did not answer.
  bool look_up_once(const storage::StorageScope& scope, std::uint64_t changes);
  void tell_known_changed(const storage::StorageScope& scope, std::uint64_t revision);
  std::expected<LoadedCredentials, std::string> read_credential_bundle(const storage::StorageScope& scope,
                                                                      bool allow_missing);

  std::expected<std::unique_ptr<storage::NetworkOperation>, std::string> lock_for(storage::StorageScope scope);
  std::expected<std::optional<storage::SecretBytes>, std::string> read_bundle(const std::string& user_id,
                                                                              storage::SecretBackend backend);
  std::expected<void, std::string> write_bundle(const std::string& user_id, std::string_view bytes,
                                                storage::SecretBackend backend);

  storage::SettingsAccess access_;
  storage::StorageHost host_;
  CredentialBackends backends_;
  storage::NetworkOperationLocks locks_;
  BusPool* bus_ = nullptr;
  std::function<void(const storage::StorageScope&, std::uint64_t)> known_changed_;
  mutable std::mutex known_mutex_;
  std::uint64_t known_revision_ = 0;  // for every user of the process
  std::unordered_map<std::string, KnownPasswords> known_passwords_;  // by user folder
};

}  // namespace corvane::network
