#pragma once
// Best-effort power-off of Shelly plugs: every listed plug is switched off once, one after the
// other under the plugs' operation locks; failures are warnings, never the caller's.
#include <memory>
#include <string>
#include <vector>

#include "app/scope_services.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shelly {

Task<void> best_effort_power_off_shelly_devices(app::Application& app, std::vector<std::string> device_ids,
                                                std::string reason);

// The normalised `device` identifiers of the prop activation nodes, sorted, without duplicates.
std::vector<std::string> shelly_plug_device_ids(const Json& nodes);

// The scope shutdown's pass over every recorded run, and the run start's and end's passes.
class ShellyPowerOff final : public app::ShellyPowerOffService {
 public:
  Task<void> power_off(app::Application& app, std::string_view reason) override;
  Task<void> power_off_devices(app::Application& app, std::vector<std::string> device_ids,
                               std::string reason) override;
};

// Registers ShellyPowerOff (a registration already there stays).
void install_shelly_power_off(app::Application& app);

}  // namespace corvane::shelly
