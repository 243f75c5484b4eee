#pragma once
// The devices each location remembers for automatic reconnection ("offline_devices.json"):
// the typed view, the operations on the stored list, and the locked, versioned transaction.
//
// Lock order: registry (briefly), the location's transaction lock, the scope lock (shared),
// then "offline_devices.lock".
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "foundation/guarded.hpp"
#include "foundation/json.hpp"
#include "storage/file_ops.hpp"
#include "storage/settings_store.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::storage {

inline constexpr std::string_view kRememberedDevicesTarget = "tamberlo_lib::remembered_devices";
inline constexpr std::string_view kRememberedDevicesFile = "offline_devices.json";
inline constexpr std::string_view kRememberedDevicesKey = "offline_devices";

inline constexpr std::string_view kRememberedRegistryPoisoned = "remembered-device registry lock poisoned";
inline constexpr std::string_view kRememberedTransactionPoisoned = "remembered-device transaction lock poisoned";
inline constexpr std::string_view kRememberedFileShape = "remembered-device file must contain an offline_devices object";
inline constexpr std::string_view kRememberedEntriesMustBeObjects = "remembered-device entries must be objects";
inline constexpr std::string_view kInvalidRememberedDevices = "invalid remembered devices: ";
inline constexpr std::string_view kInvalidRememberedMap = "invalid remembered-device map";
inline constexpr std::string_view kSnapshotVersionExhausted = "remembered-device snapshot version exhausted";

struct OfflineDevice {
  std::string device_id;
  std::string display_name;
  std::string device_type = "Unknown";

  bool operator==(const OfflineDevice&) const = default;
};

// {"device_id", "display_name", "device_type"} in this order.
Json to_json(const OfflineDevice& device);
// device_id and display_name required; a missing device_type reads as "Unknown".
std::expected<OfflineDevice, std::string> read_record(const Json& j, std::type_identity<OfflineDevice>);

// Kinds that are never remembered.
bool is_skipped_device_type(std::string_view device_type) noexcept;

namespace remembered_op {
struct Read {};
struct Initialize {};
struct Remember {
  OfflineDevice device;
};
struct Forget {
  std::string device_id;
};
struct Rename {
  std::string device_id;
  std::string display_name;
};
struct Refresh {
  OfflineDevice device;
};
}  // namespace remembered_op

using RememberedDeviceOperation =
    std::variant<remembered_op::Read, remembered_op::Initialize, remembered_op::Remember, remembered_op::Forget,
                 remembered_op::Rename, remembered_op::Refresh>;

// "read", "initialize", "remember", "forget", "rename", "refresh".
std::string_view operation_name(const RememberedDeviceOperation& operation) noexcept;
// The payload's device identifier; none for read and initialize.
std::optional<std::string_view> operation_device_id(const RememberedDeviceOperation& operation) noexcept;

// Entry key to device; the keys are those of the file.
using RememberedDeviceMap = std::map<std::string, OfflineDevice>;

struct RememberedDevicesSnapshot {
  RememberedDeviceMap devices;
  std::uint64_t scope_generation = 0;
  std::uint64_t snapshot_version = 0;
};
// {"scope_generation", "snapshot_version", "devices"} in this order.
Json to_json(const RememberedDevicesSnapshot& snapshot);

struct RememberedDeviceUpdate {
  RememberedDevicesSnapshot snapshot;
  bool changed = false;  // the file was written
};

// The typed view of the whole document; changes nothing.
std::expected<RememberedDeviceMap, std::string> parse_remembered_devices(const Json& document);

// Changes "offline_devices" of an accepted document in place; other members stay untouched.
std::expected<void, std::string> apply_remembered_device_operation(Json& document,
                                                                   const RememberedDeviceOperation& operation);

// read_store_file, with {"offline_devices": {}} and `missing` set for a file that does not exist.
std::expected<StoreDocument, std::string> read_remembered_device_file(const std::filesystem::path& path,
                                                                      FileOps& files = real_file_ops());

class RememberedDeviceStorage {
 public:
  explicit RememberedDeviceStorage(FileOps& files = real_file_ops()) : files_(&files) {}
  RememberedDeviceStorage(const RememberedDeviceStorage&) = delete;
  RememberedDeviceStorage& operator=(const RememberedDeviceStorage&) = delete;

  // The only entry: one transaction at a time per location directory; failures are logged as
  // "remembered_devices.failed" and returned unchanged.
  std::expected<RememberedDeviceUpdate, std::string> run_operation(const StorageManager& manager,
                                                                   const StorageScope& scope,
                                                                   RememberedDeviceOperation operation);

  // One transaction; `counter` is the location's, lent under its transaction lock. A failure
  // leaves the counter as it was.
  static std::expected<RememberedDeviceUpdate, std::string> transact(const StorageManager& manager,
                                                                     const StorageScope& scope,
                                                                     const RememberedDeviceOperation& operation,
                                                                     std::uint64_t& counter,
                                                                     FileOps& files = real_file_ops());

  static std::filesystem::path file_path(const StorageScope& scope);

  // The devices as the location's last transaction for this scope left them, without opening
  // the file; none before the scope's first transaction or after a failed one.
  std::optional<RememberedDeviceMap> held_devices(const StorageScope& scope);
  // One device of the list held for the scope of `generation`, for a caller that asks on every
  // answer of a present device and so resolves no paths: none when no list is held, an empty
  // entry when the device is not remembered. A generation names one activation, so the list
  // that carries it is that scope's.
  std::optional<std::optional<OfflineDevice>> held_device(std::uint64_t generation, const std::string& device_id);

  // Tests.
  void poison_registry_for_test() { registry_.poison_for_test(); }
  void poison_location_for_test(const std::filesystem::path& location_dir);
  void set_counter_for_test(const std::filesystem::path& location_dir, std::uint64_t value);

 private:
  struct LocationLock {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
    std::uint64_t counter = 0;  // guarded by `mutex`
    // Its own lock, so that a reader never waits on a transaction's file work.
    std::mutex held_m;
    std::optional<std::pair<std::uint64_t, RememberedDeviceMap>> held;  // scope generation, devices
  };

  std::expected<std::shared_ptr<LocationLock>, std::string> location(const std::filesystem::path& location_dir);

  FileOps* files_;
  Guarded<std::unordered_map<std::string, std::shared_ptr<LocationLock>>> registry_;
};

}  // namespace corvane::storage
