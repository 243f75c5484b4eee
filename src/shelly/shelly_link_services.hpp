#pragma once
// What the device links take from the Shelly module.
#include "devices/link_services.hpp"

namespace corvane::shelly {

// Gives `services` the WebSocket session for plugs and the runs' plug switch, where it has none
// of its own.
void fill_shelly_link_services(devices::DeviceLinkServices& services);

}  // namespace corvane::shelly
