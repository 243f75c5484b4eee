// libFuzzer entry: what discovery reads from advertisements and multicast DNS.
#include "discovery_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::discovery::fuzz::fuzz_discovery_input(data, size);
  return 0;
}
