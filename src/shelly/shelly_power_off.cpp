#include "shelly/shelly_power_off.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/device_records.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "diagnostics/log.hpp"
#include "app/page_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::shelly {

using diagnostics::kLibTarget;

using namespace boost::asio::experimental::awaitable_operators;

namespace {

void warn_power_off_failed(const std::string& reason, const std::string& device_id, const std::string& error) {
  diagnostics::log_lazy(diagnostics::Level::warn, kLibTarget, "lib.best_effort_power_off_shelly_devices",
                        "Failed powering off Shelly Plug during", [&] {
                          Json fields = Json::object();
                          fields["reason"] = reason;
                          fields["device_id"] = device_id;
                          fields["error"] = error;
                          return fields;
                        });
}

// One plug of a start's pass, under its own operation lock; counted in `done` when over. It may
// outlive the start's wait and still forgets the debt once the plug is off.
Task<void> switch_off_for_start(std::shared_ptr<app::Application> app, std::string device_id,
                                WatchChannel<std::size_t> done) {
  {
    auto locking = app::acquire_device_operation_locks(*app, {device_id});
    auto locks = co_await std::move(locking);
    auto switching = switch_shelly_output(*app, device_id, false);
    auto switched = co_await std::move(switching);
    if (switched) {
      auto forgetting = owed_switch_offs(*app).forget(*app, {device_id});
      co_await std::move(forgetting);
    } else {
      warn_power_off_failed(std::string(kStartReason), device_id, switched.error().text);
    }
  }
  done.send_if_modified([](std::size_t& n) {
    ++n;
    return true;
  });
}

}  // namespace

Task<std::vector<PlugSwitchOffFailure>> best_effort_power_off_shelly_devices(app::Application& app,
                                                                             std::vector<std::string> device_ids,
                                                                             std::string reason, bool owe) {
  std::vector<PlugSwitchOffFailure> failed;
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return failed;
  auto locking = app::acquire_device_operation_locks(app, ids);
  auto locks = co_await std::move(locking);
  OwedSwitchOffs* table = owe ? &owed_switch_offs(app) : nullptr;
  // Owed before anything goes out: a kill or a power cut during the pass leaves the debts on disk.
  if (table) {
    auto owing = table->owe(app, ids, reason, OwedSwitchOffs::Owing::intent);
    co_await std::move(owing);
  }
  std::vector<std::string> off;
  for (const std::string& id : ids) {
    auto switching = switch_shelly_output(app, id, false);
    auto switched = co_await std::move(switching);
    if (switched) {
      off.push_back(id);
      continue;
    }
    if (table) {
      auto owing = table->owe(app, id, reason);
      co_await std::move(owing);
    }
    warn_power_off_failed(reason, id, switched.error().text);
    failed.push_back(PlugSwitchOffFailure{id, std::move(switched.error())});
  }
  // Still under the locks, so no run has switched these plugs on since; one write for the pass.
  if (table && !off.empty()) {
    auto forgetting = table->forget(app, std::move(off));
    co_await std::move(forgetting);
  }
  co_return failed;
}

std::string could_not_switch_off_text(std::string_view display_name, ShellySwitchFailureKind why,
                                      std::string_view error, bool prop_never_went_on) {
  std::string text = "Could not switch off '" + std::string(display_name) + "': ";
  std::string_view again = " It will be switched off when it is back.";
  switch (why) {
    case ShellySwitchFailureKind::not_connected:
      text += "it is not connected.";
      break;
    case ShellySwitchFailureKind::no_answer:
      text += "it did not answer.";
      again = " It will be switched off when it answers.";
      break;
    case ShellySwitchFailureKind::error_answer:
      text += "it answered with an error";
      if (!error.empty()) text += " (" + std::string(error) + ")";
      text += ".";
      again = " It will be tried again when it next reports.";
      break;
  }
  if (prop_never_went_on) text += " Its prop never went on: the plug was away when it was to go on.";
  text += again;
  return text;
}

Task<void> ShellyPowerOff::power_off(app::Application& app, std::string_view reason) {
  std::vector<std::string> ids;
  {
    auto state = app::lock_app_state(app);
    for (const auto& run : state->workflow_runtimes) {
      const auto& plugs = run.second.plug_device_ids;
      ids.insert(ids.end(), plugs.begin(), plugs.end());
    }
  }
  auto pass = best_effort_power_off_shelly_devices(app, std::move(ids), std::string(reason), true);
  (void)co_await std::move(pass);
}

Task<void> ShellyPowerOff::power_off_devices(app::Application& app, std::vector<std::string> device_ids,
                                             std::string reason) {
  auto pass = best_effort_power_off_shelly_devices(app, device_ids, std::move(reason), true);
  const std::vector<PlugSwitchOffFailure> failed = co_await std::move(pass);
  OwedSwitchOffs& table = owed_switch_offs(app);
  // The run ended with a prop that may still be powered: the operator hears of it once.
  for (const PlugSwitchOffFailure& plug : failed) {
    const std::string name = devices::device_display_name(app, plug.device_id, plug.device_id);
    const std::string text = could_not_switch_off_text(name, plug.failure.kind, plug.failure.text,
                                                       table.missed_switch_on(plug.device_id));
    (void)app.emit(page_events::kErrorNotify, page_events::notice_payload(text));
  }
  table.clear_missed_switch_ons(device_ids);
}

Task<void> ShellyPowerOff::take_over_plugs(app::Application& app, std::vector<std::string> device_ids) {
  std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  OwedSwitchOffs& table = owed_switch_offs(app);
  table.clear_missed_switch_ons(ids);
  // Owed before anything goes out: a refused start, a kill or a power cut from here on leaves the
  // debt on disk until the plug has been switched off.
  auto owing = table.owe(app, ids, std::string(kStartReason), OwedSwitchOffs::Owing::intent);
  co_await std::move(owing);
  auto shared = app.weak_from_this().lock();
  if (!shared) {
    auto pass = best_effort_power_off_shelly_devices(app, std::move(ids), std::string(kStartReason), false);
    (void)co_await std::move(pass);
    co_return;
  }
  WatchChannel<std::size_t> done(0);
  auto progress = done.subscribe();
  const std::size_t count = ids.size();
  const SteadyTime deadline = app.clock().steady_now() + kShellyResponseDeadline;
  for (auto& id : ids) spawn_task(app.runtime().executor(), switch_off_for_start(shared, std::move(id), done));
  // A plug still silent at the deadline stays owed; the start goes on without it.
  while (progress.borrow() < count) {
    auto changed = progress.changed();
    auto timer = app.clock().sleep_until_unless_cancelled(deadline);
    auto first = co_await (std::move(changed) || std::move(timer));
    if (first.index() == 1) break;
  }
}

void install_shelly_power_off(app::Application& app) {
  app.manage<app::ShellyPowerOffService>(std::make_shared<ShellyPowerOff>());
}

}  // namespace corvane::shelly
