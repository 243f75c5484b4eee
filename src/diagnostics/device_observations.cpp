/*
 * Keeps the latest signal reading and discovery metadata for each pair of device and source, and
 * produces events when they change noticeably. The record functions update the shared runtime
 * state under its lock, build the event there and emit it after release, so an event matches the
 * state it reports. Sightings and patches both go through record_discovery_change, which picks the
 * event and rewrites the entry. The entry functions at the end render the tables as JSON from a
 * state their caller passes in.
 */
#include "diagnostics/device_observations.hpp"

#include <cstdlib>
#include <string>

#include "diagnostics/field_changes.hpp"
#include "diagnostics/log_line.hpp"

namespace corvane::diagnostics {
namespace {

constexpr std::string_view kObservationsLockPoisoned = "diagnostics runtime state lock poisoned";

// Clamped at zero, since a timestamp later than now would wrap the unsigned subtraction into an
// enormous age.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

// The device comes first in the key, so a device seen through two sources has two independent
// entries that sort next to each other.
DeviceSourceKey key_of(std::string_view device_id, std::string_view source) {
  return {std::string(device_id), std::string(source)};
}

Json sighting_fields(std::string_view device_id, std::string_view source, const Json& metadata, Json changes) {
  Json fields = Json::object();
  fields["device_id"] = std::string(device_id);
  fields["discovery_source"] = std::string(source);
  fields["device"] = metadata;
  fields["changes"] = std::move(changes);
  return fields;
}

// The same members in the same order, each of the same type and value: what a repeated
// sighting gives, cheaper to see than the order-blind comparison, with nothing to store.
bool identical(const Json& a, const Json& b) {
  // Equal sizes are checked first, which lets the loops below advance both sides while testing the
  // end of one.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !identical(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

// Stores each reading but reports only a first observation, a reading that appears or disappears,
// or a large enough move that is not too soon after the last report. current and logged are either
// both set or both empty once a call has finished.
void record_device_signal(std::string_view device_id, std::string_view signal_source,
                          std::optional<std::int16_t> rssi_dbm) {
  DiagnosticEvent event;
  {
    auto state = diagnostics_runtime_state().lock_or_die(kObservationsLockPoisoned);
    const std::uint64_t now = app_elapsed_ms();
    auto [it, inserted] = state->signals.try_emplace(key_of(device_id, signal_source));
    SignalObservation& entry = it->second;
    if (inserted) {
      // The first observation is reported even without a reading, and its value becomes the
      // baseline for later moves.
      entry = SignalObservation{now, now, rssi_dbm, rssi_dbm};
    } else {
      // Has to be taken before current is overwritten on the next line, or a reading that appears
      // or vanishes would go unnoticed.
      const bool had_reading = entry.current.has_value();
      entry.current = rssi_dbm;
      entry.observed_ms = now;
      const bool presence_changed = had_reading != rssi_dbm.has_value();
      // Measured against the last logged value, not the previous reading, so slow drift adds up:
      // after a logged -60, readings of -61, -62 and -63 differ by 1, 2 and 3. The interval limits
      // moves but not presence changes.
      const bool moved = rssi_dbm && entry.logged &&
                         std::abs(static_cast<std::int32_t>(*rssi_dbm) - *entry.logged) >= kSignalChangeDb &&
                         age(now, entry.changed_ms) >= kSignalChangeIntervalMs;
      // Leaving here keeps the new reading and its time, while logged and changed_ms still
      // describe the last reported event.
      if (!presence_changed && !moved) return;
      entry.logged = rssi_dbm;
      entry.changed_ms = now;
    }
    Json fields = Json::object();
    fields["device_id"] = std::string(device_id);
    fields["signal_source"] = std::string(signal_source);
    fields["rssi_dbm"] = optional_json(rssi_dbm);
    fields["observed_elapsed_ms"] = now;
    event = DiagnosticEvent{Level::info, std::move(fields), "device.signal_changed", "Device signal observation changed"};
  }
  emit_diagnostic(event);
}

// Compares a sighting with the stored entry and returns an event unless a present device's
// metadata is unchanged. It takes no lock, so the caller must hold the one guarding the state.
std::optional<DiagnosticEvent> record_discovery_change(DiagnosticsRuntimeState& state, std::string_view device_id,
                                                       std::string_view discovery_source, const Json& metadata,
                                                       std::uint64_t now_ms) {
  auto [it, inserted] = state.discovery.try_emplace(key_of(device_id, discovery_source));
  DiscoveryEntry& entry = it->second;
  std::string_view event;
  std::string_view text;
  Json changes;
  if (inserted) {
    event = "discovery.appeared";
    text = "Device appeared in discovery";
    changes = diagnostic_field_changes(nullptr, metadata);
  } else if (!entry.present) {
    event = "discovery.rediscovered";
    text = "Device reappeared in discovery";
    changes = diagnostic_field_changes(&entry.metadata, metadata);
  } else if (identical(entry.metadata, metadata)) {
    // A present device repeats itself every few seconds, member for member.
    entry.last_seen_ms = now_ms;
    return std::nullopt;
  } else if (json_equal(entry.metadata, metadata)) {
    entry.metadata = metadata;
    entry.last_seen_ms = now_ms;
    return std::nullopt;
  } else {
    event = "discovery.updated";
    text = "Discovered device metadata changed";
    changes = diagnostic_field_changes(&entry.metadata, metadata);
  }
  // Must follow the comparison, because the changes are computed from the old metadata that this
  // replaces. It also marks the device present and sets both the last-seen and changed times to
  // now.
  entry = DiscoveryEntry{metadata, now_ms, now_ms, true};
  return DiagnosticEvent{Level::info, sighting_fields(device_id, discovery_source, metadata, std::move(changes)),
                         event, text};
}

void record_discovery_seen(std::string_view device_id, std::string_view discovery_source, const Json& metadata) {
  std::optional<DiagnosticEvent> event;
  {
    auto state = diagnostics_runtime_state().lock_or_die(kObservationsLockPoisoned);
    event = record_discovery_change(*state, device_id, discovery_source, metadata, app_elapsed_ms());
  }
  if (event) emit_diagnostic(*event);
}

void record_discovery_patch(std::string_view device_id, std::string_view discovery_source, const Json& patch) {
  std::optional<DiagnosticEvent> event;
  {
    auto state = diagnostics_runtime_state().lock_or_die(kObservationsLockPoisoned);
    const std::uint64_t now = app_elapsed_ms();
    auto it = state->discovery.find(key_of(device_id, discovery_source));
    // A patch can only refine a device that is present. It neither creates an entry nor brings a
    // removed one back, and a non-object on either side is ignored.
    if (it == state->discovery.end() || !it->second.present || !it->second.metadata.is_object() ||
        !patch.is_object())
      return;
    Json merged = merge_fields(it->second.metadata, patch);
    // Saved because record_discovery_change stamps the entry with now. If the device was last seen
    // at 1,000 and patched at 9,000, the restored 1,000 makes a removal at 10,000 report an age of
    // 9,000 and not 1,000.
    const std::uint64_t last_seen = it->second.last_seen_ms;
    // The key already exists, so the call inserts nothing and the iterator still points at the
    // updated entry.
    event = record_discovery_change(*state, device_id, discovery_source, merged, now);
    // A patch is no sighting.
    it->second.last_seen_ms = last_seen;
  }
  if (event) emit_diagnostic(*event);
}

void record_discovery_removed(std::string_view device_id, std::string_view discovery_source, std::string_view reason) {
  DiagnosticEvent event;
  {
    auto state = diagnostics_runtime_state().lock_or_die(kObservationsLockPoisoned);
    const std::uint64_t now = app_elapsed_ms();
    auto it = state->discovery.find(key_of(device_id, discovery_source));
    // A repeated removal, or one for a device not seen through this source, produces no event.
    if (it == state->discovery.end() || !it->second.present) return;
    DiscoveryEntry& entry = it->second;
    // The entry is kept, not erased: its metadata is what a later reappearance is compared with.
    entry.present = false;
    entry.changed_ms = now;
    auto connection = state->connections.find(std::string(device_id));
    Json fields = Json::object();
    fields["device_id"] = std::string(device_id);
    fields["discovery_source"] = std::string(discovery_source);
    fields["reason"] = std::string(reason);
    fields["device"] = entry.metadata;
    fields["last_seen_age_ms"] = age(now, entry.last_seen_ms);
    // Shows whether the device had a control connection when it left discovery; null means there
    // is no connection record.
    fields["connection"] = connection != state->connections.end() ? connection->second : Json();
    event = DiagnosticEvent{Level::info, std::move(fields), "discovery.removed",
                            "Device is no longer present in discovery"};
  }
  emit_diagnostic(event);
}

namespace {

// Adds to a stored reading its age and whether its source is still available, which tells a
// current value from a leftover one.
Json signal_item(const DiagnosticsRuntimeState& state, const DeviceSourceKey& key, const SignalObservation& entry,
                 std::uint64_t now_ms) {
  const auto& [device_id, source] = key;
  // Stays null when availability is unknown: for a source other than these two, or for Bluetooth
  // without a discovery entry. Wi-Fi without a connection record, or with a state other than
  // "Connected", gives false instead.
  Json available;
  if (source == "wifi") {
    auto connection = state.connections.find(device_id);
    const Json* cs =
        connection != state.connections.end() ? find_member(connection->second, "connection_state") : nullptr;
    available = cs && cs->is_string() && cs->get_ref<const std::string&>() == "Connected";
  } else if (source == "bluetooth") {
    auto seen = state.discovery.find(DeviceSourceKey{device_id, "bluetooth"});
    if (seen != state.discovery.end()) available = seen->second.present;
  }
  Json item = Json::object();
  item["device_id"] = device_id;
  item["source"] = source;
  item["rssi_dbm"] = optional_json(entry.current);
  item["observed_elapsed_ms"] = entry.observed_ms;
  item["age_ms"] = age(now_ms, entry.observed_ms);
  item["source_available"] = std::move(available);
  return item;
}

}  // namespace

Json signal_entries(const DiagnosticsRuntimeState& state, std::uint64_t now_ms) {
  Json out = Json::array();
  for (const auto& [key, entry] : state.signals) out.push_back(signal_item(state, key, entry, now_ms));
  return out;
}

// Visits one device's readings without walking the whole table; a device with none gives an empty
// array.
Json device_signal_entries(const DiagnosticsRuntimeState& state, std::string_view device_id, std::uint64_t now_ms) {
  Json out = Json::array();
  // The table is ordered by device first: the device's sources sit together from the empty one on.
  for (auto it = state.signals.lower_bound(DeviceSourceKey{std::string(device_id), std::string()});
       it != state.signals.end() && it->first.first == device_id; ++it)
    out.push_back(signal_item(state, it->first, it->second, now_ms));
  return out;
}

// Removed devices are listed as well, with present set to false and an age that keeps growing from
// their last sighting.
Json discovery_entries(const DiagnosticsRuntimeState& state, std::uint64_t now_ms) {
  Json out = Json::array();
  for (const auto& [key, entry] : state.discovery) {
    Json item = Json::object();
    item["device_id"] = key.first;
    item["source"] = key.second;
    item["present"] = entry.present;
    item["metadata"] = entry.metadata;
    item["age_ms"] = age(now_ms, entry.last_seen_ms);
    item["changed_elapsed_ms"] = entry.changed_ms;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace corvane::diagnostics
