#pragma once
// What the device links take from the camera module.
#include "devices/link_services.hpp"

namespace corvane::cameras {

// Gives `services` the cameras' inference-backend policy, the SDP and ICE summaries and the
// rule feedback, each where it has none of its own.
void fill_camera_link_services(devices::DeviceLinkServices& services);

}  // namespace corvane::cameras
