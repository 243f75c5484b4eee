// libFuzzer entry: the saved networks' stored records and an end device's public key.
#include "network_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::network::fuzz::fuzz_network_input(data, size);
  return 0;
}
