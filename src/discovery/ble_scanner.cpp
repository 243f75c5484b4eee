/*
 * Scans for nearby Corvane and Shelly devices over Bluetooth and keeps the application's device
 * list in step with what is heard. A supervisor runs one scan after another; each run takes an
 * adapter, subscribes to its events, starts the scan and then serves restart requests, events and
 * a periodic tick one at a time. Advertisements update the peripheral-to-device ids, the sightings
 * and the application state, whose locks are taken one after another, never nested. The tick
 * removes devices that fell silent and looks again for missing names. Sightings outlive a run,
 * while the ids are made anew for each.
 */
#include "discovery/ble_scanner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_state.hpp"
#include "app/frontend.hpp"
#include "discovery/ble_names.hpp"
#include "discovery/discovery_payload.hpp"
#include "discovery/log_target.hpp"
#include "discovery/mdns_browser.hpp"
#include "shelly/shelly_status.hpp"
#include "diagnostics/device_observations.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/repeated_diagnostics.hpp"
#include "foundation/json.hpp"

namespace corvane::discovery {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;
using diagnostics::Level;
using platform::BleCentralEvent;
using platform::BlePeripheralProperties;

// Passed with the device id to the diagnostics, so that Bluetooth observations of a device can be
// told from those of another source.
constexpr std::string_view kSource = "bluetooth";
constexpr std::string_view kRunEvent = "discovery.run_ble_scanner_inner";
constexpr std::string_view kSupervisorEvent = "discovery.start_ble_scanner";
constexpr std::string_view kRefreshEvent = "discovery.refresh_unresolved_ble_names";
using RestartReceiver = app::NoticeSender::Receiver;

// Warnings of a scan run share one event name, so the text is what tells them apart.
void warn(std::string_view text, Json fields = Json::object()) {
  diagnostics::record_background_diagnostic(Level::warn, kRunEvent, text, fields);
}

const platform::BleUuid& end_device_service_uuid() {
  // Parsed once, on first use. The result is dereferenced unchecked, so the constant must stay a
  // valid UUID.
  static const platform::BleUuid uuid = *platform::BleUuid::parse(kEndDeviceServiceUuid);
  return uuid;
}

BleNameSources name_sources(const BlePeripheralProperties& properties) {
  BleNameSources sources;
  sources.local_name = properties.local_name;
  // Collected whatever the model is; advertised_ble_name decides later which of the two sources
  // counts.
  if (auto it = properties.service_data.find(end_device_service_uuid()); it != properties.service_data.end())
    sources.tablet_service_data = it->second;
  return sources;
}

// Absent text becomes JSON null, so the key still appears in the record.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

std::optional<app::DeviceNetworkStatus> device_network_status(const std::optional<NetworkStatus>& status) {
  // An advertisement without a network status stays without one, rather than turning into a set of
  // default texts.
  if (!status) return std::nullopt;
  return app::DeviceNetworkStatus{std::string(to_string(status->wifi_state)), std::string(to_string(status->wifi_radio)),
                                  std::string(to_string(status->ethernet))};
}

std::string hex_byte(std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The high four bits pick the first digit and the low four the second: 47 gives 2 and 15, hence
  // "0x2F".
  return {'0', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
}

// Describes a payload that could not be parsed. The device id therefore comes from the caller, who
// knows it from an earlier good advertisement of the same peripheral, and is null when there was
// none.
Json rejection_fields(const std::string& peripheral, const BlePeripheralProperties& properties,
                      const std::optional<std::string>& device_id, std::size_t payload_len,
                      const AdvertisementRejected& rejected) {
  Json f = Json::object();
  f["device_id"] = optional_text(device_id);
  f["peripheral"] = peripheral;
  f["bluetooth_address"] = platform::bluetooth_address_text(properties.address);
  f["ble_local_name"] = optional_text(properties.local_name);
  std::optional<std::string> service_name;
  if (auto it = properties.service_data.find(end_device_service_uuid()); it != properties.service_data.end()) {
    std::string text(it->second.begin(), it->second.end());
    if (is_valid_utf8(text)) service_name = std::move(text);
  }
  f["ble_service_name"] = optional_text(service_name);
  f["manufacturer_id"] = "0x4ED7";
  f["advertisement_format"] = rejected.format_byte ? Json(hex_byte(*rejected.format_byte)) : Json();
  f["payload_len"] = static_cast<std::uint64_t>(payload_len);
  f["rejection"] = to_json(rejected.rejection);
  return f;
}

// Forgets the device in all three tables under one lock, so no reader sees it half removed. The
// mDNS name goes too: a device that comes back does not inherit its old names from here. The
// frontend is told after the lock is released.
void remove_bluetooth_device(app::Application& app, const std::string& device_id) {
  {
    auto state = app::lock_app_state(app);
    state->bluetooth_devices.erase(device_id);
    state->unresolved_ble_names.erase(device_id);
    state->discovered_names.erase(device_id);
  }
  app::frontend::send_bluetooth_devices_updated(app);
}

void add_shelly_bluetooth_device(app::Application& app, const std::string& device_id, const std::string& name) {
  {
    auto state = app::lock_app_state(app);
    // Replaces the whole entry, so nothing of an earlier device under this id carries over.
    state->bluetooth_devices[device_id] = app::BluetoothDevice{.id = device_id,
                                                               .display_name = name,
                                                               .kind = app::BleDeviceType::shelly_plug,
                                                               .device_type = std::string(app::kShellyPlugType)};
  }
  app::frontend::send_bluetooth_devices_updated(app);
}

void set_central(app::Application& app, std::shared_ptr<platform::BleAdapter> central) {
  // A null adapter withdraws the published one. Without a registered publisher the call does
  // nothing.
  auto publisher = app.shared_state<BleAdapterPublisher>();
  if (!publisher) return;
  if (central) publisher->publish(std::move(central));
  else publisher->withdraw();
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Parks until the restart subscription or the event stream has something (or closed),
// taking nothing itself, so a wait that loses to the tick swallows nothing.
class RestartOrEvent {
 public:
  // Holds references, so the subscription and the stream must outlive this object. Use a new
  // object for each wait, since it remembers a single waiter id.
  RestartOrEvent(std::optional<RestartReceiver>& restarts, platform::BleEventStream& events)
      : restarts_(restarts), events_(events) {}
  RestartOrEvent(const RestartOrEvent&) = delete;
  RestartOrEvent& operator=(const RestartOrEvent&) = delete;
  ~RestartOrEvent() {
    // Zero means that nothing was registered. Otherwise both sources drop their callback, because
    // the wait may have ended through the other source or the tick and would leave a stale waiter
    // behind.
    if (id_ == 0) return;
    if (restarts_) restarts_->forget_waiter(id_);
    events_.forget_waiter(id_);
  }

  Task<void> wait() {
    // Shared with the callbacks, so a late one still finds a live Race after the wait has ended.
    auto race = std::make_shared<Race>();
    // Stores the completion before registering with either source, so that a callback that fires
    // at once finds something to resume.
    auto enqueue = [this, race](std::uint64_t id, corvane::detail::Completion<bool> resume) {
      id_ = id;
      {
        std::lock_guard l(race->m);
        race->resume = std::move(resume);
      }
      if (restarts_) restarts_->when_ready(id, [race](std::optional<bool>) { race->fire(true); });
      events_.when_ready(id, [race](std::optional<bool>) { race->fire(true); });
    };
    auto cancel = [race](std::uint64_t) { race->fire(std::nullopt); };
    // Loses the race to the tick more often than not: cancelled, it answers rather than throws.
    (void)co_await corvane::detail::park_unless_cancelled<bool>(std::move(enqueue), std::move(cancel));
  }

 private:
  struct Race {
    std::mutex m;
    std::optional<corvane::detail::Completion<bool>> resume;
    // The restart, event and cancel paths all end here. The exchange under the lock hands the
    // completion to the first caller; later ones find it empty and do nothing. It is called after
    // the lock is released, so resumed code never runs with the mutex held.
    void fire(std::optional<bool> value) {
      std::optional<corvane::detail::Completion<bool>> taken;
      {
        std::lock_guard l(m);
        taken = std::exchange(resume, std::nullopt);
      }
      if (taken) (*taken)(value);
    }
  };
  std::optional<RestartReceiver>& restarts_;
  platform::BleEventStream& events_;
  std::uint64_t id_ = 0;
};

Task<std::expected<BlePeripheralProperties, std::string>> properties_or_empty(platform::BleAdapter& central,
                                                                              const std::string& peripheral) {
  // Keeps two cases apart: a failed lookup or read is an error, while a peripheral that has no
  // properties yet gives an empty set. The caller can then still use the data that came with the
  // event itself.
  auto found = co_await central.peripheral(peripheral);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto read = co_await (*found)->properties();
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return BlePeripheralProperties{};
  co_return std::move(**read);
}

}  // namespace

// Marks silent devices as hidden and returns their ids. The entries stay in the table with visible
// cleared, so a device is reported once per disappearance and a later advertisement can tell that
// it was hidden.
std::vector<std::string> collect_expired_ble_devices(std::unordered_map<std::string, BleSighting>& sightings,
                                                     SteadyTime now) {
  std::vector<std::string> expired;
  for (auto& [id, sighting] : sightings) {
    if (!sighting.visible) continue;
    // A sighting later than now counts as age zero instead of giving a negative age.
    const Duration age = now > sighting.last_seen ? now - sighting.last_seen : Duration::zero();
    // An age of exactly the timeout still counts as present; it has to be exceeded.
    if (age <= kBleAdvertisementTimeout) continue;
    sighting.visible = false;
    expired.push_back(id);
  }
  return expired;
}

// Takes a Corvane payload from parsing to the device list. The ids and sightings are updated
// first, each under its own lock; then the name is chosen and the device entry written under the
// application state lock, and the frontend is told if something it shows has changed.
Task<void> handle_ble_advertisement(std::shared_ptr<app::Application> app, std::string peripheral,
                                    BlePeripheralProperties properties, std::vector<std::uint8_t> bytes,
                                    std::shared_ptr<BleSightings> sightings, std::shared_ptr<BlePeripheralIds> ids) {
  auto parsed = parse_ble_advertisement(bytes);
  if (!parsed) {
    std::optional<std::string> known;
    {
      auto lock = co_await ids->mutex.lock();
      if (auto it = ids->table.find(peripheral); it != ids->table.end()) known = it->second;
    }
    diagnostics::record_background_diagnostic(Level::warn, "discovery.ble_advertisement_rejected",
                                              "Rejected Corvane Bluetooth advertisement",
                                              rejection_fields(peripheral, properties, known, bytes.size(), parsed.error()));
    // Even an unreadable payload shows that the peripheral is near, so a device already known by
    // it does not expire. An unknown peripheral is left alone.
    co_await touch_ble_peripheral(peripheral, ids, sightings);
    co_return;
  }
  const DeviceAdvertisement& ad = *parsed;
  {
    auto lock = co_await ids->mutex.lock();
    // Lets later events that carry no payload of ours be credited to this device. The assignment
    // overwrites, so a peripheral that now reports another device id moves to it.
    ids->table[peripheral] = ad.device_id;
  }
  {
    auto lock = co_await sightings->mutex.lock();
    // Sets visible again, which brings back a device that had expired.
    sightings->table[ad.device_id] = BleSighting{app->clock().steady_now(), true};
  }
  const BleNameSources sources = name_sources(properties);
  const std::optional<std::string> advertised = advertised_ble_name(sources, ad.model);
  const auto network_status = device_network_status(ad.network_status);
  bool changed = false;
  {
    // Reading the old names, choosing and writing happen under one lock, so the choice cannot rest
    // on outdated state. Nothing in this block awaits, so the lock is not held across a
    // suspension.
    auto state = app::lock_app_state(*app);
    std::optional<std::string> mdns;
    if (auto it = state->discovered_names.find(ad.device_id); it != state->discovered_names.end()) mdns = it->second;
    auto entry = state->bluetooth_devices.find(ad.device_id);
    std::optional<std::string> cached;
    // The name now on show serves as the cached one, so an advertisement without a name keeps it
    // unless mDNS knows a name.
    if (entry != state->bluetooth_devices.end()) cached = entry->second.display_name;
    const auto resolved = resolve_ble_display_name(ad.model, advertised, mdns, cached);
    // What counts is a name in the advertisement itself: a device shown under its mDNS name is
    // still listed as unresolved, and the tick keeps looking for its BLE name.
    if (advertised) state->unresolved_ble_names.erase(ad.device_id);
    else state->unresolved_ble_names[ad.device_id] = peripheral;

    Json fields = name_resolution_fields(sources, resolved);
    Json more = Json::object();
    more["device_type"] = to_string(ad.model);
    more["bluetooth_address"] = platform::bluetooth_address_text(properties.address);
    more["wifi_state"] = to_string(ad.wifi_state);
    more["network_status"] = to_json(ad.network_status);
    more["ssid"] = optional_text(ad.ssid);
    more["ssid_preview"] = optional_text(ad.ssid_preview);
    more["ssid_truncated"] = ad.ssid_truncated;
    for (auto& [key, value] : more.items()) fields[key] = std::move(value);

    const bool provisioning = state->provisioning_devices.contains(ad.device_id);
    // Fills in what is set once, at creation. The name, network and SSID values are left to the
    // code below, which writes them for new and known devices alike.
    if (entry == state->bluetooth_devices.end()) {
      app::BluetoothDevice fresh;
      fresh.id = ad.device_id;
      fresh.kind = ad.model == BleDeviceModel::Tablet ? app::BleDeviceType::tablet : app::BleDeviceType::raspberry_pi;
      fresh.device_type = std::string(to_string(ad.model));
      fresh.provisioning = provisioning;
      entry = state->bluetooth_devices.emplace(ad.device_id, std::move(fresh)).first;
    }
    app::BluetoothDevice& device = entry->second;
    const std::optional<std::string> wifi_state = std::string(to_string(ad.wifi_state));
    // Must be computed before the assignments below, which would make both sides equal. Signal
    // strength is not compared, so a device that merely moves closer causes no frontend update.
    changed = device.display_name != resolved.first || device.network_status != network_status ||
              device.wifi_state != wifi_state || device.ssid != ad.ssid || device.ssid_preview != ad.ssid_preview ||
              device.ssid_truncated != ad.ssid_truncated;
    device.display_name = resolved.first;
    device.network_status = network_status;
    device.wifi_state = wifi_state;
    device.ssid = ad.ssid;
    device.ssid_preview = ad.ssid_preview;
    device.ssid_truncated = ad.ssid_truncated;
    diagnostics::record_discovery_seen(ad.device_id, kSource, fields);
    diagnostics::record_device_signal(ad.device_id, kSource, properties.rssi);
  }
  if (changed) app::frontend::send_bluetooth_devices_updated(*app);
}

// Returns false when the local name is missing or is no Shelly id, with nothing changed, so that
// the caller can fall back to touching the peripheral. Otherwise the device is recorded, and it is
// added to the list if it was unknown or hidden.
Task<bool> handle_shelly_ble_advertisement(std::shared_ptr<app::Application> app, std::string bluetooth_address,
                                           std::optional<std::string> local_name, std::string peripheral,
                                           std::optional<std::int16_t> rssi, std::shared_ptr<BleSightings> sightings,
                                           std::shared_ptr<BlePeripheralIds> ids) {
  if (!local_name || local_name->empty()) co_return false;
  const std::optional<std::string> id = shelly::parse_shelly_device_id(*local_name);
  if (!id) co_return false;
  const std::string name = shelly_display_name(*id);
  {
    auto lock = co_await ids->mutex.lock();
    ids->table[peripheral] = *id;
  }
  // A device without a sighting counts as hidden. The old flag has to be read before the
  // assignment below sets it to true, and both happen under one lock.
  bool was_hidden = true;
  {
    auto lock = co_await sightings->mutex.lock();
    if (auto it = sightings->table.find(*id); it != sightings->table.end()) was_hidden = !it->second.visible;
    sightings->table[*id] = BleSighting{app->clock().steady_now(), true};
  }
  Json fields = Json::object();
  fields["device_name"] = name;
  fields["device_type"] = app::kShellyPlugType;
  fields["bluetooth_address"] = bluetooth_address;
  diagnostics::record_discovery_seen(*id, kSource, fields);
  diagnostics::record_device_signal(*id, kSource, rssi);
  // Expiry took the device off the list, so one that returns needs a full new entry. A device that
  // stayed visible can at most need a new name.
  if (was_hidden) {
    add_shelly_bluetooth_device(*app, *id, name);
    co_return true;
  }
  bool renamed = false;
  {
    auto state = app::lock_app_state(*app);
    if (auto it = state->bluetooth_devices.find(*id); it != state->bluetooth_devices.end() && it->second.display_name != name) {
      it->second.display_name = name;
      renamed = true;
    }
  }
  if (renamed) app::frontend::send_bluetooth_devices_updated(*app);
  co_return true;
}

// Extends the life of a device whose peripheral was heard without usable data. It leaves visible
// as it is: a device that has already expired stays hidden until an advertisement identifies it
// again.
Task<void> touch_ble_peripheral(const std::string& peripheral, std::shared_ptr<BlePeripheralIds> ids,
                                std::shared_ptr<BleSightings> sightings) {
  std::optional<std::string> device_id;
  {
    auto lock = co_await ids->mutex.lock();
    if (auto it = ids->table.find(peripheral); it != ids->table.end()) device_id = it->second;
  }
  // A peripheral that has not identified itself during this scan run has no id to credit.
  if (!device_id) co_return;
  auto lock = co_await sightings->mutex.lock();
  if (auto it = sightings->table.find(*device_id); it != sightings->table.end())
    it->second.last_seen = sightings->clock->steady_now();
}

Task<void> expire_ble_devices(std::shared_ptr<app::Application> app, std::shared_ptr<BleSightings> sightings) {
  // The ids are collected under the sightings lock and handled after its release, so the
  // application state lock is not taken inside it. Each removal sends its own update: three
  // expired devices give three.
  std::vector<std::string> expired;
  {
    auto lock = co_await sightings->mutex.lock();
    expired = collect_expired_ble_devices(sightings->table, app->clock().steady_now());
  }
  for (const auto& id : expired) {
    diagnostics::record_discovery_removed(id, kSource, "advertisement_timeout");
    remove_bluetooth_device(*app, id);
  }
}

// Looks again for names that the advertisement events did not bring. It works from a copy of the
// unresolved list, asks the adapter without holding the state lock, and checks each result against
// the current state before applying it. A failure to list the peripherals ends the pass; a failure
// on one peripheral skips just that one.
Task<std::expected<void, std::string>> refresh_unresolved_ble_names(std::shared_ptr<platform::BleAdapter> central,
                                                                    std::shared_ptr<app::Application> app) {
  std::unordered_map<std::string, std::string> pending;
  // The lock lives until the end of this statement, so it is gone before the first await.
  pending = app::lock_app_state(*app)->unresolved_ble_names;
  if (pending.empty()) co_return std::expected<void, std::string>{};
  auto listed = co_await central->peripherals();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  bool changed = false;
  for (const auto& p : *listed) {
    const std::string text = upper(p->address());
    // The list maps device id to peripheral, so it is searched by value. The address is put in
    // upper case to match the peripheral text stored from events.
    auto work = std::ranges::find_if(pending, [&](const auto& entry) { return entry.second == text; });
    if (work == pending.end()) continue;
    const std::string device_id = work->first;
    auto read = co_await p->properties();
    if (!read) {
      diagnostics::log_lazy(Level::debug, kDiscoveryTarget, kRefreshEvent, "Failed to refresh unresolved BLE name",
                            [&] {
        return Json{{"device_id", device_id}, {"peripheral", text}, {"error", read.error()}};
      });
      continue;
    }
    if (!*read) continue;
    const BlePeripheralProperties& properties = **read;
    auto data = properties.manufacturer_data.find(kEndDeviceCompanyId);
    if (data == properties.manufacturer_data.end()) continue;
    auto parsed = parse_ble_advertisement(data->second);
    // The peripheral may by now advertise another device, whose name must not be given to this
    // one.
    if (!parsed || parsed->device_id != device_id) continue;
    const BleNameSources sources = name_sources(properties);
    const std::optional<std::string> name = advertised_ble_name(sources, parsed->model);
    // Still nameless: the entry stays in the unresolved list and the next tick tries again.
    if (!name) continue;
    Json resolution;
    {
      auto state = app::lock_app_state(*app);
      auto current = state->unresolved_ble_names.find(device_id);
      // The state may have changed during the awaits. If the entry is gone or now names another
      // peripheral, this answer is out of date and is dropped.
      if (current == state->unresolved_ble_names.end() || current->second != text) continue;
      auto entry = state->bluetooth_devices.find(device_id);
      // The device has left the list, so there is nothing to name and its entry is cleared.
      if (entry == state->bluetooth_devices.end()) {
        state->unresolved_ble_names.erase(current);
        continue;
      }
      std::optional<std::string> mdns;
      if (auto it = state->discovered_names.find(device_id); it != state->discovered_names.end()) mdns = it->second;
      // An mDNS name still outranks the one just found. The entry is cleared either way, because
      // the BLE name is now known.
      const auto decision = resolve_ble_display_name(parsed->model, name, mdns, entry->second.display_name);
      if (decision.first != entry->second.display_name) {
        entry->second.display_name = decision.first;
        changed = true;
      }
      state->unresolved_ble_names.erase(current);
      resolution = name_resolution_fields(sources, decision);
      diagnostics::record_discovery_patch(device_id, kSource, resolution);
    }
    diagnostics::log_lazy(Level::info, kDiscoveryTarget, kRefreshEvent, "Resolved delayed BLE display name", [&] {
      return Json{{"device_id", device_id}, {"peripheral", text}, {"ble_name", *name}, {"name_resolution", resolution}};
    });
  }
  // One update covers the whole pass, however many names changed.
  if (changed) app::frontend::send_bluetooth_devices_updated(*app);
  co_return std::expected<void, std::string>{};
}

// Sorts an event by whose data it carries: Corvane data goes to the full handler, Shelly data to
// its own, and anything else just keeps a known device alive. An error means that the adapter
// could not deliver the peripheral or its properties; the scan loop logs it and goes on.
Task<std::expected<void, std::string>> handle_ble_central_event(std::shared_ptr<app::Application> app,
                                                                BleCentralEvent event,
                                                                std::shared_ptr<platform::BleAdapter> central,
                                                                std::shared_ptr<BleSightings> sightings,
                                                                std::shared_ptr<BlePeripheralIds> ids) {
  using Kind = BleCentralEvent::Kind;
  // Refers into the event, which this coroutine holds by value, so it stays valid across the
  // awaits.
  const std::string& text = event.peripheral;
  // Captures by reference, so its task has to be awaited inside this function, as both uses do.
  auto shelly = [&](const BlePeripheralProperties& properties) -> Task<void> {
    const bool taken = co_await handle_shelly_ble_advertisement(app, platform::bluetooth_address_text(properties.address),
                                                                properties.local_name, text, properties.rssi, sightings,
                                                                ids);
    if (!taken) co_await touch_ble_peripheral(text, ids, sightings);
  };
  switch (event.kind) {
    case Kind::device_discovered:
    case Kind::device_updated: {
      auto found = co_await central->peripheral(text);
      if (!found) co_return std::unexpected(std::move(found.error()));
      auto read = co_await (*found)->properties();
      if (!read) co_return std::unexpected(std::move(read.error()));
      // Without properties there is nothing to classify, and the sighting is not refreshed either.
      if (!*read) break;
      BlePeripheralProperties& properties = **read;
      if (auto it = properties.manufacturer_data.find(kEndDeviceCompanyId); it != properties.manufacturer_data.end()) {
        // Copied first, because the iterator points into the properties that the call moves away.
        std::vector<std::uint8_t> bytes = it->second;
        co_await handle_ble_advertisement(app, text, std::move(properties), std::move(bytes), sightings, ids);
      } else if (properties.manufacturer_data.contains(kShellyCompanyId)) {
        co_await shelly(properties);
      } else {
        co_await touch_ble_peripheral(text, ids, sightings);
      }
      break;
    }
    case Kind::manufacturer_data: {
      auto own = event.manufacturer_data.find(kEndDeviceCompanyId);
      // Checked before the adapter is asked, so data from other makers costs no property read.
      if (own == event.manufacturer_data.end() && !event.manufacturer_data.contains(kShellyCompanyId)) {
        co_await touch_ble_peripheral(text, ids, sightings);
        break;
      }
      auto properties = co_await properties_or_empty(*central, text);
      if (!properties) co_return std::unexpected(std::move(properties.error()));
      if (own != event.manufacturer_data.end()) {
        // The payload is the one the event brought, which holds even when the properties are
        // empty; those add the names, address and signal strength.
        co_await handle_ble_advertisement(app, text, std::move(*properties), std::move(own->second), sightings, ids);
      } else {
        co_await shelly(*properties);
      }
      break;
    }
    case Kind::service_data: {
      if (!event.service_data.contains(end_device_service_uuid())) {
        co_await touch_ble_peripheral(text, ids, sightings);
        break;
      }
      auto properties = co_await properties_or_empty(*central, text);
      if (!properties) co_return std::unexpected(std::move(properties.error()));
      // Service data brings a name but no device id, so the payload is taken from the peripheral's
      // manufacturer data. Without that, the event only counts as a sign of life.
      if (auto it = properties->manufacturer_data.find(kEndDeviceCompanyId); it != properties->manufacturer_data.end()) {
        std::vector<std::uint8_t> bytes = it->second;
        co_await handle_ble_advertisement(app, text, std::move(*properties), std::move(bytes), sightings, ids);
      } else {
        co_await touch_ble_peripheral(text, ids, sightings);
      }
      break;
    }
    // These carry no advertisement. A state update that reports the power going off does not get
    // here, as the scan loop handles it first.
    case Kind::device_connected:
    case Kind::device_disconnected:
    case Kind::services:
    case Kind::state_update: break;
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// One more look for the host's central, once its back-off has passed.
Task<void> find_central(Clock& clock, BleCentralSource& source) {
  const SteadyTime now = clock.steady_now();
  // With no way to search, or before the back-off has passed, the central stays null and the
  // caller reports that there is no adapter.
  if (!source.find || now < source.next_find) co_return;
  source.central = co_await source.find();
  if (source.central) {
    source.retry = kBleCentralFirstRetry;
    co_return;
  }
  // Counted from before the search, so the time the search took is part of the wait.
  source.next_find = now + source.retry;
  // The wait doubles with each miss up to the maximum. With a retry of 2 s, a miss at 10 s allows
  // the next search at 12 s and raises the retry to 4 s, if the maximum permits.
  source.retry = std::min<Duration>(source.retry * 2, kBleCentralMaxRetry);
}

}  // namespace

// One scan run, from finding an adapter to the end of its events. An empty result means that a
// restart was requested, an error that the run failed; the supervisor starts another run after
// either.
Task<std::expected<void, std::string>> run_ble_scanner_inner(std::shared_ptr<app::Application> app,
                                                             std::shared_ptr<BleSightings> sightings) {
  std::shared_ptr<platform::BleCentral> host;
  if (auto* source = app->try_state<BleCentralSource>()) {
    // A central that was found is kept in the source, so later runs skip the search.
    if (!source->central) co_await find_central(app->clock(), *source);
    host = source->central;
  }
  std::vector<std::shared_ptr<platform::BleAdapter>> adapters;
  if (host) {
    auto listed = co_await host->adapters();
    if (!listed) {
      warn("Failed to get BLE adapters", Json{{"error", listed.error()}});
      app::frontend::send_bluetooth_adapter_state(*app, false);
      co_return std::unexpected(std::move(listed.error()));
    }
    adapters = std::move(*listed);
  }
  // Also reached when there is no host central, since the list then stays empty.
  if (adapters.empty()) {
    warn("No Bluetooth adapter found");
    // Told again with every retry, so that a window that subscribes late still hears it.
    app::frontend::send_bluetooth_adapter_state(*app, false);
    co_return std::unexpected(std::string("No Bluetooth adapter found"));
  }
  app::frontend::send_bluetooth_adapter_state(*app, true);
  // The first adapter listed is used and the others are released.
  std::shared_ptr<platform::BleAdapter> central = std::move(adapters.front());
  adapters.clear();

  // Subscribed before the events and the scan start, so that a restart requested meanwhile is not
  // missed. It stays empty when the application has no restart sender.
  std::optional<RestartReceiver> restarts;
  {
    auto state = app::lock_app_state(*app);
    if (state->ble_restart_sender) restarts.emplace(state->ble_restart_sender->subscribe());
  }
  // The stream has to exist before the scan starts, or the first results could be lost.
  auto subscribed = co_await central->events();
  if (!subscribed) {
    warn("Failed to get BLE events stream", Json{{"error", subscribed.error()}});
    co_return std::unexpected(std::move(subscribed.error()));
  }
  platform::BleEventStream events = std::move(*subscribed);
  auto started = co_await central->start_scan({});
  if (!started) {
    warn("Failed to start BLE scan", Json{{"error", started.error()}});
    co_return std::unexpected(std::move(started.error()));
  }
  diagnostics::log_lazy(Level::info, kDiscoveryTarget, kRunEvent, "BLE Scan started successfully");
  // Published only now, so that others do not get an adapter whose scan failed to start.
  set_central(*app, central);

  auto ids = std::make_shared<BlePeripheralIds>();
  Clock& clock = app->clock();
  // Due at once, so the first tick comes without waiting a full period.
  SteadyTime next_tick = clock.steady_now();
  std::mt19937 random{std::random_device{}()};
  enum Source : std::uint8_t { restart, event, tick };
  std::array<Source, 3> order = {restart, event, tick};
  for (;;) {
    // Each pass serves the first source in this order that has something. With a fixed order, a
    // steady flow of events could hold back the sources behind it; shuffled, the tick stands
    // before the events in three of the six orders.
    std::shuffle(order.begin(), order.end(), random);
    bool handled = false;
    for (const Source source : order) {
      if (source == restart) {
        if (!restarts) continue;
        auto r = restarts->try_recv();
        // Lagging means that notices were missed, so at least one restart was requested. It is
        // treated like a received one.
        if (r || r.error().is_lagged()) {
          diagnostics::log_lazy(Level::info, kDiscoveryTarget, kRunEvent, "Restarting BLE manager and adapter");
          (void)co_await central->stop_scan();
          set_central(*app, nullptr);
          co_return std::expected<void, std::string>{};
        }
        if (r.error().is_closed()) co_return std::unexpected(std::string("BLE restart channel closed"));
        continue;
      }
      if (source == event) {
        std::optional<BleCentralEvent> next = events.try_recv();
        if (!next) {
          // An empty stream is not yet an ended one. The run ends once the stream is closed and
          // what was queued has been handled.
          if (!events.is_closed_and_drained()) continue;
          set_central(*app, nullptr);
          co_return std::unexpected(std::string("BLE event stream ended"));
        }
        // A powered-off adapter ends the run like a closed stream, so the supervisor starts over
        // from the choice of adapter.
        if (next->kind == BleCentralEvent::Kind::state_update && next->state == platform::BleAdapterState::powered_off) {
          set_central(*app, nullptr);
          co_return std::unexpected(std::string("BLE event stream ended"));
        }
        auto done = co_await handle_ble_central_event(app, std::move(*next), central, sightings, ids);
        // One failed event does not end the scan.
        if (!done) warn("Error processing BLE event", Json{{"error", done.error()}});
      } else {
        if (clock.steady_now() < next_tick) continue;
        // Advances from the planned time, not from now, so the schedule does not drift and late
        // ticks are caught up. With a period of 1 s, a tick planned for 10 s but served at 12.5 s
        // is followed at once by those for 11 s and 12 s; the next waits until 13 s.
        next_tick += kBleScannerTick;
        // Expiry comes first because it also clears the unresolved names of removed devices, which
        // spares the refresh from asking for them.
        co_await expire_ble_devices(app, sightings);
        auto refreshed = co_await refresh_unresolved_ble_names(central, app);
        if (!refreshed) warn("Failed to refresh unresolved BLE names", Json{{"error", refreshed.error()}});
      }
      // One source per pass: after serving it, the loop shuffles and checks all of them again.
      handled = true;
      break;
    }
    if (handled) continue;
    // No source had anything, so sleep until the tick is due or a source reports. Which side won
    // does not matter, because the next pass checks each source itself.
    RestartOrEvent ready(restarts, events);
    (void)co_await (clock.sleep_until_unless_cancelled(next_tick) || ready.wait());
  }
}

// Runs scans until it is cancelled. The sightings are created here rather than per run, so devices
// seen before a restart can still expire after it.
Task<void> start_ble_scanner(std::shared_ptr<app::Application> app) {
  auto sightings = std::make_shared<BleSightings>();
  sightings->clock = &app->clock();
  for (;;) {
    auto ended = co_await run_ble_scanner_inner(app, sightings);
    if (ended) {
      diagnostics::log_lazy(Level::info, kDiscoveryTarget, kSupervisorEvent, "BLE backend restart requested");
    } else {
      diagnostics::record_background_diagnostic(Level::warn, kSupervisorEvent,
                                                "BLE scanner failed; restarting in one second",
                                                Json{{"error", ended.error()}});
    }
    // No tick runs between two scans, so silent devices are also removed here, even while no run
    // gets as far as its loop.
    co_await expire_ble_devices(app, sightings);
    // The pause follows requested restarts as well as failures. A false answer means that the
    // sleep was cancelled, which is how the supervisor ends.
    if (!co_await app->clock().sleep_until_unless_cancelled(app->clock().steady_now() + kBleScannerRestartDelay))
      co_return;
  }
}

}  // namespace corvane::discovery
