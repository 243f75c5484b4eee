/*
 * Hands each libFuzzer input to the media path check, which aborts on a mismatch.
 */
#include "device_commands_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::devices::fuzz::fuzz_media_path(data, size);
  return 0;
}
