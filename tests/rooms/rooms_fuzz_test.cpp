// Runs the rooms and room-devices section readers over bounded, seeded random inputs.
#include "../../fuzz/rooms_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace corvane::rooms::test {
namespace {

// Real field names mixed with near misses, such as "Name", a device id in both cases and blank
// strings. Drawing keys and texts from here lets random objects reach the field checks instead of
// failing on unknown names.
constexpr std::string_view kWords[] = {"name", "experience_ids", "archived", "background_image_data",
                                       "background_image_name", "background_color", "experience_color",
                                       "room_text_color", "experience_text_color", "scale_background", "Name",
                                       "r1", "r2", "A1B2C3D4", "a1b2c3d4", "", " ", "#dedede", "rooms"};

// Builds random JSON from a fixed seed, so a failing run repeats exactly. Objects and arrays
// recurse with a smaller depth, and at depth 0 pick(6) leaves just the scalar cases, which ends
// the recursion.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  Json value(int depth) {
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // The remainder is cast to signed before subtracting, so the range is -100 to 1899 without
      // unsigned wraparound.
      case 2: return static_cast<std::int64_t>(rng_() % 2000) - 100;
      case 3:
      case 4:
      case 5: return std::string(word());
      case 6: {
        Json o = Json::object();
        for (int i = pick(11); i > 0; --i) o[std::string(word())] = value(depth - 1);
        return o;
      }
      default: {
        Json a = Json::array();
        // Lengths run from 0 to 11, covering arrays shorter than, equal to and longer than the ten
        // elements of a positional room.
        for (int i = pick(12); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
    }
  }
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::string_view word() { return kWords[pick(std::size(kWords))]; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Two rooms name the same device. Both directions of the map must agree on the one room kept, so
// "namerd" gets no entry at all.
TEST(RoomsSectionFuzz, ADeviceNamedForTwoRoomsServesOneOfThem) {
  const std::string text = R"({"ridid":"r1","namerd":"r1"})";
  fuzz::fuzz_rooms_sections(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto map = app::room_device_map_from_section(Json::parse(text));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->device_to_room.at("r1"), "ridid");
  EXPECT_EQ(map->room_to_devices.size(), 1u);
  EXPECT_EQ(map->room_to_devices.at("ridid"), std::set<std::string>{"r1"});
}

TEST(RoomsSectionFuzz, RandomSectionsAndMutatedTextNeverBreakTheReaders) {
  Generator g(20261217);
  const std::string valid =
      R"({"r1":{"name":"A","experience_ids":["e"],"archived":false,"background_image_data":null,"background_image_name":null,"background_color":"#1","experience_color":"#2","room_text_color":"#3","experience_text_color":"#4","scale_background":true},"r2":["B",[],true,null,null,"#1","#2","#3","#4",false]})";
  for (int i = 0; i < 3000; ++i) {
    const std::string text = dump_compact(g.value(3));
    fuzz::fuzz_rooms_sections(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string mutated = valid;
    // Overwrites one to four characters with ASCII values, starting from a fresh copy each round
    // so damage doesn't pile up. The text stays close to valid and may no longer parse.
    for (int m = 1 + static_cast<int>(g.pick(4)); m > 0; --m)
      mutated[g.pick(mutated.size())] = static_cast<char>(g.pick(128));
    fuzz::fuzz_rooms_sections(reinterpret_cast<const std::uint8_t*>(mutated.data()), mutated.size());
  }
  // The valid text reads both forms.
  auto rooms = storage::read_room_map(Json::parse(valid));
  ASSERT_TRUE(rooms) << rooms.error();
  EXPECT_EQ(rooms->size(), 2u);
}

}  // namespace
}  // namespace corvane::rooms::test
