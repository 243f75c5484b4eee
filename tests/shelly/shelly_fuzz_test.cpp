// Runs the Shelly fuzz entry over bounded, seeded inputs: mutated frames from a small corpus
// and random bytes.
#include "../../fuzz/shelly_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fuzz_inputs.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

const std::string kCorpus[] = {
    R"({"id":5,"result":{"wifi":{"sta_ip":"10.0.0.23","status":"got ip","ssid":"Venue","rssi":-61}}})",
    R"({"method":"NotifyStatus","params":{"wifi":{"rssi":-70}}})",
    R"({"id":7,"error":{"code":-103,"message":"Invalid argument"}})",
    R"({"mac":"AABBCCDDEEFF","id":"shellyplugusg4-aabbccddeeff"})",
    R"({"methods":["PLUGS_UI.GetConfig","PLUGS_UI.SetConfig"]})",
    "shellypstripg4-AABBCCDDEEFF",
    std::string("\x00\x00\x00\x10", 4) + R"({"result":[1,2]})",
};

TEST(ShellyFuzz, MutatedAndRandomInputs) {
  std::mt19937_64 rng(19);
  test_fuzz::feed_mutated(shelly::fuzz::fuzz_shelly_input, kCorpus, 4000, rng);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(rng() % 300, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    test_fuzz::feed(shelly::fuzz::fuzz_shelly_input, bytes);
  }
  // Deep nesting is refused before any tree is built.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  test_fuzz::feed(shelly::fuzz::fuzz_shelly_input, deep);
}

}  // namespace
}  // namespace corvane::devices::test
