#pragma once
// Fuzz entry points of the rooms and room-devices section readers, shared by the libFuzzer
// program and the bounded random-input test in test_rooms. Trap on a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings_bodies.hpp"
#include "foundation/json.hpp"
#include "shared/types_json.hpp"
#include "storage/settings_storage.hpp"

namespace corvane::fuzz {

inline void expect_rooms(bool ok) {
  if (!ok) __builtin_trap();
}

// Any section: an error text or a map, never a crash; what reads writes back to itself.
inline void check_rooms_section(const Json& section) {
  auto rooms = storage::read_room_map(section);
  if (!rooms) {
    expect_rooms(!rooms.error().empty());
  } else {
    auto again = storage::read_room_map(storage::to_json(*rooms));
    expect_rooms(again && *again == *rooms);
  }
  auto map = app::room_device_map_from_section(section);
  if (map) {
    std::size_t pairs = 0;
    for (const auto& [room, devices] : map->room_to_devices) {
      pairs += devices.size();
      for (const auto& device : devices) {
        auto it = map->device_to_room.find(device);
        expect_rooms(it != map->device_to_room.end() && it->second == room);
      }
    }
    expect_rooms(pairs == map->device_to_room.size());
  } else {
    expect_rooms(!map.error().empty());
  }
}

inline int fuzz_rooms_sections(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  check_rooms_section(*parsed);
  if (parsed->is_object())
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      auto room = shared::room_from_named_json(it.value());
      if (room) expect_rooms(shared::room_from_named_json(shared::to_named_json(*room)) == room);
    }
  return 0;
}

}  // namespace corvane::fuzz
