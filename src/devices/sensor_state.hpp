#pragma once
// The sensor view of one device record: applying a reported snapshot with its change
// bookkeeping, binding a connection, and marking readings unavailable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/device_entry.hpp"
#include "foundation/clock.hpp"
#include "shared/types.hpp"

namespace corvane::devices {

inline constexpr std::chrono::seconds kSensorFreshnessLimit{30};

inline constexpr std::string_view kRetiredSensorConnection = "Sensor snapshot belongs to a retired connection";
inline constexpr std::string_view kSensorRevisionNotPositive = "Sensor snapshot revision must be positive";
inline constexpr std::string_view kSensorRevisionNotAdvanced = "Sensor snapshot changed without advancing its revision";
inline constexpr std::string_view kSensorSequenceExhausted = "sensor input sequence exhausted";

struct SensorApplyOutcome {
  std::uint64_t revision = 0;
  bool changed = false;
  bool operator==(const SensorApplyOutcome&) const = default;
};

// Whole seconds since `since`, never negative.
std::int64_t whole_seconds_since(SteadyTime since, SteadyTime now) noexcept;

// Fresh, accepted at a known time, and fewer than 30 whole seconds ago.
bool sensor_state_live(const app::DeviceSensorState& sensors, SteadyTime now) noexcept;

// Checks, then stores the snapshot; on a refusal nothing changes.
std::expected<SensorApplyOutcome, std::string> apply_sensor_snapshot(app::DeviceSensorState& sensors,
                                                                     std::uint64_t connection_id,
                                                                     shared::SensorSnapshot snapshot, SteadyTime now);

// Every reading Unavailable "disconnected" and not fresh; the rest stays.
void mark_sensors_unavailable(app::DeviceSensorState& sensors);

// Readings unavailable, bound to `connection_id`, revision 0, nothing accepted yet.
void begin_sensor_connection(app::DeviceSensorState& sensors, std::uint64_t connection_id);

}  // namespace corvane::devices
