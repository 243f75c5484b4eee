// Runs the Shelly fuzz entry over bounded, seeded inputs: mutated frames from a small corpus
// and random bytes.
#include "../../fuzz/shelly_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::devices::test {
namespace {

// Seeds of several shapes: a reply, a notification, an error, plain objects, a bare name and a
// frame behind four prefix bytes. That prefix needs its explicit length of 4, because a string
// built from the literal alone would end at the first zero byte and be empty.
const std::string kCorpus[] = {
    R"({"id":5,"result":{"wifi":{"sta_ip":"10.0.0.23","status":"got ip","ssid":"Venue","rssi":-61}}})",
    R"({"method":"NotifyStatus","params":{"wifi":{"rssi":-70}}})",
    R"({"id":7,"error":{"code":-103,"message":"Invalid argument"}})",
    R"({"mac":"AABBCCDDEEFF","id":"shellyplugusg4-aabbccddeeff"})",
    R"({"methods":["PLUGS_UI.GetConfig","PLUGS_UI.SetConfig"]})",
    "shellypstripg4-AABBCCDDEEFF",
    std::string("\x00\x00\x00\x10", 4) + R"({"result":[1,2]})",
};

// Nothing is asserted about results; the test passes when every call returns. The fixed seed
// repeats the same inputs on each run, so a failure can be reproduced.
TEST(ShellyFuzz, MutatedAndRandomInputs) {
  std::mt19937_64 rng(19);
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsnul\\u";
  for (int round = 0; round < 4000; ++round) {
    std::string input = kCorpus[rng() % std::size(kCorpus)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    // The empty check protects the modulo below from dividing by zero.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: input.erase(at, 1); break;
        // Repeats up to 15 bytes in place; substr stops at the end of the input, and a drawn
        // length of 0 changes nothing.
        default: input.insert(at, input.substr(at, rng() % 16)); break;
      }
    }
    fuzz::fuzz_shelly_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 299, so empty input is covered too.
    std::string bytes(rng() % 300, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    fuzz::fuzz_shelly_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  // Deep nesting is refused before any tree is built.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fuzz::fuzz_shelly_input(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size());
}

}  // namespace
}  // namespace corvane::devices::test
