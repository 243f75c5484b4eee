// libFuzzer entry: everything a Shelly plug sends that the console reads.
#include "shelly_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::shelly::fuzz::fuzz_shelly_input(data, size);
  return 0;
}
