#include "devices/sensor_state.hpp"

#include <limits>
#include <utility>

namespace corvane::devices {

using app::DeviceSensorState;
using shared::SensorSnapshot;

namespace {

template <class T>
void make_unavailable(std::map<std::string, shared::SensorReading<T>>& readings) {
  for (auto& [id, reading] : readings) reading = shared::SensorUnavailableReason::disconnected;
}

template <class T>
const shared::SensorSample<T>* ready(const shared::SensorReading<T>& reading) {
  return std::get_if<shared::SensorSample<T>>(&reading);
}

// RFID readers and switches: a value change at `next`, a restart at `previous`.
template <class T>
void book_entries(const std::map<std::string, shared::SensorReading<T>>& before,
                  const std::map<std::string, shared::SensorReading<T>>& after, std::uint64_t previous,
                  std::uint64_t next, DeviceSensorState& s) {
  for (const auto& [id, reading] : after) {
    auto old = before.find(id);
    const auto* was = old == before.end() ? nullptr : ready(old->second);
    const auto* now = ready(reading);
    if (was && now && was->generation == now->generation) {
      if (!(was->value == now->value)) s.changed_at[id] = next;
    } else {
      s.restarted_at[id] = previous;
    }
  }
}

void book_touch(const std::map<std::string, shared::SensorReading<shared::TouchPoints>>& before,
                const std::map<std::string, shared::SensorReading<shared::TouchPoints>>& after,
                std::uint64_t previous, std::uint64_t next, DeviceSensorState& s) {
  for (const auto& [id, reading] : after) {
    auto old = before.find(id);
    const auto* was = old == before.end() ? nullptr : ready(old->second);
    const auto* now = ready(reading);
    if (was && now && was->generation == now->generation) {
      auto& points = s.touch_changed_at.try_emplace(id).first->second;
      for (std::size_t p = 0; p < 6; ++p)
        if (was->value[p] != now->value[p]) points[p] = next;
    } else {
      s.touch_restarted_at[id].fill(previous);
    }
  }
}

void book_restart(const SensorSnapshot& snapshot, DeviceSensorState& s) {
  s.restarted_at.clear();
  for (const auto& [id, reading] : snapshot.rfid) s.restarted_at[id] = s.input_sequence;
  for (const auto& [id, reading] : snapshot.switches) s.restarted_at[id] = s.input_sequence;
  s.touch_restarted_at.clear();
  for (const auto& [id, reading] : snapshot.touch) s.touch_restarted_at[id].fill(s.input_sequence);
}

}  // namespace

std::int64_t whole_seconds_since(SteadyTime since, SteadyTime now) noexcept {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

bool sensor_state_live(const DeviceSensorState& s, SteadyTime now) noexcept {
  return s.fresh && s.applied_at && whole_seconds_since(*s.applied_at, now) < kSensorFreshnessLimit.count();
}

std::expected<SensorApplyOutcome, std::string> apply_sensor_snapshot(DeviceSensorState& s,
                                                                     std::uint64_t connection_id,
                                                                     SensorSnapshot snapshot, SteadyTime now) {
  if (s.connection_id != connection_id) return std::unexpected(std::string(kRetiredSensorConnection));
  const std::uint64_t stored = s.current.revision;
  if (snapshot.revision < stored) return SensorApplyOutcome{stored, false};
  if (snapshot.revision == 0) return std::unexpected(std::string(kSensorRevisionNotPositive));
  if (snapshot.revision == stored && !(s.last_snapshot && *s.last_snapshot == snapshot))
    return std::unexpected(std::string(kSensorRevisionNotAdvanced));
  const bool live = sensor_state_live(s, now);
  bool changed = true;
  if (live && snapshot.revision == stored) {
    changed = false;
  } else if (live) {
    // Refused before anything is touched, so only this call fails.
    if (s.input_sequence == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(std::string(kSensorSequenceExhausted));
    const std::uint64_t previous = s.input_sequence;
    const std::uint64_t next = previous + 1;
    s.input_sequence = next;
    book_entries(s.current.rfid, snapshot.rfid, previous, next, s);
    book_entries(s.current.switches, snapshot.switches, previous, next, s);
    book_touch(s.current.touch, snapshot.touch, previous, next, s);
  } else {
    book_restart(snapshot, s);
  }
  s.last_snapshot = snapshot;
  s.current = std::move(snapshot);
  s.fresh = true;
  s.applied_at = now;
  return SensorApplyOutcome{s.current.revision, changed};
}

void mark_sensors_unavailable(DeviceSensorState& s) {
  s.fresh = false;
  make_unavailable(s.current.rfid);
  make_unavailable(s.current.switches);
  make_unavailable(s.current.touch);
}

void begin_sensor_connection(DeviceSensorState& s, std::uint64_t connection_id) {
  mark_sensors_unavailable(s);
  s.connection_id = connection_id;
  s.current.revision = 0;
  s.last_snapshot.reset();
  s.applied_at.reset();
}

}  // namespace corvane::devices
