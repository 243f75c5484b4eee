/*
 * Passes each libFuzzer input to the argument reader checks and returns their 0.
 */
#include "experience_command_args_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvane::fuzz::fuzz_experience_command_args(data, size);
}
