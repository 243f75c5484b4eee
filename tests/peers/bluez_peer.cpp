/*
 * Runs a mocked BlueZ on a private D-Bus and steers it from a test. The constructor starts the bus
 * daemon and the mock, then connects; the methods that talk to the mock create a short-lived proxy
 * on that one connection and make a blocking call. Most calls go to a mock-only interface on the
 * root object, which changes or reports the simulated state, while a few use the interfaces of an
 * adapter or of a single object. They need the connection, so running() has to be true first. An
 * error reply from the bus surfaces as an sdbus-c++ exception.
 */
#include "peers/bluez_peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

namespace {

// The service name is BlueZ's own. The second name is the interface for steering the mock, and the
// third is the one python-dbusmock gives its objects for reading back recorded calls.
constexpr const char* kService = "org.bluez";
constexpr const char* kMock = "org.bluez.Mock";
constexpr const char* kObjectMock = "org.freedesktop.DBus.Mock";

std::string adapter_path(const std::string& name) { return "/org/bluez/" + name; }

// Turns a value into text that tests can compare. Text stays as it is and a bool becomes "true" or
// "false"; for other types just the D-Bus signature is kept, so a uint32 5 gives "<u>".
std::string variant_text(const sdbus::Variant& v) {
  if (v.containsValueOfType<std::string>()) return v.get<std::string>();
  if (v.containsValueOfType<bool>()) return v.get<bool>() ? "true" : "false";
  return "<" + v.peekValueType() + ">";
}

}  // namespace

BluezPeer::BluezPeer() : bus_("bluez-bus-") {
  // Both early returns leave running_ false and the connection null, so a test can skip itself
  // where the tools are missing.
  if (!PrivateBus::tools_present()) return;
  if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) return;
  bus_.start_daemon();
  bus_.start_mock(CORVANE_BLUEZ_TEMPLATE, (bus_.dir() / "mock.log").string());
  running_ = bus_.connect_when_owned(kService, connection_);
}

// Defined here because the header merely forward-declares IConnection, and the unique_ptr needs
// the complete type to delete it. The connection closes before bus_ is torn down.
BluezPeer::~BluezPeer() { connection_.reset(); }

std::string BluezPeer::add_adapter(const std::string& name) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::string path;
  // The result is read as a plain string, so the mock has to answer with a D-Bus string and not an
  // object path; sdbus-c++ rejects a reply of another type.
  root->callMethod("AddAdapter").onInterface(kMock).withArguments(name, std::string("console")).storeResultsTo(path);
  return path;
}

void BluezPeer::remove_adapter(const std::string& name) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  root->callMethod("RemoveAdapter").onInterface(kMock).withArguments(name);
}

void BluezPeer::set_powered(const std::string& adapter_name, bool powered) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  root->callMethod("SetPowered").onInterface(kMock).withArguments(adapter_name, powered);
}

std::string BluezPeer::add_device(const std::string& adapter_name, const std::string& address,
                                  const std::string& name) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::string path;
  root->callMethod("AddLeDevice").onInterface(kMock).withArguments(adapter_name, address, name).storeResultsTo(path);
  return path;
}

void BluezPeer::remove_device(const std::string& adapter_name, const std::string& device) {
  // RemoveDevice is BlueZ's own adapter method, so this call goes to the adapter object and not to
  // the mock interface on the root.
  auto adapter = sdbus::createProxy(*connection_, kService, adapter_path(adapter_name));
  adapter->callMethod("RemoveDevice").onInterface("org.bluez.Adapter1").withArguments(sdbus::ObjectPath(device));
}

void BluezPeer::advertise(const std::string& device, const platform::BleManufacturerData& manufacturer,
                          const platform::BleServiceData& service, std::optional<std::int16_t> rssi) {
  // Properties that were not given are left out entirely: an empty map or a missing rssi adds no
  // entry.
  std::map<std::string, sdbus::Variant> values;
  if (!manufacturer.empty()) {
    std::map<std::uint16_t, sdbus::Variant> data;
    // The wrapping is double, as BlueZ has it: each byte array is a variant inside the dictionary,
    // and the dictionary is itself the variant value of the property.
    for (const auto& [company, bytes] : manufacturer) data.emplace(company, sdbus::Variant(bytes));
    values.emplace("ManufacturerData", sdbus::Variant(data));
  }
  if (!service.empty()) {
    std::map<std::string, sdbus::Variant> data;
    for (const auto& [uuid, bytes] : service) data.emplace(uuid.to_string(), sdbus::Variant(bytes));
    values.emplace("ServiceData", sdbus::Variant(data));
  }
  if (rssi) values.emplace("RSSI", sdbus::Variant(*rssi));
  auto root = sdbus::createProxy(*connection_, kService, "/");
  root->callMethod("Advertise").onInterface(kMock).withArguments(sdbus::ObjectPath(device), values);
}

void BluezPeer::advertise_wrong_type(const std::string& device, const std::string& property) {
  std::map<std::string, sdbus::Variant> values;
  // For "RSSI", say, this puts a string where a 16-bit integer belongs.
  values.emplace(property, sdbus::Variant(std::string("not the right type")));
  auto root = sdbus::createProxy(*connection_, kService, "/");
  root->callMethod("Advertise").onInterface(kMock).withArguments(sdbus::ObjectPath(device), values);
}

void BluezPeer::connect_behaviour(const std::string& device, bool resolves, const std::string& error_name,
                                  const std::string& error_message) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  // D-Bus knows no absent arguments, so without an error both texts travel as empty strings.
  root->callMethod("SetConnectBehaviour").onInterface(kMock)
      .withArguments(sdbus::ObjectPath(device), resolves, error_name, error_message);
}

std::string BluezPeer::add_service(const std::string& device, const std::string& uuid) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::string path;
  root->callMethod("AddGattService").onInterface(kMock).withArguments(sdbus::ObjectPath(device), uuid)
      .storeResultsTo(path);
  return path;
}

std::string BluezPeer::add_characteristic(const std::string& service, const std::string& uuid,
                                          const std::vector<std::string>& flags) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::string path;
  root->callMethod("AddGattCharacteristic").onInterface(kMock).withArguments(sdbus::ObjectPath(service), uuid, flags)
      .storeResultsTo(path);
  return path;
}

void BluezPeer::set_delay(const std::string& path, double seconds) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  root->callMethod("SetDelay").onInterface(kMock).withArguments(sdbus::ObjectPath(path), seconds);
}

std::vector<std::vector<std::uint8_t>> BluezPeer::writes(const std::string& characteristic, std::string* last_type) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::vector<std::vector<std::uint8_t>> values;
  std::string last;
  // The reply carries two values, so the write type is read even when the caller passes null for
  // it.
  root->callMethod("Writes").onInterface(kMock).withArguments(sdbus::ObjectPath(characteristic))
      .storeResultsTo(values, last);
  if (last_type) *last_type = last;
  return values;
}

std::vector<std::string> BluezPeer::calls(const std::string& path) {
  auto object = sdbus::createProxy(*connection_, kService, path);
  // One recorded call is a timestamp, the method name and the arguments.
  std::vector<sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>> raw;
  object->callMethod("GetCalls").onInterface(kObjectMock).storeResultsTo(raw);
  std::vector<std::string> out;
  for (auto& call : raw) {
    std::string text = call.get<1>();
    if (text == "SetDiscoveryFilter" && !call.get<2>().empty()) {
      // The filter is the first argument, a dictionary. The map sorts it by key, so the text does
      // not depend on the order in which the caller set the options.
      auto options = call.get<2>()[0].get<std::map<std::string, sdbus::Variant>>();
      for (const auto& [key, value] : options) text += " " + key + "=" + variant_text(value);
    }
    out.push_back(std::move(text));
  }
  return out;
}

bool BluezPeer::discovering(const std::string& adapter_name) {
  auto adapter = sdbus::createProxy(*connection_, kService, adapter_path(adapter_name));
  sdbus::Variant value;
  adapter->callMethod("Get").onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.bluez.Adapter1"), std::string("Discovering")).storeResultsTo(value);
  // Properties.Get answers with a variant; get<bool>() throws if it holds another type.
  return value.get<bool>();
}

void BluezPeer::attach_peripheral(const std::string& device, const std::string& kind,
                                  const std::map<std::string, std::string>& parameters) {
  std::map<std::string, sdbus::Variant> values;
  for (const auto& [key, value] : parameters) values.emplace(key, sdbus::Variant(value));
  auto root = sdbus::createProxy(*connection_, kService, "/");
  // The device goes as a plain string here but as an object path in peripheral_state(); the types
  // have to match the signatures of the mock's methods.
  root->callMethod("AttachPeripheral").onInterface(kMock).withArguments(device, kind, values);
}

std::map<std::string, std::string> BluezPeer::peripheral_state(const std::string& device) {
  auto root = sdbus::createProxy(*connection_, kService, "/");
  std::map<std::string, sdbus::Variant> values;
  root->callMethod("PeripheralState").onInterface(kMock).withArguments(sdbus::ObjectPath(device))
      .storeResultsTo(values);
  std::map<std::string, std::string> out;
  // Values that are neither text nor bool arrive as a type marker such as "<u>", so a peripheral
  // has to report numbers as text for a test to read them.
  for (const auto& [key, value] : values) out.emplace(key, variant_text(value));
  return out;
}

// Just the mock ends. The daemon and connection_ stay up, so a client can watch the service name
// lose its owner.
void BluezPeer::stop_bluez() { bus_.stop_mock(); }

}  // namespace corvane::test_peers
