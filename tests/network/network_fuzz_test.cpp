// Runs the saved-network fuzz entry over bounded, seeded inputs: mutated records from a small
// corpus and random bytes (among them 65-byte keys).
#include "../../fuzz/network_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fuzz_inputs.hpp"

namespace corvane::network {
namespace {

const std::string kCorpus[] = {
    R"({"version":1,"passwords":{"Venue":"pw","Cafe":""}})",
    R"([1,{"a":"b"}])",
    R"({"version":1,"backend":"native"})",
    R"({"require_device":true,"show_unavailable_devices_room_menu":false,"selected_network":"A","manual_networks":["A"]})",
    R"({"network":{"ssid":"Old","password":null}})",
    R"({"network":["Old","pw"]})",
    std::string("\x04") + std::string(64, '\x11'),
};

TEST(NetworkFuzz, MutatedAndRandomInputs) {
  std::mt19937_64 rng(26);
  test_fuzz::feed_mutated(fuzz::fuzz_network_input, kCorpus, 2000, rng);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(round % 3 == 0 ? 65 : rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 256);
    if (!bytes.empty() && round % 3 == 0) bytes[0] = 4;
    test_fuzz::feed(fuzz::fuzz_network_input, bytes);
  }
}

}  // namespace
}  // namespace corvane::network
