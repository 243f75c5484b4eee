#pragma once
// The BLE central over BlueZ on the system bus: adapters are BlueZ's Adapter1 objects, the
// peripherals its Device1 objects (identified by their address), scanning is LE discovery with
// every advertisement reported, and GATT goes through its service and characteristic objects.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/ble_central.hpp"

namespace corvane::platform {

struct BluezSettings {
  // None: the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
  std::optional<std::string> bus_address;
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds resolve_timeout{20'000};  // services resolved after connecting
  std::chrono::milliseconds transfer_timeout{10'000};  // GATT reads and writes
  std::chrono::milliseconds call_timeout{10'000};      // every other call
};

// None when no bus answers or BlueZ does not own its name there.
std::shared_ptr<BleCentral> make_bluez_central(BluezSettings settings = {});

}  // namespace corvane::platform
