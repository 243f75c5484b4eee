/*
 * Turns device state into page events, with the names saved for plugs filled in. A publisher
 * numbers and copies the device table under the state lock, then sends the copy once the lock is
 * released. On the runtime thread a send uses only names already in memory; when they are missing,
 * the whole send is repeated on the blocking pool, where they can be loaded. DisplayAliasCache
 * ties the names to a scope generation and counts replacements, so that a slow load does not
 * overwrite newer names. Emissions that fail are logged and not reported to the caller.
 */
#include "app/frontend.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/account_scope.hpp"
#include "storage/storage_manager.hpp"
#include "foundation/text.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "foundation/runtime_thread.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kShellyPlug = "Shelly Plug";

// No source, an empty function and a loader that throws all give an empty map, so trouble with the
// names never stops a device report.
DisplayAliasMap load_from_source(Application& app) {
  auto* source = app.try_state<DisplayAliasSource>();
  if (!source || !source->load) return {};
  try {
    return source->load(app);
  } catch (...) {
    return {};
  }
}

DisplayAliasMap load_aliases(Application& app) { return display_aliases(app); }

// The table as published, with the names saved for plugs when it was published. Its text, the
// size of the whole table, is written where the shell delivers it.
class DevicesSnapshotPayload final : public platform::EventPayload {
 public:
  DevicesSnapshotPayload(std::uint64_t version, DeviceWireMembers members, DisplayAliasMap aliases)
      : version_(version), members_(std::move(members)), aliases_(std::move(aliases)) {}

  // Carries the number apart from the text, so it can be read without building the JSON.
  std::optional<std::uint64_t> snapshot_version() const override { return version_; }

  std::string json() const override {
    // The callback gives a name only for a plug whose alias differs from its own name. It reads
    // nothing but this payload's members, so the text can be built after the state lock is gone.
    return devices_snapshot_text(version_, members_, [this](const DeviceEntry& entry) -> std::optional<std::string> {
      if (entry.device_type != kShellyPlug) return std::nullopt;
      std::string name = resolve_display_alias(aliases_, entry.device_id, entry.display_name);
      if (name == entry.display_name) return std::nullopt;
      return name;
    });
  }

 private:
  std::uint64_t version_;
  DeviceWireMembers members_;
  DisplayAliasMap aliases_;
};

}  // namespace

std::optional<DisplayAliasMap> DisplayAliasCache::get(std::uint64_t scope_generation) const {
  std::lock_guard l(m_);
  // Before the first fill generation_ is empty and matches no number. An empty map returned for a
  // matching generation means the scope has no aliases, while nullopt means they are not held.
  if (generation_ != scope_generation) return std::nullopt;
  return aliases_;
}

std::uint64_t DisplayAliasCache::writes() const {
  std::lock_guard l(m_);
  return writes_;
}

// Example: a fill notes writes() as 4 and starts loading, and a replace() meanwhile raises it to
// 5. The fill then records its generation but leaves the replaced names, and get() for that scope
// answers with them.
void DisplayAliasCache::put(std::uint64_t scope_generation, DisplayAliasMap aliases, std::uint64_t writes_seen) {
  std::lock_guard l(m_);
  generation_ = scope_generation;
  // A replacement since then holds the store's names as they are now.
  if (writes_ == writes_seen) aliases_ = std::move(aliases);
}

// Leaves generation_ alone, so names replaced before any fill are not yet handed out by get(). The
// raised count makes a fill already under way keep them.
void DisplayAliasCache::replace(DisplayAliasMap aliases) {
  std::lock_guard l(m_);
  ++writes_;
  aliases_ = std::move(aliases);
}

DisplayAliasMap display_aliases(Application& app) {
  auto* cache = app.try_state<DisplayAliasCache>();
  auto* storage = app.try_state<storage::StorageManager>();
  if (!cache || !storage) return load_from_source(app);
  // Every device report asks: names held for the active scope need none of its paths.
  if (auto generation = storage->active_generation())
    if (auto held = cache->get(*generation)) return std::move(*held);
  auto scope = storage->current_scope(scope_storage_host(app));
  // Signed out: the loader reports why it has nothing, as it always did.
  if (!scope) return load_from_source(app);
  // Looks again under the generation of the scope just resolved, which can differ from the one
  // asked for above or be the first one found.
  if (auto held = cache->get(scope->generation)) return std::move(*held);
  // Must be read before the load starts: read afterwards, it would hide a replacement made during
  // the load, and put() would store the older names over it.
  const std::uint64_t writes = cache->writes();
  DisplayAliasMap loaded = load_from_source(app);
  cache->put(scope->generation, loaded, writes);
  return loaded;
}

std::optional<DisplayAliasMap> held_display_aliases(Application& app) {
  auto* cache = app.try_state<DisplayAliasCache>();
  auto* storage = app.try_state<storage::StorageManager>();
  // Nothing is ever held without them: the names are loaded each time, as display_aliases does.
  if (!cache || !storage) return load_from_source(app);
  auto generation = storage->active_generation();
  // Signed out there is no file to read: the loader says so at once.
  if (!generation) return display_aliases(app);
  // The one place where nullopt arises: a scope is active but its names are not in memory. The
  // senders take that as the sign to move to the disk pool.
  return cache->get(*generation);
}

void on_disk_pool(Application& app, std::function<void(Application&)> job) {
  // Holds the application weakly, so a queued job does not prolong its life: the job is dropped if
  // the application has gone, and otherwise keeps it alive while it runs. An application no
  // shared_ptr owns gives an empty pointer, and the job does not run.
  boost::asio::post(app.runtime().blocking_pool(), [weak = app.weak_from_this(), job = std::move(job)] {
    auto owner = weak.lock();
    if (!owner) return;
    // An exception leaving a handler on a pool thread would end the process, so it is caught and
    // reported here.
    try {
      job(*owner);
    } catch (...) {
      owner->runtime().report_exception(std::current_exception());
    }
  });
}

// "abcdef012345" becomes "ABCDEF012345". A form with colons has 17 characters and is refused, as
// separators are not removed. The size counts bytes, and bytes outside ASCII fail in the loop.
std::optional<std::string> normalize_mac(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.size() != 12) return std::nullopt;
  std::string out(t);
  for (char& c : out) {
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      continue;
    }
    if (c >= 'A' && c <= 'F') continue;
    return std::nullopt;
  }
  return out;
}

std::string resolve_display_alias(const DisplayAliasMap& aliases, std::string_view device_id,
                                  std::string_view current_name) {
  // The lookup works only with map keys in the same normalised form. An identifier that is not a
  // MAC skips it and keeps the current name.
  if (auto mac = normalize_mac(device_id)) {
    auto it = aliases.find(*mac);
    if (it != aliases.end() && !trim_unicode_whitespace(it->second).empty()) return it->second;
  }
  return std::string(current_name);
}

void publish_devices_snapshot(Application& app) {
  std::uint64_t version = 0;
  DeviceWireMembers copy;
  {
    // The number is raised and the table copied under one lock, so a higher number never carries
    // an older table, even when two publishers send in the opposite order. At the largest value
    // the number stays put instead of wrapping to 0.
    auto state = lock_app_state(app);
    state->devices_snapshot_version = saturating_increment(state->devices_snapshot_version);
    version = state->devices_snapshot_version;
    copy = state->devices_wire.capture(state->devices);
  }
  // Sent outside the lock because this can load names from storage and runs the room emitter,
  // which would hold up everyone waiting for the state.
  frontend::send_devices_updated(app, version, copy);
}

namespace frontend {

std::string_view wire_name(DeviceLifecycleKind kind) noexcept {
  // With no default case, the compiler can warn when a new kind lacks a name. The empty text below
  // answers only a value outside the enum.
  switch (kind) {
    case DeviceLifecycleKind::Connected: return "connected";
    case DeviceLifecycleKind::Reconnected: return "reconnected";
    case DeviceLifecycleKind::Disconnected: return "disconnected";
    case DeviceLifecycleKind::Reconnecting: return "reconnecting";
    case DeviceLifecycleKind::ConnectionFailed: return "connectionFailed";
  }
  return "";
}

std::string_view log_name(DeviceLifecycleKind kind) noexcept {
  switch (kind) {
    case DeviceLifecycleKind::Connected: return "Connected";
    case DeviceLifecycleKind::Reconnected: return "Reconnected";
    case DeviceLifecycleKind::Disconnected: return "Disconnected";
    case DeviceLifecycleKind::Reconnecting: return "Reconnecting";
    case DeviceLifecycleKind::ConnectionFailed: return "ConnectionFailed";
  }
  return "";
}

Json devices_snapshot_json(std::uint64_t snapshot_version, const std::unordered_map<std::string, Json>& devices) {
  Json out = Json::object();
  out["snapshotVersion"] = snapshot_version;
  // Set even when there are no devices, so the page finds an empty object under the key and not a
  // missing one.
  Json& map = out["devices"] = Json::object();
  for (const auto& [id, entry] : devices) map[id] = entry;
  return out;
}

Json device_lifecycle_json(DeviceLifecycleKind kind, std::string_view device_id, std::string_view display_name) {
  Json out = Json::object();
  out["kind"] = wire_name(kind);
  out["deviceId"] = device_id;
  out["displayName"] = display_name;
  return out;
}

Json devices_snapshot_json(std::uint64_t snapshot_version, const std::unordered_map<std::string, DeviceEntry>& devices) {
  Json out = Json::object();
  out["snapshotVersion"] = snapshot_version;
  Json& map = out["devices"] = Json::object();
  for (const auto& [id, entry] : devices) map[id] = to_json(entry);
  return out;
}

void send_devices_updated(Application& app, std::uint64_t snapshot_version, const DeviceWireMembers& devices) {
  // Loading can block, so the runtime thread takes only names already held. Off that thread
  // load_aliases always gives a map, so the repeated call on the pool sends and does not defer
  // again.
  auto aliases = on_runtime_thread() ? held_display_aliases(app) : std::optional(load_aliases(app));
  if (!aliases) {
    // The plugs' names are not held yet: their file is read, and this change sent, on the disk
    // pool. The page keeps the newest version, so a later change sent meanwhile stays.
    on_disk_pool(app, [snapshot_version, devices](Application& a) { send_devices_updated(a, snapshot_version, devices); });
    // The room list is not sent here either; the repeated call does that after its own emission.
    return;
  }
  auto sent = app.emit(kDevicesUpdated, std::make_shared<const DevicesSnapshotPayload>(snapshot_version, devices,
                                                                                       std::move(*aliases)));
  if (!sent) {
    diagnostics::log_lazy(diagnostics::Level::error, kEventsBridgeTarget, "frontend.send_devices_updated",
                          "Failed to send devices-updated event", [&] {
                            return Json{{"error", sent.error()}};
                          });
  }
  // The room list follows every published device change, whether or not that emission went out.
  emit_room_assignment_state(app);
}

void send_devices_updated(Application& app, std::uint64_t snapshot_version,
                          const std::unordered_map<std::string, DeviceEntry>& devices) {
  send_devices_updated(app, snapshot_version, wire_members(devices));
}

namespace {

// A type of its own, because managed state is looked up by type: the Bluetooth lists then have a
// number series that no other event shares.
struct BluetoothSends : NewestSends {};

}  // namespace

void send_bluetooth_devices_updated(Application& app) {
  auto aliases = on_runtime_thread() ? held_display_aliases(app) : std::optional(load_aliases(app));
  if (!aliases) {
    // The plugs' names are not held yet: their file is read, and the list sent, on the disk pool.
    on_disk_pool(app, [](Application& a) { send_bluetooth_devices_updated(a); });
    return;
  }
  if (!app.try_state<BluetoothSends>()) app.manage(std::make_shared<BluetoothSends>());
  auto& sends = app.state<BluetoothSends>();
  // Taken before the state is read, so a higher number means a later reading. If list 1 is slow
  // and list 2 goes out first, list 1 is dropped because 1 <= 2.
  const std::uint64_t list = sends.start();
  std::vector<std::pair<std::string, BluetoothDevice>> devices;
  {
    auto state = lock_app_state(app);
    // Read once, so every device in the list is judged against the same instant.
    const SteadyTime now = app.clock().steady_now();
    devices.reserve(state->bluetooth_devices.size());
    for (const auto& [id, device] : state->bluetooth_devices) {
      auto& copy = devices.emplace_back(id, device).second;
      auto cd = state->provisioning_cooldowns.find(id);
      // True only while the stored end lies after `now`: an end equal to `now`, or no entry at
      // all, gives false.
      copy.provisioning_cooldown = cd != state->provisioning_cooldowns.end() && cd->second > now;
    }
  }
  Json payload = Json::object();
  for (auto& [id, device] : devices) {
    // Works on the copies after the lock is released, so the alias shows in the event while the
    // name in the application state stays as it was.
    if (device.kind == BleDeviceType::shelly_plug)
      device.display_name = resolve_display_alias(*aliases, device.id, device.display_name);
    payload[id] = to_json(device);
  }
  std::string text = dump_compact(payload);
  // Starts out as success, so a list dropped for being older logs no failure.
  std::expected<void, std::string> sent;
  // The emission runs inside the mutex of `sends`, making the check and the send one step;
  // otherwise an older list could pass the check and still go out after a newer one. The callback
  // must not start another send through `sends`, as the mutex is not recursive.
  sends.send_if_newest(list, [&] { sent = app.emit(kBluetoothDevicesUpdated, std::move(text)); });
  if (!sent) {
    diagnostics::log_lazy(diagnostics::Level::error, kEventsBridgeTarget, "frontend.send_bluetooth_devices_updated",
                          "Failed to send bluetooth-devices-updated event", [&] {
                            return Json{{"error", sent.error()}};
                          });
  }
}

void update_ble_operation_busy(Application& app, bool busy) {
  // The two words are already complete JSON text, so nothing has to be serialised.
  auto sent = app.emit(kBleOperationBusyChanged, busy ? "true" : "false");
  if (!sent) {
    diagnostics::log_lazy(diagnostics::Level::error, kEventsBridgeTarget, "frontend.update_ble_operation_busy",
                          "Failed to send ble-operation-busy-changed event", [&] {
                            return Json{{"error", sent.error()}};
                          });
  }
}

Json bluetooth_adapter_state_json(bool found) { return Json{{"found", found}}; }

void send_bluetooth_adapter_state(Application& app, bool found) {
  auto sent = app.emit(kBluetoothAdapterState, dump_compact(bluetooth_adapter_state_json(found)));
  if (!sent) {
    diagnostics::log_lazy(diagnostics::Level::error, kEventsBridgeTarget, "frontend.send_bluetooth_adapter_state",
                          "Failed to send bluetooth-adapter-state event", [&] {
                            return Json{{"error", sent.error()}};
                          });
  }
}

void emit_device_lifecycle_notification(Application& app, DeviceLifecycleKind kind, std::string_view device_id,
                                        std::string_view display_name) {
  auto sent = app.emit(kDeviceLifecycleNotify, dump_compact(device_lifecycle_json(kind, device_id, display_name)));
  if (!sent) {
    diagnostics::log_lazy(diagnostics::Level::error, kEventsBridgeTarget, "frontend.emit_device_lifecycle_notification",
                          "Failed to send device lifecycle notification", [&] {
                            // The log uses log_name for the kind, where the event itself uses
                            // wire_name, and it leaves out the display name.
                            Json fields = Json::object();
                            fields["device_id"] = device_id;
                            fields["kind"] = log_name(kind);
                            fields["error"] = sent.error();
                            return fields;
                          });
  }
}

}  // namespace frontend
void emit_room_assignment_state(Application& app) {
  // Both the registration and its function are tested, since calling an empty std::function
  // throws.
  if (auto* emitter = app.try_state<RoomAssignmentStateEmitter>(); emitter && emitter->emit) emitter->emit(app);
}

}  // namespace corvane::app
