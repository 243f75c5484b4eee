// Decoding the cloud's largest answers (a 12 MiB revision response, a 16 MiB catalog) beside a
// plain JSON parse of the same bytes, and writing a 12 MiB revision response as command bytes
// beside a dump of the same value as a JSON tree. Each `*_over_plain` counter is the ratio
// measured in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "sync/experience_records.hpp"
#include "sync/experience_response.hpp"

namespace corvane::bench::cloud_answers_bench {

using corvane::Json;
using namespace corvane::sync;

Json metadata(int i) {
  // The number is spliced into the text between two raw strings, so 1 gives the revision id "r1".
  // The other fields are the same for each call.
  return Json::parse(R"({"revision_id":"r)" + std::to_string(i) + R"(","experience_id":"e1","lineage_id":"l1",
    "parent_revision_id":"r0","source_revision_id":null,"source_device_id":"Controller-0123456789ab","kind":"automatic",
    "schema_version":3,"content_hash":"0f343b0931126a20f133d67c2b018a3b5e6f8b1f0c0a9a1e6c4d1f7e2a3b4c5d",
    "editor":{"user_id":"u1","display_name":"Ada"},"uploaded_by":{"user_id":"u1","display_name":"Ada"},
    "client_edited_at":"2026-01-01T00:00:00Z","server_received_at":"2026-01-01T00:00:01Z","head_disposition":"advanced",
    "change_summary":{"marker":null,"changed_fields":["name"],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],
    "edges":{"added_count":0,"removed_count":0,"added_ids":[],"removed_ids":[]},"fallback":false},"pinned":false})");
}

// A revision response of about `bytes`: a graph of story nodes with positions and texts.
std::string revision_text(std::size_t bytes) {
  Json content = Json::object();
  content["name"] = "Bench";
  content["start_message"] = "";
  content["initialized"] = true;
  content["archived"] = false;
  content["viewport"] = Json{{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}};
  content["nodes"] = Json::array();
  content["edges"] = Json::array();
  content["label"] = nullptr;
  Json body{{"metadata", metadata(1)}, {"content", content}};
  // Starts from the length of the response without nodes. The loop then adds up node lengths,
  // which avoids dumping the growing body at each step.
  std::size_t size = body.dump().size();
  for (int i = 0; size < bytes; ++i) {
    // The number sets the id, label and position and cycles through seven heights and sixty
    // timeouts. Node 8 has y 80.25 and timeout 8.
    Json node{{"id", "node-" + std::to_string(i)},
              {"type", "story"},
              {"position", {{"x", 120.5 + i}, {"y", 80.25 * (i % 7)}}},
              {"data", {{"label", "Step " + std::to_string(i)}, {"text", std::string(180, 'w')}, {"timeout", i % 60}}}};
    // The extra one is the comma between nodes. The first node needs none, so the finished text is
    // one byte shorter than this sum. The length has to be taken before the node is moved away
    // below.
    size += node.dump().size() + 1;
    body["content"]["nodes"].push_back(std::move(node));
  }
  return body.dump();
}

std::string catalog_text(std::size_t bytes) {
  Json head = Json::parse(R"({"experience_id":"e","current_revision_id":"r","current_content_hash":"0f343b0931126a20f133d67c2b018a3b5e6f8b1f0c0a9a1e6c4d1f7e2a3b4c5d",
    "name":"Escape room","archived":false,"schema_version":3,"modified_at":"2026-01-01T00:00:00Z",
    "modified_by":{"user_id":"u1","display_name":"Ada"},"advanced_by":{"user_id":"u1","display_name":"Ada"}})");
  Json list = Json::array();
  // An estimate for the wrapper around the list, which really takes 18 characters. With the one
  // comma counted too many, the text ends three bytes below the sum.
  std::size_t size = 20;
  for (int i = 0; size < bytes; ++i) {
    // One object is reused and copied into the list, so entries differ in experience_id and share
    // the rest.
    head["experience_id"] = "experience-" + std::to_string(i);
    size += head.dump().size() + 1;
    list.push_back(head);
  }
  return Json{{"experiences", list}}.dump();
}

template <class F>
double seconds(F&& f) {
  // The steady clock cannot jump when the system time is set, so a duration is never negative.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the typed decoder and a plain parse of the same text in turn within each iteration, so a
// slow spell of the machine tends to touch both sides of the ratio.
template <class T>
void decode_against_plain(benchmark::State& state, const std::string& text) {
  double ours = 0, plain = 0;
  for (auto _ : state) {
    // The decoded value is a temporary that dies inside the lambda, so both measurements include
    // freeing the result.
    ours += seconds([&] { benchmark::DoNotOptimize(read_answer<T>(text)); });
    // Keeps the plain parse out of the time that Benchmark reports. It is still measured by
    // seconds().
    state.PauseTiming();
    plain += seconds([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["plain_ms"] = benchmark::Counter(plain * 1e3 / static_cast<double>(state.iterations()));
  // Total over total, not a mean of ratios: 0.30 s against 0.10 s gives 3. The test avoids
  // dividing by zero.
  state.counters["decode_over_plain"] = benchmark::Counter(plain > 0 ? ours / plain : 0);
}

void BM_DecodeRevisionResponse12MiB(benchmark::State& state) {
  // Static because Benchmark may call this function several times while it settles the iteration
  // count, and the text is built just once.
  static const std::string text = revision_text(12 * 1024 * 1024);
  decode_against_plain<ExperienceRevisionResponse>(state, text);
}
BENCHMARK(BM_DecodeRevisionResponse12MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeCatalog16MiB(benchmark::State& state) {
  static const std::string text = catalog_text(16 * 1024 * 1024);
  decode_against_plain<CatalogResponse>(state, text);
}
BENCHMARK(BM_DecodeCatalog16MiB)->Unit(benchmark::kMillisecond);

void BM_SerializeRevisionResponse12MiB(benchmark::State& state) {
  static const std::string text = revision_text(12 * 1024 * 1024);
  // The record and the tree below come from the same text, so both writers put out the same
  // content.
  const ExperienceRevisionResponse record = *read_answer<ExperienceRevisionResponse>(text);
  const Json tree = Json::parse(text);
  double ours = 0, plain = 0;
  for (auto _ : state) {
    ours += seconds([&] { benchmark::DoNotOptimize(serialize_experience_response(record)); });
    // As in the decoding benches, the baseline runs with the timer paused and counts only towards
    // the counters.
    state.PauseTiming();
    plain += seconds([&] { benchmark::DoNotOptimize(tree.dump()); });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["dump_ms"] = benchmark::Counter(plain * 1e3 / static_cast<double>(state.iterations()));
  state.counters["serialize_over_dump"] = benchmark::Counter(plain > 0 ? ours / plain : 0);
}
BENCHMARK(BM_SerializeRevisionResponse12MiB)->Unit(benchmark::kMillisecond);

}  // namespace corvane::bench::cloud_answers_bench
