#pragma once
// Fuzz entry points of the startability check and of sensor snapshot application, shared by the
// libFuzzer programs and by the bounded random-input tests in test_devices. Trap on a broken
// invariant.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/device_entry.hpp"
#include "devices/sensor_state.hpp"
#include "devices/startability.hpp"
#include "foundation/json.hpp"
#include "shared/encoding.hpp"

namespace corvane::fuzz {

inline void expect_true(bool ok) {
  if (!ok) __builtin_trap();
}

// A small room of connected devices the nodes may name.
inline const devices::DeviceSnapshot& fuzz_devices() {
  static const devices::DeviceSnapshot snapshot = [] {
    devices::DeviceSnapshot out;
    const std::pair<const char*, const char*> kinds[] = {
        {"AAAA0001", "Tablet"}, {"AAAA0002", "AndroidTV"}, {"AAAA0003", "RaspberryPi5"}, {"AAAA0004", "Shelly Plug"}};
    for (const auto& [id, type] : kinds) {
      auto e = app::make_device_entry(id, id, type, std::nullopt, 0);
      e.connection_state = app::DeviceConnectionState::Connected;
      if (std::string_view(type) == "RaspberryPi5") e.capabilities = shared::DeviceCapabilities{1, 1, 1, true, {}, 1};
      out[id] = e;
    }
    return out;
  }();
  return snapshot;
}

// Any graph: a message or none, never a crash; an empty message never.
inline void check_startable(const Json& nodes, const Json& edges) {
  static const devices::RoomAssignedSet none;
  auto result =
      devices::validate_experience_startable("exp", nodes, edges, fuzz_devices(), none, SteadyTime{}, std::nullopt);
  if (result) expect_true(!result->empty());
}

inline int fuzz_startability(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const Json empty = Json::array();
  const Json& nodes = doc.is_object() && doc.contains("nodes") ? doc["nodes"] : doc;
  const Json& edges = doc.is_object() && doc.contains("edges") ? doc["edges"] : empty;
  check_startable(nodes, edges);
  return 0;
}

// A sequence of (action byte, snapshot) decoded from the bytes: a refused snapshot changes
// nothing and the revision of one connection never goes back.
inline int fuzz_sensor_snapshots(const std::uint8_t* data, std::size_t size) {
  shared::Reader reader(std::span<const std::uint8_t>(data, size));
  app::DeviceSensorState state;
  std::uint64_t connection = 1;
  devices::begin_sensor_connection(state, connection);
  SteadyTime now{};
  for (int step = 0; step < 256; ++step) {
    auto action = shared::decode_value<std::uint8_t>(reader);
    if (!action) break;
    now += std::chrono::milliseconds((*action & 0x0f) * 700);
    if ((*action & 0xf0) == 0xf0) {
      devices::begin_sensor_connection(state, ++connection);
      continue;
    }
    if ((*action & 0xf0) == 0xe0) {
      devices::mark_sensors_unavailable(state);
      continue;
    }
    auto snapshot = shared::decode_value<shared::SensorSnapshot>(reader);
    if (!snapshot) break;
    const std::uint64_t via = (*action & 0x80) && connection > 1 ? connection - 1 : connection;
    const app::DeviceSensorState before = state;
    auto outcome = devices::apply_sensor_snapshot(state, via, std::move(*snapshot), now);
    if (!outcome) {
      expect_true(state == before);
      expect_true(!outcome.error().empty());
      continue;
    }
    expect_true(state.current.revision >= before.current.revision);
    expect_true(outcome->revision == state.current.revision);
  }
  return 0;
}

}  // namespace corvane::fuzz
