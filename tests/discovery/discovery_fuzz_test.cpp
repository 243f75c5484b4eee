// Runs the discovery fuzz entry over bounded, seeded inputs: mutated advertisements and DNS
// messages from a small corpus, and random bytes.
#include "../../fuzz/discovery_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

// The three byte blocks are advertisements in formats 5, 7 and 6. The second one starts with a
// length byte, 0x0A, which counts the 10 bytes after it.
std::vector<std::vector<std::uint8_t>> corpus() {
  std::vector<std::vector<std::uint8_t>> out = {
      {0x15, 0x02, 0x78, 0x56, 0x34, 0x12, 0x03, 'V', 'e', 'n'},
      {0x0A, 0xFF, 0xD7, 0x4E, 0x57, 0x72, 1, 2, 3, 4, 0},
      {0x16, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 2, 'a', 'b'},
  };
  const std::vector<mdns::ResourceRecord> records = {
      {"_shelly._tcp.local.", 12, false, 120, std::string("shellyplugsg3-aabbccddeeff._shelly._tcp.local.")},
      {"shellyplugsg3-aabbccddeeff._shelly._tcp.local.", 33, true, 120,
       mdns::SrvData{0, 0, 80, "shellyplugsg3-aabbccddeeff.local."}},
      {"x._corvane-sync._tcp.local.", 16, true, 120,
       TxtProperties{{"name", "Lobby"}, {"device_id", "0a1b2c3d"}, {"wifi_state", "connected"}}},
      {"shellyplugsg3-aabbccddeeff.local.", 1, true, 120, mdns::Ipv4Bytes{10, 0, 0, 9}},
  };
  out.push_back(*mdns::encode_response(records));
  const std::vector<mdns::Question> questions{{"_corvane-sync._tcp.local.", 12, false}};
  out.push_back(*mdns::encode_query(questions));
  return out;
}

TEST(DiscoveryFuzz, MutatedAndRandomInputs) {
  const auto seeds = corpus();
  // The fixed seed gives the same inputs on each run, so a failing round can be repeated. Adding a
  // corpus entry or another rng() call changes the inputs that follow.
  std::mt19937_64 rng(25);
  for (int round = 0; round < 6000; ++round) {
    auto input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 5);
    // The empty check runs before each edit because the modulo below would divide by zero once
    // erasures had used up a very short seed.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        case 2: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
        // The result is 0xC0 to 0xC3: two set top bits mark a pointer in a DNS name, and the low
        // two bits are the high part of its offset, so targets stay below 1024.
        default: input[at] = static_cast<std::uint8_t>(0xC0 | (rng() % 4)); break;  // compression pointers
      }
    }
    discovery::fuzz::fuzz_discovery_input(input.data(), input.size());
  }
  for (int round = 0; round < 1000; ++round) {
    // Sizes run from 0 to 599, so the entry also has to cope with an empty buffer.
    std::vector<std::uint8_t> bytes(rng() % 600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    discovery::fuzz::fuzz_discovery_input(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace corvane::devices::test
