/*
 * Drives a mock NetworkManager over D-Bus from a test. The constructor brings up a private bus and
 * the mock process, then waits until the service name is owned; the other methods send their
 * requests over that one connection. The add methods return D-Bus object paths, which later calls
 * take to name a device, access point or connection. Behaviour the template lacks is installed as
 * Python source through add_method, so text placed in that source is quoted first. running() must
 * be true before the other methods are used, since they dereference the connection without
 * checking it.
 */
#include "peers/networkmanager_peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

namespace {

constexpr const char* kNetworkManagerService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNetworkManagerMock = "org.freedesktop.DBus.Mock";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";

// Writes each byte as \xNN, so quotes, backslashes and non-ASCII bytes cannot end or alter the
// Python literal: "a'" becomes b'\x61\x27'. The loop variable is unsigned so that c >> 4 stays
// within 0 to 15; a negative char would index before the table.
std::string py_bytes(const std::string& s) {
  std::string out = "b'";
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out + "'";
}

// Escapes just the quote and the backslash: it's becomes 'it\'s'. The text must be a single line,
// because a raw newline is not allowed in this kind of Python literal.
std::string py_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

NetworkManagerPeer::NetworkManagerPeer() : bus_("nm-bus-") {
  // Leaves running_ false and connection_ null.
  if (!PrivateBus::tools_present()) return;
  bus_.start_daemon();
  // The mock is given the daemon's address, so the daemon has to come first. The log sits in the
  // bus folder and is removed with it.
  bus_.start_mock(CORVANE_NETWORKMANAGER_TEMPLATE, (bus_.dir() / "mock.log").string());
  running_ = bus_.connect_when_owned(kNetworkManagerService, connection_);
}

// Closes the connection while the daemon still runs; bus_ stops it afterwards in its own
// destructor. Defined here because deleting an IConnection needs the complete type.
NetworkManagerPeer::~NetworkManagerPeer() { connection_.reset(); }

std::string NetworkManagerPeer::add_wifi_device(const std::string& name, const std::string& mac,
                                                std::uint32_t state) {
  auto nm = sdbus::createProxy(*connection_, kNetworkManagerService, kManagerPath);
  std::string path;
  // The name is sent twice, as it stands and as an interface name: "a" gives "a" and "wlan-a".
  nm->callMethod("AddWholeWiFiDevice").onInterface(kNetworkManagerMock).withArguments(name, std::string("wlan-") + name, state, mac)
      .storeResultsTo(path);
  return path;
}

std::string NetworkManagerPeer::add_access_point(const std::string& device, const std::string& name,
                                                 const std::string& ssid, std::uint32_t security) {
  auto nm = sdbus::createProxy(*connection_, kNetworkManagerService, kManagerPath);
  std::string path;
  // Only the device, name and security vary between access points; the other properties are fixed
  // values.
  nm->callMethod("AddAccessPoint").onInterface(kNetworkManagerMock)
      .withArguments(device, name, std::string("placeholder"), std::string("00:11:22:33:44:55"), std::uint32_t(2),
                     std::uint32_t(2437), std::uint32_t(5400), std::uint8_t(80), security)
      .storeResultsTo(path);
  // The template takes the SSID as text; set its bytes exactly.
  auto ap = sdbus::createProxy(*connection_, kNetworkManagerService, path);
  // An SSID is arbitrary bytes, while a D-Bus string must be valid UTF-8, so the property is
  // written as a byte array.
  ap->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.freedesktop.NetworkManager.AccessPoint"), std::string("Ssid"),
                     sdbus::Variant(std::vector<std::uint8_t>(ssid.begin(), ssid.end())));
  return path;
}

void NetworkManagerPeer::remove_access_point(const std::string& device, const std::string& access_point) {
  auto nm = sdbus::createProxy(*connection_, kNetworkManagerService, kManagerPath);
  nm->callMethod("RemoveAccessPoint").onInterface(kNetworkManagerMock).withArguments(device, access_point);
}

void NetworkManagerPeer::remove_device(const std::string& device) {
  auto nm = sdbus::createProxy(*connection_, kNetworkManagerService, kManagerPath);
  // Announces the removal on the manager object, then drops the device object. ObjectPath gives
  // the argument the D-Bus type "o" that the signature names; a plain string would travel as "s".
  nm->callMethod("EmitSignal").onInterface(kNetworkManagerMock)
      .withArguments(std::string(kNetworkManagerService), std::string("DeviceRemoved"), std::string("o"),
                     std::vector<sdbus::Variant>{sdbus::Variant(sdbus::ObjectPath(device))});
  nm->callMethod("RemoveObject").onInterface(kNetworkManagerMock).withArguments(device);
}

void NetworkManagerPeer::set_device_state(const std::string& device, std::uint32_t state) {
  auto proxy = sdbus::createProxy(*connection_, kNetworkManagerService, device);
  // Properties.Set takes its value as a variant, and the variant keeps the C++ type: a uint32
  // state arrives as "u".
  proxy->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string(kDevice), std::string("State"), sdbus::Variant(state));
}

void NetworkManagerPeer::set_active_access_point(const std::string& device, const std::string& access_point) {
  auto proxy = sdbus::createProxy(*connection_, kNetworkManagerService, device);
  // The value has to be an object path, not a string. By NetworkManager's convention "/" stands
  // for no active access point.
  proxy->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string(kWireless), std::string("ActiveAccessPoint"),
                     sdbus::Variant(sdbus::ObjectPath(access_point)));
}

void NetworkManagerPeer::set_wireless_enabled(bool enabled) {
  auto proxy = sdbus::createProxy(*connection_, kNetworkManagerService, kManagerPath);
  proxy->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string(kNetworkManagerService), std::string("WirelessEnabled"), sdbus::Variant(enabled));
}

void NetworkManagerPeer::add_method(const std::string& path, const std::string& interface, const std::string& name,
                                    const std::string& in_sig, const std::string& out_sig, const std::string& code) {
  auto proxy = sdbus::createProxy(*connection_, kNetworkManagerService, path);
  proxy->callMethod("AddMethod").onInterface(kNetworkManagerMock).withArguments(interface, name, in_sig, out_sig, code);
}

// A non-empty error_name wins over completes, and error_message matters only together with it.
void NetworkManagerPeer::scan_behaviour(const std::string& device, bool completes, const std::string& error_name,
                                        const std::string& error_message) {
  std::string code;
  if (!error_name.empty()) {
    code = "raise dbus.exceptions.DBusException(" + py_text(error_message) + ", name=" + py_text(error_name) + ")";
  } else if (completes) {
    // Adds one to the current value instead of writing a constant, so that every scan produces a
    // real change: 5 becomes 6, then 7. dbus.Int64 keeps the property's D-Bus type.
    code = "self.Set('" + std::string(kWireless) +
           "', 'LastScan', dbus.Int64(self.Get('" + std::string(kWireless) + "', 'LastScan') + 1))";
  } else {
    // The call succeeds but LastScan stays as it was, so the client sees a scan that never
    // finishes.
    code = "pass";
  }
  add_method(device, kWireless, "RequestScan", "a{sv}", "", code);
}

// Saves the connection first, because GetSecrets is installed on the object path that
// AddConnection returns. The ssid also serves as the text id, so here it must be valid UTF-8,
// unlike in add_access_point.
std::string NetworkManagerPeer::add_connection(const std::string& ssid, const std::string& key_mgmt,
                                               std::optional<std::string> psk) {
  using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;
  Settings settings;
  settings["connection"]["id"] = sdbus::Variant(ssid);
  settings["connection"]["type"] = sdbus::Variant(std::string("802-11-wireless"));
  // The counter only goes up, giving uuid-1, uuid-2 and so on, so two connections with the same
  // ssid still differ.
  settings["connection"]["uuid"] = sdbus::Variant("uuid-" + std::to_string(++connections_));
  settings["802-11-wireless"]["ssid"] = sdbus::Variant(std::vector<std::uint8_t>(ssid.begin(), ssid.end()));
  // An empty key_mgmt leaves out the whole security section, as for an open network.
  if (!key_mgmt.empty()) settings["802-11-wireless-security"]["key-mgmt"] = sdbus::Variant(key_mgmt);
  auto proxy = sdbus::createProxy(*connection_, kNetworkManagerService, "/org/freedesktop/NetworkManager/Settings");
  sdbus::ObjectPath path;
  proxy->callMethod("AddConnection").onInterface("org.freedesktop.NetworkManager.Settings").withArguments(settings)
      .storeResultsTo(path);
  // The key is escaped to ASCII bytes and decoded in Python, so no character of it can break the
  // source. An empty psk that is present still gets an answer; only an absent one raises the
  // error.
  const std::string code =
      psk ? "ret = {'802-11-wireless-security': {'psk': dbus.String(" + py_bytes(*psk) + ".decode('utf-8'))}}"
          : "raise dbus.exceptions.DBusException('secrets refused', "
            "name='org.freedesktop.NetworkManager.Settings.PermissionDenied')";
  add_method(path, "org.freedesktop.NetworkManager.Settings.Connection", "GetSecrets", "s", "a{sa{sv}}", code);
  return path;
}

}  // namespace corvane::test_peers
