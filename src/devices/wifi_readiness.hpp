#pragma once
// Whether Raspberry Pi boxes seen over Bluetooth must first be put onto the venue's Wi-Fi.
#include <memory>
#include <string>

#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "foundation/runtime.hpp"

namespace corvane::devices {

// The per-device check; every outcome goes to the log only.
Task<void> ensure_raspberry_pi_connected(std::shared_ptr<app::Application> app, std::string device_id,
                                         RequestSource source);
// Every candidate known now, one after the other.
Task<void> ensure_all_raspberry_pis_connected(std::shared_ptr<app::Application> app);

}  // namespace corvane::devices
