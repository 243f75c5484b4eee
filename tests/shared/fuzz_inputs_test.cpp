// Runs the fuzz entry points over bounded, seeded random inputs and mutations of valid
// envelopes, so the decoders' invariants are checked on every test run.
#include "../../fuzz/protocol_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace corvane::shared;
namespace ds = corvane::shared::device_service;
namespace cs = corvane::shared::controller_service;

namespace {

// The order matters: SeedsDecode picks the message type to decode by position. The contexts'
// deadline is ten seconds past the same now that is used for encoding.
std::vector<std::vector<std::uint8_t>> seed_payloads() {
  const MonoTime now = MonoTime{} + std::chrono::hours(24);
  CallContext ctx{now + std::chrono::seconds(10), {}};
  // Fills an optional and adds an entry with empty touch data, so the mutations also reach nested
  // maps and optionals.
  SensorSnapshot snap;
  snap.revision = 9;
  snap.rfid["r"] = SensorSample<std::optional<std::string>>{1, std::string("tag")};
  snap.touch["t"] = SensorSample<TouchPoints>{2, {}};
  return {
      encode_to_vector(DeviceCallMessage{CallRequest<DeviceServiceRequest>{
                           ctx, 1, ds::ChangeScreen{screen::Puzzle{"12", std::nullopt, "orbitron"}, "id"}}},
                       now),
      encode_to_vector(DeviceCallMessage{CallCancel{{}, 4}}, now),
      encode_to_vector(DeviceCallReply{2, DeviceServiceResponse{make_reply<ds::GetUsageState>({})}}, now),
      encode_to_vector(
          ControllerCallMessage{CallRequest<ControllerServiceRequest>{ctx, 3, cs::SensorSnapshot{snap}}}, now),
      encode_to_vector(ControllerCallReply{3, std::unexpected(CallFailure{IoErrorKind::timed_out, "t"})}, now),
  };
}

}  // namespace

// The fixed seed repeats the same inputs on each run. Lengths go from 0 to 95, so empty input is
// covered too. Nothing is expected here; a failure has to come from the fuzz targets themselves.
TEST(FuzzInputs, RandomBytes) {
  std::mt19937_64 rng(0xC0FFEE);
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> input(rng() % 96);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    corvane::fuzz::fuzz_envelopes(input.data(), input.size());
    corvane::fuzz::fuzz_frame_decoder(input.data(), input.size());
  }
}

TEST(FuzzInputs, MutatedEnvelopes) {
  std::mt19937_64 rng(42);
  const auto seeds = seed_payloads();
  for (int i = 0; i < 20000; ++i) {
    auto input = seeds[rng() % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    // Flips one to three bits, and two flips may cancel each other. The modulo needs a non-empty
    // input, which holds because shortening comes afterwards.
    for (int f = 0; f < flips; ++f) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // About a quarter of the inputs are cut to a length from 0 up to the full size; the + 1 makes
    // the full size possible.
    if (rng() % 4 == 0) input.resize(rng() % (input.size() + 1));
    corvane::fuzz::fuzz_envelopes(input.data(), input.size());
    // The header is built after the mutation, so its length matches and the damaged payload gets
    // through the framing.
    auto framed = frame_payload(input).value();
    corvane::fuzz::fuzz_frame_decoder(framed.data(), framed.size());
  }
}

// If a seed stopped decoding, the mutated inputs would mostly test early rejections, and this test
// makes that visible.
TEST(FuzzInputs, SeedsDecode) {
  const MonoTime now = MonoTime{} + std::chrono::hours(24);
  const auto seeds = seed_payloads();
  EXPECT_TRUE(decode_payload<DeviceCallMessage>(seeds[0], now));
  EXPECT_TRUE(decode_payload<DeviceCallMessage>(seeds[1], now));
  EXPECT_TRUE(decode_payload<DeviceCallReply>(seeds[2], now));
  EXPECT_TRUE(decode_payload<ControllerCallMessage>(seeds[3], now));
  EXPECT_TRUE(decode_payload<ControllerCallReply>(seeds[4], now));
}
