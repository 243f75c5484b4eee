// Runs the startability and sensor-snapshot fuzz entries over bounded, seeded random inputs.
#include "../../fuzz/startability_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::devices::test {
namespace {

// Keys, string values and ids all come from this one list, so a type name can land as a key and a
// field name as a value. The few short ids repeat often enough for edges to meet nodes, and for
// two nodes to share an id, by chance.
constexpr std::string_view kWords[] = {
    "id", "type", "data", "device", "tracking_device", "source", "target", "sourceHandle", "targetHandle", "repeat",
    "end", "start", "story", "hint", "video", "audio", "tracking", "keypad_puzzle", "rfid_reader", "switch",
    "touch_sensor", "camera_object_sensor", "shelly_plug", "camera_sensor", "timer", "join", "code", "font_id",
    "background", "scale_background", "image_files", "referenced_node_ids", "volume_percent", "loop", "rules", "focus",
    "set_device_focus", "duration", "repeat_count", "repeat_delay", "mode", "power_on", "power_off", "rfid_bindings",
    "reader_id", "required_tag", "switch_id", "touch_sensor_id", "enabled_touch_points", "AAAA0001", "aaaa0003 ",
    "AAAA0004", "/nonexistent/x.mp3", "", " ", "A1", "n1", "n2", "e"};

// Every draw comes from one engine, so a fixed seed replays the same inputs. Adding, dropping or
// reordering a single draw changes all inputs after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  // At depth 0 the pick stops at 5, which leaves scalars only and ends the recursion. value(2)
  // therefore nests containers at most two deep.
  Json value(int depth) {
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // The cast comes before the subtraction, because an unsigned 0 minus 100 would wrap. The
      // range is -100 to 19899.
      case 2: return static_cast<std::int64_t>(rng_() % 20000) - 100;
      case 3: return static_cast<double>(rng_() % 4000) / 100.0 - 1.0;
      case 4:
      case 5: return std::string(word());
      case 6: {
        Json o = Json::object();
        // The right side is evaluated first, so the value is drawn before its key. A repeated key
        // overwrites, so the object may end with fewer members than were picked.
        for (int i = pick(6); i > 0; --i) o[std::string(word())] = value(depth - 1);
        return o;
      }
      default: {
        Json a = Json::array();
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
    }
  }
  // Mostly node-shaped objects, so the check gets past its first rules.
  Json node() {
    if (pick(10) == 0) return value(2);
    Json n = Json::object();
    // A zero pick leaves the field out: the id is missing in one node of eight, and one id in four
    // is an arbitrary value instead of a word.
    if (pick(8)) n["id"] = pick(4) ? Json(std::string(word())) : value(1);
    if (pick(10)) n["type"] = pick(6) ? Json(std::string(word())) : value(1);
    if (pick(8)) n["data"] = value(3);
    return n;
  }
  Json edge() {
    Json e = Json::object();
    for (const char* key : {"source", "target", "sourceHandle", "targetHandle", "type"})
      if (pick(3)) e[key] = std::string(word());
    return e;
  }
  std::string_view word() { return kWords[rng_() % std::size(kWords)]; }
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// The body asserts nothing itself; a round can fail only through what the fuzz entry does.
TEST(FuzzStartability, RandomGraphsGiveAMessageOrNone) {
  Generator g(1812);
  for (int round = 0; round < 3000; ++round) {
    Json nodes = Json::array();
    for (int i = g.pick(8); i > 0; --i) nodes.push_back(g.node());
    // Half the graphs get a well-formed end node. Its id is also in the word list, so it can
    // collide with a random node.
    if (g.pick(2)) nodes.push_back(Json::parse(R"({"id":"e","type":"end","data":{}})"));
    Json edges = Json::array();
    for (int i = g.pick(5); i > 0; --i) edges.push_back(g.edge());
    Json doc = Json::object();
    doc["nodes"] = g.pick(20) ? nodes : g.value(2);
    doc["edges"] = g.pick(20) ? edges : g.value(2);
    const std::string text = doc.dump();
    fuzz::fuzz_startability(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // Bytes that are not JSON at all.
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 63, so empty input is covered too.
    std::string bytes(static_cast<std::size_t>(g.pick(64)), '\0');
    for (char& c : bytes) c = static_cast<char>(g.rng()());
    fuzz::fuzz_startability(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(FuzzSensorSnapshots, DecodedSequencesKeepTheInvariants) {
  Generator g(2612);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t revision = 0;
    for (int step = g.pick(40); step > 0; --step) {
      const std::uint8_t action = static_cast<std::uint8_t>(g.rng()());
      bytes.push_back(action);
      // Actions 0xe0 to 0xff stand alone, and other actions are followed by a snapshot: 0xe5 masks
      // to 0xe0 and skips it, 0xd9 masks to 0xd0 and does not.
      if ((action & 0xf0) >= 0xe0) continue;
      shared::SensorSnapshot s;
      // Five times in six the revision grows by 0 to 2, otherwise it restarts at 0 to 2. After 7
      // may come 7, 8, 9 or a fall back to 1, so repeats and regressions both occur.
      revision = g.pick(6) ? revision + static_cast<std::uint64_t>(g.pick(3)) : static_cast<std::uint64_t>(g.pick(3));
      s.revision = revision;
      if (g.pick(2)) s.switches["s1"] = shared::SensorSample<bool>{static_cast<std::uint64_t>(g.pick(2)), g.pick(2) == 0};
      if (g.pick(2)) s.rfid["r1"] = shared::SensorUnavailableReason::stalled;
      if (g.pick(2)) s.touch["t1"] = shared::SensorSample<shared::TouchPoints>{1, {true, false, g.pick(2) == 0}};
      auto encoded = shared::encode_to_vector(s);
      bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    // A few flipped bytes make some snapshots undecodable, which ends the sequence there.
    if (!bytes.empty() && g.pick(4) == 0) bytes[static_cast<std::size_t>(g.pick(static_cast<int>(bytes.size())))] ^= 0x5a;
    // When no step was picked the vector is empty, and the entry gets size 0 with a pointer that
    // may be null.
    fuzz::fuzz_sensor_snapshots(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace corvane::devices::test
