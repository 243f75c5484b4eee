#include "shelly/shelly_power_off.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/device_records.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "diagnostics/log.hpp"
#include "app/page_events.hpp"

#include <map>
#include <mutex>
#include <optional>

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

// What the plugs of one pass have answered so far; the switches may outlive the pass's wait.
struct PassProgress {
  std::mutex m;
  std::vector<std::optional<std::expected<void, ShellySwitchFailure>>> outcomes;
  WatchChannel<std::size_t> answered{0};
};

// One plug of a pass. Its mark lives as long as the ask, which may outlive the pass's wait.
Task<void> switch_off_one(std::shared_ptr<app::Application> app, std::string device_id, std::size_t index,
                          std::shared_ptr<PassProgress> progress, OwedSwitchOffs::PassMark mark) {
  auto switching = switch_off_for_pass(app, device_id);
  auto switched = co_await std::move(switching);
  mark.reset();
  {
    std::lock_guard l(progress->m);
    progress->outcomes[index] = std::move(switched);
  }
  progress->answered.send_if_modified([](std::size_t& n) {
    ++n;
    return true;
  });
}

// Marks every plug of a pass before it is owed anything; the marks end with the pass's settling
// and with each plug's ask, whichever is later.
std::map<std::string, OwedSwitchOffs::PassMark> mark_pass(OwedSwitchOffs* table, const std::vector<std::string>& ids) {
  std::map<std::string, OwedSwitchOffs::PassMark> marks;
  if (table)
    for (const auto& id : ids) marks.emplace(id, table->mark_pass(id));
  return marks;
}

std::vector<std::string> unanswered(PassProgress& progress, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::lock_guard l(progress.m);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!progress.outcomes[i]) out.push_back(ids[i]);
  return out;
}

void emit_waiting(app::Application& app, const PlugPassRun& run, const std::vector<std::string>& ids) {
  std::vector<PlugName> plugs;
  for (const auto& id : ids) plugs.push_back(PlugName{id, devices::device_display_name(app, id, id)});
  (void)app.emit(page_events::kShellyPlugsWaiting, dump_compact(plugs_waiting_payload(run, plugs)));
}

// Every plug switched off at once; the wait ends when all have answered or one response deadline
// after the pass began, whichever is first. A plug that waits on its operation lock beyond that
// counts as one that did not answer.
Task<PassOutcome> switch_off_at_once(app::Application& app, std::vector<std::string> ids,
                                     std::optional<PlugPassRun> run,
                                     const std::map<std::string, OwedSwitchOffs::PassMark>& marks) {
  PassOutcome out;
  auto shared = app.weak_from_this().lock();
  if (!shared) {
    for (const auto& id : ids) {
      auto switching = switch_shelly_output(app, id, false);
      auto switched = co_await std::move(switching);
      if (switched) out.off.push_back(id);
      else out.failed.push_back(PlugSwitchOffFailure{id, std::move(switched.error())});
    }
    co_return out;
  }
  auto progress = std::make_shared<PassProgress>();
  progress->outcomes.resize(ids.size());
  auto answered = progress->answered.subscribe();
  Clock& clock = app.clock();
  const SteadyTime began = clock.steady_now();
  const SteadyTime deadline = began + kShellyResponseDeadline;
  const SteadyTime first_word = began + kPlugsWaitingAfter;
  for (std::size_t i = 0; i < ids.size(); ++i)
    spawn_task(app.runtime().executor(), switch_off_one(shared, ids[i], i, progress,
                                                        marks.contains(ids[i]) ? marks.at(ids[i]) : nullptr));
  std::optional<std::vector<std::string>> told;  // what the page was last told, once told
  while (answered.borrow() < ids.size()) {
    const SteadyTime now = clock.steady_now();
    if (now >= deadline) break;
    if (run && now >= first_word) {
      auto waiting = unanswered(*progress, ids);
      if (!told || *told != waiting) {
        emit_waiting(app, *run, waiting);
        told = std::move(waiting);
      }
    }
    auto changed = answered.changed();
    auto timer = clock.sleep_until_unless_cancelled(run && now < first_word ? first_word : deadline);
    (void)co_await (std::move(changed) || std::move(timer));
  }
  if (run && told && !told->empty()) emit_waiting(app, *run, {});
  std::lock_guard l(progress->m);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto& outcome = progress->outcomes[i];
    if (!outcome) {
      out.failed.push_back(PlugSwitchOffFailure{
          ids[i], ShellySwitchFailure{ShellySwitchFailureKind::no_answer,
                                      "Timed out waiting for Shelly RPC response: Switch.Set"}});
    } else if (*outcome) {
      out.off.push_back(ids[i]);
    } else {
      out.failed.push_back(PlugSwitchOffFailure{ids[i], std::move(outcome->error())});
    }
  }
  co_return out;
}

// Each plug still owed at the end of a run's start or stop is named once; the page keeps the
// notice until the operator closes it.
void name_owed_plugs(app::Application& app, const std::vector<PlugSwitchOffFailure>& failed) {
  OwedSwitchOffs& table = owed_switch_offs(app);
  for (const PlugSwitchOffFailure& plug : failed) {
    const std::string name = devices::device_display_name(app, plug.device_id, plug.device_id);
    const std::string text = could_not_switch_off_text(name, plug.failure.kind, plug.failure.text,
                                                       table.missed_switch_on(plug.device_id));
    table.name_owed(app, plug.device_id, text);
  }
}

}  // namespace

Json plugs_waiting_payload(const PlugPassRun& run, const std::vector<PlugName>& plugs) {
  Json list = Json::array();
  for (const auto& plug : plugs) {
    Json item = Json::object();
    item["deviceId"] = plug.device_id;
    item["name"] = plug.name;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["experienceId"] = run.experience_id;
  out["runId"] = run.run_id;
  out["phase"] = run.phase == PlugPassPhase::start ? "start" : "stop";
  out["plugs"] = std::move(list);
  return out;
}

Json persistent_notice_payload(std::string_view device_id, std::string_view text) {
  Json out = Json::object();
  out["key"] = std::string(kOwedNoticeKeyPrefix) + std::string(device_id);
  out["text"] = std::string(text);
  return out;
}

Task<std::vector<PlugSwitchOffFailure>> best_effort_power_off_shelly_devices(app::Application& app,
                                                                             std::vector<std::string> device_ids,
                                                                             std::string reason, bool owe,
                                                                             std::optional<PlugPassRun> run) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return std::vector<PlugSwitchOffFailure>{};
  OwedSwitchOffs* table = owe ? &owed_switch_offs(app) : nullptr;
  std::map<std::string, std::uint64_t> epochs;
  // Owed before anything goes out: a kill or a power cut during the pass leaves the debts on disk.
  // A debt that cannot be written does not hold back a switch-off.
  const auto marks = mark_pass(table, ids);
  if (table) {
    auto owing = table->owe(app, ids, reason, OwedSwitchOffs::Owing::intent);
    (void)co_await std::move(owing);
    for (const auto& id : ids) epochs[id] = table->epoch(id);
  }
  auto pass = switch_off_at_once(app, ids, std::move(run), marks);
  PassOutcome outcome = co_await std::move(pass);
  for (const auto& plug : outcome.failed) warn_power_off_failed(reason, plug.device_id, plug.failure.text);
  if (table) {
    std::map<std::string, std::uint64_t> off;
    for (const auto& id : outcome.off) off[id] = epochs[id];
    std::vector<std::string> failed;
    for (const auto& plug : outcome.failed) failed.push_back(plug.device_id);
    // One write for the pass: what is off is forgotten, unless owed again since it began.
    auto settling = table->settle(app, std::move(off), std::move(failed), reason);
    co_await std::move(settling);
  }
  co_return std::move(outcome.failed);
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
                                             std::string reason, app::PlugPassRun run) {
  auto pass = best_effort_power_off_shelly_devices(app, device_ids, std::move(reason), true,
                                                   PlugPassRun{run.experience_id, run.run_id, PlugPassPhase::stop});
  const std::vector<PlugSwitchOffFailure> failed = co_await std::move(pass);
  // The run ended with a prop that may still be powered: the operator hears of it once.
  name_owed_plugs(app, failed);
  owed_switch_offs(app).clear_missed_switch_ons(device_ids);
}

Task<void> ShellyPowerOff::take_over_plugs(app::Application& app, std::vector<std::string> device_ids,
                                           app::PlugPassRun run) {
  std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  OwedSwitchOffs& table = owed_switch_offs(app);
  table.clear_missed_switch_ons(ids);
  const auto marks = mark_pass(&table, ids);
  // Owed from here until the run's end has switched them off: the run may switch them on, and a
  // refused start, a kill or a power cut from here on leaves the debts on disk. One that cannot be
  // written is written again by each switch-on, which does not go out until it is.
  auto owing = table.owe(app, ids, std::string(kStartReason), OwedSwitchOffs::Owing::intent);
  (void)co_await std::move(owing);
  auto pass = switch_off_at_once(app, ids, PlugPassRun{run.experience_id, run.run_id, PlugPassPhase::start}, marks);
  PassOutcome outcome = co_await std::move(pass);
  for (const auto& plug : outcome.failed) warn_power_off_failed(std::string(kStartReason), plug.device_id, plug.failure.text);
  // Nothing is forgotten and nothing written: the debts are the run's now.
  name_owed_plugs(app, outcome.failed);
}

void install_shelly_power_off(app::Application& app) {
  app.manage<app::ShellyPowerOffService>(std::make_shared<ShellyPowerOff>());
}

}  // namespace corvane::shelly
