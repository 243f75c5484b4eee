#include "devices/device_records.hpp"

#include <utility>

#include "app/diagnostics_source.hpp"
#include "app/frontend.hpp"
#include "devices/link_services.hpp"
#include "diagnostics/field_changes.hpp"
#include "diagnostics/runtime_state.hpp"
#include "shared/protocol_helpers.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using app::DeviceEntry;
using diagnostics::Level;

namespace {

// The diagnostic field set, held typed under the lock; without the Wi-Fi strength, whose change
// alone is no status change.
diagnostics::DeviceDiagnosticRecord status_fields(const DeviceEntry& e) {
  auto fields = app::diagnostic_record(e);
  fields.wifi_signal.reset();
  return fields;
}

Json status_fields_json(const diagnostics::DeviceDiagnosticRecord& fields) {
  Json out = diagnostics::device_diagnostic_fields(fields);
  out.erase("wifi_rssi_dbm");
  return out;
}


}  // namespace

std::optional<DeviceEntry> with_end_device(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  auto it = std::as_const(state->devices).find(device_id);
  if (it == state->devices.end()) return std::nullopt;
  return it->second;
}

bool superseded(const app::AppState& state, const std::string& device_id, CleanupOwner owner) {
  auto it = state.connection_tasks.find(device_id);
  if (it == state.connection_tasks.end()) return false;
  return it->second.task_id != owner.task_id && !it->second.handle.is_finished();
}

bool update_device_status_if(app::Application& app, const std::string& device_id,
                             const std::function<bool(app::AppState&)>& admit, const DeviceChange& change,
                             const std::function<void(app::AppState&)>& also) {
  std::optional<diagnostics::DeviceDiagnosticRecord> before;
  std::optional<diagnostics::DeviceDiagnosticRecord> after;
  std::uint64_t version = 0;
  app::DeviceWireMembers copy;
  bool changed = false;
  {
    auto state = app::lock_app_state(app);
    if (admit && !admit(*state)) return false;
    auto it = state->devices.find(device_id);
    bool had_link = false;
    if (it != state->devices.end()) {
      before = status_fields(it->second);
      had_link = it->second.device_client.has_value();
      if (change) change(it->second);
      after = status_fields(it->second);
      // The room list shows whether a display holds its link, which the page's record does not.
      changed = had_link != it->second.device_client.has_value();
    }
    if (also) also(*state);
    changed = state->devices_wire.refresh(state->devices) || changed;
    if (changed) {
      copy = state->devices_wire.members();
      state->devices_snapshot_version = app::saturating_increment(state->devices_snapshot_version);
      version = state->devices_snapshot_version;
    }
  }
  // Equal typed sets give equal JSON sets; the JSON is written only for a line that is written.
  if (before && *before != *after && diagnostics::enabled(Level::info, kEndDeviceTarget)) {
    const Json previous = status_fields_json(*before);
    Json current = status_fields_json(*after);
    Json changes = diagnostics::diagnostic_field_changes(&previous, current);
    if (!changes.empty()) {
      Json fields = Json::object();
      fields["device_id"] = device_id;
      fields["device"] = std::move(current);
      fields["changes"] = std::move(changes);
      diagnostics::log_event(Level::info, kEndDeviceTarget, "device.status_changed", "Device status changed", fields);
    }
  }
  // A report that changes nothing the page shows sends it nothing: most reports repeat.
  if (changed) app::frontend::send_devices_updated(app, version, copy);
  return true;
}

void update_device_status(app::Application& app, const std::string& device_id, const DeviceChange& change) {
  (void)update_device_status_if(app, device_id, {}, change, {});
}

void clear_sensor_readings(app::DeviceSensorState& sensors) { mark_sensors_unavailable(sensors); }

void attach_sensors_to_connection(app::DeviceSensorState& sensors, std::uint64_t connection_number) {
  begin_sensor_connection(sensors, connection_number);
}

void refresh_sensor_capabilities(DeviceEntry& record, SteadyTime now) {
  if (!record.sensors.connection_id) {
    record.capabilities.reset();
    record.camera_availability = shared::CameraAvailability::None;
    return;
  }
  if (!record.capabilities) record.capabilities.emplace();
  shared::SensorEntryCounts counts;
  if (sensor_state_live(record.sensors, now)) counts = shared::count_set_sensor_entries(record.sensors.current);
  record.capabilities->rfid_readers = counts.rfid;
  record.capabilities->switches = counts.switches;
  record.capabilities->touch_sensors = counts.touch;
}

void clear_live_connection_data(DeviceEntry& r) {
  clear_sensor_readings(r.sensors);
  r.capabilities.reset();
  r.camera_availability = shared::CameraAvailability::None;
  r.wifi_signal.reset();
  r.reported_wifi.reset();
  r.usage_state_known = false;
}

void mark_device_disconnected(DeviceEntry& r) {
  r.connection_state = app::DeviceConnectionState::Disconnected;
  clear_live_connection_data(r);
  r.sensors.connection_id.reset();
  r.device_client.reset();
  r.running_experience.reset();
  r.running_experience_owner.reset();
  r.uncertain_lock = false;
  r.room_display_owner.reset();
  r.room_display_room_id.reset();
}

void mark_end_device_connecting(DeviceEntry& r) {
  r.connection_state = app::DeviceConnectionState::Connecting;
  clear_live_connection_data(r);
  r.sensors.connection_id.reset();
}

void mark_end_device_connected(DeviceEntry& r, const shared::DeviceServiceClient& client) {
  r.connection_state = app::DeviceConnectionState::Connected;
  r.device_client.reset();
  r.device_client = client;
}

bool is_display_device(const DeviceEntry& r) noexcept { return r.device_type == "Tablet" || r.device_type == "AndroidTV"; }

void apply_reported_usage_state(DeviceEntry& r, const shared::DeviceUsageState& usage) {
  if (r.connection_state != app::DeviceConnectionState::Connected) return;
  if (r.usage_state_known && usage.usage_version < r.usage_version) return;
  if (is_display_device(r)) {
    r.running_experience = usage.running_experience;
    r.running_experience_owner = usage.running_experience_owner;
    r.room_display_owner = usage.room_display_owner;
    r.room_display_room_id = usage.room_display_room_id;
  } else {
    r.running_experience.reset();
    r.running_experience_owner.reset();
    r.room_display_owner.reset();
    r.room_display_room_id.reset();
  }
  r.usage_version = usage.usage_version;
  r.usage_state_known = true;
  r.uncertain_lock = false;
}

bool sensor_snapshot_stale(const DeviceEntry& r, std::uint64_t connection_number, SteadyTime now) {
  const auto& s = r.sensors;
  if (s.connection_id != connection_number || !s.fresh) return false;
  if (!s.applied_at) return true;
  return whole_seconds_since(*s.applied_at, now) >= kSensorFreshnessLimit.count();
}

bool expire_stale_sensor_snapshot(DeviceEntry& r, std::uint64_t connection_number, SteadyTime now) {
  bool expired = false;
  if (sensor_snapshot_stale(r, connection_number, now)) {
    clear_sensor_readings(r.sensors);
    expired = true;
  }
  refresh_sensor_capabilities(r, now);
  return expired;
}

void retire_sensor_session(DeviceEntry& r, std::uint64_t connection_number, SteadyTime now) {
  if (r.sensors.connection_id == connection_number) {
    clear_sensor_readings(r.sensors);
    r.sensors.connection_id.reset();
  }
  refresh_sensor_capabilities(r, now);
}

void apply_status_report(DeviceEntry& r, const StatusReport& report, SteadyTime now) {
  if (r.sensors.connection_id != report.connection_number) return;
  r.battery_status = report.battery;
  r.camera_availability = report.camera;
  r.orientation = report.orientation;
  r.default_screen_text = report.default_screen_text;
  r.capabilities = report.capabilities;
  r.wifi_signal = report.wifi_signal;
  refresh_sensor_capabilities(r, now);
}

std::expected<SensorApplyOutcome, std::string> accept_sensor_snapshot(DeviceEntry& r, std::uint64_t connection_number,
                                                                      shared::SensorSnapshot snapshot,
                                                                      SteadyTime now) {
  auto outcome = apply_sensor_snapshot(r.sensors, connection_number, std::move(snapshot), now);
  if (outcome) refresh_sensor_capabilities(r, now);
  return outcome;
}

void record_experience_lock(DeviceEntry& r, const std::string& experience_id, const std::string& owner) {
  r.running_experience = experience_id;
  r.running_experience_owner = owner;
  r.uncertain_lock = false;
}

void clear_experience_lock(DeviceEntry& r, const std::string& experience_id) {
  if (r.running_experience && *r.running_experience == experience_id) {
    r.running_experience.reset();
    r.running_experience_owner.reset();
  }
  r.uncertain_lock = false;
}

void mark_uncertain_lock(DeviceEntry& r) { r.uncertain_lock = true; }

void rename_device(DeviceEntry& r, const std::string& name) { r.display_name = name; }

void record_inference_backend(DeviceEntry& r, shared::CameraInferenceBackend backend) {
  if (r.capabilities) r.capabilities->camera_inference_backend = backend;
}

std::string device_display_name(app::Application& app, const std::string& device_id, const std::string& fallback) {
  std::string name;
  bool shelly = false;
  {
    auto state = app::lock_app_state(app);
    auto it = std::as_const(state->devices).find(device_id);
    if (it == state->devices.end()) return fallback;
    name = it->second.display_name;
    shelly = it->second.device_type == app::kShellyPlugType;
  }
  if (!shelly) return name;
  auto* source = app.try_state<app::DisplayAliasSource>();
  if (!source || !source->load) return name;
  app::DisplayAliasMap aliases;
  try {
    aliases = source->load(app);
  } catch (...) {
    return name;
  }
  return app::resolve_display_alias(aliases, device_id, name);
}

void handle_device_disconnected(app::Application& app, const DeviceEntry& record, CleanupOwner owner) {
  const std::string& id = record.device_id;
  {
    auto state = app::lock_app_state(app);
    // A newer connection task owns the device now: its state is not ours to clear.
    if (superseded(*state, id, owner)) {
      log_lazy(Level::debug, kRpcTarget, "device.disconnected", "Skipped local cleanup for a superseded connection",
               [&] {
                 Json f = Json::object();
                 f["device_id"] = id;
                 return f;
               });
      return;
    }
  }
  Json removed;
  {
    auto state = diagnostics::diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    auto it = state->connections.find(id);
    if (it != state->connections.end()) {
      removed = std::move(it->second);
      state->connections.erase(it);
    }
  }
  if (!removed.is_null() && diagnostics::enabled(Level::warn, kRpcTarget)) {
    Json fields = removed.is_object() ? removed : Json::object();
    fields["reason"] = "local_cleanup";
    fields["device_at_disconnect"] = app::device_diagnostic_state(app, id);
    diagnostics::log_event(Level::warn, kRpcTarget, "device.disconnected", "Device connection required local cleanup",
                           fields);
  }
  const std::string name = device_display_name(app, id, record.display_name);
  app::frontend::emit_device_lifecycle_notification(app, app::frontend::DeviceLifecycleKind::Disconnected, id, name);
  auto admit = [&](app::AppState& s) { return !superseded(s, id, owner); };
  // A Shelly session's registration is left to the session itself, which removes it by identity.
  auto remove_tables = [&](app::AppState& s) {
    s.room_selector_screens.erase(id);
    s.camera_backend_states.erase(id);
  };
  (void)update_device_status_if(app, id, admit, mark_device_disconnected, remove_tables);
  link_services(app).for_each_room_display(app);
}

void handle_connection_setup_error(app::Application& app, const DeviceEntry& record, DeviceConnectionMode mode,
                                   ConnectionError error, std::uint64_t elapsed, CleanupOwner owner) {
  const std::string& id = record.device_id;
  const bool recovery = mode == DeviceConnectionMode::Recovery;
  {
    Json extra = Json::object();
    extra["phase"] = "connection_setup_failed";
    extra["reason"] = recovery ? "reconnect_failed" : "setup_failed";
    extra["mode"] = to_string(mode);
    extra["elapsed_ms"] = std::to_string(elapsed);
    extra["error"] = error.top_message();
    record_transport_diagnostic(id, std::nullopt, std::nullopt, TransportStage::connection_lifecycle,
                                TransportOutcome::error, std::move(extra));
  }
  if (recovery) {
    log_lazy(Level::debug, kRpcTarget, "rpc.handle_connection_setup_error", "Reconnect attempt failed", [&] {
      Json f = Json::object();
      f["device_id"] = id;
      f["reason"] = "reconnect_failed";
      f["error"] = error.top_message();
      return f;
    });
    handle_device_disconnected(app, record, owner);
    return;
  }
  log_lazy(Level::debug, kRpcTarget, "rpc.handle_connection_setup_error", "Error connecting to device", [&] {
    Json f = Json::object();
    f["device_id"] = id;
    f["error"] = error.top_message();
    return f;
  });
  {
    auto state = app::lock_app_state(app);
    if (superseded(*state, id, owner)) return;
  }
  const std::string name = device_display_name(app, id, record.display_name);
  app::frontend::emit_device_lifecycle_notification(app, app::frontend::DeviceLifecycleKind::ConnectionFailed, id,
                                                    name);
  auto admit = [&](app::AppState& s) { return !superseded(s, id, owner); };
  (void)update_device_status_if(app, id, admit, mark_device_disconnected, {});
  log_lazy(Level::debug, kRpcTarget, "rpc.handle_connection_setup_error",
           "Reloading room selectors after connection error for device", [&] {
             Json f = Json::object();
             f["device_id"] = id;
             return f;
           });
  link_services(app).for_each_room_display(app);
}

// --- registrations ---

void register_connection_handle(app::Application& app, const std::string& device_id,
                                const shared::DeviceServiceClient& client, app::ConnectionClosedSender closed_signal,
                                std::uint64_t connection_number) {
  // Dropped after the lock: dropping it may wake the older session at once.
  std::optional<app::DeviceConnectionHandle> earlier;
  {
    auto state = app::lock_app_state(app);
    auto it = state->device_connections.find(device_id);
    if (it != state->device_connections.end()) {
      earlier = std::move(it->second);
      state->device_connections.erase(it);
    }
    state->device_connections.emplace(
        device_id, app::DeviceConnectionHandle{client, std::move(closed_signal), connection_number});
  }
}

std::shared_ptr<app::CameraBackendState> register_camera_backend_state(app::Application& app,
                                                                       const std::string& device_id) {
  auto created = std::make_shared<app::CameraBackendState>(0);
  auto state = app::lock_app_state(app);
  state->camera_backend_states.insert_or_assign(device_id, created);
  return created;
}

void unregister_camera_backend_state(app::Application& app, const std::string& device_id,
                                     const std::shared_ptr<app::CameraBackendState>& backend) {
  auto state = app::lock_app_state(app);
  auto it = state->camera_backend_states.find(device_id);
  if (it != state->camera_backend_states.end() && it->second == backend) state->camera_backend_states.erase(it);
}

bool is_connection_closed(const app::DeviceConnectionHandle& handle) {
  return handle.closed_signal.borrow() || handle.closed_signal.receiver_count() == 0;
}

DeviceConnectionGuard::DeviceConnectionGuard(std::shared_ptr<app::Application> app, std::string device_id,
                                             std::uint64_t connection_number)
    : app_(std::move(app)), device_id_(std::move(device_id)), connection_number_(connection_number) {}

void DeviceConnectionGuard::release() {
  if (released_) return;
  released_ = true;
  const auto& fail_audio = link_services(*app_).fail_audio_sessions;
  // Declared before the lock: dropped after it is released.
  std::optional<app::DeviceConnectionHandle> removed;
  auto state = app::lock_app_state(*app_);
  auto it = state->device_connections.find(device_id_);
  if (it != state->device_connections.end() && it->second.connection_number == connection_number_) {
    removed = std::move(it->second);
    state->device_connections.erase(it);
  }
  if (fail_audio) fail_audio(*state, device_id_, connection_number_);
}

SensorWatch::SensorWatch(std::shared_ptr<app::Application> app, std::string device_id, std::uint64_t connection_number,
                         TaskHandle task)
    : app_(std::move(app)), device_id_(std::move(device_id)), connection_number_(connection_number),
      task_(std::move(task)) {}

void SensorWatch::release() {
  if (released_) return;
  released_ = true;
  task_.abort();
  const std::uint64_t mine = connection_number_;
  const SteadyTime now = app_->clock().steady_now();
  update_device_status(*app_, device_id_, [mine, now](DeviceEntry& r) { retire_sensor_session(r, mine, now); });
  link_services(*app_).broadcast_device_change(*app_, device_id_);
}

std::unique_ptr<SensorWatch> start_sensor_watch(std::shared_ptr<app::Application> app, const std::string& device_id,
                                                std::uint64_t connection_number) {
  const SteadyTime now = app->clock().steady_now();
  update_device_status(*app, device_id, [connection_number, now](DeviceEntry& r) {
    attach_sensors_to_connection(r.sensors, connection_number);
    refresh_sensor_capabilities(r, now);
  });
  TaskHandle task = spawn_task(app->runtime().executor(), check_sensor_freshness(app, device_id, connection_number));
  return std::make_unique<SensorWatch>(std::move(app), device_id, connection_number, std::move(task));
}

Task<void> check_sensor_freshness(std::shared_ptr<app::Application> app, std::string device_id,
                                  std::uint64_t connection_number) {
  Clock& clock = app->clock();
  for (;;) {
    // The task wakes only when the snapshot it watches can have gone stale, not every second:
    // at its limit, or, while there is none to watch, after one limit's length, which no
    // snapshot accepted meanwhile can outlast.
    const SteadyTime now = clock.steady_now();
    SteadyTime due = now + kSensorFreshnessLimit;
    {
      auto state = app::lock_app_state(*app);
      auto it = std::as_const(state->devices).find(device_id);
      if (it != state->devices.end()) {
        const auto& s = it->second.sensors;
        if (s.connection_id == connection_number && s.fresh) due = s.applied_at ? *s.applied_at + kSensorFreshnessLimit : now;
      }
    }
    if (due > now) co_await clock.sleep_until(due);
    bool stale = false;
    {
      auto state = app::lock_app_state(*app);
      auto it = std::as_const(state->devices).find(device_id);
      stale = it != state->devices.end() && sensor_snapshot_stale(it->second, connection_number, clock.steady_now());
    }
    if (!stale) continue;
    bool expired = false;
    const SteadyTime at = clock.steady_now();
    update_device_status(*app, device_id, [&expired, connection_number, at](DeviceEntry& r) {
      expired = expire_stale_sensor_snapshot(r, connection_number, at);
    });
    if (!expired) continue;
    if (diagnostics::enabled(Level::warn, kRpcTarget)) {
      Json f = Json::object();
      f["device_id"] = device_id;
      f["connection_id"] = connection_number;
      diagnostics::log_event(Level::warn, kRpcTarget, "sensor.freshness_expired", "Sensor snapshot refresh expired", f);
    }
    link_services(*app).broadcast_device_change(*app, device_id);
  }
}

}  // namespace corvane::devices
