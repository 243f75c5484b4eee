// The multiplexer's fuzz entry over bounded, seeded random inputs and mutations of valid
// frame sequences, on every test run.
#include "../../fuzz/yamux_fuzz_target.hpp"

#include <gtest/gtest.h>

#include <random>

#include "shared/link_support.hpp"

namespace corvane::shared {
namespace {

using yamux::FrameType;
namespace flag = yamux::flag;

std::vector<std::uint8_t> valid_sequence() {
  using test::raw_frame;
  std::vector<std::uint8_t> out{1, 7};  // server role, chunk seed
  auto add = [&](std::vector<std::uint8_t> f) { out.insert(out.end(), f.begin(), f.end()); };
  add(raw_frame(FrameType::window_update, flag::syn, 1, 0));
  add(raw_frame(FrameType::data, 0, 1, 5, {'h', 'e', 'l', 'l', 'o'}));
  add(raw_frame(FrameType::ping, flag::syn, 0, 42));
  add(raw_frame(FrameType::window_update, 0, 1, 1000));
  add(raw_frame(FrameType::data, flag::fin, 1, 0));
  add(raw_frame(FrameType::window_update, flag::syn, 3, 0));
  add(raw_frame(FrameType::window_update, flag::rst, 3, 0));
  add(raw_frame(FrameType::go_away, 0, 0, 0));
  return out;
}

TEST(LinkYamuxFuzz, RandomBytes) {
  std::mt19937_64 rng(0x5EED);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> input(rng() % 200);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    // Keep the version byte valid often enough to reach past the header check.
    for (std::size_t at = 2; at < input.size(); at += 12)
      if (rng() % 2) input[at] = 0;
    fuzz::fuzz_yamux_session(input.data(), input.size());
  }
}

TEST(LinkYamuxFuzz, MutatedValidSequences) {
  std::mt19937_64 rng(0xFACADE);
  const auto base = valid_sequence();
  fuzz::fuzz_yamux_session(base.data(), base.size());
  for (int i = 0; i < 3000; ++i) {
    auto input = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const auto at = rng() % input.size();
      switch (rng() % 3) {
        case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: input.erase(input.begin() + static_cast<long>(at)); break;
        default: input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
      }
      if (input.size() < 3) break;
    }
    fuzz::fuzz_yamux_session(input.data(), input.size());
  }
}

TEST(LinkYamuxFuzz, HugeAnnouncedLengthsAllocateNothingLarge) {
  // Frames announcing up to 4 GiB arrive with a few bytes only; the session ends at once.
  for (std::uint32_t length : {0x40000u + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    auto f = test::raw_frame(FrameType::data, flag::syn, 2, length);
    std::vector<std::uint8_t> input{0, 3};
    input.insert(input.end(), f.begin(), f.end());
    fuzz::fuzz_yamux_session(input.data(), input.size());
  }
}

}  // namespace
}  // namespace corvane::shared
