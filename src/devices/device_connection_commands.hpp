#pragma once
#include "app/application.hpp"

namespace corvane::devices {

// Installs the bodies of ensure_raspberry_pi_connected and ensure_all_raspberry_pis_connected,
// and routes the protocol layer's trace messages to the log.
void install_device_connection_commands(app::Application& app);

}  // namespace corvane::devices
