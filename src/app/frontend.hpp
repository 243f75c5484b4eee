#pragma once
// The events bridge: pushes the device picture to the front end. Nothing here fails for the
// caller; a refused emission is logged at error level and dropped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <unordered_map>

#include "app/device_entry.hpp"
#include "app/devices_wire.hpp"
#include "foundation/json_fwd.hpp"
#include "app/page_events.hpp"

namespace corvane::app {

// Where this bridge logs; not the page's own lines (diagnostics::kFrontendTarget).
inline constexpr std::string_view kEventsBridgeTarget = "tamberlo_lib::frontend";

class Application;

// Raises devices_snapshot_version (saturating) and copies `devices` in one critical section,
// then sends devices-updated after the lock is released.
void publish_devices_snapshot(Application& app);

// Device alias texts by normalised MAC (12 upper-case hex digits).
using DisplayAliasMap = std::unordered_map<std::string, std::string>;

// The device-management module's alias loader, registered as managed state. Without it (or
// when it yields nothing) every entry keeps its own name.
struct DisplayAliasSource {
  std::function<DisplayAliasMap(Application&)> load;
};

// The display aliases of the signed-in scope, held in memory so that a device report reads no
// store: filled by the first report of a scope, replaced whenever their store is read or
// written (through the settings publisher), and not used for another scope.
class DisplayAliasCache {
 public:
  std::optional<DisplayAliasMap> get(std::uint64_t scope_generation) const;
  // Counts the replacements; a fill notes it before it loads.
  std::uint64_t writes() const;
  // What a report loaded for the scope; names replaced since `writes_seen` stay, as the load
  // may hold older ones.
  void put(std::uint64_t scope_generation, DisplayAliasMap aliases, std::uint64_t writes_seen);
  // What the store now holds; the scope it was loaded for stays.
  void replace(DisplayAliasMap aliases);

 private:
  mutable std::mutex m_;
  std::optional<std::uint64_t> generation_;
  std::uint64_t writes_ = 0;
  DisplayAliasMap aliases_;
};

// The aliases for a report: from the cache when it holds the current scope's, else loaded once.
DisplayAliasMap display_aliases(Application& app);
// The same without a load: none when the signed-in scope's names would have to be read.
std::optional<DisplayAliasMap> held_display_aliases(Application& app);

// Numbers the lists of one event as each starts reading what it shows, so that a list built on
// the disk pool never follows a newer one out.
class NewestSends {
 public:
  std::uint64_t start() noexcept { return started_.fetch_add(1) + 1; }
  // Calls `send` unless a list started later has gone out.
  template <class Send>
  void send_if_newest(std::uint64_t list, Send&& send) {
    std::lock_guard l(m_);
    if (list <= last_sent_) return;
    last_sent_ = list;
    send();
  }

 private:
  std::atomic<std::uint64_t> started_{0};
  std::mutex m_;
  std::uint64_t last_sent_ = 0;
};

// Runs `job` on the disk pool while the application lives; what it throws is reported.
void on_disk_pool(Application& app, std::function<void(Application&)> job);

// The rooms module's builder of `room-assignment-state-updated`, registered as managed state.
struct RoomAssignmentStateEmitter {
  std::function<void(Application&)> emit;
};
// Sends `room-assignment-state-updated` through the registered emitter; none sends nothing.
void emit_room_assignment_state(Application& app);

// Trimmed text when it is exactly 12 ASCII hex digits, upper-cased; else none.
std::optional<std::string> normalize_mac(std::string_view text);

// The alias of `device_id`, as stored, when present and not blank; else `current_name`.
std::string resolve_display_alias(const DisplayAliasMap& aliases, std::string_view device_id,
                                  std::string_view current_name);

namespace frontend {

enum class DeviceLifecycleKind : std::uint8_t { Connected, Reconnected, Disconnected, Reconnecting, ConnectionFailed };

// "connected", "reconnected", "disconnected", "reconnecting", "connectionFailed".
std::string_view wire_name(DeviceLifecycleKind kind) noexcept;
// "Connected", ... as written in log fields.
std::string_view log_name(DeviceLifecycleKind kind) noexcept;

using page_events::kBleOperationBusyChanged;
using page_events::kBluetoothAdapterState;
using page_events::kBluetoothDevicesUpdated;
using page_events::kDeviceLifecycleNotify;
using page_events::kDevicesUpdated;

// {"snapshotVersion": version, "devices": {...}} after the Shelly alias rule. The members are
// what a publisher took of the table under the state lock (`AppState::devices_wire`).
void send_devices_updated(Application& app, std::uint64_t snapshot_version, const DeviceWireMembers& devices);
void send_devices_updated(Application& app, std::uint64_t snapshot_version,
                          const std::unordered_map<std::string, DeviceEntry>& devices);
// The whole Bluetooth map with provisioning_cooldown recomputed and aliases applied.
void send_bluetooth_devices_updated(Application& app);
// A bare JSON boolean.
void update_ble_operation_busy(Application& app, bool busy);
// {"kind", "deviceId", "displayName"}.
void emit_device_lifecycle_notification(Application& app, DeviceLifecycleKind kind, std::string_view device_id,
                                        std::string_view display_name);

// {"found": bool}: whether the BLE scanner has an adapter to listen with.
void send_bluetooth_adapter_state(Application& app, bool found);

// Payload builders (the wire forms), shared with tests and callers that build their own.
Json devices_snapshot_json(std::uint64_t snapshot_version, const std::unordered_map<std::string, Json>& devices);
Json devices_snapshot_json(std::uint64_t snapshot_version, const std::unordered_map<std::string, DeviceEntry>& devices);
Json device_lifecycle_json(DeviceLifecycleKind kind, std::string_view device_id, std::string_view display_name);
Json bluetooth_adapter_state_json(bool found);

}  // namespace frontend
}  // namespace corvane::app
