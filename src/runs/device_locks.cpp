// The experience locks of a run's display devices, taken and given back on the mutation worker.
#include <chrono>

#include "app/frontend.hpp"
#include "app/guards.hpp"
#include "app/scope_services.hpp"
#include "devices/device_records.hpp"
#include "diagnostics/log.hpp"
#include "app/page_events.hpp"
#include "runs/run_control.hpp"

namespace corvane::runs {

using diagnostics::kLibTarget;

using app::WorkflowRuntimeState;
using diagnostics::Level;
namespace es = experience;

namespace {

using DeviceTable = std::unordered_map<std::string, app::DeviceEntry>;

void set_device_experience_usage(app::Application& app, const std::string& device_id,
                                 const std::string& experience_id, const std::string& owner) {
  devices::update_device_status(app, device_id, [&](app::DeviceEntry& r) {
    devices::record_experience_lock(r, experience_id, owner);
  });
}

void clear_device_experience_usage(app::Application& app, const std::string& device_id,
                                   const std::string& experience_id) {
  devices::update_device_status(app, device_id,
                                [&](app::DeviceEntry& r) { devices::clear_experience_lock(r, experience_id); });
}

std::string controller_id(app::Application& app) { return app::lock_app_state(app)->controller_id; }

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

}  // namespace

void emit_uncertain_lock_alert(app::Application& app, const DeviceTable& devices,
                               const std::vector<std::string>& device_ids, const std::string& error,
                               LockAlertAction action) {
  if (device_ids.empty()) return;
  for (const auto& id : device_ids)
    devices::update_device_status(app, id, [](app::DeviceEntry& r) { devices::mark_uncertain_lock(r); });
  std::string names;
  for (std::size_t i = 0; i < device_ids.size(); ++i) {
    auto it = devices.find(device_ids[i]);
    names += (i ? ", " : "") + (it == devices.end() ? device_ids[i] : it->second.display_name);
  }
  const std::string what = action == LockAlertAction::release  ? "release"
                           : action == LockAlertAction::relock ? "re-lock"
                                                               : "rollback";
  diagnostics::log_event(Level::error, kLibTarget, "lib.emit_uncertain_lock_alert",
                         "Could not verify experience-lock " + what,
                         Json{{"device_ids", quoted_list(device_ids)}, {"error", error}});
  const std::string text = "Critical: could not verify experience-lock " + what + " for '" + names +
                           "'. Manual lock validation required.";
  (void)app.emit(page_events::kErrorNotify, page_events::notice_payload(text));
}

Task<Outcome> verify_device_lock_release(app::Application& app, std::string experience_id, std::string owner,
                                         shared::DeviceServiceClient client) {
  std::string last_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = co_await client.release_experience_lock(shared::default_call_context(app.clock()),
                                                          experience_id, owner);
    if (answer) {
      if (const auto* denied = std::get_if<shared::experience_release::DeniedByOwner>(&*answer))
        co_return std::unexpected("release denied by owner '" + denied->owner + "'");
      co_return Outcome{};
    }
    last_error = std::string(answer.error().message());
    if (attempt == 0) co_await app.clock().sleep_for(std::chrono::milliseconds(200));
  }
  auto usage = co_await client.get_usage_state(shared::default_call_context(app.clock()));
  if (!usage)
    co_return std::unexpected("release rpc failed (" + last_error + "), usage-state check failed (" +
                              std::string(usage.error().message()) + ")");
  if (usage->running_experience && *usage->running_experience == experience_id)
    co_return std::unexpected("device still reports running experience '" + experience_id + "'");
  co_return Outcome{};
}

Task<std::optional<std::string>> rollback_experience_locks(app::Application& app, const DeviceTable& devices,
                                                           const std::vector<std::string>& rollback,
                                                           const std::string& experience_id) {
  if (rollback.empty()) co_return std::nullopt;
  const std::string owner = controller_id(app);
  std::string failures;
  for (const auto& id : rollback) {
    auto it = devices.find(id);
    if (it == devices.end()) continue;
    if (!it->second.device_client) {
      clear_device_experience_usage(app, id, experience_id);
      continue;
    }
    auto released = co_await verify_device_lock_release(app, experience_id, owner, *it->second.device_client);
    if (released) {
      clear_device_experience_usage(app, id, experience_id);
    } else {
      if (!failures.empty()) failures += "\n";
      failures += "Failed to roll back lock on '" + it->second.display_name + "': " + released.error();
    }
  }
  if (failures.empty()) co_return std::nullopt;
  co_return failures;
}

Task<std::expected<std::string, std::string>> lock_experience_devices_internal(app::Application& app,
                                                                               std::string experience_id,
                                                                               std::string run_id,
                                                                               std::vector<Node> nodes) {
  if (auto valid = validate_camera_object_sensor_confidence(nodes); !valid)
    co_return std::unexpected(valid.error());
  const auto referenced = experience_device_ids(nodes);
  DeviceTable devices;
  std::set<std::string> room_display_devices;
  std::set<std::string> other_locks;
  {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it == state->workflow_runtimes.end() || it->second.run_id != run_id ||
        it->second.state != WorkflowRuntimeState::preparing)
      co_return std::unexpected("Queued lock request is no longer current. experience_id=" + experience_id +
                                ", run_id=" + run_id);
    devices = state->devices;
    for (const auto& [id, record] : devices)
      if (record.room_display_room_id) room_display_devices.insert(record.device_id);
    for (const auto& [other, run] : state->workflow_runtimes)
      if (other != experience_id) other_locks.insert(run.locked_device_ids.begin(), run.locked_device_ids.end());
  }
  auto guard = app::run_preparation_guard(app.shared_from_this(), experience_id, run_id);
  for (const auto& id : referenced) {
    auto it = devices.find(id);
    if (it == devices.end()) co_return std::unexpected("No device found: " + id);
    if (it->second.connection_state != app::DeviceConnectionState::Connected)
      co_return std::unexpected("Device '" + it->second.display_name + "' is not connected.");
  }
  std::vector<std::string> targets;
  for (const auto& id : referenced)
    if (devices::is_display_device(devices.at(id))) targets.push_back(id);
  auto held = co_await app::acquire_device_operation_locks(app, targets);
  for (const auto& id : targets) {
    const auto& record = devices.at(id);
    if (room_display_devices.contains(id))
      co_return std::unexpected("Device '" + record.display_name + "' is currently assigned to a room display.");
    if (other_locks.contains(id))
      co_return std::unexpected("Device '" + record.display_name +
                                "' is locked by another preparing or running experience.");
  }
  for (const auto& id : targets) {
    const auto& record = devices.at(id);
    if (record.room_display_owner)
      co_return std::unexpected("Device '" + record.display_name + "' is currently in use as a room display by '" +
                                *record.room_display_owner + "'.");
    if (record.running_experience && *record.running_experience != experience_id)
      co_return std::unexpected("Device '" + record.display_name + "' is running another experience.");
    if (!record.device_client)
      co_return std::unexpected("Device '" + record.display_name +
                                "' is connected but has no RPC client for experience locking.");
  }
  std::vector<std::string> rollback;
  for (const auto& id : targets) {
    const auto& record = devices.at(id);
    auto answer = co_await record.device_client->start_experience(shared::default_call_context(app.clock()),
                                                                  experience_id);
    if (answer && answer->index() == 0) {
      rollback.push_back(id);
      continue;
    }
    if (answer && answer->index() == 1) continue;
    std::string error;
    std::string glue;  // how a rollback failure joins the refusal
    if (!answer) {
      error = std::string(answer.error().message());
      glue = " (rollback failed: ";
    } else if (const auto* other = std::get_if<shared::experience_start::RunningOtherExperience>(&*answer)) {
      error = "Device '" + record.display_name + "' is running experience '" + other->experience_id + "'.";
      glue = " Rollback failed: ";
    } else {
      const auto& owned = std::get<shared::experience_start::RoomOwned>(*answer);
      error = "Device '" + record.display_name + "' is room-owned by '" + owned.owner + "'.";
      glue = " Rollback failed: ";
    }
    auto failed = co_await rollback_experience_locks(app, devices, rollback, experience_id);
    if (failed) {
      emit_uncertain_lock_alert(app, devices, rollback, *failed);
      error += glue + *failed + (answer ? "" : ")");
    }
    co_return std::unexpected(std::move(error));
  }
  const std::string owner = controller_id(app);
  bool recorded = false;
  {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it != state->workflow_runtimes.end() && it->second.run_id == run_id &&
        it->second.state == WorkflowRuntimeState::preparing) {
      it->second.locked_device_ids = std::set<std::string>(targets.begin(), targets.end());
      recorded = true;
    }
  }
  if (!recorded) {
    // The locks granted for a record that is gone would block the devices for good.
    auto failed = co_await rollback_experience_locks(app, devices, rollback, experience_id);
    if (failed) emit_uncertain_lock_alert(app, devices, rollback, *failed);
    co_return std::unexpected("Runtime state changed before lock completion. experience_id=" + experience_id +
                              ", run_id=" + run_id);
  }
  guard.disarm();
  diagnostics::log_event(Level::info, kLibTarget, "lib.lock_experience_devices_internal",
                         "Assigned experience lock owner run id during lock acquisition",
                         Json{{"experience_id", experience_id}, {"lock_owner_run_id", run_id}});
  for (const auto& id : targets) set_device_experience_usage(app, id, experience_id, owner);
  (void)held;
  co_return run_id;
}

Task<Outcome> release_experience_locks_for_experience(app::Application& app, std::string experience_id,
                                                      std::optional<std::string> run_id) {
  std::set<std::string> locked;
  std::string owner_run;
  DeviceTable devices;
  std::string owner;
  {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it == state->workflow_runtimes.end()) co_return Outcome{};
    locked = it->second.locked_device_ids;
    owner_run = it->second.run_id;
    devices = state->devices;
    owner = state->controller_id;
  }
  if (!run_id) {
    diagnostics::log_event(Level::warn, kLibTarget, "lib.release_experience_locks_for_experience",
                           "Rejected experience unlock without run identity", Json{{"experience_id", experience_id}});
    co_return Outcome{};
  }
  Json fields{{"experience_id", experience_id}, {"expected_run_id", *run_id}, {"lock_owner_run_id", owner_run}};
  diagnostics::log_event(Level::info, kLibTarget, "lib.release_experience_locks_for_experience",
                         "Processing experience unlock request", fields);
  if (*run_id != owner_run) {
    diagnostics::log_event(Level::debug, kLibTarget, "lib.release_experience_locks_for_experience",
                           "Skipping stale experience unlock", fields);
    co_return Outcome{};
  }
  auto still_owned = [&] {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    return it != state->workflow_runtimes.end() && it->second.run_id == owner_run;
  };
  if (locked.empty()) {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it != state->workflow_runtimes.end() && it->second.run_id == owner_run) state->workflow_runtimes.erase(it);
    co_return Outcome{};
  }
  std::vector<std::string> released;
  std::vector<std::string> unreachable;
  std::string failures;
  for (const auto& id : locked) {
    if (!still_owned()) {
      diagnostics::log_event(Level::info, kLibTarget, "lib.release_experience_locks_for_experience",
                             "Aborting unlock after runtime ownership changed",
                             Json{{"experience_id", experience_id}, {"run_id", owner_run},
                                  {"released_so_far", released.size()}});
      break;
    }
    auto it = devices.find(id);
    if (it == devices.end() || !it->second.device_client) {
      released.push_back(id);
      unreachable.push_back(id);
      continue;
    }
    auto done = co_await verify_device_lock_release(app, experience_id, owner, *it->second.device_client);
    if (done) {
      released.push_back(id);
    } else {
      if (!failures.empty()) failures += "\n";
      failures += "Failed to release lock on '" + it->second.display_name + "': " + done.error();
    }
  }
  {
    auto state = app::lock_app_state(app);
    auto it = state->workflow_runtimes.find(experience_id);
    if (it != state->workflow_runtimes.end()) {
      if (it->second.run_id != owner_run) co_return Outcome{};
      for (const auto& id : released) it->second.locked_device_ids.erase(id);
      if (it->second.locked_device_ids.empty()) {
        diagnostics::log_event(Level::info, kLibTarget, "lib.release_experience_locks_for_experience",
                               "All devices released for experience; clearing runtime",
                               Json{{"experience_id", experience_id}, {"run_id", owner_run}});
        state->workflow_runtimes.erase(it);
      }
    }
  }
  for (const auto& id : released) clear_device_experience_usage(app, id, experience_id);
  // The room display a reconcile held back while the device served the run is applied now.
  if (auto* rooms = app.try_state<app::RoomReconcileService>()) {
    std::vector<std::string> displays;
    {
      auto state = app::lock_app_state(app);
      for (const auto& id : released)
        if (state->room_device_map.device_to_room.contains(id)) displays.push_back(id);
    }
    for (const auto& id : displays) rooms->schedule_reconcile(app, id, "experience-released");
  }
  // A device that could not be asked may still hold its lock: the operator is told so.
  emit_uncertain_lock_alert(app, devices, unreachable, "device not connected", LockAlertAction::release);
  if (failures.empty()) co_return Outcome{};
  co_return std::unexpected(std::move(failures));
}

Task<Outcome> relock_returned_device(app::Application& app, std::string device_id) {
  // Only the worker changes the run records' locks, so the run found here stays the one
  // that lists the device until this ends.
  auto serving = [&](const app::AppState& state) -> std::optional<std::pair<std::string, std::string>> {
    const auto* run = app::run_holding_device(state, device_id);
    if (!run || run->state == WorkflowRuntimeState::stopping) return std::nullopt;
    return std::pair{run->experience_id, run->run_id};
  };
  {
    auto state = app::lock_app_state(app);
    if (!serving(*state)) co_return Outcome{};
  }
  std::vector<std::string> targets{device_id};
  auto held = co_await app::acquire_device_operation_locks(app, std::move(targets));
  std::optional<std::pair<std::string, std::string>> run;
  DeviceTable devices;
  {
    auto state = app::lock_app_state(app);
    run = serving(*state);
    if (auto it = state->devices.find(device_id); it != state->devices.end()) devices.emplace(device_id, it->second);
  }
  if (!run) co_return Outcome{};
  const std::string experience_id = run->first;
  const std::string run_id = run->second;
  auto found = devices.find(device_id);
  // Gone again: its next return asks once more.
  if (found == devices.end() || found->second.connection_state != app::DeviceConnectionState::Connected ||
      !found->second.device_client)
    co_return Outcome{};
  const app::DeviceEntry& record = found->second;
  auto answer = co_await record.device_client->start_experience(shared::default_call_context(app.clock()),
                                                                experience_id);
  std::string error;
  if (!answer) {
    error = std::string(answer.error().message());
  } else if (const auto* other = std::get_if<shared::experience_start::RunningOtherExperience>(&*answer)) {
    error = "Device '" + record.display_name + "' is running experience '" + other->experience_id + "'.";
  } else if (const auto* owned = std::get_if<shared::experience_start::RoomOwned>(&*answer)) {
    error = "Device '" + record.display_name + "' is room-owned by '" + owned->owner + "'.";
  }
  if (!error.empty()) {
    emit_uncertain_lock_alert(app, devices, {device_id}, error, LockAlertAction::relock);
    co_return std::unexpected(std::move(error));
  }
  set_device_experience_usage(app, device_id, experience_id, controller_id(app));
  diagnostics::log_event(
      Level::info, kLibTarget, "lib.relock_returned_device", "Restored experience lock of a returned device",
      Json{{"experience_id", experience_id}, {"lock_owner_run_id", run_id}, {"device_id", device_id}});
  (void)held;
  co_return Outcome{};
}

}  // namespace corvane::runs
