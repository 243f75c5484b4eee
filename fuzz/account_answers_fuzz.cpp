/*
 * Passes each libFuzzer input unchanged to the shared account answer checks.
 */
#include "account_answers_fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvane::fuzz::fuzz_account_answers(data, size);
}
