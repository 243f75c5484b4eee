// The editor's store commands against bare baselines in the same run: `window_load` of 500
// and of 5,000 experiences of 200 nodes against reading their files, one `save_experience` against one
// bare atomic write of its record (both also paired per iteration: the "ratio" counters),
// 1,000 empty operations through the worker gate against 1,000 direct calls, and the store's
// open at sign-in of 10,000 experiences against reading their files. The load runs
// with 4 blocking threads and with 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "bench_support.hpp"
#include "support/scope_stand_ins.hpp"
#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "sync/experience_commands.hpp"
#include "app/experience_store_host.hpp"
#include "app/settings_bodies.hpp"
#include "app/setup.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/store_files.hpp"
#include "experience_storage/worker.hpp"
#include "foundation/clock.hpp"

namespace corvane::bench::experience_commands_bench {

namespace es = corvane::experience_storage;
namespace fs = std::filesystem;
using corvane::Json;

// Makes a straight chain of story nodes. The seed goes into the name and each node's y, so
// experiences differ in content: content_of(200, 3) has 200 nodes at y = 0.75 and 199 edges.
es::ExperienceContent content_of(int nodes, int seed) {
  es::ExperienceContent c;
  c.name = "Experience " + std::to_string(seed);
  for (int i = 0; i < nodes; ++i) {
    c.nodes.push_back(Json{{"id", "n" + std::to_string(i)},
                           {"type", "story"},
                           {"position", {{"x", i * 1.5}, {"y", seed * 0.25}}},
                           {"data", {{"story_html", "<p>Step " + std::to_string(i) + "</p>"}, {"duration", i}}}});
    // The first node has no predecessor, so edges are numbered from e1, which links n0 to n1.
    if (i > 0)
      c.edges.push_back(Json{{"id", "e" + std::to_string(i)}, {"source", "n" + std::to_string(i - 1)}, {"target", "n" + std::to_string(i)}});
  }
  return c;
}

// A set-up program on a scratch data home, signed in, with `count` experiences stored.
struct Program {
  // The steps build on each other: the storage host is redirected before set-up, the scope is
  // activated before the store is opened, and the store is open before experiences are created. A
  // failed step aborts, since figures from a half-built program would mean nothing.
  Program(int count, int nodes, std::size_t blocking_threads = corvane::Runtime::Options{}.blocking_threads) {
    std::string t = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and `t`
    // holds the real directory name afterwards.
    if (!::mkdtemp(t.data())) std::abort();
    home = t;
    // The program's own runtime: the listing spreads its records over the whole blocking pool.
    runtime = std::make_shared<corvane::Runtime>(corvane::Runtime::Options{.blocking_threads = blocking_threads});
    // A window that takes the events, as the signed-in program has.
    app = std::make_shared<corvane::app::Application>(runtime, std::make_shared<corvane::SystemClock>(),
                                                      corvane::app::AppSettings{}, &shell);
    corvane::storage::StorageHost host = corvane::storage::default_storage_host();
    // Sends the program's data under the scratch directory instead of the default data home. The
    // lambda keeps its own copy of the path.
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    app->manage(std::make_shared<corvane::storage::StorageHost>(std::move(host)));
    corvane::app::SetupEnvironment env = corvane::test_support::stand_in_environment("Controller-bench");
    if (!corvane::app::run_setup(*app, env)) std::abort();
    corvane::test_support::register_stand_in_scope_services(*app);
    corvane::app::install_settings_commands(*app);
    corvane::sync::install_experience_commands(*app);
    auto& manager = app->state<corvane::storage::StorageManager>();
    if (!manager.activate_scope(app->state<corvane::storage::StorageHost>(), "user-1", "Ada", "loc-1")) std::abort();
    store_host = std::make_unique<corvane::app::AppExperienceStoreHost>(*app);
    if (!app->state<es::ExperienceStorage>().open(*store_host)) std::abort();
    // Taken only after activate_scope has succeeded, because the result is dereferenced without a
    // check. The file paths used by the baselines come from this scope.
    scope = *manager.current_scope(app->state<corvane::storage::StorageHost>());
    for (int i = 0; i < count; ++i) {
      const std::string id = es::new_uuid_v4();
      auto content = content_of(nodes, i);
      // Captures `id` and `content` by reference, which holds because the worker operation hands
      // back its result before this round of the loop ends.
      auto body = [&](es::OperationContext& ctx) { return es::create_local_experience(ctx, id, content); };
      auto created = es::storage_worker_operation(app->state<es::ExperienceStorage>(), *store_host, scope, body);
      if (!created) std::abort();
      ids.push_back(id);
      // Kept at the same index as the id. A save has to name the hash it expects to replace, and
      // BM_SaveExperience starts from this one.
      hashes.push_back(created->sync.content_hash);
    }
  }
  ~Program() {
    // The runtime's threads are stopped and joined before the directory goes, so no task is still
    // writing files while remove_all walks it.
    runtime->stop();
    runtime->join();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Runs an installed asynchronous command by name and blocks until its answer is there. The name
  // must have both a spec and an async handler, as both are dereferenced. Call it from outside the
  // runtime's threads: one that waited here could be the one the task needs.
  corvane::platform::CommandAnswer call(std::string_view name, Json args) {
    const auto* spec = corvane::app::find_command(name);
    auto handler = app->commands().async_handler(name);
    auto task = (*handler)(app, *spec, std::move(args));
    return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
  }
  // Must follow the store's layout on disk, because the bare reads and writes find the record
  // files through it.
  fs::path experience_dir(std::size_t i) const { return scope.location_dir / "experiences" / ids[i]; }

  fs::path home;
  corvane::bench::QuietShell shell;
  std::shared_ptr<corvane::Runtime> runtime;
  std::shared_ptr<corvane::app::Application> app;
  // Built on `*app`, so it is declared after `app` and destroyed before it.
  std::unique_ptr<corvane::app::AppExperienceStoreHost> store_host;
  corvane::storage::StorageScope scope;
  std::vector<std::string> ids;
  std::vector<std::string> hashes;
};

// One per number of experiences and size of the blocking pool the listing spreads over.
Program& loaded_program(std::size_t blocking_threads, int count = 500) {
  // Programs stay until the process ends, because the library may call a benchmark function
  // several times while it settles the iteration count, and writing hundreds of experiences each
  // time would take far longer than the measurement.
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<Program>> programs;
  // A new key yields a null pointer, which the next line fills. {500, 4} and {500, 1} are separate
  // programs with separate directories. The node count is not in the key, so it has to stay the
  // same for every caller.
  auto& p = programs[{count, blocking_threads}];
  if (!p) p = std::make_unique<Program>(count, 200, blocking_threads);
  return *p;
}
// One experience of 200 nodes, shared by the save, atomic write and gate benchmarks. Saves change
// it, so its stored hash has to be kept up to date.
Program& small_program() {
  static Program program(1, 200);
  return program;
}

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up only
// as a smaller byte count.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bare reads of every experience's two files; seconds.
double read_all_files(Program& p) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < p.ids.size(); ++i) {
    bytes += read_all(p.experience_dir(i) / "current.json").size();
    bytes += read_all(p.experience_dir(i) / "view.json").size();
  }
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One atomic write of `bytes` beside the record, the plain way; seconds.
double bare_atomic_write(Program& p, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path target = p.experience_dir(0) / "bench-copy.json";
  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system and can replace the target in a single step.
  const fs::path temp = p.experience_dir(0) / ".bench-copy.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Also catches a failed open: writing to descriptor -1 returns -1, which differs from the size.
  // The fsync that follows comes before the rename, so the final name does not point at data that
  // has yet to reach the disk.
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  fs::rename(temp, target);
  // The rename is a change to the directory, so the directory is synced too; without that, a power
  // loss could undo it.
  int dir = ::open(p.experience_dir(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dir);
  ::close(dir);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The disk's speed drifts while other work shares it: each load is paired with the bare
// reads made right after it, and the "ratio" counter is the quotient of the sums.
void window_load_beside_reads(benchmark::State& state, Program& p) {
  double load_s = 0, bare_s = 0;
  for (auto _ : state) {
    // Timed by hand because the ratio needs the load and the reads as separate sums, which the
    // library's single timer cannot give.
    const auto start = std::chrono::steady_clock::now();
    auto answer = p.call("window_load", Json::object());
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A good load answers with raw bytes; any other kind marks the benchmark as failed, with the
    // answer's body as the message.
    if (answer.kind != corvane::platform::CommandAnswer::Kind::bytes) state.SkipWithError(answer.body.c_str());
    benchmark::DoNotOptimize(answer.body);
    // Keeps the paired reads out of the library's own time, so the reported time is the load's.
    state.PauseTiming();
    bare_s += read_all_files(p);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["window_load_ms"] = 1e3 * load_s / n;
  state.counters["bare_reads_ms"] = 1e3 * bare_s / n;
  // Dividing the sums weights slow iterations more than averaging quotients would. Loads of 30 and
  // 40 ms beside reads of 10 and 40 ms give 70 / 50 = 1.4, while the mean of 3 and 1 is 2.
  state.counters["ratio"] = bare_s > 0 ? load_s / bare_s : 0;
}

void BM_WindowLoad500Experiences(benchmark::State& state) {
  window_load_beside_reads(state, loaded_program(static_cast<std::size_t>(state.range(0))));
}
// The argument is the size of the blocking pool; the number of experiences stays at the default
// 500.
BENCHMARK(BM_WindowLoad500Experiences)->ArgName("blocking_threads")->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

// A large library, with the program's own pool.
void BM_WindowLoad5000Experiences(benchmark::State& state) {
  window_load_beside_reads(state, loaded_program(corvane::Runtime::Options{}.blocking_threads, 5000));
}
BENCHMARK(BM_WindowLoad5000Experiences)->Unit(benchmark::kMillisecond)->Iterations(5);

// The store's open as the signed-in program runs it (its host spreading the experiences over
// the blocking pool), beside reading every file of the same experiences bare on one thread in
// the same iterations. 10,000 experiences of 20 nodes.
void BM_SignInOpen10000Experiences(benchmark::State& state) {
  // Kept apart from loaded_program, which always uses 200 nodes. Being static, the 10,000
  // experiences are written once, ahead of the timed loop.
  static Program p(10000, 20);
  std::vector<fs::path> files;
  // The list is made before the loop, so the floor measures reading alone and not the directory
  // walk.
  for (const auto& f : fs::recursive_directory_iterator(p.scope.location_dir / "experiences"))
    if (f.is_regular_file()) files.push_back(f.path());
  auto& storage = p.app->state<es::ExperienceStorage>();
  double open_s = 0, floor_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The constructor has already opened this store once, so each iteration opens it again over
    // the same files.
    if (auto opened = storage.open(*p.store_host); !opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    // Ends the open and starts the floor. The timer is not paused here, so the library's own time
    // covers both parts; the counters tell them apart.
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (const auto& f : files) bytes += read_all(f).size();
    benchmark::DoNotOptimize(bytes);
    open_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = 1e3 * open_s / n;
  state.counters["floor_ms"] = 1e3 * floor_s / n;
  state.counters["ratio"] = floor_s > 0 ? open_s / floor_s : 0;
}
BENCHMARK(BM_SignInOpen10000Experiences)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Baseline_Read500ExperienceFiles(benchmark::State& state) {
  // Uses the default pool size as its key, so it shares a program with BM_WindowLoad500Experiences
  // when that size is one of its arguments.
  Program& p = loaded_program(corvane::Runtime::Options{}.blocking_threads);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
      bytes += read_all(p.experience_dir(i) / "current.json").size();
      bytes += read_all(p.experience_dir(i) / "view.json").size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Baseline_Read500ExperienceFiles)->Unit(benchmark::kMillisecond);

void BM_SaveExperience(benchmark::State& state) {
  Program& p = small_program();
  std::uint64_t n = 0;
  double save_s = 0, bare_s = 0;
  // Read once before any save in this call, so each bare write puts down the same bytes: the
  // record as it stood at the start.
  const std::string record_bytes = read_all(p.experience_dir(0) / "current.json");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The name changes with each save, so successive patches differ, and the expected hash is the
    // one the previous save returned.
    Json args{{"experienceId", p.ids[0]},
              {"expectedContentHash", p.hashes[0]},
              {"patch", {{"name", "Saved " + std::to_string(++n)}}},
              {"reason", "editor_exit"},
              {"initialized", true},
              {"viewport", {{"x", 1}, {"y", 2}, {"zoom", 1}}}};
    auto answer = p.call("save_experience", std::move(args));
    auto summary = corvane::parse_json(answer.body);
    if (answer.kind != corvane::platform::CommandAnswer::Kind::json || !summary) {
      state.SkipWithError(answer.body.c_str());
      break;
    }
    // Stored in the shared program, not in a local, because a later call of this function goes on
    // from the same record. Parsing the answer falls inside the measured save time.
    p.hashes[0] = (*summary)["sync"]["content_hash"].get<std::string>();
    save_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    bare_s += bare_atomic_write(p, record_bytes);
    state.ResumeTiming();
  }
  // Leaves the experience's directory without the bench's copy. If the loop stopped before the
  // first bare write there is no such file, and remove just returns false.
  fs::remove(p.experience_dir(0) / "bench-copy.json");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["save_us"] = 1e6 * save_s / iterations;
  state.counters["atomic_write_us"] = 1e6 * bare_s / iterations;
  state.counters["ratio"] = bare_s > 0 ? save_s / bare_s : 0;
}
BENCHMARK(BM_SaveExperience)->Unit(benchmark::kMicrosecond);

void BM_Baseline_AtomicWriteOfTheRecord(benchmark::State& state) {
  Program& p = small_program();
  // Must be the same name that bare_atomic_write uses, or the copy is left behind.
  const fs::path target = p.experience_dir(0) / "bench-copy.json";
  const std::string bytes = read_all(p.experience_dir(0) / "current.json");
  for (auto _ : state) benchmark::DoNotOptimize(bare_atomic_write(p, bytes));
  fs::remove(target);
}
BENCHMARK(BM_Baseline_AtomicWriteOfTheRecord)->Unit(benchmark::kMicrosecond);

void BM_Gate1000EmptyOperations(benchmark::State& state) {
  Program& p = small_program();
  // The worker holds plain pointers to the store, the pool and the host. They stay valid because
  // small_program's Program is static.
  auto worker = std::make_shared<es::StorageWorker>(
      es::StorageWorker{&p.app->state<es::ExperienceStorage>(), &p.runtime->blocking_pool(), p.store_host.get()});
  const es::ScopedStorageHandle handle{worker, p.scope};
  // The coroutine reads `handle` through this lambda object, so the lambda must outlive it; the
  // get() below waits for the coroutine to finish first.
  auto thousand = [handle]() -> boost::asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 1000; ++i) {
      // Each operation is awaited before the next begins, so the figure is the round trip of 1,000
      // passes in sequence, not the gate's throughput under parallel load.
      auto r = co_await es::run_storage_operation(handle, [](es::OperationContext&) -> std::expected<int, std::string> { return 1; });
      // A failed operation adds 0, so the total is 1,000 only if each one succeeded.
      total += r.value_or(0);
    }
    co_return total;
  };
  for (auto _ : state) {
    int total = boost::asio::co_spawn(p.runtime->executor(), thousand(), boost::asio::use_future).get();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Gate1000EmptyOperations)->Unit(benchmark::kMicrosecond);

void BM_Baseline_1000DirectCalls(benchmark::State& state) {
  Program& p = small_program();
  auto& storage = p.app->state<es::ExperienceStorage>();
  auto body = [](es::OperationContext&) -> std::expected<int, std::string> { return 1; };
  // Built once outside the loop, so the baseline pays for the calls and not for making a context.
  es::OperationContext context{storage, *p.store_host, p.scope, p.scope.location_dir};
  for (auto _ : state) {
    int total = 0;
    for (int i = 0; i < 1000; ++i) {
      // Makes the compiler assume the context may have changed before each call; otherwise it
      // could fold the whole loop into the constant 1,000.
      benchmark::DoNotOptimize(context);
      total += body(context).value_or(0);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Baseline_1000DirectCalls)->Unit(benchmark::kMicrosecond);

}  // namespace corvane::bench::experience_commands_bench
