/*
 * Runs the grant checks on each libFuzzer input, trapping on a mismatch.
 */
#include "offline_grant_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvane::fuzz::fuzz_offline_grant(data, size);
}
