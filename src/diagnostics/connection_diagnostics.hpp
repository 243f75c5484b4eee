#pragma once
// The fixed description of a device in diagnostics, and the per-device connection records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace corvane::diagnostics {

inline constexpr std::string_view kDiagnosticsRuntimeTarget = "tamberlo_lib::diagnostics_runtime";

// What the diagnostics read of a device record. Enumerations are held in their JSON text.
struct DeviceDiagnosticRecord {
  struct NetworkStatus {
    std::string wifi_state;  // "NotConnected", "Connecting", "Connected", "Failed", "WrongPassword"
    std::string wifi_radio;  // "unknown", "disabled", "enabled"
    std::string ethernet;    // "unavailable", "disconnected", "acquiring_address", "ready"
    bool operator==(const NetworkStatus&) const = default;
  };
  struct Capabilities {
    std::optional<std::uint32_t> rfid_readers;
    std::optional<std::uint32_t> switches;
    std::optional<std::uint32_t> touch_sensors;
    bool camera = false;
    std::optional<std::string> camera_inference_backend;  // "hailo" or "ncnn"
    std::optional<std::uint32_t> audio_outputs;
    bool operator==(const Capabilities&) const = default;
  };

  std::string device_id;
  std::string display_name;
  std::string device_type;
  std::optional<std::string> address;  // the IP address in its usual text form
  std::uint16_t port = 0;
  std::string connection_state = "Disconnected";
  std::optional<NetworkStatus> network_status;
  std::optional<std::int16_t> wifi_signal;  // dBm
  std::string battery = "Unknown";          // "Unknown", "NoBattery" or "Battery"
  std::uint32_t battery_percent = 0;        // with "Battery"
  std::optional<Capabilities> capabilities;
  std::string camera_availability = "None";
  std::optional<std::string> controller;
  std::optional<std::string> running_experience;
  std::optional<std::string> running_experience_owner;
  std::optional<std::string> room_display_room_id;
  std::optional<std::string> room_display_owner;
  bool uncertain_lock = false;

  bool operator==(const DeviceDiagnosticRecord&) const = default;
};

// The nineteen keys, in their fixed order. Pure; the caller holds the AppState lock.
Json device_diagnostic_fields(const DeviceDiagnosticRecord& record);

// Marks the device's connection record connected and logs "device.connected" (or
// "device.reconnected") with the whole record. No record: nothing happens.
void log_device_connected(std::string_view device_id, bool reconnected);

}  // namespace corvane::diagnostics
