// The experience store against bare baselines in the same run: the content hash against
// SHA-256 of already canonical bytes, opening 500 and 10,000 experiences against reading their files (in
// the same iterations, with the ratio), and a current.json write against a bare write, fsync
// and rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "experience_storage/canonical_json.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/store_files.hpp"

namespace corvane::bench::experience_store_bench {

namespace es = corvane::experience_storage;
namespace fs = std::filesystem;

// Builds a store and its inputs outside the timed loops, so that each benchmark times only the
// operation it names. The same generated content feeds the hashes, the stored records and the file
// writes, which lets a baseline work on input of the same shape as its counterpart. For the
// opening benchmarks a fixture prepares a scope in a temporary directory, fills it with records
// and lists their files; one loop then times an open and a bare read of those files in turn. The
// write benchmarks differ in where serialization happens: the bare one has its bytes ready before
// the loop.
es::ExperienceContent big_content(int nodes) {
  es::ExperienceContent c;
  c.name = "Big";
  for (int i = 0; i < nodes; ++i) {
    // Nodes form a chain, each after the first joined to its predecessor, so n nodes give n - 1
    // edges and zero nodes give neither. Values depend only on the index: node 3 sits at x 4.5, y
    // 0.75 and is the target of edge e3 from n2.
    c.nodes.push_back(corvane::Json{{"id", "n" + std::to_string(i)},
                                    {"type", "story"},
                                    {"position", {{"x", i * 1.5}, {"y", i * 0.25}}},
                                    {"data", {{"story_html", "<p>Step " + std::to_string(i) + "</p>"}, {"duration", i}}}});
    if (i > 0) c.edges.push_back(corvane::Json{{"id", "e" + std::to_string(i)}, {"source", "n" + std::to_string(i - 1)}, {"target", "n" + std::to_string(i)}});
  }
  return c;
}

void BM_ContentHash2000Nodes(benchmark::State& state) {
  const auto content = big_content(2000);
  for (auto _ : state) benchmark::DoNotOptimize(es::content_hash(content));
}
BENCHMARK(BM_ContentHash2000Nodes);

void BM_Baseline_Sha256OfCanonicalBytes(benchmark::State& state) {
  std::string canonical;
  // Canonical bytes are made before the loop, so this side pays only for the digest and its hex
  // text, while the content hash above starts from the structure in each iteration.
  es::write_canonical_json(es::content_hash_value(big_content(2000)), canonical);
  for (auto _ : state) benchmark::DoNotOptimize(es::to_hex(es::sha256(canonical)));
}
BENCHMARK(BM_Baseline_Sha256OfCanonicalBytes);

// Owns a temporary directory for as long as it lives; whatever uses the directory must be finished
// before this object goes.
struct Scratch {
  Scratch() {
    std::string t = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in the string's own buffer, so the real name is in t only after
    // this call succeeds.
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

// Answers the store's questions with fixed or empty results, so that status events and sync
// requests add no work to the timed open. It keeps references only: the manager and the host must
// outlive it.
class BenchHost final : public es::StoreHost {
 public:
  BenchHost(corvane::storage::StorageManager& m, corvane::storage::StorageHost& h) : m_(m), h_(h) {}
  const corvane::storage::StorageManager& storage_manager() override { return m_; }
  const corvane::storage::StorageHost& storage_host() override { return h_; }
  std::expected<std::string, std::string> read_controller_id() override { return std::string("Controller-bench"); }
  std::expected<void, std::string> emit_local_status(const es::ExperienceLocalStatus&) override { return {}; }
  void request_sync_after_local_change() override {}
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

 private:
  corvane::storage::StorageManager& m_;
  corvane::storage::StorageHost& h_;
};

struct OpenFixture {
  // Declared first and so destroyed last: the directory is removed only after the storage, the
  // store host and the manager are gone.
  Scratch home;
  corvane::storage::StorageHost host;
  corvane::storage::StorageManager manager;
  std::unique_ptr<BenchHost> store_host;
  es::ExperienceStorage storage;
  std::vector<fs::path> files;
  explicit OpenFixture(int count) {
    host.data_home = [p = home.path]() -> std::expected<fs::path, std::string> { return p; };
    (void)manager.activate_scope(host, "u", "U", "l");
    // The first open meets a store without experiences. The records are then written straight to
    // disk, past the storage object, and the second open finds them there.
    store_host = std::make_unique<BenchHost>(manager, host);
    (void)storage.open(*store_host);
    const fs::path location = manager.current_scope(host)->location_dir;
    for (int i = 0; i < count; ++i) {
      auto record = es::new_local_record(es::new_uuid_v4(), es::strip_editor_only_node_fields(big_content(20)),
                                         "2025-01-01T00:00:00Z", std::nullopt, std::nullopt);
      const auto paths = *es::experience_paths(location, record->experience_id);
      (void)es::write_atomic_json(host.fs(), paths.current, *record);
      files.push_back(paths.current);
    }
    (void)storage.open(*store_host);  // checkpoints once; later opens only verify
    // Runs after the second open, so that files it added are listed too. Each current.json is
    // already in the list from the loop above and is left out here, or the floor would read it
    // twice.
    for (const auto& dir : fs::directory_iterator(location / "experiences"))
      if (dir.is_directory())
        for (const auto& f : fs::recursive_directory_iterator(dir.path()))
          if (f.is_regular_file() && f.path() != dir.path() / "current.json") files.push_back(f.path());
  }
};

// Opening the store beside its floor in the same iterations: reading every
// file of the same experiences bare, on the same thread. "ratio" is open / floor (goal 3).
void open_beside_reads(benchmark::State& state, int count) {
  // Built outside the timed loop, but once per call of this function; the library may call it
  // several times while it looks for an iteration count.
  OpenFixture f(count);
  double open_s = 0, floor_s = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The open stands left of the || on purpose: with the operands swapped, one failure would
    // short-circuit the later opens and leave only the reads being timed.
    failed = !f.storage.open(*f.store_host) || failed;
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& p : f.files) benchmark::DoNotOptimize(f.host.fs().read_file(p));
    const auto t2 = std::chrono::steady_clock::now();
    open_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (failed) state.SkipWithError("an open failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_s * 1e3 / n;
  state.counters["floor_ms"] = floor_s * 1e3 / n;
  // A ratio of totals, not a mean of ratios: opens of 10 and 30 ms over reads of 5 and 30 ms give
  // 40 / 35, about 1.14, where the mean would be 1.5. The library's own time column covers both
  // halves, so the counters are the figures to read.
  state.counters["ratio"] = floor_s > 0 ? open_s / floor_s : 0;
  // Published beside the ratio for the reader; no code here compares the two.
  state.counters["goal"] = 3;
}
void BM_Open500Experiences(benchmark::State& state) { open_beside_reads(state, 500); }
BENCHMARK(BM_Open500Experiences)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The store a large venue signs in to.
void BM_Open10000Experiences(benchmark::State& state) { open_beside_reads(state, 10000); }
// A fixed count keeps the library from calling again with growing counts, each of which would
// write 10,000 records anew.
BENCHMARK(BM_Open10000Experiences)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CurrentJsonWrite(benchmark::State& state) {
  Scratch dir;
  auto record = es::new_local_record(es::new_uuid_v4(), es::strip_editor_only_node_fields(big_content(50)),
                                     "2025-01-01T00:00:00Z", std::nullopt, std::nullopt);
  corvane::storage::FileOps files;
  for (auto _ : state) benchmark::DoNotOptimize(es::write_atomic_json(files, dir.path / "current.json", *record));
}
BENCHMARK(BM_CurrentJsonWrite)->Unit(benchmark::kMicrosecond);

void BM_Baseline_BareWriteSyncRename(benchmark::State& state) {
  Scratch dir;
  auto record = es::new_local_record(es::new_uuid_v4(), es::strip_editor_only_node_fields(big_content(50)),
                                     "2025-01-01T00:00:00Z", std::nullopt, std::nullopt);
  const std::string bytes = es::serialize_record(*record);
  // Both names lie in one directory, since rename cannot cross file systems. After each rename the
  // temporary name is free again, so the next open creates a new file.
  const fs::path tmp = dir.path / ".current.json.tmp", target = dir.path / "current.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_Baseline_BareWriteSyncRename)->Unit(benchmark::kMicrosecond);

}  // namespace corvane::bench::experience_store_bench
