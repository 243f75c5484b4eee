#pragma once
// Starts discovery's process-lifetime tasks when the first account scope opens.
#include "app/application.hpp"

namespace corvane::discovery {

// Registers the background services of discovery: the mDNS browser, the BLE scanner and the
// automatic reconnect of remembered devices.
void install_discovery_services(app::Application& app);

}  // namespace corvane::discovery
