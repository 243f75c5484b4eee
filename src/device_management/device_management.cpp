/*
 * Carries out the operator's commands on one device at a time and installs them in the
 * application's command table. A typical body normalizes the device ID, looks up the device's
 * record and then either awaits an RPC on the record's client or changes stored data under the
 * current storage scope. Remembered-device changes and RFID tag names are written in jobs on the
 * blocking pool, so the runtime is not held up by file work. The alias loader is also registered
 * as the application's alias source, and it remembers its last failure so that repeated loads do
 * not repeat the warning. At the end, install_device_management binds each command name to its
 * body and turns text arguments into enum values first.
 */
#include "device_management/device_management.hpp"

#include <mutex>
#include <optional>

#include <utility>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/remembered_devices_service.hpp"
#include "app/settings_bodies.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/device_records.hpp"
#include "devices/link_services.hpp"
#include "shelly/shelly_identify.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "foundation/text.hpp"
#include "shared/protocol_helpers.hpp"
#include "shared/rpc_call.hpp"
#include "shared/types_json.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::device_management {

using diagnostics::kLibTarget;

namespace {

using diagnostics::Level;
using Scope = storage::StorageScope;

// The error text for a command whose storage state is not registered with the application; a
// failing current_scope brings its own text instead.
constexpr std::string_view kNoScope = "authentication_required";

// Both states have to be registered before settings_access is used, so callers test this before
// they ask for the scope.
bool has_settings(app::Application& app) {
  return app.try_state<storage::SettingsStorage>() && app.try_state<storage::StorageManager>();
}

// connect_device, forget_device and set_device_name ask for the scope once, before their first
// await, and hand that value to the storage step. A change of scope during an await therefore does
// not redirect their write.
std::expected<Scope, std::string> current_scope(app::Application& app) {
  return devices::link_services(app).current_scope(app);
}

// The remembered-device operation with its publication; file work, so off the runtime.
Task<std::expected<storage::RememberedDevicesSnapshot, std::string>> remembered_operation(
    std::shared_ptr<app::Application> app, Scope scope, storage::RememberedDeviceOperation operation) {
  // Tested before the job is queued, so a missing store comes back as an ordinary error and no
  // work reaches the pool.
  if (!app->try_state<storage::RememberedDeviceStorage>() || !app->try_state<storage::StorageManager>())
    co_return std::unexpected(std::string(kNoScope));
  // The job owns everything it uses, because it runs outside this coroutine; the shared pointer
  // keeps the application alive until it ends. It must be mutable, since a const capture could not
  // be moved from, and as the operation is moved out the job is good for a single run.
  auto job = [app, scope = std::move(scope), operation = std::move(operation)]() mutable {
    return app::publish_remembered_devices(*app, scope, std::move(operation));
  };
  co_return co_await app->runtime().spawn_blocking(std::move(job));
}

// The key is present in both cases, so the caller can tell success with a caveat from plain
// success: null means there is nothing to warn about.
Json remember_warning(const std::optional<std::string>& warning) {
  Json out = Json::object();
  out["remember_warning"] = warning ? Json(*warning) : Json(nullptr);
  return out;
}

// An RPC answer has two layers. The outer expected fails with a CallError, which becomes text
// here; the inner one fails with an error that callers pass on as it is.
std::string call_error_text(const shared::CallError& e) { return std::string(e.message()); }

// A whole UTF-8 scalar value starts at every byte that is not a continuation byte.
std::string first_scalars(std::string_view text, std::size_t count) {
  // Counts the scalars whose first byte has been passed. For the bytes 61 C3 A9 and a count of 1,
  // byte 61 raises it to 1, and C3 then starts a second scalar, so the result is the single byte
  // 61.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the cut falls just in front of the first surplus scalar and the
      // last one kept retains all its continuation bytes.
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  // Reached when the text holds no more than count scalars, the empty text included.
  return std::string(text);
}

// Tolerates damaged settings: a section that is not an object gives an empty map, and an entry
// whose value is not a string is skipped without losing the others.
app::DisplayAliasMap aliases_from_section(const Json& section) {
  app::DisplayAliasMap out;
  if (!section.is_object()) return out;
  for (auto it = section.begin(); it != section.end(); ++it)
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  return out;
}

}  // namespace

namespace {

// Signed out, every publication fails the same way: the warning goes out when the failure
// changes, not with each list.
struct AliasFailureState {
  // Guards last. It is held just for a comparison or an assignment, not while logging or reading
  // settings.
  std::mutex mutex;
  // The failure most recently logged; empty until a load fails and again once a load succeeds.
  std::optional<std::string> last;
};
// One for the whole process, so loads from different callers share the same memory of the last
// failure.
AliasFailureState alias_failures;

}  // namespace

app::DisplayAliasMap load_display_aliases(app::Application& app) {
  // Every failing step ends here, so callers get an empty map instead of an error. Since one text
  // is remembered, the failures A, A, B, A are logged as A, B, A.
  auto fail = [](const std::string& error) {
    {
      std::lock_guard lock(alias_failures.mutex);
      if (alias_failures.last == error) return app::DisplayAliasMap{};
      alias_failures.last = error;
    }
    // Logged after the lock is released, so a slow log does not block other loads.
    diagnostics::log_lazy(Level::warn, kLibTarget, "settings.aliases_failed", "Could not load display aliases",
                          [&] {
      return Json{{"error", error}};
    });
    return app::DisplayAliasMap{};
  };
  if (!has_settings(app)) return fail(std::string(kNoScope));
  auto scope = current_scope(app);
  if (!scope) return fail(scope.error());
  auto section =
      app::settings_access(app).run_operation(*scope, storage::SettingsStoreKind::shelly_device_names, "read", false);
  if (!section) return fail(section.error());
  {
    // A successful read forgets the last failure, so the same error is logged again if it returns
    // later.
    std::lock_guard lock(alias_failures.mutex);
    alias_failures.last.reset();
  }
  return aliases_from_section(*section);
}

// Trimming comes first, so leading whitespace does not use up any of the 35 scalars. Whitespace
// that ends up at the cut itself is kept.
std::string cut_default_screen_text(std::string_view text) {
  return first_scalars(trim_unicode_whitespace(text), 35);
}

// --- connecting and forgetting ---------------------------------------------------------------

Task<std::expected<Json, std::string>> connect_device(std::shared_ptr<app::Application> app, std::string device_id,
                                                      bool auto_connect) {
  // Demanded even when auto_connect is false: without a scope no connection is started.
  auto scope = current_scope(*app);
  if (!scope) co_return std::unexpected(scope.error());
  auto id = app::normalize_device_id(device_id);
  if (!id) co_return std::unexpected(std::string("Invalid device ID."));
  // Looked up before anything is saved, because remembering the device needs the display name and
  // type from its record.
  auto record = devices::with_end_device(*app, *id);
  if (!record) co_return std::unexpected(std::string("The device is unavailable."));

  std::optional<std::string> warning;
  // Saving comes before the connection starts, but its failure is no obstacle: it sets the warning
  // and the connection is attempted all the same.
  if (auto_connect) {
    storage::OfflineDevice device{record->device_id, record->display_name, record->device_type};
    storage::RememberedDeviceOperation op = storage::remembered_op::Remember{std::move(device)};
    auto remembered = co_await remembered_operation(app, *scope, std::move(op));
    if (!remembered) warning = "Auto Connect could not be saved. The connection will still be attempted.";
  }
  // The spawn applies Connecting only when it starts a task, in the same lock hold: a device
  // whose task still runs keeps its state.
  devices::spawn_device_connection_task_inner(app, std::move(*record), app::DeviceConnectionState::Connecting,
                                     devices::DeviceConnectionMode::Normal, std::nullopt);
  // Tested first so that the fields are not built when info logging is off.
  if (diagnostics::enabled(Level::info, kLibTarget))
    diagnostics::log_event(Level::info, kLibTarget, "lib.connect_device", "Device connection requested",
                           Json{{"auto_connect", auto_connect},
                                {"device_id", *id},
                                {"remember_failed", warning.has_value()}});
  // Returned once the connection has been requested. The answer speaks about the saving alone; how
  // the connection turns out is not awaited here.
  co_return remember_warning(warning);
}

// Works on the stored list and does not look up a live record, so a device that is currently
// absent can be forgotten too.
Task<std::expected<void, std::string>> forget_device(std::shared_ptr<app::Application> app, std::string device_id) {
  auto id = app::normalize_device_id(device_id);
  if (!id) co_return std::unexpected(std::string("Invalid device ID."));
  auto scope = current_scope(*app);
  if (!scope) co_return std::unexpected(scope.error());
  storage::RememberedDeviceOperation op = storage::remembered_op::Forget{*id};
  auto forgotten = co_await remembered_operation(app, *scope, std::move(op));
  // The storage error is replaced by a fixed sentence for the operator.
  if (!forgotten)
    co_return std::unexpected(std::string("Could not confirm that the device was forgotten. Please try again."));
  co_return std::expected<void, std::string>{};
}

// --- names, orientation, default text --------------------------------------------------------

Task<std::expected<Json, std::string>> set_device_name(std::shared_ptr<app::Application> app, std::string device_id,
                                                       std::string new_name) {
  // The body captures this coroutine's parameters by reference. That holds because run_operation
  // is awaited below, which keeps the frame alive until the body has finished.
  auto body = [&](diagnostics::OperationRecord&) -> Task<std::expected<Json, std::string>> {
    auto scope = current_scope(*app);
    if (!scope) co_return std::unexpected(scope.error());
    auto id = app::normalize_device_id(device_id);
    if (!id) co_return std::unexpected("Invalid device ID '" + device_id + "'");
    auto name = shared::validate_device_name(new_name);
    if (!name) co_return std::unexpected(name.error());
    auto record = devices::with_end_device(*app, *id);
    if (!record) co_return std::unexpected("Device '" + *id + "' is unavailable");
    // Connection state and client are tested separately, so the operator learns which of the two
    // is missing.
    if (record->connection_state != app::DeviceConnectionState::Connected)
      co_return std::unexpected("Device '" + record->display_name + "' is not connected");
    if (!record->device_client) co_return std::unexpected("Device '" + record->display_name + "' has no RPC connection");

    auto answer = co_await record->device_client->set_device_name(shared::default_call_context(app->clock()), *name);
    // Collects the failed call, the device's refusal and an unacceptable answer in one place, so
    // that all three are logged and reported alike.
    std::optional<std::string> failure;
    std::string answered;
    if (!answer) {
      failure = call_error_text(answer.error());
    } else if (!*answer) {
      failure = answer->error();
    } else {
      // The name the device answers with is the one kept, not the one requested. It may differ
      // from the request, but validate_device_name has to return it unchanged, or the rename
      // counts as failed.
      answered = **answer;
      auto normal = shared::validate_device_name(answered);
      if (!normal) failure = normal.error();
      else if (*normal != answered) failure = "device returned an unnormalized name";
    }
    // The log gets the exact cause and the current name; the caller gets a fixed sentence. Nothing
    // local has been changed yet at this point.
    if (failure) {
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.set_device_name", "RPC rename failed", [&] {
        return Json{{"device_id", *id}, {"current_name", record->display_name}, {"error", *failure}};
      });
      co_return std::unexpected(std::string("Couldn't rename the device. Please try again."));
    }

    // The live record changes only after the device has confirmed, and before the saved list is
    // touched, so it shows the new name even if saving fails.
    devices::update_device_status(*app, *id, [&](app::DeviceEntry& r) { devices::rename_device(r, answered); });
    storage::RememberedDeviceOperation op = storage::remembered_op::Rename{*id, answered};
    auto renamed = co_await remembered_operation(app, *scope, std::move(op));
    // The device already carries the new name, so a failed save is a warning within a successful
    // answer and not an error.
    std::optional<std::string> warning;
    if (!renamed) warning = "The device was renamed, but its saved name could not be updated.";
    co_return remember_warning(warning);
  };
  // Holds the arguments as they were received, so the operation record also shows an ID or name
  // that the body then rejects.
  Json fields{{"device_id", device_id}, {"new_name", new_name}};
  co_return co_await diagnostics::run_operation("command.set_device_name", std::move(fields), body);
}

// The task returns void: an invalid ID leaves a log entry, and the RPC's answer is dropped, so the
// caller learns of neither.
Task<void> set_device_orientation(std::shared_ptr<app::Application> app, std::string device_id,
                                  shared::DeviceOrientation orientation) {
  auto id = app::normalize_device_id(device_id);
  if (!id) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.set_device_orientation",
                          "Set_device_orientation rejected invalid device_id", [&] {
                            return Json{{"device_id", device_id}};
                          });
    co_return;
  }
  auto record = devices::with_end_device(*app, *id);
  // A device that is unknown or has no RPC client ends the command quietly.
  if (!record || !record->device_client) co_return;
  auto answer =
      co_await record->device_client->set_device_orientation(shared::default_call_context(app->clock()), orientation);
  (void)answer;
}

Task<void> set_device_default_screen_text(std::shared_ptr<app::Application> app, std::string device_id,
                                          std::string text) {
  // An empty result is not held back; it goes to the device like other text.
  std::string cut = cut_default_screen_text(text);
  auto id = app::normalize_device_id(device_id);
  if (!id) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.set_device_default_screen_text",
                          "Set_device_default_screen_text rejected invalid device_id", [&] {
                            return Json{{"device_id", device_id}};
                          });
    co_return;
  }
  auto record = devices::with_end_device(*app, *id);
  if (!record || !record->device_client) co_return;
  auto answer =
      co_await record->device_client->set_default_screen_text(shared::default_call_context(app->clock()), cut);
  (void)answer;
}

// --- RFID tag names --------------------------------------------------------------------------

Task<std::expected<void, std::string>> set_rfid_tag_name(std::shared_ptr<app::Application> app, std::string uid_hex,
                                                         std::string name) {
  if (!has_settings(*app)) co_return std::unexpected(std::string(kNoScope));
  auto scope = current_scope(*app);
  if (!scope) co_return std::unexpected(scope.error());
  // The strings are moved into the job because it outlives this statement on another thread;
  // mutable lets uid_hex be moved on into set_name.
  auto job = [app, scope = *scope, uid_hex = std::move(uid_hex), name = std::move(name)]() mutable {
    return storage::set_name(app::settings_access(*app), scope, storage::SettingsStoreKind::rfid_tag_names,
                             std::move(uid_hex), name);
  };
  co_return co_await app->runtime().spawn_blocking(std::move(job));
}

Task<std::expected<void, std::string>> remove_rfid_tag_name(std::shared_ptr<app::Application> app,
                                                            std::string uid_hex) {
  if (!has_settings(*app)) co_return std::unexpected(std::string(kNoScope));
  auto scope = current_scope(*app);
  if (!scope) co_return std::unexpected(scope.error());
  // This job passes uid_hex on without moving it, so it need not be mutable.
  auto job = [app, scope = *scope, uid_hex = std::move(uid_hex)] {
    return storage::remove_name(app::settings_access(*app), scope, uid_hex);
  };
  co_return co_await app->runtime().spawn_blocking(std::move(job));
}

// --- identify --------------------------------------------------------------------------------

Task<void> identify_device(std::shared_ptr<app::Application> app, std::string device_id) {
  auto id = app::normalize_device_id(device_id);
  if (!id) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.identify_device",
                          "Identify_device rejected invalid device_id", [&] {
                            return Json{{"device_id", device_id}};
                          });
    co_return;
  }
  std::vector<std::string> lock_ids{*id};
  // Taken before the lookup, so after a wait for another operation on this device the record is
  // read fresh. The locks live until the coroutine ends and so cover the identify call in both
  // branches.
  auto locks = co_await app::acquire_device_operation_locks(*app, std::move(lock_ids));
  auto record = devices::with_end_device(*app, *id);
  if (!record) co_return;
  // Decided before the client test below, because this path works through the scope and the device
  // ID and needs no RPC client.
  if (record->device_type == app::kShellyPlugType) {
    // Starts as success; a missing scope, a scope that no longer holds or the identify call itself
    // can replace it, and all three share the report below.
    std::expected<void, std::string> outcome;
    auto scope = current_scope(*app);
    if (!scope) {
      outcome = std::unexpected(scope.error());
    } else if (auto still = devices::link_services(*app).require_scope(*app, *scope); !still) {
      outcome = std::unexpected(still.error());
    } else {
      const std::string label = devices::device_display_name(*app, record->device_id, record->display_name);
      outcome = co_await shelly::identify_shelly_device(*app, *scope, *id, label);
    }
    if (!outcome) {
      diagnostics::log_lazy(Level::warn, kLibTarget, "lib.identify_device", "Failed to identify Shelly device",
                            [&] {
        return Json{{"device_id", *id}, {"error", outcome.error()}};
      });
      // If the aliases cannot be read the map is empty, and the notice still goes out.
      const auto aliases = load_display_aliases(*app);
      const std::string label = app::resolve_display_alias(aliases, record->device_id, record->display_name);
      (void)app->emit(kErrorNotify, page_events::notice_payload("Failed to identify device '" + label + "'."));
    }
    co_return;
  }
  // Other device types are reached through the RPC client, so without one there is nothing to ask.
  if (!record->device_client) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.identify_device",
                          "Identify_device ignored for disconnected device", [&] {
                            return Json{{"device_id", *id}};
                          });
    co_return;
  }
  if (diagnostics::enabled(Level::debug, kLibTarget))
    diagnostics::log_event(Level::debug, kLibTarget, "lib.identify_device", "Identifying device", Json::object());
  auto answer = co_await record->device_client->identify(shared::default_call_context(app->clock()));
  (void)answer;
}

// --- Shelly display names --------------------------------------------------------------------

std::expected<void, std::string> set_shelly_device_display_name(app::Application& app, const std::string& device_id,
                                                                const std::string& name) {
  // The normalized MAC, not the text received, is the key under which the name is stored.
  auto mac = app::normalize_mac(device_id);
  if (!mac) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.set_shelly_device_display_name",
                          "Set_shelly_device_display_name rejected invalid device_id", [&] {
                            return Json{{"device_id", device_id}};
                          });
    return std::unexpected(std::string("Invalid Shelly device ID."));
  }
  // Names made up of whitespace alone become empty here and are refused before storage is touched.
  const std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) {
    diagnostics::log_lazy(Level::warn, kLibTarget, "lib.set_shelly_device_display_name",
                          "Set_shelly_device_display_name rejected empty name for device_id", [&] {
                            return Json{{"device_id", *mac}};
                          });
    return std::unexpected(std::string("Shelly display name cannot be empty."));
  }
  if (!has_settings(app)) return std::unexpected(std::string(kNoScope));
  auto scope = current_scope(app);
  if (!scope) return std::unexpected(scope.error());
  auto stored =
      storage::set_name(app::settings_access(app), *scope, storage::SettingsStoreKind::shelly_device_names, *mac, trimmed);
  if (!stored) return std::unexpected(stored.error());
  // Published after the write, since a list sent earlier could still show the old name.
  app::publish_devices_snapshot(app);
  app::frontend::send_bluetooth_devices_updated(app);
  // The name is already stored and the device lists are sent by now; an error returned from here
  // on does not undo either.
  if (!app.try_state<storage::RememberedDeviceStorage>()) return std::unexpected(std::string(kNoScope));
  // A read reports no change, so the snapshot is announced here.
  auto snapshot = app::publish_remembered_devices(app, *scope, storage::remembered_op::Read{});
  if (!snapshot) return std::unexpected(snapshot.error());
  auto sent = app.emit(app::kAutoconnectUpdated, dump_compact(storage::to_json(*snapshot)));
  // A failed announcement is logged and nothing more: the room state is still sent and the command
  // succeeds.
  if (!sent)
    diagnostics::log_lazy(Level::warn, kLibTarget, "remembered_devices.publish_failed",
                          "Could not publish remembered devices", [&] {
                            return Json{{"error", sent.error()}};
                          });
  app::emit_room_assignment_state(app);
  return {};
}

// --- touch sensor ----------------------------------------------------------------------------

namespace {

// Holds the normalized ID and its own copy of the client, so callers can await calls without
// keeping the device record.
struct TouchClient {
  std::string device_id;
  shared::DeviceServiceClient client;
};

// The gate for both touch commands. It tests the ID, the presence of the device, its fitness and
// then its client; wrong type, wrong state and wrong sensor count share one message.
std::expected<TouchClient, std::string> touch_sensor_client(app::Application& app, const std::string& device_id) {
  auto id = app::normalize_device_id(device_id);
  if (!id) return std::unexpected("Invalid device ID '" + device_id + "'");
  auto record = devices::with_end_device(app, *id);
  if (!record) return std::unexpected(std::string("Sensor device is not connected"));
  const auto& type = record->device_type;
  const bool pi = type == "RaspberryPi5" || type == "RaspberryPiZero2W" || type == "RaspberryPiZeroW";
  // Exactly one sensor is required: missing capabilities fail, and so do counts such as 0 or 2.
  const bool one_sensor = record->capabilities && record->capabilities->touch_sensors == std::optional<std::uint32_t>(1);
  if (record->connection_state != app::DeviceConnectionState::Connected || !pi || !one_sensor)
    return std::unexpected(std::string("Touch sensor is not connected"));
  if (!record->device_client) return std::unexpected(std::string("Sensor device RPC client is unavailable"));
  return TouchClient{*id, *record->device_client};
}

}  // namespace

Task<std::expected<Json, std::string>> get_device_touch_sensor_state(std::shared_ptr<app::Application> app,
                                                                     std::string device_id) {
  // No operation lock is taken for this read, unlike the calibration below, so it does not wait
  // for one in progress.
  auto target = touch_sensor_client(*app, device_id);
  if (!target) co_return std::unexpected(target.error());
  auto answer = co_await target->client.get_touch_sensor_state(shared::default_call_context(app->clock()));
  if (!answer) co_return std::unexpected(call_error_text(answer.error()));
  if (!*answer) co_return std::unexpected(answer->error());
  co_return Json(shared::to_named_json(**answer));
}

Task<std::expected<Json, std::string>> set_device_touch_sensor_point_calibration(std::shared_ptr<app::Application> app,
                                                                                 TouchCalibrationRequest request) {
  auto body = [&](diagnostics::OperationRecord&) -> Task<std::expected<Json, std::string>> {
    // The index is unsigned, so an upper bound is enough: 5 passes and 6 is refused. Both range
    // tests come before the lookup, so bad numbers never reach the device.
    if (request.point_index > 5) co_return std::unexpected(std::string("Touch sensor point must be between 0 and 5"));
    // The field's 16 bits could carry far more than the accepted range: 1023 passes, 1024 is
    // refused.
    if (request.reading > 1023) co_return std::unexpected(std::string("Touch sensor reading must be between 0 and 1023"));
    auto target = touch_sensor_client(*app, request.device_id);
    if (!target) co_return std::unexpected(target.error());
    // The lock is keyed by the normalized ID from the target, not by the text in the request, so
    // it matches the key identify_device uses.
    std::vector<std::string> lock_ids{target->device_id};
    auto locks = co_await app::acquire_device_operation_locks(*app, std::move(lock_ids));
    // The expected topology version is handed over as received; it is not compared with anything
    // on this side.
    auto answer = co_await target->client.set_touch_sensor_point_calibration(
        shared::default_call_context(app->clock()), request.sensor_id, request.point_index, request.kind,
        request.reading, request.expected_topology_version);
    if (!answer) co_return std::unexpected(call_error_text(answer.error()));
    if (!*answer) co_return std::unexpected(answer->error());
    co_return Json(shared::to_named_json(**answer));
  };
  Json fields{{"device_id", request.device_id}};
  co_return co_await diagnostics::run_operation("command.set_device_touch_sensor_point_calibration", std::move(fields),
                                                body);
}

// --- wiring ----------------------------------------------------------------------------------

namespace {

// Turns an enum's text into its value; on failure the error names the command and the argument, so
// the caller can see which one was wrong.
template <class E>
std::expected<E, std::string> named(std::string_view command, std::string_view key, const std::string& text) {
  auto v = shared::from_name<E>(text);
  if (!v) return std::unexpected(app::argument_error(command, key, v.error()));
  return *v;
}

}  // namespace

void install_device_management(app::Application& app) {
  // Lets other parts of the application obtain aliases through the managed source instead of
  // calling this module.
  app.manage(std::make_shared<app::DisplayAliasSource>(app::DisplayAliasSource{load_display_aliases}));
  auto& c = app.commands();
  // The types given to async_command match the body's parameters after the application, in the
  // same order; a changed signature has to be changed here as well.
  c.install_async("connect_device", app::async_command<std::string, bool>(connect_device));
  c.install_async("forget_device", app::async_command<std::string>(forget_device));
  c.install_async("set_device_name", app::async_command<std::string, std::string>(set_device_name));
  c.install_async("set_device_orientation",
                  app::async_command<std::string, std::string>(
                      [](std::shared_ptr<app::Application> app, std::string id,
                         std::string orientation) -> Task<std::expected<void, std::string>> {
                        auto value = named<shared::DeviceOrientation>("set_device_orientation", "orientation",
                                                                      orientation);
                        // An unknown orientation is reported to the caller here, because the
                        // function called next returns nothing.
                        if (!value) co_return std::unexpected(value.error());
                        co_await set_device_orientation(std::move(app), std::move(id), *value);
                        co_return std::expected<void, std::string>{};
                      }));
  c.install_async("set_device_default_screen_text",
                  app::async_command<std::string, std::string>(set_device_default_screen_text));
  c.install_async("set_rfid_tag_name", app::async_command<std::string, std::string>(set_rfid_tag_name));
  c.install_async("remove_rfid_tag_name", app::async_command<std::string>(remove_rfid_tag_name));
  c.install_async("identify_device", app::async_command<std::string>(identify_device));
  c.install_async("set_shelly_device_display_name",
                  app::async_command<std::string, std::string>(
                      [](std::shared_ptr<app::Application> app, std::string id,
                         std::string name) -> Task<std::expected<void, std::string>> {
                        // The name's synced write and the remembered-device read go to the disk pool.
                        auto body = [&](diagnostics::OperationRecord&) {
                          // The inner lambda copies the pointer and both strings because it runs
                          // on a pool thread, while body itself merely refers to this coroutine's
                          // variables.
                          return app->runtime().spawn_blocking(
                              [app, id, name] { return set_shelly_device_display_name(*app, id, name); });
                        };
                        Json fields = Json::object();
                        fields["device_id"] = id;
                        fields["name"] = name;
                        co_return co_await diagnostics::run_operation("command.set_shelly_device_display_name",
                                                                      std::move(fields), body);
                      }));
  c.install_async("get_device_touch_sensor_state", app::async_command<std::string>(get_device_touch_sensor_state));
  c.install_async(
      "set_device_touch_sensor_point_calibration",
      app::async_command<std::string, std::string, std::uint8_t, std::string, std::uint16_t, std::uint64_t>(
          [](std::shared_ptr<app::Application> app, std::string id, std::string sensor, std::uint8_t point,
             std::string kind, std::uint16_t reading, std::uint64_t topology) -> Task<std::expected<Json, std::string>> {
            // The kind is parsed before the request is built, so an unknown one is refused without
            // any device lookup.
            auto k = named<shared::TouchSensorCalibrationKind>("set_device_touch_sensor_point_calibration", "kind", kind);
            if (!k) co_return std::unexpected(k.error());
            // Filled by position, so the order here has to follow the fields of
            // TouchCalibrationRequest.
            TouchCalibrationRequest request{std::move(id), std::move(sensor), point, *k, reading, topology};
            co_return co_await set_device_touch_sensor_point_calibration(std::move(app), std::move(request));
          }));
}

}  // namespace corvane::device_management
