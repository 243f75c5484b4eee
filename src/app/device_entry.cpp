/*
 * Turns device records into the forms other code reads: JSON for the front end and a flat record
 * for diagnostics. make_device_entry builds a fresh record, to_json writes it out with its sensor
 * view nested inside, and same_json_form tells whether two records would be written alike without
 * building the JSON. These functions work only on the records passed to them and take no lock, so
 * a caller that reads a shared record must keep it from changing meanwhile.
 */
#include "app/device_entry.hpp"

#include "shared/types_json.hpp"

namespace corvane::app {

std::string_view to_string(DeviceConnectionState state) noexcept {
  switch (state) {
    case DeviceConnectionState::Disconnected: return "Disconnected";
    case DeviceConnectionState::Connecting: return "Connecting";
    case DeviceConnectionState::Reconnecting: return "Reconnecting";
    case DeviceConnectionState::Connected: return "Connected";
  }
  // Reached only by a value outside the four enumerators, such as one cast from the number 7.
  // Leaving out a default case lets the compiler warn when a new state has no name yet.
  return "Disconnected";
}

// Only the current snapshot and its freshness go out; the connection id, timestamps and sequence
// maps stay internal.
Json to_json(const DeviceSensorState& sensors) {
  Json out = Json::object();
  out["snapshot"] = shared::to_named_json(sensors.current);
  out["fresh"] = sensors.fresh;
  return out;
}

// Fields not set here keep the defaults of DeviceEntry: Disconnected, no client, no capabilities,
// usage state not known. The three strings are all of one type, so the compiler will not notice if
// a caller swaps id, name and type.
DeviceEntry make_device_entry(std::string device_id, std::string display_name, std::string device_type,
                              std::optional<boost::asio::ip::address_v4> addr, std::uint16_t port) {
  DeviceEntry e;
  e.device_id = std::move(device_id);
  e.display_name = std::move(display_name);
  e.device_type = std::move(device_type);
  e.addr = addr;
  e.port = port;
  return e;
}

Json to_json(const DeviceEntry& e) {
  Json out = Json::object();
  out["display_name"] = e.display_name;
  out["device_id"] = e.device_id;
  out["battery_status"] = shared::to_named_json(e.battery_status);
  out["camera_availability"] = shared::to_named_json(e.camera_availability);
  out["orientation"] = shared::to_named_json(e.orientation);
  out["default_screen_text"] = e.default_screen_text;
  out["connection_state"] = to_string(e.connection_state);
  out["controller"] = optional_json(e.controller);
  out["running_experience"] = optional_json(e.running_experience);
  out["running_experience_owner"] = optional_json(e.running_experience_owner);
  out["usage_version"] = e.usage_version;
  out["usage_state_known"] = e.usage_state_known;
  out["uncertain_lock"] = e.uncertain_lock;
  out["room_display_owner"] = optional_json(e.room_display_owner);
  out["room_display_room_id"] = optional_json(e.room_display_room_id);
  out["device_type"] = e.device_type;
  out["protocol_version"] = optional_json(e.protocol_version);
  out["protocol_update_required"] = e.protocol_update_required;
  // Both branches must be Json for the conditional to compile; the default-constructed one stands
  // for null.
  out["capabilities"] = e.capabilities ? Json(shared::to_named_json(*e.capabilities)) : Json();
  out["wifi_signal"] = e.wifi_signal ? Json(shared::to_named_json(*e.wifi_signal)) : Json();
  if (e.network_status) {
    Json ns = Json::object();
    ns["wifi_state"] = e.network_status->wifi_state;
    ns["wifi_radio"] = e.network_status->wifi_radio;
    ns["ethernet"] = e.network_status->ethernet;
    out["network_status"] = std::move(ns);
  } else {
    out["network_status"] = nullptr;
  }
  // Two levels can be absent. No report at all gives null, while a report holding only a signal of
  // -60 gives an object with rssi_dbm -60 and null for state, ssid and address.
  if (e.reported_wifi) {
    Json rw = Json::object();
    rw["state"] = optional_json(e.reported_wifi->state);
    rw["ssid"] = optional_json(e.reported_wifi->ssid);
    rw["address"] = e.reported_wifi->address ? Json(e.reported_wifi->address->to_string()) : Json();
    rw["rssi_dbm"] = optional_json(e.reported_wifi->rssi_dbm);
    out["reported_wifi"] = std::move(rw);
  } else {
    out["reported_wifi"] = nullptr;
  }
  out["addr"] = e.addr ? Json(e.addr->to_string()) : Json();
  out["port"] = e.port;
  out["sensors"] = to_json(e.sensors);
  return out;
}

// Keep to the fields of to_json above, no more and no fewer.
bool same_json_form(const DeviceEntry& a, const DeviceEntry& b) {
  // A field added to to_json but not here would let a change in it pass as no change. The sensors
  // are compared by `current` and `fresh` rather than as a whole, because their bookkeeping can
  // differ while the JSON stays the same; device_client is left out for the same reason.
  return a.display_name == b.display_name && a.device_id == b.device_id && a.battery_status == b.battery_status &&
         a.camera_availability == b.camera_availability && a.orientation == b.orientation &&
         a.default_screen_text == b.default_screen_text && a.connection_state == b.connection_state &&
         a.controller == b.controller && a.running_experience == b.running_experience &&
         a.running_experience_owner == b.running_experience_owner && a.usage_version == b.usage_version &&
         a.usage_state_known == b.usage_state_known && a.uncertain_lock == b.uncertain_lock &&
         a.room_display_owner == b.room_display_owner && a.room_display_room_id == b.room_display_room_id &&
         a.device_type == b.device_type && a.protocol_version == b.protocol_version &&
         a.protocol_update_required == b.protocol_update_required && a.capabilities == b.capabilities &&
         a.wifi_signal == b.wifi_signal && a.network_status == b.network_status && a.reported_wifi == b.reported_wifi &&
         a.addr == b.addr && a.port == b.port && a.sensors.current == b.sensors.current &&
         a.sensors.fresh == b.sensors.fresh;
}

// Copies the values out, so the result can be used after the entry has changed or gone. Optional
// parts that are absent leave the record's own defaults in place.
diagnostics::DeviceDiagnosticRecord diagnostic_record(const DeviceEntry& e) {
  diagnostics::DeviceDiagnosticRecord r;
  r.device_id = e.device_id;
  r.display_name = e.display_name;
  r.device_type = e.device_type;
  if (e.addr) r.address = e.addr->to_string();
  r.port = e.port;
  r.connection_state = std::string(to_string(e.connection_state));
  // Filled by position, and all three values are strings, so a changed order would still compile
  // but put the texts under the wrong names.
  if (e.network_status)
    r.network_status = diagnostics::DeviceDiagnosticRecord::NetworkStatus{
        e.network_status->wifi_state, e.network_status->wifi_radio, e.network_status->ethernet};
  if (e.wifi_signal) r.wifi_signal = e.wifi_signal->dbm;
  // A battery state that is neither of these two, such as Unknown, sets nothing. A Battery at 80
  // percent gives "Battery" and 80, while NoBattery sets the name and leaves the percentage alone.
  if (std::holds_alternative<shared::battery_status::NoBattery>(e.battery_status)) {
    r.battery = "NoBattery";
  } else if (const auto* b = std::get_if<shared::battery_status::Battery>(&e.battery_status)) {
    r.battery = "Battery";
    r.battery_percent = b->percent;
  }
  if (e.capabilities) {
    diagnostics::DeviceDiagnosticRecord::Capabilities caps;
    caps.rfid_readers = e.capabilities->rfid_readers;
    caps.switches = e.capabilities->switches;
    caps.touch_sensors = e.capabilities->touch_sensors;
    // A device that does not say whether it has a camera is recorded as having none, so the
    // diagnostics cannot tell the two cases apart.
    caps.camera = e.capabilities->camera.value_or(false);
    if (e.capabilities->camera_inference_backend)
      caps.camera_inference_backend = std::string(shared::to_name(*e.capabilities->camera_inference_backend));
    caps.audio_outputs = e.capabilities->audio_outputs;
    r.capabilities = std::move(caps);
  }
  r.camera_availability = std::string(shared::to_name(e.camera_availability));
  r.controller = e.controller;
  r.running_experience = e.running_experience;
  r.running_experience_owner = e.running_experience_owner;
  r.room_display_room_id = e.room_display_room_id;
  r.room_display_owner = e.room_display_owner;
  r.uncertain_lock = e.uncertain_lock;
  return r;
}

}  // namespace corvane::app
