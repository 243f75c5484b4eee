#pragma once
// BlueZ as python-dbusmock's bluez5 template plays it, on a private bus of its own, extended
// with LE devices, advertisement data, GATT objects and simulated peripherals (the template
// beside this file).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/private_bus.hpp"
#include "platform/ble_central.hpp"

namespace sdbus {
class IConnection;
}

namespace corvane::test_peers {

class BluezPeer {
 public:
  BluezPeer();
  ~BluezPeer();
  BluezPeer(const BluezPeer&) = delete;
  BluezPeer& operator=(const BluezPeer&) = delete;

  // False when dbus-daemon or python3-dbusmock is missing.
  bool running() const { return running_; }
  const std::string& address() const { return bus_.address(); }

  // "hci0" and the like; the object path.
  std::string add_adapter(const std::string& name);
  void remove_adapter(const std::string& name);
  void set_powered(const std::string& adapter_name, bool powered);
  // An LE device under the adapter; `name` empty: it advertises none.
  std::string add_device(const std::string& adapter_name, const std::string& address, const std::string& name);
  void remove_device(const std::string& adapter_name, const std::string& device);
  // A fresh advertisement: the given data and signal strength, as PropertiesChanged.
  void advertise(const std::string& device, const platform::BleManufacturerData& manufacturer,
                 const platform::BleServiceData& service = {}, std::optional<std::int16_t> rssi = std::nullopt);
  // A property with a value of the wrong type (a text), as a broken BlueZ would send it.
  void advertise_wrong_type(const std::string& device, const std::string& property);
  // Connect: resolves the services or not, or fails with the D-Bus error.
  void connect_behaviour(const std::string& device, bool resolves, const std::string& error_name = {},
                         const std::string& error_message = {});
  std::string add_service(const std::string& device, const std::string& uuid);
  std::string add_characteristic(const std::string& service, const std::string& uuid,
                                 const std::vector<std::string>& flags);
  // Connect (device path) or reads and writes (characteristic path) sleep first.
  void set_delay(const std::string& path, double seconds);
  // The values written to a characteristic, and the write type of the last one.
  std::vector<std::vector<std::uint8_t>> writes(const std::string& characteristic, std::string* last_type = nullptr);
  // Method names called on an object, in order; SetDiscoveryFilter with its options
  // ("SetDiscoveryFilter DuplicateData=true Transport=le").
  std::vector<std::string> calls(const std::string& path);
  bool discovering(const std::string& adapter_name);
  // "end_device" or "shelly" (the simulated peripherals); text parameters.
  void attach_peripheral(const std::string& device, const std::string& kind,
                         const std::map<std::string, std::string>& parameters);
  std::map<std::string, std::string> peripheral_state(const std::string& device);
  // BlueZ leaves the bus (the bus stays).
  void stop_bluez();

 private:
  PrivateBus bus_;
  bool running_ = false;
  std::unique_ptr<sdbus::IConnection> connection_;
};

}  // namespace corvane::test_peers
