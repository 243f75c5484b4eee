#pragma once
// Best-effort power-off of Shelly plugs: every listed plug is switched off once, one after the
// other under the plugs' operation locks; failures are warnings, never the caller's. A plug
// that could not be switched off at a run's end or at the scope's close is owed its switch-off
// until it is back (shelly_owed_switch_offs.hpp).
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

// The normalised ids of the plugs that were not switched off, in the order tried. With `owe`,
// each of them is owed its switch-off, recorded while its operation lock is still held.
Task<std::vector<std::string>> best_effort_power_off_shelly_devices(app::Application& app,
                                                                    std::vector<std::string> device_ids,
                                                                    std::string reason, bool owe = false);

// The normalised `device` identifiers of the prop activation nodes, sorted, without duplicates.
std::vector<std::string> shelly_plug_device_ids(const Json& nodes);

// "Could not switch off '<name>': it is not connected. It will be switched off when it is back."
std::string could_not_switch_off_text(std::string_view display_name);

// The scope shutdown's pass over every recorded run, and the run start's and end's passes.
class ShellyPowerOff final : public app::ShellyPowerOffService {
 public:
  Task<void> power_off(app::Application& app, std::string_view reason) override;
  Task<void> power_off_devices(app::Application& app, std::vector<std::string> device_ids,
                               std::string reason) override;
  Task<void> take_over_plugs(app::Application& app, std::vector<std::string> device_ids) override;
};

// Registers ShellyPowerOff (a registration already there stays).
void install_shelly_power_off(app::Application& app);

}  // namespace corvane::shelly
