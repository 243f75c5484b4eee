// libFuzzer entry: the multiplexer's frame reader and session state behind it.
#include "yamux_fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::shared::fuzz::fuzz_yamux_session(data, size);
  return 0;
}
