// Runs the fuzz entry of what BLE provisioning reads back from a device over bounded, seeded
// inputs: mutated plug answers and failure texts, and random bytes.
#include "../../fuzz/provisioning_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fuzz_inputs.hpp"

namespace corvane::network {
namespace {

using namespace std::string_literals;

const std::string kProvisioningCorpus[] = {
    "\x06\x80\x01\x91{\"provision\":\"complete\",\"auth_en\":true}\n{\"enable\":true,\"rpc\":{\"enable\":false}}\nUnauthorized"s,
    "\x07\x00{\"provision\":\"none\"}\n{\"enable\":true}\nOperation failed with ATT error"s,
    "\x04\x00null\n[]\nTimed out waiting \"\\\n"s,
};

void provisioning_entry(const std::uint8_t* d, std::size_t n) { (void)corvane::fuzz::fuzz_provisioning_answers(d, n); }

TEST(ProvisioningFuzz, MutatedAndRandomAnswers) {
  std::mt19937_64 rng(43);
  test_fuzz::feed_mutated(provisioning_entry, kProvisioningCorpus, 2000, rng);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(rng() % 120, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 256);
    test_fuzz::feed(provisioning_entry, bytes);
  }
}

}  // namespace
}  // namespace corvane::network
