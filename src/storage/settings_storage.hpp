#pragma once
// Every read and change of a settings store: the operation entry (per-file transaction locks
// within the process), the transaction (scope check, store lock, read, check, apply, check,
// atomic write) and the apply steps of the settings operations.
//
// Lock order: registry (briefly), the file's transaction lock, the scope lock (shared), the
// store's lock file, then whatever the publisher takes (the AppState mutex).
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/guarded.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "shared/types.hpp"
#include "storage/file_ops.hpp"
#include "storage/settings_records.hpp"
#include "storage/settings_store.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::storage {

inline constexpr std::string_view kSettingsTarget = "tamberlo_lib::settings_storage";
inline constexpr std::string_view kRegistryPoisoned = "settings registry lock poisoned";
inline constexpr std::string_view kTransactionLockPoisoned = "settings transaction lock poisoned";
inline constexpr std::string_view kCommitUncertain = "storage_commit_uncertain: ";
inline constexpr std::string_view kRoomAlreadyExists = "room_already_exists";
inline constexpr std::string_view kRoomNotFound = "room_not_found";
inline constexpr std::string_view kIdentifyRecoveryPending = "identify_recovery_pending";

// Changes the section in place; an error text ends the operation without a write.
using ApplyStep = std::move_only_function<std::expected<void, std::string>(Json& section)>;

// Hands a committed (or read) section to the application state.
class SettingsPublisher {
 public:
  virtual ~SettingsPublisher() = default;
  virtual std::expected<void, std::string> publish_settings_section(SettingsStoreKind store,
                                                                    const Json& section) = 0;
};

// Room identifier to room, in stored order.
using RoomMap = std::vector<std::pair<std::string, shared::Room>>;
std::expected<RoomMap, std::string> read_room_map(const Json& section);
// The rooms section as written: each room in its ten-member form.
Json to_json(const RoomMap& rooms);

class SettingsStorage {
 public:
  explicit SettingsStorage(FileOps& files = real_file_ops()) : files_(&files) {}
  SettingsStorage(const SettingsStorage&) = delete;
  SettingsStorage& operator=(const SettingsStorage&) = delete;

  // The entry: serialises the operations on one store file within the process, runs the
  // transaction, logs `settings.failed` on failure. Gives the section afterwards.
  // `publisher` null: nothing is published (the scope activation's own reads).
  std::expected<Json, std::string> run_operation(const StorageManager& manager, SettingsPublisher* publisher,
                                                 const StorageScope& scope, SettingsStoreKind store,
                                                 std::string_view operation, bool create_if_missing,
                                                 ApplyStep apply = {});

  // A "read" converted into the caller's type: RoomMap, std::map<std::string, std::string>,
  // std::map<std::string, Json>, Json (raw preferences), Preferences,
  // std::optional<CredentialMetadata>. A failed conversion is not logged.
  template <class T>
  std::expected<T, std::string> read(const StorageManager& manager, SettingsPublisher* publisher,
                                     const StorageScope& scope, SettingsStoreKind store);

  // The store file of `store` in `scope`.
  static std::filesystem::path store_path(const StorageScope& scope, SettingsStoreKind store);

  FileOps& files() const noexcept { return *files_; }

  // Tests.
  std::size_t registry_size();
  void poison_registry_for_test() { registry_.poison_for_test(); }

 private:
  struct TransactionLock {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
  };

  std::expected<Json, std::string> transact(const StorageManager& manager, const StorageScope& scope,
                                            const std::filesystem::path& path, SettingsStoreKind store,
                                            bool create_if_missing, SettingsPublisher* publisher,
                                            std::string_view operation, ApplyStep& apply);

  FileOps* files_;
  Guarded<std::unordered_map<std::string, std::shared_ptr<TransactionLock>>> registry_;
};

template <class T>
std::expected<T, std::string> SettingsStorage::read(const StorageManager& manager, SettingsPublisher* publisher,
                                                    const StorageScope& scope, SettingsStoreKind store) {
  auto section = run_operation(manager, publisher, scope, store, "read", false);
  if (!section) return std::unexpected(std::move(section.error()));
  if constexpr (std::is_same_v<T, RoomMap>) {
    return read_room_map(*section);
  } else {
    return read_value<T>(*section);
  }
}

// What a caller needs to run settings operations: the managers and, for publishing
// operations, the application state's publisher.
struct SettingsAccess {
  SettingsStorage& settings;
  const StorageManager& storage;
  SettingsPublisher* publisher = nullptr;

  std::expected<Json, std::string> run_operation(const StorageScope& scope, SettingsStoreKind store,
                                                 std::string_view operation, bool create_if_missing,
                                                 ApplyStep apply = {}) const {
    return settings.run_operation(storage, publisher, scope, store, operation, create_if_missing, std::move(apply));
  }
  template <class T>
  std::expected<T, std::string> read(const StorageScope& scope, SettingsStoreKind store) const {
    return settings.template read<T>(storage, publisher, scope, store);
  }
};

// --- apply steps ----------------------------------------------------------------------------

// "save_preferences": merges the record's four keys, then drops the legacy `network`.
std::expected<void, std::string> apply_save_preferences(Json& section, const Preferences& preferences);
// "save_metadata": a null section becomes the record; otherwise the record is merged in.
std::expected<void, std::string> apply_save_metadata(Json& section, const CredentialMetadata& metadata);
// "set_name": the key gets the name, in place or appended.
std::expected<void, std::string> apply_set_name(Json& section, std::string key, std::string_view name);
// "remove_name": removes the key, keeping the others' order.
std::expected<void, std::string> apply_remove_name(Json& section, std::string_view key);

namespace room_edit {
struct Add {
  std::string id;
  shared::Room room;
};
struct Update {
  std::string id;
  shared::Room room;
};
struct Delete {
  std::string id;
};
struct Reorder {
  std::vector<std::string> ordered_ids;
};
}  // namespace room_edit
using RoomEdit = std::variant<room_edit::Add, room_edit::Update, room_edit::Delete, room_edit::Reorder>;

// "edit_room".
std::expected<void, std::string> apply_room_edit(Json& section, RoomEdit edit);

// The expectation of a guarded assignment: absent = unconditional; present with none = the
// room must be unassigned.
using ExpectedAssignment = std::optional<std::optional<std::string>>;

// "assign": sets, moves or clears one room's device.
std::expected<void, std::string> set_room_device(Json& section, std::string_view room,
                                                 const ExpectedAssignment& expected,
                                                 std::optional<std::string> device);

using RoomAssignments = std::map<std::string, std::string>;
// "clear_assignments": clears every candidate pair whose room is not kept, while the room still
// holds that device.
std::expected<void, std::string> apply_clear_assignments(Json& section, const RoomAssignments& candidates,
                                                         const RoomAssignments& keep);

// "save_recovery": appends the plug's entry; one already there fails "identify_recovery_pending".
std::expected<void, std::string> apply_save_recovery(Json& section, std::string device_id, Json entry);
// "clear_recovery": removes the plug's entry only when it equals `expected`.
std::expected<void, std::string> apply_clear_recovery(Json& section, std::string_view device_id, const Json& expected);

// --- operations -----------------------------------------------------------------------------

std::expected<void, std::string> save_preferences(const SettingsAccess& access, const StorageScope& scope,
                                                  const Preferences& preferences);
// Only the two display flags, or only the two network keys: a display write and a network
// write never undo each other, and the first needs no network operation. Both drop the legacy
// `network` of a current record and answer the record as their own write left it, read in the
// same transaction.
std::expected<Preferences, std::string> save_display_flags(const SettingsAccess& access, const StorageScope& scope,
                                                           bool require_device, bool show_unavailable_devices_room_menu);
std::expected<Preferences, std::string> save_network_preferences(const SettingsAccess& access, const StorageScope& scope,
                                                                 const Preferences& preferences);
std::expected<void, std::string> save_metadata(const SettingsAccess& access, const StorageScope& scope,
                                               const CredentialMetadata& metadata);
std::expected<void, std::string> edit_room(const SettingsAccess& access, const StorageScope& scope, RoomEdit edit);
std::expected<void, std::string> assign_room(const SettingsAccess& access, const StorageScope& scope,
                                             std::string_view room, const ExpectedAssignment& expected,
                                             std::optional<std::string> device);
std::expected<void, std::string> clear_assignments(const SettingsAccess& access, const StorageScope& scope,
                                                   const RoomAssignments& candidates, const RoomAssignments& keep);
// `store`: RFID tag names or Shelly names.
std::expected<void, std::string> set_name(const SettingsAccess& access, const StorageScope& scope,
                                          SettingsStoreKind store, std::string key, std::string_view name);
std::expected<void, std::string> remove_name(const SettingsAccess& access, const StorageScope& scope,
                                             std::string_view key);
std::expected<void, std::string> save_recovery(const SettingsAccess& access, const StorageScope& scope,
                                               std::string device_id, const ShellyIdentifyRecovery& recovery);
std::expected<void, std::string> clear_recovery(const SettingsAccess& access, const StorageScope& scope,
                                                std::string_view device_id, const ShellyIdentifyRecovery& expected);

// The scope activation's "initialize" of one store (written only when it has no file).
std::expected<void, std::string> initialize_store(const SettingsAccess& access, const StorageScope& scope,
                                                  SettingsStoreKind store);

}  // namespace corvane::storage
