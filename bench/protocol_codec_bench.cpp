// Encode/decode throughput of the device-link encoding: a large sensor snapshot call and a
// small call envelope.
#include <benchmark/benchmark.h>

#include "shared/frame.hpp"
#include "shared/messages.hpp"

namespace corvane::bench::protocol_codec_bench {

using namespace corvane::shared;

// Times encoding and decoding of two fixed messages through two templates, one for each direction.
// The messages are built before the timed loops, so only the codec is measured. This constant
// serves both as the base of the deadlines and as the current time given to the codec, so a
// deadline stays exactly 10 or 15 seconds ahead however long the benchmark runs.
const MonoTime now = MonoTime{} + std::chrono::hours(1);

ControllerCallMessage large_snapshot_call() {
  SensorSnapshot s;
  s.revision = 123456;
  for (int i = 0; i < 256; ++i) {
    s.rfid["rfid-reader-" + std::to_string(i)] = SensorSample<std::optional<std::string>>{
        static_cast<std::uint64_t>(i) * 1000, std::string("04:A2:3B:C1:9F:") + std::to_string(i)};
    s.switches["switch-" + std::to_string(i)] = SensorSample<bool>{static_cast<std::uint64_t>(i), i % 2 == 0};
    // Mixes both forms a reading can take: of the 256 touch entries, the 52 whose index divides by
    // five are unavailable and 204 carry points.
    if (i % 5 == 0)
      s.touch["touch-" + std::to_string(i)] = SensorUnavailableReason::stalled;
    else
      s.touch["touch-" + std::to_string(i)] = SensorSample<TouchPoints>{70000u + i, {{true, false, true, false, true, false}}};
  }
  return CallRequest<ControllerServiceRequest>{{now + std::chrono::seconds(10), {}}, 99, controller_service::SensorSnapshot{s}};
}

DeviceCallMessage small_call() {
  return CallRequest<DeviceServiceRequest>{{now + std::chrono::seconds(15), {{}, 0x1234'5678'9ABC'DEF0ull, Sampling::not_sampled}},
                                           42, device_service::Ping{}};
}

template <class T>
void encode_bench(benchmark::State& state, const T& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_frame(value, now);
    // Adds up the real frame sizes, from which the library works out bytes per second.
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class T>
void decode_bench(benchmark::State& state, const T& value) {
  // Encoded once outside the loop, so each iteration decodes the same bytes and the total is
  // simply iterations times size.
  const auto payload = encode_to_vector(value, now);
  for (auto _ : state) {
    auto decoded = decode_payload<T>(payload, now);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_EncodeSensorSnapshotCall(benchmark::State& state) { encode_bench(state, large_snapshot_call()); }
void BM_DecodeSensorSnapshotCall(benchmark::State& state) { decode_bench(state, large_snapshot_call()); }
void BM_EncodeSmallCallEnvelope(benchmark::State& state) { encode_bench(state, small_call()); }
void BM_DecodeSmallCallEnvelope(benchmark::State& state) { decode_bench(state, small_call()); }

BENCHMARK(BM_EncodeSensorSnapshotCall);
BENCHMARK(BM_DecodeSensorSnapshotCall);
BENCHMARK(BM_EncodeSmallCallEnvelope);
BENCHMARK(BM_DecodeSmallCallEnvelope);

}  // namespace corvane::bench::protocol_codec_bench
