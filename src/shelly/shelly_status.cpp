#include "shelly/shelly_status.hpp"

#include <array>
#include <limits>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/frontend.hpp"
#include "devices/disconnect_reasons.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::shelly {
namespace {

using diagnostics::Level;

constexpr std::array<std::string_view, 4> kWifiStates = {"disconnected", "connecting", "connected", "got ip"};

std::optional<boost::asio::ip::address_v4> read_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<unsigned long, 4> parts{};
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned long value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      parts[part++] = value;
      value = 0;
      digits = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 3) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 255) return std::nullopt;
  }
  if (digits == 0 || part != 3) return std::nullopt;
  parts[3] = value;
  const auto bytes = boost::asio::ip::address_v4::bytes_type{
      static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]), static_cast<unsigned char>(parts[2]),
      static_cast<unsigned char>(parts[3])};
  boost::asio::ip::address_v4 address(bytes);
  if (address.to_uint() == 0) return std::nullopt;
  return address;
}

bool all_absent(const ShellyWifiStatus& w) { return !w.state && !w.ssid && !w.address && !w.rssi_dbm; }

Json diagnostic_wifi(const std::optional<ShellyWifiStatus>& wifi) {
  Json out = Json::object();
  out["ssid"] = wifi && wifi->ssid ? Json(*wifi->ssid) : Json(nullptr);
  out["address"] = wifi && wifi->address ? Json(wifi->address->to_string()) : Json(nullptr);
  out["status"] = wifi && wifi->state ? Json(*wifi->state) : Json(nullptr);
  return out;
}

}  // namespace

std::optional<std::string> parse_shelly_device_id(std::string_view name) {
  constexpr std::size_t kPrefix = 15;
  if (name.size() < kPrefix) return std::nullopt;
  // Byte 15 must begin a character: not a UTF-8 continuation byte.
  if (name.size() > kPrefix && (static_cast<unsigned char>(name[kPrefix]) & 0xC0) == 0x80) return std::nullopt;
  std::string prefix(name.substr(0, kPrefix));
  for (char& c : prefix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (prefix != "shellyplugusg4-" && prefix != "shellypstripg4-") return std::nullopt;
  return app::normalize_mac(name.substr(kPrefix));
}

void update_shelly_wifi_status(std::optional<ShellyWifiStatus>& slot, const Json& status, bool merge) {
  if (!merge) slot.reset();
  const Json* wifi = find_member(status, "wifi");
  if (!wifi) return;
  if (!wifi->is_object()) {
    slot.reset();
    return;
  }
  ShellyWifiStatus value = slot.value_or(ShellyWifiStatus{});
  if (const Json* s = find_member(*wifi, "status")) {
    value.state.reset();
    if (s->is_string()) {
      const auto& text = s->get_ref<const std::string&>();
      for (auto known : kWifiStates)
        if (text == known) value.state = text;
    }
  }
  if (const Json* s = find_member(*wifi, "ssid")) {
    value.ssid.reset();
    if (s->is_string() && !s->get_ref<const std::string&>().empty()) value.ssid = s->get<std::string>();
  }
  if (const Json* s = find_member(*wifi, "sta_ip")) {
    value.address.reset();
    if (s->is_string()) value.address = read_ipv4(s->get_ref<const std::string&>());
  }
  if (const Json* s = find_member(*wifi, "rssi")) {
    value.rssi_dbm.reset();
    if (s->is_number_integer()) {
      if (s->is_number_unsigned()) {
        // zero and positive values are no signal
      } else {
        const auto v = s->get<std::int64_t>();
        if (v >= std::numeric_limits<std::int16_t>::min() && v <= -1) value.rssi_dbm = static_cast<std::int16_t>(v);
      }
    }
  }
  if (all_absent(value))
    slot.reset();
  else
    slot = std::move(value);
}

std::optional<std::int16_t> effective_wifi_signal(const std::optional<ShellyWifiStatus>& wifi) {
  if (!wifi || !wifi->state) return std::nullopt;
  if (*wifi->state != "connected" && *wifi->state != "got ip") return std::nullopt;
  return wifi->rssi_dbm;
}

bool reported_wifi_changed(const std::optional<ShellyWifiStatus>& previous,
                           const std::optional<ShellyWifiStatus>& current) {
  auto part = [](const std::optional<ShellyWifiStatus>& w, auto member) {
    return w ? (*w).*member : std::remove_cvref_t<decltype((*w).*member)>{};
  };
  return part(previous, &ShellyWifiStatus::ssid) != part(current, &ShellyWifiStatus::ssid) ||
         part(previous, &ShellyWifiStatus::address) != part(current, &ShellyWifiStatus::address) ||
         part(previous, &ShellyWifiStatus::state) != part(current, &ShellyWifiStatus::state) ||
         effective_wifi_signal(previous) != effective_wifi_signal(current);
}

void apply_shelly_wifi_status(const std::string& device_id, const std::optional<ShellyWifiStatus>& wifi) {
  diagnostics::record_device_signal(device_id, "wifi", effective_wifi_signal(wifi));
  Json current = diagnostic_wifi(wifi);
  Json fields;
  {
    auto state = diagnostics::diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    auto it = state->connections.find(device_id);
    if (it == state->connections.end() || !it->second.is_object()) return;
    const Json* previous = find_member(it->second, "reported_wifi");
    const Json before = previous ? *previous : Json(nullptr);
    if (json_equal(before, current)) return;
    it->second["reported_wifi"] = current;
    fields = Json::object();
    fields["device_id"] = device_id;
    const Json* connection_id = find_member(it->second, "connection_id");
    fields["connection_id"] = connection_id ? *connection_id : Json(nullptr);
    fields["previous"] = before;
    fields["current"] = std::move(current);
  }
  if (diagnostics::enabled(Level::info, kShellyWsTarget))
    diagnostics::log_event(Level::info, kShellyWsTarget, "device.network_status_changed",
                           "Device reported Wi-Fi state changed", fields);
}

void apply_shelly_status(app::Application& app, const std::string& device_id, const ShellyConnection& connection,
                         const Json& status, bool merge) {
  if (merge && !find_member(status, "wifi")) return;
  std::lock_guard wifi_lock(connection.wifi_status->m);
  update_shelly_wifi_status(connection.wifi_status->value, status, merge);
  std::optional<app::DeviceWireMembers> copy;
  std::uint64_t version = 0;
  {
    const ShellySessions& sessions = shelly_sessions(app);
    auto state = app::lock_app_state(app);
    auto record = state->devices.find(device_id);
    if (!sessions.is_registered(*state, device_id, connection) || record == state->devices.end() ||
        record->second.connection_state != app::DeviceConnectionState::Connected)
      return;
    const bool changed = reported_wifi_changed(record->second.reported_wifi, connection.wifi_status->value);
    record->second.reported_wifi = connection.wifi_status->value;
    apply_shelly_wifi_status(device_id, connection.wifi_status->value);
    if (changed) {
      state->devices_snapshot_version = app::saturating_increment(state->devices_snapshot_version);
      version = state->devices_snapshot_version;
      copy = state->devices_wire.capture(state->devices);
    }
  }
  if (copy) app::frontend::send_devices_updated(app, version, *copy);
}

devices::DisconnectReason log_shelly_connection_error(const std::string& device_id, std::string_view stage,
                                             const std::string& error_text) {
  const devices::DisconnectReason reason = devices::classify_rpc_error(error_text);
  if (diagnostics::enabled(Level::warn, kShellyWsTarget)) {
    Json fields = Json::object();
    fields["device_id"] = device_id;
    fields["stage"] = stage;
    fields["reason"] = to_string(reason);
    fields["error"] = diagnostics::classify_error(error_text);
    diagnostics::log_event(Level::warn, kShellyWsTarget, "device.connection_cause",
                           "Shelly control connection encountered an error", fields);
  }
  return reason;
}

}  // namespace corvane::shelly
