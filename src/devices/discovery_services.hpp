#pragma once
// Starts discovery's process-lifetime tasks when the first account scope opens.
#include "app/application.hpp"

namespace corvane::devices {

// Registers the background services of discovery: the automatic reconnect of remembered
// devices and the mDNS browser. The BLE scanner is not started by it yet.
void install_discovery_services(app::Application& app);

}  // namespace corvane::devices
