#pragma once
// The end-device record kept in the devices table, its JSON form for the front end, and the
// per-connection entries that a live device link registers in the application state.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "diagnostics/connection_diagnostics.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "shared/rpc_call.hpp"
#include "shared/types.hpp"

namespace corvane::app {

enum class DeviceConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Reconnecting = 2, Connected = 3 };

// "Disconnected", "Connecting", "Reconnecting", "Connected".
std::string_view to_string(DeviceConnectionState state) noexcept;

// The sensor view built from a device's snapshots. A cleared reading is Unavailable
// "disconnected"; the sequence maps tell later readers which values changed afresh.
struct DeviceSensorState {
  std::optional<std::uint64_t> connection_id;  // the connection whose snapshots are accepted
  std::optional<shared::SensorSnapshot> last_snapshot;
  std::optional<SteadyTime> applied_at;
  shared::SensorSnapshot current;
  std::map<std::string, std::uint64_t> changed_at;  // RFID reader and switch ids together
  std::uint64_t input_sequence = 0;
  std::map<std::string, std::array<std::uint64_t, 6>> touch_changed_at;
  std::map<std::string, std::uint64_t> restarted_at;
  std::map<std::string, std::array<std::uint64_t, 6>> touch_restarted_at;
  bool fresh = false;
  bool operator==(const DeviceSensorState&) const = default;
};

// {"snapshot": the current snapshot, "fresh"}.
Json to_json(const DeviceSensorState& sensors);

// The compact network state as its JSON texts.
struct DeviceNetworkStatus {
  std::string wifi_state = "NotConnected";  // NotConnected, Connecting, Connected, Failed, WrongPassword
  std::string wifi_radio = "unknown";       // unknown, disabled, enabled
  std::string ethernet = "unavailable";     // unavailable, disconnected, acquiring_address, ready
  bool operator==(const DeviceNetworkStatus&) const = default;
};

// Wi-Fi status a Shelly plug reports of itself.
struct ReportedWifi {
  std::optional<std::string> state;
  std::optional<std::string> ssid;
  std::optional<boost::asio::ip::address_v4> address;
  std::optional<std::int16_t> rssi_dbm;
  bool operator==(const ReportedWifi&) const = default;
};

inline constexpr std::string_view kShellyPlugType = "Shelly Plug";
inline constexpr std::string_view kDefaultScreenText = "No Screen Selected";

struct DeviceEntry {
  std::string display_name;
  std::string device_id;
  shared::BatteryStatus battery_status = shared::battery_status::Unknown{};
  shared::CameraAvailability camera_availability = shared::CameraAvailability::None;
  shared::DeviceOrientation orientation = shared::DeviceOrientation::default_;
  std::string default_screen_text = std::string(kDefaultScreenText);
  DeviceConnectionState connection_state = DeviceConnectionState::Disconnected;
  std::optional<std::string> controller;
  std::optional<std::string> running_experience;
  std::optional<std::string> running_experience_owner;
  std::uint64_t usage_version = 0;
  bool usage_state_known = false;
  bool uncertain_lock = false;
  std::optional<std::string> room_display_owner;
  std::optional<std::string> room_display_room_id;
  std::string device_type;
  std::optional<std::uint32_t> protocol_version;
  bool protocol_update_required = false;
  std::optional<shared::DeviceCapabilities> capabilities;
  std::optional<shared::WifiSignal> wifi_signal;
  std::optional<DeviceNetworkStatus> network_status;
  std::optional<ReportedWifi> reported_wifi;
  std::optional<boost::asio::ip::address_v4> addr;
  std::uint16_t port = 0;
  DeviceSensorState sensors;
  // Not in the JSON form: the live link's client (shared by every copy of the record).
  std::optional<shared::DeviceServiceClient> device_client;
};

// A record as discovery creates it.
DeviceEntry make_device_entry(std::string device_id, std::string display_name, std::string device_type,
                              std::optional<boost::asio::ip::address_v4> addr, std::uint16_t port);

// The devices-updated entry: every key in its fixed order, absent values as null.
Json to_json(const DeviceEntry& entry);
// Whether the two records have the same JSON form: every field that form reads is equal.
bool same_json_form(const DeviceEntry& a, const DeviceEntry& b);

// What the diagnostics read of the record.
diagnostics::DeviceDiagnosticRecord diagnostic_record(const DeviceEntry& entry);

// --- per-connection entries -----------------------------------------------------------------

// A flag that a session waits on: true once some holder declared the link closed. Copies of
// the sending side keep the wait pending; when the last one goes the wait completes as well.
using ConnectionClosedSender = WatchChannel<bool>;
using ConnectionClosedReceiver = WatchChannel<bool>::Receiver;

struct DeviceConnectionHandle {
  shared::DeviceServiceClient client;
  ConnectionClosedSender closed_signal;
  std::uint64_t connection_number = 0;
};

// 0 not confirmed, 1 reset under way, 2 confirmed Hailo.
using CameraBackendState = std::atomic<std::uint8_t>;

// The one-shot forced-disconnect signal: no payload; dropping the sender fires it too.
struct ForcedDisconnect {};
using ForcedDisconnectSender = OneShot<ForcedDisconnect>::Sender;
using ForcedDisconnectReceiver = OneShot<ForcedDisconnect>::Receiver;

// The registered connection task of a device, tagged with the task's own number so that only
// the task itself (or whoever took the entry) removes it.
struct ConnectionTaskEntry {
  std::uint64_t task_id = 0;
  TaskHandle handle;
};
struct ForcedDisconnectEntry {
  std::uint64_t task_id = 0;
  ForcedDisconnectSender sender;
};

}  // namespace corvane::app
