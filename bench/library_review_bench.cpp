// A version review of a 10 MiB experience against the download of the same cloud revision
// alone, both over loopback TLS to the simulated cloud in the same run: the review's own
// cost (the local read and the two content hashes) is the difference.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "sync/experience_sync_support.hpp"
#include "sync/library_commands.hpp"

namespace corvane::bench::library_review_bench {

namespace ss = corvane::sync::sync_test;
namespace es = corvane::experience_storage;

class ReviewWorld : public ss::SyncFixture {
 public:
  ~ReviewWorld() override { TearDown(); }
  void TestBody() override {}
  void prepare() {
    SetUp();
    auto content = ss::content_of("Large");
    corvane::Json node = corvane::Json::object();
    node["id"] = "big";
    node["type"] = "story_screen";
    node["position"] = corvane::Json{{"x", 0.0}, {"y", 0.0}};
    node["data"] = corvane::Json{{"story_html", std::string(10 * 1024 * 1024, 'a')}};
    content.nodes.push_back(node);
    auto created = run(es::create_local_experience(handle(), id, content));
    ready = created.has_value() && refresh().has_value() && peer.experience_head(ss::kLocation, id).has_value();
  }
  template <class T>
  T go(corvane::Task<T> task) {
    return run(std::move(task));
  }
  corvane::app::Application& application() { return *app; }

  std::string id = ss::uuid(1);
  bool ready = false;
};

// Made once, on first use; taken down at exit with its temporary directory.
ReviewWorld& world() {
  static ReviewWorld w;
  static const bool prepared = (w.prepare(), true);
  (void)prepared;
  return w;
}

void BM_DownloadAlone(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) {
    state.SkipWithError("the experience could not be backed up");
    return;
  }
  for (auto _ : state) {
    auto head = w.go(corvane::sync::download_current_revision(w.application(), w.id));
    benchmark::DoNotOptimize(head);
    if (!head) state.SkipWithError(head.error().code.c_str());
  }
}
BENCHMARK(BM_DownloadAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReviewVersions(benchmark::State& state) {
  auto& w = world();
  if (!w.ready) {
    state.SkipWithError("the experience could not be backed up");
    return;
  }
  for (auto _ : state) {
    auto review = w.go(corvane::sync::review_experience_versions(w.application(), w.id));
    benchmark::DoNotOptimize(review);
    if (!review) state.SkipWithError(review.error().code.c_str());
  }
}
BENCHMARK(BM_ReviewVersions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace corvane::bench::library_review_bench
