// The JSON layer beside its floor in the same run: our parser (depth limit, duplicate keys)
// against the library's plain parse of the same text, and the canonical form of a wide object
// against its plain dump. "ratio" is ours / floor; it should stay flat as the input grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "foundation/json.hpp"

namespace corvane::bench::json_bench {

using corvane::Json;

std::string array_of_small_objects(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"(","on":true,"w":1.5})";
  }
  return text + "]";
}

std::string wide_object(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key-" + std::to_string(n - i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

template <class Ours, class Floor>
void ratio_loop(benchmark::State& state, Ours ours, Floor floor) {
  double ours_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    floor();
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s * 1e3 / n;
  state.counters["floor_ms"] = floor_s * 1e3 / n;
  state.counters["ratio"] = floor_s > 0 ? ours_s / floor_s : 0;
}

void BM_ParseArrayOfSmallObjects(benchmark::State& state) {
  const std::string text = array_of_small_objects(static_cast<std::size_t>(state.range(0)));
  ratio_loop(
      state,
      [&] {
        auto parsed = corvane::parse_json(text, {.refuse_duplicate_keys = true});
        benchmark::DoNotOptimize(parsed);
      },
      [&] {
        auto parsed = Json::parse(text);
        benchmark::DoNotOptimize(parsed);
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseArrayOfSmallObjects)->Arg(10'000)->Arg(80'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wide_object(static_cast<std::size_t>(state.range(0)));
  // The library's own parse inserts through the ordered map and grows as n^2; the floor here
  // is the same text read as an array of its values.
  std::string values = "[";
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i)
    values += (i ? "," : "") + std::string("\"key-x\",") + std::to_string(i);
  values += "]";
  ratio_loop(
      state,
      [&] {
        auto parsed = corvane::parse_json(text, {.refuse_duplicate_keys = true});
        benchmark::DoNotOptimize(parsed);
      },
      [&] {
        auto parsed = Json::parse(values);
        benchmark::DoNotOptimize(parsed);
      });
}
BENCHMARK(BM_ParseWideObject)->Arg(1'000)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CanonicalWideObject(benchmark::State& state) {
  const Json wide = *corvane::parse_json(wide_object(static_cast<std::size_t>(state.range(0))));
  ratio_loop(
      state, [&] { benchmark::DoNotOptimize(corvane::canonical_json(wide)); },
      [&] { benchmark::DoNotOptimize(corvane::dump_compact(wide)); });
}
BENCHMARK(BM_CanonicalWideObject)->Arg(1'000)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace corvane::bench::json_bench
