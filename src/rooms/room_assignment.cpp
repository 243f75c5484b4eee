// Room displays on the devices: assigning one pair, reconciling the desired map, and the
// link, unlink and clear requests that the mutation worker hands to this module.
#include <algorithm>
#include <set>
#include <utility>

#include "app/account_scope.hpp"
#include "app/room_mutations.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/log.hpp"
#include "rooms/rooms.hpp"
#include "shared/rpc_call.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::rooms {

using diagnostics::kLibTarget;

using app::Application;
using app::DeviceEntry;
using diagnostics::Level;

namespace {

using DeviceTable = std::unordered_map<std::string, DeviceEntry>;

// Fails with the storage manager's text when `scope` is not the current one. The operations below
// call it on entry and again after waiting for device locks, because the scope can change while a
// coroutine is suspended and a device must not be called for a scope that has ended.
Outcome scope_check(Application& app, const storage::StorageScope& scope) {
  return app.state<storage::StorageManager>().ensure_current_scope(scope);
}

// Has the displays rebuild their content from the current links. Where no RoomDisplayService is
// managed this does nothing, so callers need not check for one.
void reload_selectors(Application& app) {
  if (auto* displays = app.try_state<app::RoomDisplayService>()) displays->reload_room_displays(app);
}

// "assign" on the room-devices store; the synced write runs on the disk pool.
Task<Outcome> assign(Application& app, storage::StorageScope scope, std::string room,
                     storage::ExpectedAssignment expected, std::optional<std::string> device) {
  // The job owns its scope, room, expectation and device, since it runs on another thread and must
  // not read the caller's arguments. `expected` has two levels: link_room_device passes none at
  // all, while remove_if_holds always wraps a value, and an inner none is itself an expectation,
  // namely that the room is empty.
  auto job = [access = app::settings_access(app), scope = std::move(scope), room = std::move(room),
              expected = std::move(expected), device = std::move(device)]() mutable {
    return storage::assign_room(access, scope, room, expected, std::move(device));
  };
  co_return co_await off_runtime(app.runtime().blocking_pool(), std::move(job));
}

// Removes `room` while it still holds `device` (none: while it is empty).
Task<Outcome> remove_if_holds(Application& app, storage::StorageScope scope, std::string room,
                              std::optional<std::string> device) {
  return assign(app, std::move(scope), std::move(room), storage::ExpectedAssignment(std::in_place, std::move(device)),
                std::nullopt);
}

// Reads the wanted device of a room from the map, so the caller must hold the state lock. A room
// whose device set is present but empty counts as having none, which also keeps begin() from being
// read on an empty set. The id is returned as a copy and stays valid after the lock is released.
std::optional<std::string> desired_device(const app::AppState& state, const std::string& room) {
  auto it = state.room_device_map.room_to_devices.find(room);
  if (it == state.room_device_map.room_to_devices.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

// Copies the record out under a short lock, so that callers can await with it in hand. The copy
// does not follow later changes: read it again after a wait whose outcome matters.
std::optional<DeviceEntry> with_end_device(Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  auto it = std::as_const(state->devices).find(device_id);
  if (it == state->devices.end()) return std::nullopt;
  return it->second;
}

// The device types that can show a room; apply_room_assignment refuses others and drops their
// link.
bool is_display_type(std::string_view type) { return type == "AndroidTV" || type == "Tablet"; }

}  // namespace

// Compares the recorded owner first and then asks the device to release its room display, so
// success means released and not merely checked. With a record owned by "B" and an expected owner
// "A", the result is "Device '...' is locked by 'B'." and the device is not called. A record
// without an owner fails the same way, with "Unknown" as the name. The record in the device table
// is not changed here.
Task<Outcome> check_device_lock_owner(Application& app, DeviceEntry record, std::string expected_owner) {
  if (!record.room_display_owner || *record.room_display_owner != expected_owner) {
    const std::string owner = record.room_display_owner ? *record.room_display_owner : "Unknown";
    co_return std::unexpected("Device '" + record.display_name + "' is locked by '" + owner + "'.");
  }
  // Without a client there is nothing to call, so the recorded owner alone decides and the result
  // is success.
  if (!record.device_client) co_return Outcome{};
  auto released = co_await record.device_client->release_room_display(shared::default_call_context(app.clock()),
                                                                      expected_owner);
  // Two different failures follow: the call itself did not succeed, or it did and the device
  // answered that the caller is not its owner.
  if (!released) co_return std::unexpected(std::string(released.error().message()));
  if (!*released)
    co_return std::unexpected("Failed to release device '" + record.display_name + "': ownership check failed.");
  co_return Outcome{};
}

// Scans the whole table and returns a copy of the first record that shows the room. If several
// devices report the same room, the table's unordered iteration decides which one is found. The
// caller passes either the live table under the state lock or its own snapshot.
std::optional<DeviceEntry> find_room_display_device(const DeviceTable& devices, std::string_view room_id) {
  for (const auto& [id, record] : devices)
    if (record.room_display_room_id && *record.room_display_room_id == room_id) return record;
  return std::nullopt;
}

// Drops a wanted link and sends the new list, in that order, so that the list already lacks the
// link. If the removal fails, nothing is sent. The displays are not reloaded here;
// refuse_assignment does that itself afterwards.
Task<Outcome> clear_desired_room_assignment(Application& app, storage::StorageScope scope, std::string room_id,
                                            std::string device_id) {
  auto removed = co_await remove_if_holds(app, std::move(scope), std::move(room_id), std::move(device_id));
  if (!removed) co_return removed;
  rooms::emit_room_assignment_state(app);
  co_return Outcome{};
}

namespace {

// Turns a refusal into a Rejected outcome after removing the wanted link, so that the next
// reconcile does not ask for the same pair again. A failed removal takes precedence: the caller
// then gets the store's error and the refusal text is lost.
Task<std::expected<RoomAssignmentOutcome, std::string>> refuse_assignment(Application& app, storage::StorageScope scope,
                                                                          std::string room_id, std::string target,
                                                                          std::string text) {
  if (auto cleared = co_await clear_desired_room_assignment(app, std::move(scope), std::move(room_id), std::move(target));
      !cleared)
    co_return std::unexpected(std::move(cleared.error()));
  reload_selectors(app);
  co_return outcome::Rejected{std::move(text)};
}

// The removal used by the reconcile for links that cannot be applied at all. It takes no device
// locks and calls no device, because only the stored map changes.
Task<Outcome> drop_mapping(Application& app, storage::StorageScope scope, std::string room, std::string device) {
  auto removed = co_await remove_if_holds(app, std::move(scope), std::move(room), std::move(device));
  if (!removed) co_return removed;
  rooms::emit_room_assignment_state(app);
  reload_selectors(app);
  co_return Outcome{};
}

}  // namespace

// Makes the device show the room and tells its callers apart by outcome. Applied means the device
// accepted; Skipped means the device is missing or not connected, and the wanted link stays for a
// later reconcile; Rejected means the pair was refused and the link has been removed. The error
// arm is for failures such as a changed scope or a failed call. The order is locks, snapshot,
// checks, release of the old holder, then the request to the target.
Task<std::expected<RoomAssignmentOutcome, std::string>> apply_room_assignment(Application& app, std::string room_id,
                                                                              std::string device_id, std::string reason,
                                                                              storage::StorageScope scope) {
  using Result = std::expected<RoomAssignmentOutcome, std::string>;
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));

  auto normalized = app::normalize_device_id(device_id);
  if (!normalized) {
    // The removal names the id as it was given, not a normalized one, because the store compares
    // it with what the map holds.
    if (auto removed = co_await remove_if_holds(app, scope, room_id, device_id); !removed)
      co_return std::unexpected(std::move(removed.error()));
    rooms::emit_room_assignment_state(app);
    reload_selectors(app);
    co_return Result(outcome::Rejected{"Invalid device ID: " + device_id});
  }
  const std::string target = *normalized;

  // Both ends of a move are locked: the target and the device that shows the room now, which may
  // have to release it. With the room on "tv1" and the target "tv2", the list is tv2, tv1. When
  // the target already shows the room it is listed twice, so the lock call has to accept repeats.
  std::vector<std::string> lock_targets{target};
  {
    // The braces end the state lock before the co_await below; the same pattern is used
    // throughout, so that the lock is not held while a coroutine is suspended.
    auto state = app::lock_app_state(app);
    if (auto holder = find_room_display_device(state->devices, room_id)) lock_targets.push_back(holder->device_id);
  }
  auto locks = co_await app::acquire_device_operation_locks(app, std::move(lock_targets));
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));

  std::string controller_id;
  DeviceTable snapshot;
  {
    // Read after the device locks are held, since the table may have changed during the wait. The
    // later checks all work from this one snapshot.
    auto state = app::lock_app_state(app);
    controller_id = state->controller_id;
    snapshot = state->devices;
  }
  auto log_fields = [&] { return Json{{"room", room_id}, {"device", target}, {"reason", reason}}; };
  auto found = snapshot.find(target);
  if (found == snapshot.end()) {
    diagnostics::log_lazy(Level::debug, kLibTarget, "lib.apply_room_assignment",
                          "Skipping room assignment apply; target device is missing", log_fields);
    co_return Result(outcome::Skipped{});
  }
  // Refers into the local snapshot, not the shared table, so it stays valid across the awaits
  // below but does not show changes made during them.
  const DeviceEntry& record = found->second;

  // Callers name the text first: GCC 12 destroys a temporary of an awaited call's arguments twice.
  auto refuse = [&](std::string text) { return refuse_assignment(app, scope, room_id, target, std::move(text)); };

  // The type is tested before the connection, so a device that can never show a room loses its
  // link even while it is offline.
  if (!is_display_type(record.device_type)) {
    std::string text = "Device '" + record.display_name + "' does not support room display assignments.";
    co_return co_await refuse(std::move(text));
  }

  // Being offline is not a refusal: the link is kept, and nothing is sent to the device.
  if (record.connection_state != app::DeviceConnectionState::Connected || !record.device_client) {
    diagnostics::log_lazy(Level::debug, kLibTarget, "lib.apply_room_assignment",
                          "Skipping room assignment apply; target device is not connected", log_fields);
    co_return Result(outcome::Skipped{});
  }

  // Another device shows the room. If this controller owns that display, it is released first and
  // the target is asked only after the release succeeded. If another controller owns it, or no
  // owner is known, the request is refused and the link removed. With controller "A", a holder
  // owned by "A" is released, while one owned by "B" gives "Room is currently locked by 'B'."
  if (auto holder = find_room_display_device(snapshot, room_id); holder && holder->device_id != record.device_id) {
    if (holder->room_display_owner && *holder->room_display_owner == controller_id) {
      auto released = co_await check_device_lock_owner(app, *holder, controller_id);
      if (!released) co_return std::unexpected(std::move(released.error()));
      if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));
    } else {
      const std::string owner = holder->room_display_owner ? *holder->room_display_owner : "Unknown";
      std::string text = "Room is currently locked by '" + owner + "'.";
      co_return co_await refuse(std::move(text));
    }
  }

  auto answer = co_await record.device_client->assign_room_display(shared::default_call_context(app.clock()),
                                                                    controller_id, room_id);
  // A call that failed says nothing about whether the device would accept, so this is an error and
  // the wanted link stays.
  if (!answer) co_return std::unexpected(std::string(answer.error().message()));
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));

  namespace rda = shared::room_display_assign;
  // The answer is a variant. The two alternatives tested here are refusals and cost the room its
  // link; any other answer reaches the end and counts as applied.
  if (const auto* running = std::get_if<rda::RunningExperience>(&*answer)) {
    std::string text =
        "Device '" + record.display_name + "' is currently running experience '" + running->experience_id + "'.";
    co_return co_await refuse(std::move(text));
  }
  if (const auto* owned = std::get_if<rda::OwnedByAnotherController>(&*answer)) {
    std::string text = "Device '" + record.display_name + "' is owned by '" + owned->owner_controller_id +
                       "' for room '" + (owned->room_id ? *owned->room_id : std::string(kExternalUnknownRoom)) + "'.";
    co_return co_await refuse(std::move(text));
  }
  reload_selectors(app);
  co_return Result(outcome::Applied{});
}

// Walks the wanted map and brings each pair to its device. Links to missing rooms or with invalid
// ids are removed, pairs on a device that serves a run are left alone, and the rest go through
// apply_room_assignment. The result is an error only when the scope check or a removal fails; a
// failed or refused pair is logged and the loop goes on.
Task<Outcome> reconcile_desired_room_assignments(Application& app, storage::StorageScope scope, std::string reason,
                                                 std::optional<std::string> device_filter) {
  if (auto ok = scope_check(app, scope); !ok) co_return ok;
  // The pairs are copied out first, because the loop awaits and its removals edit the very map it
  // would otherwise be iterating.
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto state = app::lock_app_state(app);
    for (const auto& [room, devices] : state->room_device_map.room_to_devices)
      for (const auto& device : devices) pairs.emplace_back(room, device);
  }
  for (const auto& [room, device] : pairs) {
    // The filter is compared with the id as stored, before normalization, so it has to be given in
    // the stored form.
    if (device_filter && device != *device_filter) continue;
    bool room_exists = false;
    {
      // Looked up anew for each pair, as a room can be deleted while an earlier pair is awaited.
      auto state = app::lock_app_state(app);
      room_exists = state->rooms.contains(room);
    }
    auto drop = [&] { return drop_mapping(app, scope, room, device); };
    if (!room_exists) {
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.reconcile_desired_room_assignments",
                            "Removing desired room mapping with missing room", [&] {
                              return Json{{"room_id", room}};
                            });
      // A failed removal ends the pass with its error, unlike a failed apply below.
      if (auto dropped = co_await drop(); !dropped) co_return dropped;
      continue;
    }
    auto normalized = app::normalize_device_id(device);
    if (!normalized) {
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.reconcile_desired_room_assignments",
                            "Removing desired room mapping with invalid device id", [&] {
                              return Json{{"room", room}, {"device", device}};
                            });
      // Uses the stored spelling of the id, since the removal takes effect while the room still
      // holds exactly that value.
      if (auto dropped = co_await drop(); !dropped) co_return dropped;
      continue;
    }
    bool serves_run = false;
    {
      auto state = app::lock_app_state(app);
      serves_run = app::run_holding_device(*state, *normalized) != nullptr;
    }
    // A device that serves a run would refuse, and the refusal would drop the link: the
    // release of the run asks for this pair again.
    if (serves_run) {
      diagnostics::log_lazy(Level::debug, kLibTarget, "lib.reconcile_desired_room_assignments",
                            "Skipping room assignment apply; device serves a run", [&] {
                              return Json{{"room", room}, {"device", *normalized}, {"reason", reason}};
                            });
      continue;
    }
    auto applied = co_await apply_room_assignment(app, room, *normalized, reason, scope);
    if (!applied) {
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.reconcile_desired_room_assignments",
                            "Room assignment apply failed", [&] {
        return Json{{"room", room}, {"device", *normalized}, {"reason", reason}, {"error", applied.error()}};
      });
    } else if (const auto* rejected = std::get_if<outcome::Rejected>(&*applied)) {
      // By this point apply_room_assignment has already removed the link, so there is nothing left
      // to do but log it.
      diagnostics::log_event(Level::info, kLibTarget, "lib.reconcile_desired_room_assignments",
                             "Cleared desired room mapping after in-use conflict",
                             Json{{"room", room}, {"reason", rejected->text}});
    }
  }
  co_return Outcome{};
}

// Puts a reconcile on the mutation worker's queue and returns without waiting for it. Without a
// current scope there are no links to reconcile and it returns silently; a missing sender or a
// failed send is logged, as the caller gets no result.
void schedule_room_assignment_reconcile(Application& app, std::optional<std::string> device_id,
                                        std::string_view reason) {
  auto scope = app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
  if (!scope) return;
  auto sender = app::mutation_worker_sender(app);
  if (!sender) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.schedule_room_assignment_reconcile",
                          "Skipping room assignment reconciliation enqueue (reason=)", [&] {
                            return Json{{"reason", reason}, {"error", sender.error()}};
                          });
    return;
  }
  app::MutationRequest request{app::mutation::ReconcileRoomAssignments{*scope, std::string(reason), std::move(device_id)}};
  // The lambda captures nothing and receives its data as parameters, which are moved into the
  // coroutine's frame. Captures would live in the closure, a temporary that is gone at the end of
  // this statement while the coroutine may still be running. `reason` is copied to a string for
  // the same cause.
  app.runtime().spawn([](app::MutationSender sender, app::MutationRequest request, std::string reason) -> Task<void> {
    auto queued = co_await sender.send(std::move(request));
    if (!queued)
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.schedule_room_assignment_reconcile",
                            "Failed room assignment reconciliation enqueue (reason=)", [&] {
                              return Json{{"reason", reason}};
                            });
  }(std::move(*sender), std::move(request), std::string(reason)));
}

// --- the worker's room requests -------------------------------------------------------------

namespace {

// Stores the link first and asks the device second. A refusal therefore comes back as an error
// after the link has been removed again, whereas a device that is missing or offline gives success
// with the link waiting. If the call to the device fails, the caller gets an error but the stored
// link stays.
Task<app::VoidReply> link_room_device(Application& app, storage::StorageScope scope, std::string room_id,
                                      std::string device_id) {
  if (auto ok = scope_check(app, scope); !ok) co_return ok;
  {
    auto state = app::lock_app_state(app);
    if (!state->rooms.contains(room_id)) co_return std::unexpected("No room found: " + room_id);
  }
  auto normalized = app::normalize_device_id(device_id);
  if (!normalized) co_return std::unexpected("Invalid device ID: " + device_id);
  // A device another room holds moves here: the store drops the other room's link in the same write.
  if (auto stored = co_await assign(app, scope, room_id, std::nullopt, *normalized); !stored) co_return stored;
  // Sent before the device is asked, so the list can already show the room as awaiting its device.
  rooms::emit_room_assignment_state(app);
  auto applied = co_await apply_room_assignment(app, room_id, *normalized, "link-room-device", scope);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // For Applied and Rejected the displays were reloaded inside apply_room_assignment; Skipped
  // returns from there without a reload, so it is done here.
  if (std::holds_alternative<outcome::Skipped>(*applied)) reload_selectors(app);
  if (auto* rejected = std::get_if<outcome::Rejected>(&*applied)) co_return std::unexpected(std::move(rejected->text));
  co_return app::VoidReply{};
}

// Unlinks a room: removes the stored link, then has the device release the display, and puts the
// link back if the release fails. The reply is the id of the device concerned, or none when the
// room has neither a link nor a device showing it.
Task<app::OptionalIdReply> remove_by_room(Application& app, storage::StorageScope scope, std::string room_id) {
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));
  std::string controller_id;
  std::optional<std::string> desired;
  std::optional<std::string> live;
  {
    auto state = app::lock_app_state(app);
    controller_id = state->controller_id;
    desired = desired_device(*state, room_id);
    if (auto holder = find_room_display_device(state->devices, room_id)) live = holder->device_id;
  }
  // The device that really shows the room comes before the wanted one, because it is the one to
  // lock and release. With "tv1" wanted and "tv2" showing the room, tv2 is released, tv1's link is
  // removed and the reply is tv2.
  const std::optional<std::string> target = live ? live : desired;
  if (!target) co_return std::nullopt;
  std::vector<std::string> lock_ids{*target};
  auto locks = co_await app::acquire_device_operation_locks(app, std::move(lock_ids));
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));
  // The link is read again now that the lock is held, since it may have changed during the wait.
  // This value is both what the removal expects to find and what a failed release restores.
  std::optional<std::string> current;
  {
    auto state = app::lock_app_state(app);
    current = desired_device(*state, room_id);
  }
  if (auto removed = co_await remove_if_holds(app, scope, room_id, current); !removed)
    co_return std::unexpected(std::move(removed.error()));
  rooms::emit_room_assignment_state(app);
  // The record is also fetched after the wait. Without an owner there is no display to release and
  // the removal alone is enough.
  if (auto record = with_end_device(app, *target); record && record->room_display_owner) {
    auto released = co_await check_device_lock_owner(app, *record, controller_id);
    if (!released) {
      if (current) {
        // The link is restored only into a room that is still empty, so one made in the meantime
        // is not overwritten. std::in_place matters: a plain std::nullopt would make the outer
        // level empty and so state no expectation.
        auto restored =
            co_await assign(app, scope, room_id, storage::ExpectedAssignment(std::in_place, std::nullopt), *current);
        if (!restored) co_return std::unexpected(std::move(restored.error()));
        rooms::emit_room_assignment_state(app);
      }
      co_return std::unexpected(std::move(released.error()));
    }
  }
  reload_selectors(app);
  co_return target;
}

// Unlinks by device, in the opposite order to remove_by_room: the display is released first and
// the link removed after, so a failed release leaves the map untouched and needs no restore. An
// invalid id is answered like a device without a room, with none.
Task<app::OptionalIdReply> remove_by_device(Application& app, storage::StorageScope scope, std::string device_id) {
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));
  auto normalized = app::normalize_device_id(device_id);
  if (!normalized) co_return std::nullopt;
  std::string controller_id;
  std::optional<std::string> desired_room;
  {
    auto state = app::lock_app_state(app);
    controller_id = state->controller_id;
    auto it = state->room_device_map.device_to_room.find(*normalized);
    if (it != state->room_device_map.device_to_room.end()) desired_room = it->second;
  }
  std::optional<std::string> live_room;
  if (auto record = with_end_device(app, *normalized)) live_room = record->room_display_room_id;
  // The room the device reports comes before the one in the map.
  const std::optional<std::string> room = live_room ? live_room : desired_room;
  if (!room) co_return std::nullopt;
  std::vector<std::string> lock_ids{*normalized};
  auto locks = co_await app::acquire_device_operation_locks(app, std::move(lock_ids));
  if (auto ok = scope_check(app, scope); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto record = with_end_device(app, *normalized); record && record->room_display_owner) {
    auto released = co_await check_device_lock_owner(app, *record, controller_id);
    if (!released) co_return std::unexpected(std::move(released.error()));
  }
  if (auto removed = co_await remove_if_holds(app, scope, *room, *normalized); !removed)
    co_return std::unexpected(std::move(removed.error()));
  rooms::emit_room_assignment_state(app);
  reload_selectors(app);
  co_return room;
}

// Releases every linked or showing device it can and then rewrites the map in one store write.
// `before` is the map as found and `after` is what shall remain: it starts as a full copy and
// loses each room whose link may go. With r1 on a released tv1 and r2 on a tv2 owned by another
// controller, `after` keeps just r2, and the reply is an error naming tv2 although r1 was cleared.
Task<app::VoidReply> clear_room_device_map(Application& app, storage::StorageScope scope) {
  if (auto ok = scope_check(app, scope); !ok) co_return ok;
  std::string controller_id;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<DeviceEntry> live;
  storage::RoomAssignments before;
  {
    auto state = app::lock_app_state(app);
    controller_id = state->controller_id;
    for (const auto& [room, devices] : state->room_device_map.room_to_devices)
      for (const auto& device : devices) {
        pairs.emplace_back(room, device);
        before.emplace(room, device);
      }
    // Devices that show a room are collected too, since some may have no link in the map and would
    // be missed by going through the pairs.
    for (const auto& [id, record] : std::as_const(state->devices))
      if (record.room_display_room_id) live.push_back(record);
  }
  storage::RoomAssignments after = before;
  std::vector<std::string> lock_ids;
  for (const auto& [room, device] : pairs) lock_ids.push_back(device);
  for (const auto& record : live) lock_ids.push_back(record.device_id);
  auto locks = co_await app::acquire_device_operation_locks(app, std::move(lock_ids));
  if (auto ok = scope_check(app, scope); !ok) co_return ok;

  std::vector<std::string> failures;
  // Device ids already dealt with; a device both linked and showing a room is in `pairs` and in
  // `live`, but must be released once.
  std::set<std::string> handled;
  // Steps 4 to 6 of a pair: the device is handled whatever happens.
  auto release = [&](const DeviceEntry& record, const std::string& room, const std::string& room_label,
                     const std::string& failed_name) -> Task<void> {
    // This coroutine uses the closure's captures and reference parameters after suspending. That
    // holds because the closure is a named local and each call is awaited on the spot.
    handled.insert(record.device_id);
    // No owner means there is nothing to release, so the link can go without a call.
    if (!record.room_display_owner) {
      after.erase(room);
      co_return;
    }
    if (*record.room_display_owner == controller_id) {
      auto released = co_await check_device_lock_owner(app, record, controller_id);
      if (released)
        after.erase(room);
      else
        failures.push_back("Failed to release '" + failed_name + "': " + released.error());
      co_return;
    }
    // Another controller's display is left alone, and its link stays in `after`.
    failures.push_back("Skipped '" + record.display_name + "': owned by '" + *record.room_display_owner +
                       "' for room '" + room_label + "'.");
  };
  for (const auto& [room, device] : pairs) {
    // Checked before each device, so that a scope change during one release stops the pass before
    // the next device is called.
    if (auto ok = scope_check(app, scope); !ok) co_return ok;
    auto record = with_end_device(app, device);
    // A link to a device that is not in the table is cleared without a call.
    if (!record) {
      after.erase(room);
      continue;
    }
    const std::string label = record->room_display_room_id ? *record->room_display_room_id : std::string(kExternalUnknownRoom);
    co_await release(*record, room, label, device);
  }
  for (const auto& record : live) {
    if (handled.contains(record.device_id)) continue;
    if (auto ok = scope_check(app, scope); !ok) co_return ok;
    // Never empty here: `live` takes only records that have a room, and these are copies.
    const std::string room = *record.room_display_room_id;
    co_await release(record, room, room, record.device_id);
  }
  // The store gets both maps, and the write comes after the last release, so that it can leave out
  // exactly the links that were given up.
  auto clear = [access = app::settings_access(app), scope, before = std::move(before), after = std::move(after)] {
    return storage::clear_assignments(access, scope, before, after);
  };
  if (auto cleared = co_await off_runtime(app.runtime().blocking_pool(), std::move(clear)); !cleared) co_return cleared;
  rooms::emit_room_assignment_state(app);
  reload_selectors(app);
  // The map, the list and the displays are up to date by now even if some devices failed; the
  // error only reports those, one per line.
  if (failures.empty()) co_return app::VoidReply{};
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "\n" : "") + failures[i];
  co_return std::unexpected(std::move(joined));
}

// Connects the mutation worker's interface to the coroutines above; it holds no state of its own.
class WorkerRoomHandlers final : public app::RoomMutationHandlers {
 public:
  Task<app::VoidReply> link(Application& app, storage::StorageScope scope, std::string room_id,
                            std::string device_id) override {
    co_return co_await link_room_device(app, std::move(scope), std::move(room_id), std::move(device_id));
  }
  Task<app::OptionalIdReply> remove_by_room(Application& app, storage::StorageScope scope, std::string room_id) override {
    // The namespace qualifier is needed: inside the class the bare name finds this member first,
    // and the call would recurse without end.
    co_return co_await rooms::remove_by_room(app, std::move(scope), std::move(room_id));
  }
  Task<app::OptionalIdReply> remove_by_device(Application& app, storage::StorageScope scope,
                                              std::string device_id) override {
    co_return co_await rooms::remove_by_device(app, std::move(scope), std::move(device_id));
  }
  Task<app::VoidReply> clear(Application& app, storage::StorageScope scope) override {
    co_return co_await clear_room_device_map(app, std::move(scope));
  }
  Task<app::VoidReply> reconcile(Application& app, storage::StorageScope scope, std::string reason,
                                 std::optional<std::string> device_id) override {
    co_return co_await reconcile_desired_room_assignments(app, std::move(scope), std::move(reason), std::move(device_id));
  }
};

// Lets other modules ask for a reconcile through the application; it queues the request rather
// than doing the work in the caller.
class QueueReconcile final : public app::RoomReconcileService {
 public:
  void schedule_reconcile(Application& app, std::optional<std::string> device_id, std::string_view reason) override {
    schedule_room_assignment_reconcile(app, std::move(device_id), reason);
  }
};

}  // namespace

// Both objects are managed under their interface types, so users of the services need not know
// these classes.
void install_room_handlers(Application& app) {
  app.manage<app::RoomMutationHandlers>(std::make_shared<WorkerRoomHandlers>());
  app.manage<app::RoomReconcileService>(std::make_shared<QueueReconcile>());
}

}  // namespace corvane::rooms
