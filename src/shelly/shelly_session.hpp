#pragma once
// One Shelly plug's WebSocket JSON-RPC session, run by the device's connection task: open,
// check identity, learn the LED namespace, read status, restore an interrupted identify,
// register, then keep reader and heartbeat running until one ends or a disconnect is asked.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "devices/disconnect_reasons.hpp"
#include "devices/link_services.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_socket.hpp"
#include "foundation/json.hpp"
#include "storage/settings_records.hpp"

namespace corvane::shelly {

inline constexpr std::chrono::seconds kShellyHeartbeatPeriod{15};

// The session body of a "Shelly Plug" connection attempt: the end reason once set up, or the
// setup error. A session dropped by its caller cleans up after itself as its own end does.
Task<std::expected<devices::DisconnectReason, devices::ConnectionError>> run_shelly_connection(devices::ShellyAttempt attempt);

// "Failed to connect to Shelly JSON-RPC websocket at <url>: <error>".
Task<std::expected<std::shared_ptr<ShellySocket>, devices::ConnectionError>> connect_shelly_websocket(
    Executor ex, std::string url, boost::asio::ip::address_v4 address, std::uint16_t port);

// The plug's MAC from Shelly.GetDeviceInfo ("mac", else "id") must equal `device_id`.
std::expected<void, std::string> verify_shelly_identity(const std::string& device_id, const Json& device_info);
// plugs_ui when both PLUGS_UI methods are listed, else plug_pm_ui when both PLUGPM_UI ones are.
std::optional<storage::ShellyUiNamespace> parse_list_methods(const Json& result);

// Registers the session and marks the device connected; fails "Shelly connection was
// superseded during setup" or "Shelly device was removed during setup" and changes nothing.
std::expected<void, std::string> mark_shelly_connected(app::Application& app, const std::string& device_id,
                                                       const ShellyConnection& connection);
// Removes the registration only when it is this session's; clears the reported Wi-Fi.
void unregister_shelly_session(app::Application& app, const std::string& device_id, const ShellyConnection& connection);

// Hands responses to their waiting requests and applies status reports until the socket ends.
Task<std::expected<void, std::string>> reader_task(std::shared_ptr<app::Application> app,
                                                   std::shared_ptr<ShellySocket> socket, ShellyConnection connection,
                                                   std::string device_id);
// Shelly.GetStatus 15 s after it starts and every 15 s; ends with the first failure's text.
Task<std::expected<void, std::string>> heartbeat_task(ShellyConnection connection);

}  // namespace corvane::shelly
