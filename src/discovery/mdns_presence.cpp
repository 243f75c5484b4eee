/*
 * Decides when a discovered device counts as gone. A sighting updates last_seen and clears
 * whatever was pending against the device; collect_stale_mdns_entries reports the devices whose
 * time ran out, each with one reason, and forget_mdns_device drops a device from the maps.
 * start_rediscovery gives the known devices a fresh deadline for a new session. Nothing here takes
 * a lock, so callers sharing the state must hold its mutex.
 */
#include "discovery/mdns_browser.hpp"

namespace corvane::discovery {

std::string_view to_string(DeviceRemovalReason reason) noexcept {
  switch (reason) {
    case DeviceRemovalReason::advertisement_timeout: return "advertisement_timeout";
    case DeviceRemovalReason::service_removed: return "service_removed";
    case DeviceRemovalReason::rediscovery_timeout: return "rediscovery_timeout";
  }
  return "advertisement_timeout";
}

MdnsSeen mark_mdns_seen(MdnsDiscoveryState& state, const std::string& device_id, SteadyTime now) {
  MdnsSeen seen;
  state.last_seen[device_id] = now;
  seen.removal_cancelled = state.pending_removals.erase(device_id) > 0;
  if (auto it = state.rediscovery_deadlines.find(device_id); it != state.rediscovery_deadlines.end()) {
    // The deadline was the session start plus the grace, so taking the grace off gives the start
    // back: started at 100 s and seen at 107 s, the result is 7 s. This has to come before the
    // erase.
    seen.since_session_start = now - (it->second - kRediscoveryGrace);
    state.rediscovery_deadlines.erase(it);
  }
  return seen;
}

namespace {

// `seen`: the device's last sighting, when it has one; the walk over every sighting passes its
// own, so it looks up no device in the map it walks.
std::optional<DeviceRemovalReason> stale_reason(const MdnsDiscoveryState& state, const std::string& device_id,
                                                const SteadyTime* seen, SteadyTime now) {
  // A rediscovery deadline overrides the rules below: until it passes, the device is kept however
  // old its last sighting is.
  if (auto it = state.rediscovery_deadlines.find(device_id); it != state.rediscovery_deadlines.end()) {
    if (now >= it->second) return DeviceRemovalReason::rediscovery_timeout;
    return std::nullopt;
  }
  if (auto it = state.pending_removals.find(device_id);
      it != state.pending_removals.end() && now - it->second >= kRemovalGrace)
    return DeviceRemovalReason::service_removed;
  // Devices flagged true are not retired for silence, only for a removal or a missed deadline.
  if (auto it = state.shelly_devices.find(device_id); it != state.shelly_devices.end() && it->second)
    return std::nullopt;
  if (seen && now - *seen >= kPresenceTimeout) return DeviceRemovalReason::advertisement_timeout;
  return std::nullopt;
}

}  // namespace

std::optional<DeviceRemovalReason> mdns_stale_reason(const MdnsDiscoveryState& state, const std::string& device_id,
                                                     SteadyTime now) {
  // A device without a sighting can still be stale through a deadline or a pending removal.
  const auto it = state.last_seen.find(device_id);
  return stale_reason(state, device_id, it != state.last_seen.end() ? &it->second : nullptr, now);
}

std::vector<std::pair<std::string, DeviceRemovalReason>> collect_stale_mdns_entries(const MdnsDiscoveryState& state,
                                                                                   SteadyTime now) {
  std::vector<std::pair<std::string, DeviceRemovalReason>> out;
  for (const auto& [id, seen] : state.last_seen)
    if (auto reason = stale_reason(state, id, &seen, now)) out.emplace_back(id, *reason);
  return out;
}

std::size_t start_rediscovery(MdnsDiscoveryState& state, SteadyTime session_start) {
  // Rebuilt from last_seen, so no deadline of an earlier session is left over.
  state.rediscovery_deadlines.clear();
  for (const auto& [id, seen] : state.last_seen) state.rediscovery_deadlines[id] = session_start + kRediscoveryGrace;
  return state.rediscovery_deadlines.size();
}

void forget_mdns_device(MdnsDiscoveryState& state, const std::string& device_id) {
  state.last_seen.erase(device_id);
  if (auto name = state.service_names.find(device_id); name != state.service_names.end()) {
    // name->second is the key into answers, so it is used before its entry is erased.
    state.answers.erase(name->second);
    state.service_names.erase(name);
  }
  state.pending_removals.erase(device_id);
  state.shelly_devices.erase(device_id);
  state.rediscovery_deadlines.erase(device_id);
}

}  // namespace corvane::discovery
