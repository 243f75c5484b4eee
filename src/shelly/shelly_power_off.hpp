#pragma once
// Best-effort power-off of Shelly plugs: every listed plug is switched off once, all at once, each
// under its operation lock for its write; the pass waits one response deadline at most. Failures
// are warnings, never the caller's. A plug is owed its switch-off from before it is sent until it
// has gone through, so that one that could not be switched off stays owed until it is back
// (shelly_owed_switch_offs.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
// A run's pass still waiting on plugs this long after it began names them to the page.
inline constexpr std::chrono::milliseconds kPlugsWaitingAfter{500};
inline constexpr std::string_view kOwedNoticeKeyPrefix = "shelly-owed:";

enum class PlugPassPhase : std::uint8_t { start, stop };
// The run whose start or stop a pass is: the page hears which of its plugs it waits on.
struct PlugPassRun {
  std::string experience_id;
  std::string run_id;
  PlugPassPhase phase = PlugPassPhase::stop;
};
struct PlugName {
  std::string device_id;
  std::string name;  // the device's display name
};
// The payload of "shelly-plugs-waiting": {experienceId, runId, phase, plugs: [{deviceId, name}]}.
Json plugs_waiting_payload(const PlugPassRun& run, const std::vector<PlugName>& plugs);
// The payload of "persistent-notice" for a plug still owed: {key: "shelly-owed:<id>", text}.
Json persistent_notice_payload(std::string_view device_id, std::string_view text);

struct PlugSwitchOffFailure {
  std::string device_id;  // normalised
  ShellySwitchFailure failure;
};

struct PassOutcome {
  std::vector<std::string> off;
  std::vector<PlugSwitchOffFailure> failed;
};

// The plugs that were not switched off, in identifier order. With `owe`, every plug is owed its
// switch-off before the first is sent; at the end, in one write, those switched off are forgotten
// and the rest stay owed. With `run`, the page hears which plugs the pass waits on.
Task<std::vector<PlugSwitchOffFailure>> best_effort_power_off_shelly_devices(
    app::Application& app, std::vector<std::string> device_ids, std::string reason, bool owe = false,
    std::optional<PlugPassRun> run = std::nullopt);

// What the page is told of a plug that a run's end could not switch off: why, whether its prop
// never went on because the plug was away, and when it will be tried again.
std::string could_not_switch_off_text(std::string_view display_name,
                                      ShellySwitchFailureKind why = ShellySwitchFailureKind::not_connected,
                                      std::string_view error = {}, bool prop_never_went_on = false);
// What the page is told of a prop a run could not switch on.
std::string could_not_switch_on_text(std::string_view display_name, ShellySwitchFailureKind why,
                                     std::string_view error = {});

// The scope shutdown's pass over every recorded run, and the run start's and end's passes.
class ShellyPowerOff final : public app::ShellyPowerOffService {
 public:
  Task<void> power_off(app::Application& app, std::string_view reason) override;
  Task<void> power_off_devices(app::Application& app, std::vector<std::string> device_ids, std::string reason,
                               app::PlugPassRun run = {}) override;
  // The plugs are owed their switch-off first, then all are switched off at once; the wait
  // ends when all have answered or one response deadline has passed, whichever is first. The
  // debts stay: the run may switch the plugs on, and its end switches them off.
  Task<void> take_over_plugs(app::Application& app, std::vector<std::string> device_ids,
                             app::PlugPassRun run = {}) override;
};

// Registers ShellyPowerOff (a registration already there stays).
void install_shelly_power_off(app::Application& app);

}  // namespace corvane::shelly
