/*
 * Blinks a plug by rewriting its LED configuration over the live session: lit, then dark, then
 * back to what it was. The original configuration is stored in a recovery record before the first
 * change and removed only after it has been written back. A failure in between returns early and
 * leaves the record, so that a later restore can finish the work. The cycle runs that same restore
 * first. The record helpers do their storage work on the blocking pool, while the plug requests go
 * through send_shelly_request.
 */
#include "shelly/shelly_identify.hpp"

#include "app/application.hpp"
#include "app/settings_bodies.hpp"
#include "foundation/record_reader.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::shelly {
namespace {

using storage::ShellyIdentifyRecovery;
using storage::ShellyUiNamespace;

// The "on" and "off" sides are equal, so the blink does not depend on the output's state. Lit
// gives {"rgb":[100,100,0],"brightness":100} for both sides; dark keeps the colour and sets the
// brightness to 0.
Json colour_entry(bool dark) {
  const int brightness = dark ? 0 : 100;
  auto side = [&] {
    Json s = Json::object();
    s["rgb"] = Json::array({100, 100, 0});
    s["brightness"] = brightness;
    return s;
  };
  Json entry = Json::object();
  entry["on"] = side();
  entry["off"] = side();
  return entry;
}

// The error text of all three record helpers when there is no settings storage.
constexpr std::string_view kNoStore = "authentication_required";

// Both states must be present; the helpers ask this before they reach for settings_access.
bool has_settings(app::Application& app) {
  return app.try_state<storage::SettingsStorage>() && app.try_state<storage::StorageManager>();
}

// The recovery store's content, or its error text; blocking file work off the runtime.
Task<std::expected<Json, std::string>> read_recovery_store(app::Application& app, storage::StorageScope scope) {
  if (!has_settings(app)) co_return std::unexpected(std::string(kNoStore));
  // The job holds the application by reference and the scope by copy, so the application must
  // outlive the blocking work.
  auto job = [&app, scope] {
    return app::settings_access(app).run_operation(scope, storage::SettingsStoreKind::shelly_identify_recovery, "read",
                                                   false);
  };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

Task<std::expected<void, std::string>> save_record(app::Application& app, storage::StorageScope scope,
                                                   std::string device_id, ShellyIdentifyRecovery record) {
  // Without storage the save fails, and identify stops before it has changed the LED.
  if (!has_settings(app)) co_return std::unexpected(std::string(kNoStore));
  auto job = [&app, scope, device_id, record] {
    return storage::save_recovery(app::settings_access(app), scope, device_id, record);
  };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

// The record goes along with the device id, which ties the removal to the configuration just put
// back and not merely to the plug.
Task<std::expected<void, std::string>> clear_record(app::Application& app, storage::StorageScope scope,
                                                    std::string device_id, ShellyIdentifyRecovery expected) {
  if (!has_settings(app)) co_return std::unexpected(std::string(kNoStore));
  auto job = [&app, scope, device_id, expected] {
    return storage::clear_recovery(app::settings_access(app), scope, device_id, expected);
  };
  co_return co_await app.runtime().spawn_blocking(std::move(job));
}

}  // namespace

// Every namespace other than plugs_ui takes the PLUGPM_UI names. This function and the two below
// must choose alike, or a configuration would be read, written and coloured under different
// components.
std::string_view shelly_ui_get_method(ShellyUiNamespace ns) noexcept {
  return ns == ShellyUiNamespace::plugs_ui ? "PLUGS_UI.GetConfig" : "PLUGPM_UI.GetConfig";
}
std::string_view shelly_ui_set_method(ShellyUiNamespace ns) noexcept {
  return ns == ShellyUiNamespace::plugs_ui ? "PLUGS_UI.SetConfig" : "PLUGPM_UI.SetConfig";
}
std::string_view shelly_ui_colour_key(ShellyUiNamespace ns) noexcept {
  return ns == ShellyUiNamespace::plugs_ui ? "switch:0" : "pm1:0";
}

// Works on a copy, so the caller's configuration stays fit for writing back. With plugs_ui, lit
// and {} the result is {"leds":{"mode":"switch","colors":{"switch:0":{...}}}}.
Json build_identify_led_config(ShellyUiNamespace ns, const Json& config, bool dark) {
  Json copy = config;
  if (!copy.is_object()) return copy;
  // Only an absent member is created. One that is present with another type is left alone and ends
  // the changes.
  if (!find_member(copy, "leds")) copy["leds"] = Json::object();
  Json& leds = copy["leds"];
  if (!leds.is_object()) return copy;
  leds["mode"] = dark ? "off" : "switch";
  if (!find_member(leds, "colors")) leds["colors"] = Json::object();
  Json& colors = leds["colors"];
  // The mode is already changed here, so a "colors" of another type yields a copy with only the
  // new mode.
  if (!colors.is_object()) return copy;
  // Replaces the whole entry under this key; other keys in "colors" stay as they were.
  colors[std::string(shelly_ui_colour_key(ns))] = colour_entry(dark);
  return copy;
}

Task<std::expected<void, std::string>> set_shelly_ui_config(ShellyConnection connection, ShellyUiNamespace ns,
                                                            Json config) {
  Json params = Json::object();
  params["config"] = std::move(config);
  auto request = send_shelly_request(std::move(connection), std::string(shelly_ui_set_method(ns)), std::move(params));
  auto outcome = co_await std::move(request);
  // Only success or failure matters to the callers; the content of a successful answer is dropped.
  if (!outcome) co_return std::unexpected(outcome.error().display());
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> restore_shelly_identify_config(app::Application& app, storage::StorageScope scope,
                                                                      std::string device_id, ShellyConnection connection) {
  const storage::StorageScope captured = std::move(scope);
  const std::string id = std::move(device_id);
  const ShellyConnection conn = std::move(connection);
  auto reading = read_recovery_store(app, captured);
  auto store = co_await std::move(reading);
  if (!store) co_return std::unexpected(std::move(store.error()));
  const Json* entry = find_member(*store, id);
  if (!entry) co_return std::expected<void, std::string>{};
  auto record = read_value<ShellyIdentifyRecovery>(*entry);
  // An unreadable entry stays stored and is reported, which also stops identify before it touches
  // the LED.
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto write = set_shelly_ui_config(conn, record->ui_namespace, record->config);
  auto written = co_await std::move(write);
  // The record is still stored at this point, so a failed write can be tried again by the next
  // restore.
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto clearing = clear_record(app, captured, id, *record);
  co_return co_await std::move(clearing);
}

Task<std::expected<void, std::string>> identify_shelly_device(app::Application& app, storage::StorageScope scope,
                                                              std::string device_id, std::string display_name) {
  const storage::StorageScope captured = std::move(scope);
  const std::string id = std::move(device_id);
  const std::string name = std::move(display_name);
  auto found = shelly_connection_handle(app, id);
  if (!found) co_return std::unexpected("Shelly device '" + name + "' is not connected.");
  // This one handle serves the whole cycle; the session is not looked up again between the steps.
  const ShellyConnection conn = std::move(*found);
  const auto ns = conn.current_ui_namespace();
  if (!ns) co_return std::unexpected("Shelly device '" + name + "' does not expose a supported LED UI RPC namespace.");

  // Must come before the configuration is read. Otherwise blink colours left by an interrupted
  // cycle would be read as the plug's own and saved as the original.
  auto restoring = restore_shelly_identify_config(app, captured, id, conn);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(std::move(restored.error()));

  auto reading = send_shelly_request(conn, std::string(shelly_ui_get_method(*ns)), std::nullopt);
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(current.error().display());

  ShellyIdentifyRecovery record{*ns, *current};
  // Must be stored before the first LED write: from then on the record is what brings the original
  // back if the cycle breaks off.
  auto saving = save_record(app, captured, id, record);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  Clock& clock = app.clock();
  // Both variants are built from the configuration just read, not one from the other, so all
  // remaining settings go back to the plug unchanged in each write.
  const Json lit = build_identify_led_config(*ns, *current, false);
  const Json dark = build_identify_led_config(*ns, *current, true);
  auto lighting = set_shelly_ui_config(conn, *ns, lit);
  auto lit_done = co_await std::move(lighting);
  if (!lit_done) co_return std::unexpected(std::move(lit_done.error()));
  // The two waits of 500 ms each add up to at least one second, during which the caller keeps the
  // plug's operation lock.
  co_await clock.sleep_for(kIdentifyPhase);
  auto darkening = set_shelly_ui_config(conn, *ns, dark);
  auto dark_done = co_await std::move(darkening);
  if (!dark_done) co_return std::unexpected(std::move(dark_done.error()));
  co_await clock.sleep_for(kIdentifyPhase);

  auto putting_back = set_shelly_ui_config(conn, *ns, *current);
  auto put_back = co_await std::move(putting_back);
  if (!put_back) co_return std::unexpected(std::move(put_back.error()));
  // Last on purpose: if the removal fails, the error is returned although the LED is restored, and
  // the next restore writes the same configuration once more.
  auto clearing = clear_record(app, captured, id, record);
  co_return co_await std::move(clearing);
}

}  // namespace corvane::shelly
