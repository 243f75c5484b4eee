/*
 * Turns mDNS events into changes of the app's device state. A resolved answer is parsed or matched
 * with the kept one under the discovery mutex, checked against the remembered-device store, then
 * merged into the device entry under the app state lock. Messages to the frontend, disconnects and
 * new connections follow once that lock is released. A removal event just notes a time in the
 * shared discovery state, and a later answer from the device can cancel it. The two locks are
 * taken one after the other, not nested.
 */
#include <boost/asio/ip/address_v4.hpp>

#include "app/account_scope.hpp"
#include "app/frontend.hpp"
#include "app/remembered_devices_service.hpp"
#include "devices/connection_tasks.hpp"
#include "discovery/mdns_discovery.hpp"
#include "discovery/log_target.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::discovery {

// One parsed answer, kept in the discovery state and shared as a pointer to const. The raw record
// stays beside the parsed values so that the next answer can be compared with it and, if equal,
// skip the parsing.
struct ResolvedAnswer {
  MdnsServiceRecord record;
  MdnsIdentity identity;
  std::array<std::uint8_t, 4> address{};  // the lowest IPv4 address
  std::optional<std::uint32_t> protocol_version;
  Json sighting;  // the diagnostics' view of the device
};

namespace {

// The bytes are in network order, so {192, 168, 1, 20} becomes 192.168.1.20.
boost::asio::ip::address_v4 to_address(std::array<std::uint8_t, 4> bytes) { return boost::asio::ip::address_v4(bytes); }

app::DeviceNetworkStatus service_network_status(const NetworkStatus& status) {
  return {std::string(to_string(status.wifi_state)), std::string(to_string(status.wifi_radio)),
          std::string(to_string(status.ethernet))};
}

// An absent text becomes a JSON null, so the key is still present in the sighting.
Json optional_service_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Device types whose running connection is dropped when they answer from another address.
bool hands_over(std::string_view device_type) { return device_type == "RaspberryPi5" || device_type == "RaspberryPiZeroW"; }

// Device types whose usage fields are emptied by an answer rather than filled from it, unless the
// device is connected with a live client.
bool clears_usage(std::string_view device_type) {
  return device_type == "RaspberryPi5" || device_type == "RaspberryPiZeroW" || device_type == "RaspberryPiZero2W" ||
         device_type == "UnsupportedRaspberryPi";
}

// For these types both store functions below return false before touching storage, and
// handle_resolved does not auto-connect them.
bool never_connected(std::string_view device_type) { return device_type == "ESP32" || device_type == "MicroDevice"; }

// The answer as the handling reads it: the first two ignore the service.
enum class Unread : std::uint8_t { no_identity, no_ipv4 };

// Identity is checked before the address, so a record that lacks both reports no_identity and gets
// the warning rather than the debug line. On success the result holds everything handle_resolved
// needs, including the diagnostics JSON, which is therefore built once per distinct record and not
// on every repeat.
std::expected<std::shared_ptr<const ResolvedAnswer>, Unread> read_answer(const MdnsServiceRecord& record) {
  auto identity = parse_mdns_identity(record);
  if (!identity) return std::unexpected(Unread::no_identity);
  const auto chosen = lowest_ipv4_address(record.ipv4_addresses);
  if (!chosen) return std::unexpected(Unread::no_ipv4);
  auto answer = std::make_shared<ResolvedAnswer>();
  answer->record = record;
  answer->address = *chosen;
  answer->protocol_version = advertised_protocol_version(record.txt);
  Json& sighting = answer->sighting;
  sighting = Json::object();
  sighting["device_name"] = identity->display_name;
  sighting["device_type"] = identity->device_type;
  sighting["service_name"] = record.fullname;
  sighting["address"] = to_address(*chosen).to_string();
  sighting["port"] = record.port;
  sighting["network_status"] = to_json(identity->network_status);
  sighting["experience_id"] = optional_service_text(identity->running_experience);
  sighting["room_owner"] = optional_service_text(identity->room_display_owner);
  sighting["room_id"] = optional_service_text(identity->room_display_room_id);
  // Moved last, because the sighting above still reads from identity.
  answer->identity = std::move(*identity);
  return answer;
}

// The parameters are taken by value because the coroutine suspends several times, and references
// to a caller's objects could dangle by then.
Task<void> handle_resolved(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery,
                           MdnsServiceRecord record) {
  // One hold of the lock for the kept answer and the presence: a present device comes here
  // every few seconds.
  std::expected<std::shared_ptr<const ResolvedAnswer>, Unread> read = std::unexpected(Unread::no_identity);
  MdnsSeen seen;
  {
    auto lock = co_await discovery->mutex.lock();
    auto& state = discovery->state;
    auto known = state.answers.find(record.fullname);
    // The whole record is compared, so a change in any field that its equality covers, under the
    // same name, leads to a fresh parse.
    const bool repeated = known != state.answers.end() && known->second->record == record;
    // Copies the shared pointer, so the answer survives even if its map entry is later replaced or
    // erased.
    if (repeated) read = known->second;
    else read = read_answer(record);
    // An unreadable answer leaves the state as it was: it neither marks the device as seen nor
    // replaces the kept answer.
    if (read) {
      const MdnsIdentity& identity = (*read)->identity;
      seen = mark_mdns_seen(state, identity.device_id, app->clock().steady_now());
      state.shelly_devices[identity.device_id] = identity.is_shelly;
      auto& name = state.service_names[identity.device_id];
      // One kept answer a device: the one under a name it no longer answers with goes.
      if (name != record.fullname) state.answers.erase(name);
      // Holds the device's current service name. handle_removed searches these names, so after a
      // device moves from name A to name B, a late removal of A no longer matches it.
      name = record.fullname;
      if (!repeated) state.answers[record.fullname] = *read;
    }
  }
  if (!read && read.error() == Unread::no_identity) {
    diagnostics::log_lazy(diagnostics::Level::warn, kDiscoveryTarget, "discovery.handle_mdns_event",
                          "Ignoring mDNS service because it did not match a supported device identity", [&] {
                            return Json{{"fullname", record.fullname}};
                          });
    co_return;
  }
  if (!read) {
    diagnostics::log_lazy(diagnostics::Level::debug, kDiscoveryTarget, "discovery.handle_mdns_event",
                          "Ignoring mDNS service because controller only supports IPv4", [&] {
                            return Json{{"fullname", record.fullname}};
                          });
    co_return;
  }
  // This pointer keeps the answer alive after the mutex is released. identity and chosen below
  // point into it, so it must outlive every use of them, including those after a co_await.
  const std::shared_ptr<const ResolvedAnswer> answer = std::move(*read);
  const MdnsIdentity* identity = &answer->identity;
  const auto* chosen = &answer->address;
  const auto address = to_address(*chosen);

  if (seen.since_session_start)
    diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.mdns_rediscovered",
                          "Device confirmed after discovery restart", [&] {
      return Json{{"device_id", identity->device_id},
                  {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*seen.since_session_start).count()}};
    });
  if (seen.removal_cancelled)
    diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.removal_cancelled",
                          "mDNS service returned before removal", [&] {
                            return Json{{"device_id", identity->device_id}, {"service_name", record.fullname}};
                          });

  diagnostics::record_discovery_seen(identity->device_id, "mdns", answer->sighting);

  // Every answer of a present device comes here, every few seconds: one that changes nothing
  // the remembered-device store holds reads and writes nothing; another goes to the file on
  // the blocking pool, never on a runtime thread.
  std::expected<bool, std::string> remembered = std::unexpected(std::string());
  // An empty result means memory alone cannot settle the question, so the store has to be asked. A
  // value, true or false, is the final answer to whether the device is remembered.
  if (auto known = remembered_unchanged(*app, identity->device_id, identity->display_name, identity->device_type)) {
    remembered = *known;
  } else {
    // The strings and the app pointer are captured by copy, as the task runs on another thread.
    auto remember = [app, id = identity->device_id, name = identity->display_name, type = identity->device_type] {
      return remember_discovered_device(*app, id, name, type);
    };
    remembered = co_await app->runtime().spawn_blocking(std::move(remember));
  }
  // A storage error counts as not remembered: the device is still listed and updated, but it is
  // not connected automatically.
  const bool auto_connect = remembered.value_or(false) && !never_connected(identity->device_type);

  bool hand_over = false;
  bool bluetooth_changed = false;
  std::optional<app::DeviceEntry> to_connect;
  std::uint64_t version = 0;
  app::DeviceWireMembers snapshot;
  bool changed = false;
  {
    // The state lock is confined to this block. What is needed later is copied into the locals
    // above, so nothing is awaited or sent while it is held.
    auto state = app::lock_app_state(*app);
    cache_discovered_name(*state, identity->device_id, identity->display_name);
    // Changed in place: a present device answers every few seconds, and its record is large.
    auto existing = state->devices.find(identity->device_id);
    // The end iterator does not turn into the new element, so the entry is looked up again after
    // the insertion.
    if (existing == state->devices.end()) {
      state->devices[identity->device_id] = new_device_record(*identity, *chosen, record.port);
      existing = state->devices.find(identity->device_id);
    }
    app::DeviceEntry& entry = existing->second;
    const bool live = entry.device_client.has_value();
    // Both conditions must hold. For such a device the usage fields keep their present values, and
    // the answer does not overwrite them.
    const bool connected_live = entry.connection_state == app::DeviceConnectionState::Connected && live;

    entry.protocol_version = answer->protocol_version;
    // A device that advertises no version is not flagged; the flag needs a version that differs
    // from kDeviceProtocolVersion.
    entry.protocol_update_required = entry.protocol_version && *entry.protocol_version != kDeviceProtocolVersion;
    entry.display_name = identity->display_name;
    entry.device_id = identity->device_id;
    if (!connected_live) {
      if (clears_usage(identity->device_type)) {
        entry.running_experience.reset();
        entry.room_display_owner.reset();
        entry.room_display_room_id.reset();
      } else {
        entry.running_experience = identity->running_experience;
        entry.room_display_owner = identity->room_display_owner;
        entry.room_display_room_id = identity->room_display_room_id;
      }
      entry.running_experience_owner.reset();
    }
    entry.device_type = identity->device_type;

    hand_over = hands_over(entry.device_type) && entry.addr && *entry.addr != address &&
                (live || entry.connection_state == app::DeviceConnectionState::Connecting ||
                 entry.connection_state == app::DeviceConnectionState::Reconnecting);
    if (identity->network_status) entry.network_status = service_network_status(*identity->network_status);
    else entry.network_status.reset();
    entry.addr = address;
    // A port of 0 does not replace a known one: 8080 stored and 0 answered stays 8080, while 0
    // stored takes whatever the answer brings.
    if (record.port != 0 || entry.port == 0) entry.port = record.port;

    if (auto ble = state->bluetooth_devices.find(identity->device_id); ble != state->bluetooth_devices.end()) {
      if (ble->second.display_name != identity->display_name) {
        ble->second.display_name = identity->display_name;
        bluetooth_changed = true;
      }
    }

    // Copied after the address and port were updated, so the connection task starts with the new
    // endpoint. An entry whose port is still 0 is not connected.
    if (entry.connection_state == app::DeviceConnectionState::Disconnected && auto_connect && entry.port != 0)
      to_connect = entry;
    // The version rises only when refresh reports a change. Members and version are taken under
    // the same lock, so the number sent belongs to exactly that snapshot.
    changed = state->devices_wire.refresh(state->devices);
    if (changed) {
      snapshot = state->devices_wire.members();
      state->devices_snapshot_version = app::saturating_increment(state->devices_snapshot_version);
      version = state->devices_snapshot_version;
    }
  }
  // A present device repeats its answer every few seconds; one that changes nothing is not sent.
  if (changed) app::frontend::send_devices_updated(*app, version, snapshot);

  if (hand_over) {
    diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "device.address_changed",
                          "Device endpoint changed; handing over the connection", [&] {
      return Json{{"device_id", identity->device_id}, {"address", address.to_string()}, {"port", record.port}};
    });
    // Awaited with the state lock already released, and before any new connection is started
    // below.
    co_await devices::force_disconnect_device(app, identity->device_id, "network address changed", true);
  }
  if (to_connect) {
    // The success line is logged only if a task was really started.
    const bool started = devices::spawn_device_connection_task_inner(app, std::move(*to_connect),
                                                            app::DeviceConnectionState::Connecting,
                                                            devices::DeviceConnectionMode::Normal, std::nullopt);
    if (started)
      diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.handle_mdns_event",
                            "Auto connecting to existing device");
  }
  if (bluetooth_changed) app::frontend::send_bluetooth_devices_updated(*app);
}

// Does not remove the device. It finds which device owns the service name and notes the time of
// the removal; handle_resolved reports when a returning answer has cancelled it.
Task<void> handle_removed(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery,
                          std::string fullname) {
  std::optional<std::string> device_id;
  {
    auto lock = co_await discovery->mutex.lock();
    // The map is keyed by device id while the event carries just the service name, hence the
    // search by value.
    for (const auto& [id, name] : discovery->state.service_names)
      if (name == fullname) {
        device_id = id;
        break;
      }
  }
  // A name that no device currently answers with is ignored, which covers services that were never
  // accepted and names since replaced.
  if (!device_id) co_return;
  diagnostics::log_lazy(diagnostics::Level::info, kDiscoveryTarget, "discovery.removal_received",
                        "mDNS removal received; waiting for the removal grace period", [&] {
    return Json{{"device_id", *device_id},
                {"service_name", fullname},
                {"grace_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kRemovalGrace).count()}};
  });
  auto lock = co_await discovery->mutex.lock();
  // A repeated removal overwrites the earlier time, so the wait is counted from the latest one.
  discovery->state.pending_removals[*device_id] = app->clock().steady_now();
}

}  // namespace

// Answers from what the storage object holds, without writing. True means remembered with the same
// name and type, false means not remembered or a type that is not connected, and empty means the
// caller must go through remember_discovered_device.
std::optional<bool> remembered_unchanged(app::Application& app, const std::string& device_id,
                                         const std::string& display_name, const std::string& device_type) {
  if (never_connected(device_type)) return false;
  auto* manager = app.try_state<storage::StorageManager>();
  auto* remembered = app.try_state<storage::RememberedDeviceStorage>();
  if (!manager || !remembered) return std::nullopt;
  const auto generation = manager->active_generation();
  if (!generation) return std::nullopt;
  auto held = remembered->held_device(*generation, device_id);
  // Two levels of optional: the outer one is empty when nothing is held that could answer, the
  // inner one when the device is known not to be remembered.
  if (!held) return std::nullopt;
  // Not remembered: a refresh would change nothing either.
  if (!*held) return false;
  // A new name or type has to be written to the store, so this is left to the slower path.
  if ((*held)->display_name != display_name || (*held)->device_type != device_type) return std::nullopt;
  return true;
}

// Refreshes the stored name and type, and returns whether the device is among the remembered ones.
// It may do file work, so call it from the blocking pool, as handle_resolved does.
std::expected<bool, std::string> remember_discovered_device(app::Application& app, const std::string& device_id,
                                                           const std::string& display_name,
                                                           const std::string& device_type) {
  if (never_connected(device_type)) return false;
  auto* manager = app.try_state<storage::StorageManager>();
  if (!manager || !app.try_state<storage::RememberedDeviceStorage>()) return std::unexpected(std::string("no storage"));
  auto scope = manager->current_scope(app::scope_storage_host(app));
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto snapshot = app::publish_remembered_devices(app, *scope,
                                                  storage::remembered_op::Refresh{{device_id, display_name, device_type}});
  // If the refresh fails, a plain read can still tell whether the device is remembered, so a
  // failed write alone does not prevent auto-connecting. An error is returned when both fail.
  if (!snapshot) snapshot = app::publish_remembered_devices(app, *scope, storage::remembered_op::Read{});
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return snapshot->devices.contains(device_id);
}

// The latest name replaces the earlier one. The caller must hold the app state lock, as
// handle_resolved does.
void cache_discovered_name(app::AppState& state, const std::string& device_id, const std::string& display_name) {
  state.discovered_names[device_id] = display_name;
}

app::DeviceEntry new_device_record(const MdnsIdentity& identity, std::array<std::uint8_t, 4> address,
                                   std::uint16_t port) {
  return app::make_device_entry(identity.device_id, identity.display_name, identity.device_type, to_address(address),
                                port);
}

// Entry point for the events. A found service is merely logged, since its record arrives with the
// resolved event. The event is owned by this coroutine, so its contents can be moved into the
// handlers.
Task<void> handle_mdns_event(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery,
                             MdnsEvent event) {
  if (auto* found = std::get_if<mdns_event::ServiceFound>(&event)) {
    diagnostics::log_lazy(diagnostics::Level::debug, kDiscoveryTarget, "discovery.handle_mdns_event", "Found service",
                          [&] {
      return Json{{"s_type", found->service_type}, {"fullname", found->fullname}};
    });
  } else if (auto* resolved = std::get_if<mdns_event::ServiceResolved>(&event)) {
    co_await handle_resolved(std::move(app), std::move(discovery), std::move(resolved->record));
  } else if (auto* removed = std::get_if<mdns_event::ServiceRemoved>(&event)) {
    co_await handle_removed(std::move(app), std::move(discovery), std::move(removed->fullname));
  }
}

}  // namespace corvane::discovery
