/*
 * Forwards each libFuzzer input to fuzz_preview_request and returns its result.
 */
#include "camera_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvane::fuzz::fuzz_preview_request(data, size);
}
