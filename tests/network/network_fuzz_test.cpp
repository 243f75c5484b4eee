// Runs the saved-network fuzz entry over bounded, seeded inputs: mutated records from a small
// corpus and random bytes (among them 65-byte keys).
#include "../../fuzz/network_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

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
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsnul\\u";
  for (int round = 0; round < 2000; ++round) {
    std::string input = kCorpus[rng() % std::size(kCorpus)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: input.erase(at, 1); break;
        default: input.insert(at, input.substr(at, rng() % 16)); break;
      }
    }
    fuzz::fuzz_network_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  for (int round = 0; round < 300; ++round) {
    std::string bytes(round % 3 == 0 ? 65 : rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 256);
    if (!bytes.empty() && round % 3 == 0) bytes[0] = 4;
    fuzz::fuzz_network_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace corvane::network
