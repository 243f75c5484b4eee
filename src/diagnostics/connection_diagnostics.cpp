/*
 * Describes a device record as JSON for diagnostics and marks its connection record as connected.
 * device_diagnostic_fields is a pure conversion that writes its keys in a fixed order and uses
 * null for absent values. log_device_connected works on the shared runtime state instead, changing
 * the record under the lock and logging a copy afterwards.
 */
#include "diagnostics/connection_diagnostics.hpp"

#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::diagnostics {
namespace {

// Ethernet wins when both links are up. For Wi-Fi, a radio reported as "unknown" still counts:
// "acquiring_address", "unknown" and "Connected" give "wifi". A missing status gives null, which
// keeps "not known" apart from "none".
Json network_transport(const std::optional<DeviceDiagnosticRecord::NetworkStatus>& status) {
  if (!status) return Json();
  if (status->ethernet == "ready") return "ethernet";
  if (status->wifi_radio != "disabled" && status->wifi_state == "Connected") return "wifi";
  return "none";
}

}  // namespace

Json device_diagnostic_fields(const DeviceDiagnosticRecord& r) {
  Json out = Json::object();
  out["device_id"] = r.device_id;
  out["device_name"] = r.display_name;
  out["device_type"] = r.device_type;
  out["address"] = optional_json(r.address);
  out["port"] = r.port;
  out["connection_state"] = r.connection_state;
  out["transport"] = r.device_type == "Shelly Plug" ? "shelly_websocket" : "rpc_tls";
  if (r.network_status) {
    Json status = Json::object();
    status["wifi_state"] = r.network_status->wifi_state;
    status["wifi_radio"] = r.network_status->wifi_radio;
    status["ethernet"] = r.network_status->ethernet;
    out["network_status"] = std::move(status);
  } else {
    out["network_status"] = nullptr;
  }
  out["network_transport"] = network_transport(r.network_status);
  out["wifi_rssi_dbm"] = optional_json(r.wifi_signal);
  // The charge level is nested under the variant's name: "Battery" at 80 becomes
  // {"Battery":{"percent":80}}, while the other values stay plain strings such as "NoBattery".
  if (r.battery == "Battery") {
    Json percent = Json::object();
    percent["percent"] = r.battery_percent;
    Json battery = Json::object();
    battery["Battery"] = std::move(percent);
    out["battery"] = std::move(battery);
  } else {
    out["battery"] = r.battery;
  }
  if (r.capabilities) {
    const auto& c = *r.capabilities;
    Json caps = Json::object();
    caps["rfid_readers"] = optional_json(c.rfid_readers);
    caps["switches"] = optional_json(c.switches);
    caps["touch_sensors"] = optional_json(c.touch_sensors);
    caps["camera"] = c.camera;
    caps["camera_inference_backend"] = optional_json(c.camera_inference_backend);
    caps["audio_outputs"] = optional_json(c.audio_outputs);
    out["capabilities"] = std::move(caps);
  } else {
    out["capabilities"] = nullptr;
  }
  out["camera"] = r.camera_availability;
  out["controller"] = optional_json(r.controller);
  out["experience_id"] = optional_json(r.running_experience);
  out["experience_owner"] = optional_json(r.running_experience_owner);
  out["room_id"] = optional_json(r.room_display_room_id);
  out["room_owner"] = optional_json(r.room_display_owner);
  out["uncertain_lock"] = r.uncertain_lock;
  return out;
}

void log_device_connected(std::string_view device_id, bool reconnected) {
  Json record;
  {
    auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    auto it = state->connections.find(std::string(device_id));
    // An unknown device gets no record and no event from here, so the record must exist before the
    // connection is reported.
    if (it == state->connections.end()) return;
    Json& entry = it->second;
    // Replaces a value that is not an object so the keyed writes below work; an existing object
    // keeps its other members.
    if (!entry.is_object()) entry = Json::object();
    entry["connection_state"] = "Connected";
    entry["connected_elapsed_ms"] = app_elapsed_ms();
    // Copied so that logging can happen after the lock is released, unaffected by later changes to
    // the entry.
    record = entry;
  }
  log_event(Level::info, kDiagnosticsRuntimeTarget, reconnected ? "device.reconnected" : "device.connected",
            "Device control connection established", record);
}

}  // namespace corvane::diagnostics
