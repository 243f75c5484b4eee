#pragma once
// Best-effort power-off of Shelly plugs: every listed plug is switched off once, one after the
// other under the plugs' operation locks; failures are warnings, never the caller's. A plug
// is owed its switch-off from before it is sent until it has gone through, so that one that
// could not be switched off stays owed until it is back (shelly_owed_switch_offs.hpp).
#include <memory>
#include <string>
#include <vector>

#include "app/scope_services.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shelly/shelly_connection.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shelly {

inline constexpr std::string_view kStartReason = "workflow_start";

struct PlugSwitchOffFailure {
  std::string device_id;  // normalised
  ShellySwitchFailure failure;
};

// The plugs that were not switched off, in the order tried. With `owe`, every plug is owed its
// switch-off before the first is sent; those switched off are forgotten and the rest stay owed,
// all while the operation locks are held.
Task<std::vector<PlugSwitchOffFailure>> best_effort_power_off_shelly_devices(app::Application& app,
                                                                             std::vector<std::string> device_ids,
                                                                             std::string reason, bool owe = false);

// What the page is told of a plug that a run's end could not switch off: why, whether its prop
// never went on because the plug was away, and when it will be tried again.
std::string could_not_switch_off_text(std::string_view display_name,
                                      ShellySwitchFailureKind why = ShellySwitchFailureKind::not_connected,
                                      std::string_view error = {}, bool prop_never_went_on = false);

// The scope shutdown's pass over every recorded run, and the run start's and end's passes.
class ShellyPowerOff final : public app::ShellyPowerOffService {
 public:
  Task<void> power_off(app::Application& app, std::string_view reason) override;
  Task<void> power_off_devices(app::Application& app, std::vector<std::string> device_ids,
                               std::string reason) override;
  // The plugs are owed their switch-off first, then all are switched off at once; the wait
  // ends when all have answered or one response deadline has passed, whichever is first. A
  // plug forgets its debt only once it has been switched off, whether or not the run starts.
  Task<void> take_over_plugs(app::Application& app, std::vector<std::string> device_ids) override;
};

// Registers ShellyPowerOff (a registration already there stays).
void install_shelly_power_off(app::Application& app);

}  // namespace corvane::shelly
