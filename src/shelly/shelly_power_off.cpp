#include "shelly/shelly_power_off.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/device_records.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "diagnostics/log.hpp"
#include "experience/node_types.hpp"
#include "app/page_events.hpp"

namespace corvane::shelly {

namespace {
constexpr std::string_view kStartReason = "workflow_start";
}  // namespace

Task<std::vector<std::string>> best_effort_power_off_shelly_devices(app::Application& app,
                                                                    std::vector<std::string> device_ids,
                                                                    std::string reason, bool owe) {
  std::vector<std::string> failed;
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return failed;
  auto locking = app::acquire_device_operation_locks(app, ids);
  auto locks = co_await std::move(locking);
  for (const std::string& id : ids) {
    auto switching = set_shelly_switch(app, id, false);
    auto switched = co_await std::move(switching);
    if (switched) continue;
    failed.push_back(id);
    if (owe) {
      auto owing = owed_switch_offs(app).owe(app, id, reason);
      co_await std::move(owing);
    }
    if (!diagnostics::enabled(diagnostics::Level::warn, "tamberlo_lib")) continue;
    Json fields = Json::object();
    fields["reason"] = reason;
    fields["device_id"] = id;
    fields["error"] = switched.error();
    diagnostics::log_event(diagnostics::Level::warn, "tamberlo_lib", "lib.best_effort_power_off_shelly_devices",
                           "Failed powering off Shelly Plug during", fields);
  }
  co_return failed;
}

std::vector<std::string> shelly_plug_device_ids(const Json& nodes) {
  std::vector<std::string> ids;
  if (!nodes.is_array()) return ids;
  static const std::size_t kPlugKind = experience::NodeType::Value(experience::NodeType::ShellyPlug{}).index();
  for (const Json& node : nodes) {
    const Json* type = find_member(node, "type");
    if (!type || !type->is_string()) continue;
    const auto kind = experience::node_kind_of(type->get_ref<const std::string&>());
    if (!kind || *kind != kPlugKind) continue;
    const Json* data = find_member(node, "data");
    const Json* device = data ? find_member(*data, "device") : nullptr;
    if (device && device->is_string()) ids.push_back(device->get<std::string>());
  }
  return app::normalized_device_id_set(ids);
}

std::string could_not_switch_off_text(std::string_view display_name) {
  return "Could not switch off '" + std::string(display_name) +
         "': it is not connected. It will be switched off when it is back.";
}

Task<void> ShellyPowerOff::power_off(app::Application& app, std::string_view reason) {
  std::vector<std::string> ids;
  {
    auto state = app::lock_app_state(app);
    for (const auto& run : state->workflow_runtimes) {
      auto plugs = shelly_plug_device_ids(run.second.nodes);
      ids.insert(ids.end(), plugs.begin(), plugs.end());
    }
  }
  auto pass = best_effort_power_off_shelly_devices(app, std::move(ids), std::string(reason), true);
  (void)co_await std::move(pass);
}

Task<void> ShellyPowerOff::power_off_devices(app::Application& app, std::vector<std::string> device_ids,
                                             std::string reason) {
  auto pass = best_effort_power_off_shelly_devices(app, std::move(device_ids), std::move(reason), true);
  const std::vector<std::string> failed = co_await std::move(pass);
  // The run ended with a prop that may still be powered: the operator hears of it once.
  for (const std::string& id : failed) {
    const std::string name = devices::device_display_name(app, id, id);
    (void)app.emit(page_events::kErrorNotify, page_events::notice_payload(could_not_switch_off_text(name)));
  }
}

Task<void> ShellyPowerOff::take_over_plugs(app::Application& app, std::vector<std::string> device_ids) {
  // The starting run is the plugs' owner now: what an earlier one left owed is its to decide.
  auto forgetting = owed_switch_offs(app).forget(app, device_ids);
  co_await std::move(forgetting);
  auto pass = best_effort_power_off_shelly_devices(app, std::move(device_ids), std::string(kStartReason), false);
  (void)co_await std::move(pass);
}

void install_shelly_power_off(app::Application& app) {
  app.manage<app::ShellyPowerOffService>(std::make_shared<ShellyPowerOff>());
}

}  // namespace corvane::shelly
