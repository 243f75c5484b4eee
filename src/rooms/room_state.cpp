// The read side of room displays: the assignment state list, its event, the map queries, and
// the room and map commands.
#include "app/account_scope.hpp"
#include "app/command_bodies.hpp"
#include "app/frontend.hpp"
#include "app/mutation_queue.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "rooms/rooms.hpp"
#include "shared/types_json.hpp"
#include "storage/settings_storage.hpp"
#include "foundation/runtime_thread.hpp"

#include <atomic>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace corvane::rooms {

using app::Application;
using app::DeviceEntry;
using diagnostics::Level;

// Defined in room_assignment.cpp; install_rooms calls it so that the write side is set up together
// with the commands.
void install_room_handlers(Application& app);

// These names go into the JSON list. They are literals, so the returned view stays valid; the
// return after the switch serves a value outside the enumerators.
std::string_view to_string(LiveStateSource source) noexcept {
  switch (source) {
    case LiveStateSource::rpc: return "rpc";
    case LiveStateSource::mdns_bootstrap: return "mdns_bootstrap";
    case LiveStateSource::none: return "none";
  }
  return "none";
}

// Names for the JSON list, as above; a value outside the enumerators reads as unassigned.
std::string_view to_string(RoomAssignmentStatus status) noexcept {
  switch (status) {
    case RoomAssignmentStatus::unassigned: return "unassigned";
    case RoomAssignmentStatus::assigned_live: return "assigned_live";
    case RoomAssignmentStatus::awaiting_device: return "awaiting_device";
    case RoomAssignmentStatus::in_use_conflict: return "in_use_conflict";
  }
  return "unassigned";
}

namespace {

// Writes an absent value as JSON null, so that the key is still present in the object.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A record can keep a client that has been shut down, so having the pointer is not enough.
bool holds_open_client(const DeviceEntry& record) { return record.device_client && !record.device_client->is_shut_down(); }

}  // namespace

// Each key is written for each room, with null for what is not known, so readers can rely on a
// fixed shape.
Json to_json(const RoomAssignmentState& s) {
  Json out = Json::object();
  out["room_id"] = s.room_id;
  out["desired_device_id"] = optional_text(s.desired_device_id);
  out["desired_device_label"] = optional_text(s.desired_device_label);
  out["live_device_id"] = optional_text(s.live_device_id);
  out["live_owner_controller_id"] = optional_text(s.live_owner_controller_id);
  out["live_room_id"] = optional_text(s.live_room_id);
  out["live_state_source"] = to_string(s.live_state_source);
  out["status"] = to_string(s.status);
  return out;
}

Json to_json(const std::vector<RoomAssignmentState>& states) {
  Json out = Json::array();
  for (const auto& s : states) out.push_back(to_json(s));
  return out;
}

// Builds one entry per room id, in the order given, from the inputs alone: no lock, no store and
// no application. The inputs are taken by value because the display names are overwritten with
// their aliases before the labels are looked up.
std::vector<RoomAssignmentState> build_room_assignment_state(AssignmentInputs in) {
  // Aliases apply to plugs only, and are put into all three sources so that a label does not
  // depend on which source supplies it.
  const app::DisplayAliasMap aliases(in.aliases.begin(), in.aliases.end());
  for (auto& [id, record] : in.devices)
    if (record.device_type == app::kShellyPlugType)
      record.display_name = app::resolve_display_alias(aliases, id, record.display_name);
  for (auto& [id, entry] : in.bluetooth)
    if (entry.kind == app::BleDeviceType::shelly_plug)
      entry.display_name = app::resolve_display_alias(aliases, id, entry.display_name);
  if (in.remembered)
    for (auto& [id, device] : *in.remembered)
      if (device.device_type == app::kShellyPlugType)
        device.display_name = app::resolve_display_alias(aliases, id, device.display_name);

  // Finds a name for a wanted device: the device table first, then Bluetooth devices, then
  // remembered ones, and the bare id if none knows it. A link to an unknown device is thus still
  // shown with some label.
  auto label_of = [&](const std::string& device_id) -> std::string {
    if (auto it = in.devices.find(device_id); it != in.devices.end()) return it->second.display_name;
    if (auto it = in.bluetooth.find(device_id); it != in.bluetooth.end()) return it->second.display_name;
    if (in.remembered)
      if (auto it = in.remembered->find(device_id); it != in.remembered->end()) return it->second.display_name;
    return device_id;
  };

  std::vector<RoomAssignmentState> out;
  out.reserve(in.room_ids.size());
  for (const auto& room_id : in.room_ids) {
    RoomAssignmentState s;
    s.room_id = room_id;
    if (auto it = in.room_to_device.find(room_id); it != in.room_to_device.end()) {
      s.desired_device_id = it->second;
      s.desired_device_label = label_of(it->second);
    }
    // Several records may claim the same room. An open client ranks 2, a connected record 1 and
    // any other 0, so with an offline tv1 and a tv2 that has an open client, tv2 is shown as live.
    // `best` starts at -1 so that even rank 0 is taken when it is the sole claim.
    const DeviceEntry* live = nullptr;
    int best = -1;
    for (const auto& [id, record] : in.devices) {
      if (!record.room_display_room_id || *record.room_display_room_id != room_id) continue;
      const int priority =
          holds_open_client(record) ? 2 : (record.connection_state == app::DeviceConnectionState::Connected ? 1 : 0);
      // Strictly greater, so among equal ranks the first one met stays.
      if (priority > best) {
        best = priority;
        live = &record;
      }
    }
    if (live) {
      s.live_device_id = live->device_id;
      s.live_owner_controller_id = live->room_display_owner;
      s.live_room_id = live->room_display_room_id;
      // Here a client counts even if it has been shut down, unlike in the ranking above. Without
      // client or connection, the room is known merely from discovery.
      s.live_state_source = live->device_client || live->connection_state == app::DeviceConnectionState::Connected
                                ? LiveStateSource::rpc
                                : LiveStateSource::mdns_bootstrap;
    }
    // A live device without a wanted one still counts as assigned_live. With tv1 wanted, the
    // status is awaiting_device if nothing shows the room, assigned_live if tv1 does, and
    // in_use_conflict if tv2 does.
    if (!s.desired_device_id)
      s.status = live ? RoomAssignmentStatus::assigned_live : RoomAssignmentStatus::unassigned;
    else if (!live)
      s.status = RoomAssignmentStatus::awaiting_device;
    else
      s.status = live->device_id == *s.desired_device_id ? RoomAssignmentStatus::assigned_live
                                                          : RoomAssignmentStatus::in_use_conflict;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// What the list is built from. With `may_read` false (a runtime thread) nothing is read from a
// file: none then when a store holds nothing to give.
std::optional<AssignmentInputs> gather_inputs(Application& app, bool may_read) {
  AssignmentInputs in;
  std::optional<app::DisplayAliasMap> aliases;
  // The held aliases are those already in memory. If there are none, the caller has to come back
  // with `may_read` true; with it true this function always returns a value, and several callers
  // dereference the result on that ground.
  if (may_read) {
    aliases = app::display_aliases(app);
  } else if (aliases = app::held_display_aliases(app); !aliases) {
    return std::nullopt;
  }
  {
    auto* manager = app.try_state<storage::StorageManager>();
    // Stands as the error when there is no storage manager; it ends up in the diagnostic below,
    // not in the result.
    std::expected<storage::StorageScope, std::string> scope = std::unexpected(std::string("authentication_required"));
    if (manager) scope = manager->current_scope(app::scope_storage_host(app));
    std::expected<storage::RememberedDeviceMap, std::string> remembered = std::unexpected(std::string());
    if (!scope) {
      remembered = std::unexpected(std::move(scope.error()));
    } else if (auto* store = app.try_state<storage::RememberedDeviceStorage>()) {
      // Every device report asks: the list the store's last transaction left is read, not the file.
      if (auto held = store->held_devices(*scope)) {
        remembered = std::move(*held);
      } else if (!may_read) {
        // Giving up here costs nothing, as the state has not been copied yet.
        return std::nullopt;
      } else {
        auto update = store->run_operation(*manager, *scope, storage::remembered_op::Read{});
        if (update)
          remembered = std::move(update->snapshot.devices);
        else
          remembered = std::unexpected(std::move(update.error()));
      }
    } else {
      remembered = std::unexpected(std::string("remembered devices unavailable"));
    }
    // Remembered devices only supply labels, so failing to get them does not fail the list:
    // `in.remembered` stays empty and a label may fall back to the device id.
    if (remembered) {
      in.remembered = std::move(*remembered);
    } else {
      // Every device report asks again while signed out: the repeats are counted, not logged.
      diagnostics::record_background_diagnostic(Level::warn, "remembered_devices.room_labels_failed",
                                                "Could not load saved device labels for rooms",
                                                Json{{"error", remembered.error()}});
    }
  }
  {
    // Rooms, links and devices are read under one lock, so the list describes a single moment. The
    // stores were read before it, which keeps file reads out of the lock.
    auto state = app::lock_app_state(app);
    for (auto it = state->rooms.begin(); it != state->rooms.end(); ++it) in.room_ids.push_back(it.key());
    // One device per room, the first of its set; empty sets are passed over, so such a room counts
    // as having no wanted device.
    for (const auto& [room, devices] : state->room_device_map.room_to_devices)
      if (!devices.empty()) in.room_to_device.emplace(room, *devices.begin());
    // Only the records the list reads: a room's desired device (its label) and the devices
    // that show a room (its live state). The rest of a large table is not copied.
    std::unordered_set<std::string_view> desired;
    // The views point at the strings in `in.room_to_device`, so that map must not change while
    // this set is in use.
    for (const auto& [room, device] : in.room_to_device) desired.insert(device);
    // Applied to both sources below, so a candidate that neither shows a room nor is wanted is
    // still left out.
    auto take = [&](const std::string& id, const DeviceEntry& record) {
      if (record.room_display_room_id || desired.contains(id)) in.devices.emplace(id, record);
    };
    const auto& devices = std::as_const(state->devices);
    std::vector<std::string> desired_ids(desired.begin(), desired.end());
    // The records that can show a room are known without reading the whole table, in its order.
    if (auto candidates = state->devices_wire.room_display_candidates(devices, desired_ids)) {
      for (const auto& id : *candidates)
        if (auto it = devices.find(id); it != devices.end()) take(id, it->second);
    } else {
      for (const auto& [id, record] : devices) take(id, record);
    }
    for (const auto& [id, device] : state->bluetooth_devices)
      if (desired.contains(id)) in.bluetooth.emplace(id, device);
  }
  // Past the lock, since the aliases are this function's own copy.
  for (auto& [mac, name] : *aliases) in.aliases.emplace(mac, name);
  return in;
}

// Every device change sends the list from a runtime thread. When a store holds nothing to build
// it from (a scope's first reports, a transaction that failed), it is built on the disk pool:
// one build at a time there, and each change asked for meanwhile is in the next. Builds are
// numbered as they start reading, so an older list never follows a newer one out.
struct RoomListSends : app::NewestSends {
  // Counts the requests for a pool build; the running job compares it with the value it saw before
  // reading, to learn whether a change came in meanwhile.
  std::atomic<std::uint64_t> asked{0};
  // True while a job is posted or building, so that a second one is not posted beside it.
  std::atomic<bool> queued{false};
};

// Builds the text first and then hands it over under its number: a list that has been overtaken by
// a newer one is not emitted. Turning the inputs into text happens outside that step.
void send_built(Application& app, RoomListSends& sends, std::uint64_t list, AssignmentInputs in) {
  std::string text = dump_compact(to_json(build_room_assignment_state(std::move(in))));
  sends.send_if_newest(list, [&] { (void)app.emit(kRoomAssignmentStateUpdated, std::move(text)); });
}

void build_on_pool(Application& app, RoomListSends& sends) {
  // Counted before the flag is tested. In the other order, a job could finish between the two, see
  // no new request, and leave this change without a build.
  sends.asked.fetch_add(1);
  if (sends.queued.exchange(true)) return;
  app::on_disk_pool(app, [](Application& a) {
    // Fetched from the application again, so that the job does not hold on to the caller's
    // reference.
    auto& sends = a.state<RoomListSends>();
    for (;;) {
      // Taken before the inputs are read: a change that arrives during the read raises `asked`
      // above `seen` and causes another round, even if the read already caught it.
      const std::uint64_t seen = sends.asked.load();
      const std::uint64_t list = sends.start();
      try {
        // The dereference holds because gather_inputs with `may_read` true does not return none.
        send_built(a, sends, list, std::move(*gather_inputs(a, true)));
      } catch (...) {
        // Reported, and the next change asks for a build again.
        a.runtime().report_exception(std::current_exception());
      }
      // The flag is cleared first and the count compared second, so a request that comes between
      // them either posts its own job or is seen here. Example: `seen` is 5, and a change during
      // the build makes `asked` 6 and returns because the flag was set. The comparison then
      // differs, the exchange takes the flag back, and the loop builds again. If another caller
      // has taken the flag first, its job does the build and this one ends.
      sends.queued.store(false);
      if (sends.asked.load() == seen || sends.queued.exchange(true)) return;
    }
  });
}

}  // namespace

// Builds the list on the calling thread and may read files, so it does not belong on a runtime
// thread.
std::vector<RoomAssignmentState> room_assignment_state(Application& app) {
  return build_room_assignment_state(std::move(*gather_inputs(app, true)));
}

// Sends the current list to the window. It is called after changes to links or devices and picks
// its route: built at once if the inputs are in memory or the thread may read files, otherwise by
// the pool job.
void emit_room_assignment_state(Application& app) {
  auto* sends = app.try_state<RoomListSends>();
  // Before install_rooms has managed the counters there is no numbering, so the list is built and
  // emitted directly, file reads included.
  if (!sends) {
    (void)app.emit(kRoomAssignmentStateUpdated, dump_compact(to_json(room_assignment_state(app))));
    return;
  }
  // The number is drawn before the inputs are read, so a higher number stands for a later read.
  const std::uint64_t list = sends->start();
  auto in = gather_inputs(app, !on_runtime_thread());
  // The number drawn above goes unused; the pool job draws its own when it starts reading.
  if (!in) return build_on_pool(app, *sends);
  send_built(app, *sends, list, std::move(*in));
}

// --- commands -------------------------------------------------------------------------------

namespace {

// The store write (with its fsync) runs on the blocking pool; the displays reload back here.
Task<Outcome> edit(std::shared_ptr<Application> app, storage::RoomEdit room_edit) {
  // The scope is fixed when the command starts, so the write is tied to it however long the job
  // waits for a pool thread. `app` is a shared pointer and keeps the application alive across the
  // await.
  auto scope = app->state<storage::StorageManager>().current_scope(app::scope_storage_host(*app));
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto write = [access = app::settings_access(*app), scope = std::move(*scope), room_edit = std::move(room_edit)]() mutable {
    return storage::edit_room(access, scope, std::move(room_edit));
  };
  auto edited = co_await app->runtime().spawn_blocking(std::move(write));
  // On failure the store's error is returned as it is, and the displays are not reloaded.
  if (!edited) co_return edited;
  if (auto* displays = app->try_state<app::RoomDisplayService>()) displays->reload_room_displays(*app);
  co_return Outcome{};
}

// The commands take the scope at the moment of the request and send it along, which lets the
// worker's own scope check turn the request down if the scope has changed by the time it runs.
std::expected<storage::StorageScope, std::string> current_scope(Application& app) {
  return app.state<storage::StorageManager>().current_scope(app::scope_storage_host(app));
}

Json optional_json(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// Looks up the wanted device, not the one that shows the room; a room with an empty set gives
// none.
std::optional<std::string> device_of_room(Application& app, const std::string& room_id) {
  auto state = app::lock_app_state(app);
  auto it = state->room_device_map.room_to_devices.find(room_id);
  if (it == state->room_device_map.room_to_devices.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

// The id is normalized first, as the map is looked up by normalized ids. An invalid id gives none,
// not an error.
std::optional<std::string> room_of_device(Application& app, const std::string& device_id) {
  auto normalized = app::normalize_device_id(device_id);
  if (!normalized) return std::nullopt;
  auto state = app::lock_app_state(app);
  auto it = state->room_device_map.device_to_room.find(*normalized);
  if (it == state->room_device_map.device_to_room.end()) return std::nullopt;
  return it->second;
}

// Shared by remove_by_room and remove_by_device: sends the request to the mutation worker and
// waits for its reply. The result is the id of the other side of the link, or null when there was
// nothing to remove.
Task<std::expected<Json, std::string>> remove_command(std::shared_ptr<Application> app, bool by_room, std::string id) {
  auto scope = current_scope(*app);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  // The callback captures by reference and moves `scope` and `id` into the request, so neither may
  // be used after this call.
  auto reply = co_await app::send_mutation<std::optional<std::string>>(
      *app, [&](OneShot<app::OptionalIdReply>::Sender sender) -> app::MutationRequest {
        if (by_room) return app::mutation::RemoveByRoom{std::move(*scope), std::move(id), std::move(sender)};
        return app::mutation::RemoveByDevice{std::move(*scope), std::move(id), std::move(sender)};
      });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return optional_json(*reply);
}

}  // namespace

// Sets up the module: the worker's handlers, the state behind the list's sending, the emitter
// other modules use, and the commands. Room edits go to the store directly through edit, whereas
// link changes go through the mutation worker, because they also involve calls to devices.
void install_rooms(Application& app) {
  install_room_handlers(app);
  // emit_room_assignment_state looks this up on each call; once it is managed, lists are numbered
  // and can move to the disk pool.
  app.manage(std::make_shared<RoomListSends>());
  // Lets modules ask for a new list through the application without calling this namespace.
  app.manage(std::make_shared<app::RoomAssignmentStateEmitter>(
      app::RoomAssignmentStateEmitter{[](Application& a) { rooms::emit_room_assignment_state(a); }}));

  auto& commands = app.commands();
  using Room = shared::Room;
  commands.install_async("add_room", app::async_command<std::string, Room>(
                                         [](std::shared_ptr<Application> app, std::string uuid, Room room) -> Task<Outcome> {
                                           // The change is a named local, not built inside the
                                           // awaited call, in line with the GCC 12 note in
                                           // room_assignment.cpp; the other room edits do the
                                           // same.
                                           storage::RoomEdit change = storage::room_edit::Add{std::move(uuid), std::move(room)};
                                           co_return co_await edit(app, std::move(change));
                                         }));
  commands.install_async("update_room",
                         app::async_command<std::string, Room>(
                             [](std::shared_ptr<Application> app, std::string uuid, Room room) -> Task<Outcome> {
                               storage::RoomEdit change = storage::room_edit::Update{std::move(uuid), std::move(room)};
                               co_return co_await edit(app, std::move(change));
                             }));
  commands.install_async("delete_room", app::async_command<std::string>(
                                            [](std::shared_ptr<Application> app, std::string uuid) -> Task<Outcome> {
                                              storage::RoomEdit change = storage::room_edit::Delete{std::move(uuid)};
                                              co_return co_await edit(app, std::move(change));
                                            }));
  commands.install_async("save_room_order",
                         app::async_command<std::vector<std::string>>(
                             [](std::shared_ptr<Application> app, std::vector<std::string> ids) -> Task<Outcome> {
                               storage::RoomEdit change = storage::room_edit::Reorder{std::move(ids)};
                               co_return co_await edit(app, std::move(change));
                             }));

  commands.install_async(
      "link_room_device",
      app::async_command<std::string, std::string>(
          [](std::shared_ptr<Application> app, std::string room_id, std::string device_id) -> Task<Outcome> {
            // Built before the operation starts, with copies of both ids, as the strings
            // themselves are still needed for the request.
            Json fields{{"device_id", device_id}, {"room_id", room_id}};
            co_return co_await diagnostics::run_operation(
                "command.link_room_device", std::move(fields),
                [&](diagnostics::OperationRecord&) -> Task<Outcome> {
                  // Fetched inside the operation, so that a missing scope is part of its recorded
                  // outcome. The references captured here stay valid because the outer coroutine
                  // awaits the operation.
                  auto scope = current_scope(*app);
                  if (!scope) co_return std::unexpected(std::move(scope.error()));
                  co_return co_await app::send_mutation<void>(
                      *app, [&](OneShot<app::VoidReply>::Sender sender) -> app::MutationRequest {
                        return app::mutation::LinkRoomDevice{std::move(*scope), room_id, device_id, std::move(sender)};
                      });
                });
          }));
  commands.install_async("remove_by_room", app::async_command<std::string>(
                                               [](std::shared_ptr<Application> app, std::string room_id) {
                                                 // The flag selects the lookup side: true takes the
                                                 // id as a room, false as a device.
                                                 return remove_command(std::move(app), true, std::move(room_id));
                                               }));
  commands.install_async("remove_by_device", app::async_command<std::string>(
                                                 [](std::shared_ptr<Application> app, std::string device_id) {
                                                   return remove_command(std::move(app), false, std::move(device_id));
                                                 }));
  commands.install_async("clear_room_device_map",
                         app::async_command<>([](std::shared_ptr<Application> app) -> Task<Outcome> {
                           auto scope = current_scope(*app);
                           if (!scope) co_return std::unexpected(std::move(scope.error()));
                           co_return co_await app::send_mutation<void>(
                               *app, [&](OneShot<app::VoidReply>::Sender sender) -> app::MutationRequest {
                                 return app::mutation::ClearRoomDeviceMap{std::move(*scope), std::move(sender)};
                               });
                         }));

  // The queries run on the runtime rather than the window's thread; the list reads a store's
  // file only on the disk pool, when the store holds nothing to give.
  commands.install_async("get_room_assignment_state",
                         app::async_command<>([](std::shared_ptr<Application> app) -> Task<Json> {
                           // Tries memory first and goes to the pool only if that gives none. The
                           // second attempt may read files and therefore returns a value, which
                           // the dereference at the end relies on.
                           auto in = gather_inputs(*app, false);
                           if (!in) {
                             // Captures the shared pointer by value, so the application outlives
                             // the job on the pool.
                             auto read = [app] { return gather_inputs(*app, true); };
                             in = co_await app->runtime().spawn_blocking(std::move(read));
                           }
                           co_return to_json(build_room_assignment_state(std::move(*in)));
                         }));
  // Tells whether the room has a linked device, not whether a room with this id exists.
  commands.install_async("has_room", app::async_command<std::string>(
                                         [](std::shared_ptr<Application> app, std::string room_id) -> Task<bool> {
                                           co_return device_of_room(*app, room_id).has_value();
                                         }));
  commands.install_async("get_device_by_room", app::async_command<std::string>(
                                                   [](std::shared_ptr<Application> app, std::string room_id) -> Task<Json> {
                                                     co_return optional_json(device_of_room(*app, room_id));
                                                   }));
  // Tells whether the device is linked to a room; a known device without a link gives false, and
  // so does an invalid id.
  commands.install_async("has_device", app::async_command<std::string>(
                                           [](std::shared_ptr<Application> app, std::string device_id) -> Task<bool> {
                                             co_return room_of_device(*app, device_id).has_value();
                                           }));
  commands.install_async("get_room_by_device", app::async_command<std::string>(
                                                   [](std::shared_ptr<Application> app, std::string device_id) -> Task<Json> {
                                                     co_return optional_json(room_of_device(*app, device_id));
                                                   }));
  commands.install_async("room_device_map_size",
                         app::async_command<>([](std::shared_ptr<Application> app) -> Task<std::uint64_t> {
                           // Counts linked devices, not rooms: the size is that of the device side
                           // of the map.
                           auto state = app::lock_app_state(*app);
                           co_return static_cast<std::uint64_t>(state->room_device_map.device_to_room.size());
                         }));
}

}  // namespace corvane::rooms
