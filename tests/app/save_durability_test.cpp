// A process that answers a stream of saves through the real command bodies is killed with
// SIGKILL; after each kill the store opens, every experience loads, and each experience holds
// its last answered save (or the one that was in flight).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/scope_stand_ins.hpp"
#include "sync/experience_commands.hpp"
#include "app/experience_store_host.hpp"
#include "app/settings_bodies.hpp"
#include "app_core_support.hpp"
#include "experience_storage/experience_storage.hpp"

namespace corvane::app::core_test {
namespace {

// Carries the data home to the child process. In an ordinary run it is unset and the child test
// skips itself.
constexpr const char* kChildEnv = "CORVANE_SAVE_STREAM_HOME";
// Saves take these ids in turn, so the next save of the same id comes kIds.size() saves later. The
// check after the kill relies on that step.
const std::vector<std::string> kIds = {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                       "9b2f0a34-5c1d-4e8a-b7f6-1d2e3f405162"};

// An application on a data home of its own, signed in to one scope with its store opened.
struct StoreProcess {
  // Runs in the child and again in the parent after each kill, on the same home, so the second run
  // opens whatever the kill left on disk. Failures are kept in setup and opened instead of being
  // asserted here; callers check both before they send a command.
  explicit StoreProcess(const std::filesystem::path& home) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 2});
    AppSettings settings;
    // A loopback address, so requests to the cloud stay on this machine.
    settings.cloud_base_url = "http://127.0.0.1:1";
    app = std::make_shared<Application>(runtime, std::make_shared<ManualClock>(), settings, &shell);
    storage::StorageHost host = storage::default_storage_host();
    // The path is captured by value: the host keeps the function after the constructor's argument
    // may be gone.
    host.data_home = [home]() -> std::expected<std::filesystem::path, std::string> { return home; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    install_core_commands(*app);
    install_settings_commands(*app);
    sync::install_experience_commands(*app);
    SetupEnvironment env = test_support::stand_in_environment(kTestControllerId);
    setup = run_setup(*app, env).has_value();
    if (setup) test_support::register_stand_in_scope_services(*app);
    // The same user and location on every start lead a restarted process back to the store the
    // killed one was writing. The && skips the activation when set-up has failed.
    setup = setup &&
            app->state<storage::StorageManager>()
                .activate_scope(app->state<storage::StorageHost>(), "user-1", "Ada", "loc-1")
                .has_value();
    AppExperienceStoreHost store_host(*app);
    if (setup) opened = app->state<experience_storage::ExperienceStorage>().open(store_host);
  }
  // Stops and joins the runtime's threads before any member is destroyed. A child ended by SIGKILL
  // does not get here, so nothing is flushed or closed for it.
  ~StoreProcess() {
    runtime->stop();
    runtime->join();
  }
  // Turns the callback answer into a blocking call, with no time limit. The callback shares
  // ownership of the promise, so the promise stays alive until set_value has returned, even if the
  // waiting thread wakes and leaves first.
  platform::CommandAnswer call(std::string name, std::string args) {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    sign_in_gate(*app, platform::CommandCall{std::move(name), std::move(args)},
                 [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    future.wait();
    return future.get();
  }
  // A body that is not JSON becomes a null value, which the parent tests report through their
  // check for "experiences".
  Json load() { return parse_json(call("window_load", "{}").body).value_or(Json()); }

  // Declared first so that it is destroyed last: the application holds a plain pointer to it.
  RecordingShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Application> app;
  bool setup = false;
  // Starts as an error, so a process whose set-up failed does not pass for one with an open store.
  std::expected<void, std::string> opened = std::unexpected(std::string("not opened"));
};

// The name is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters.
std::string content_json(const std::string& name) {
  return R"({"name":")" + name +
         R"(","start_message":"","initialized":false,"archived":false,"viewport":{"x":0,"y":0,"zoom":1},)"
         R"("nodes":[{"id":"s","type":"start","position":{"x":0,"y":0},"data":{}}],"edges":[],"label":null})";
}

// Runs only as the child of the test below: saves until killed, one line per answered save.
TEST(SaveStreamChild, SavesUntilKilled) {
  const char* home = std::getenv(kChildEnv);
  if (!home) GTEST_SKIP() << "runs as the child of the durability test";
  StoreProcess p(home);
  ASSERT_TRUE(p.setup && p.opened);
  Json loaded = p.load();
  std::map<std::string, std::string> hashes;
  for (const auto& id : kIds) {
    // In the first round the experiences do not exist yet and are created below. Later rounds find
    // them and take over the stored hash, because each save must name the content hash it builds
    // on.
    const Json* record = find_member(loaded["experiences"], id);
    if (record) {
      hashes[id] = (*record)["sync"]["content_hash"].get<std::string>();
      continue;
    }
    auto created = p.call("create_experience", R"({"experienceId":")" + id + R"(","content":)" + content_json("new") + "}");
    ASSERT_EQ(created.kind, platform::CommandAnswer::Kind::json) << created.body;
    hashes[id] = parse_json(created.body).value()["sync"]["content_hash"].get<std::string>();
  }
  // The process id keeps the names of different rounds apart; the counter after the dash gives the
  // order within one round. Process 4711 writes 4711-0, 4711-1 and so on.
  const std::string run = std::to_string(::getpid());
  for (std::uint64_t i = 0;; ++i) {
    const std::string& id = kIds[i % kIds.size()];
    const std::string name = run + "-" + std::to_string(i);
    // The counter goes into both the name and the node's x position, so each save changes the
    // content and its nodes.
    auto saved = p.call("save_experience", R"({"experienceId":")" + id + R"(","expectedContentHash":")" + hashes[id] +
                                               R"(","patch":{"name":")" + name + R"(","nodes":[{"id":"s","type":"start",)" +
                                               R"("position":{"x":)" + std::to_string(i) + R"(,"y":0},"data":{}}]},)" +
                                               R"("reason":"editor_exit","initialized":true,"viewport":{"x":1,"y":1,"zoom":1}})");
    ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
    // The answer's hash is what the next save of this id, three turns on, has to send as
    // expectedContentHash.
    hashes[id] = parse_json(saved.body).value()["sync"]["content_hash"].get<std::string>();
    const std::string line = id + " " + name + "\n";
    // Written straight to the descriptor: a line left in a stdio buffer would be lost with the
    // kill. It follows the answer, so each line the parent reads stands for an answered save.
    ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

// All rounds share one home, so from the second round on the child starts from a store that has
// already been through a kill and a reopening.
TEST(SaveDurability, KilledDuringAStreamOfSavesLosesNoAnsweredSave) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/corvane-save-stream-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its standard output into the pipe and runs this same binary again, filtered
    // to the one child test, so it begins without the parent's state. If exec fails, _exit ends it
    // before it can carry on as a second copy of this test.
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv(kChildEnv, home.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=SaveStreamChild.SavesUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // At least five lines, so each of the three ids has an answered save before the kill: five
    // lines cover the ids in the order 1, 2, 3, 1, 2.
    const int wanted = std::uniform_int_distribution<int>(5, 40)(random);
    std::map<std::string, std::string> answered;
    // pending keeps the unfinished tail of a line until a later read completes it.
    std::string pending, last_id;
    int lines = 0;
    char buffer[4096];
    // gtest prints its banner to the same stream; only "<id> <name>" lines count.
    while (lines < wanted) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // Zero means the child has ended. The parent closed its own copy of the write end above;
      // with that still open, the read would wait forever instead.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read can bring several lines, so lines may go past wanted; the extra ones are recorded
      // as well.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string id, name;
        if (line >> id >> name && std::find(kIds.begin(), kIds.end(), id) != kIds.end()) {
          answered[id] = name;
          last_id = id;
          ++lines;
        }
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    // Checked after the kill, the wait and the close, so a failure here leaves no child running
    // and no descriptor open.
    ASSERT_GE(lines, wanted) << "the child stopped early in round " << round;

    StoreProcess after(home);
    ASSERT_TRUE(after.setup);
    ASSERT_TRUE(after.opened) << after.opened.error();
    Json loaded = after.load();
    ASSERT_TRUE(loaded.contains("experiences")) << "round " << round;
    for (const auto& [id, name] : answered) {
      const std::string stored = loaded["experiences"][id]["content"]["name"].get<std::string>();
      if (id == last_id) {
        EXPECT_EQ(stored, name) << "round " << round;
        continue;
      }
      // Another experience may also hold the save that was in flight when the kill came.
      const auto dash = name.rfind('-');
      // If the newest line read is save 7, for the second id, that id must hold 7 exactly. The
      // third id was last answered with save 5 and may also hold 5 + 3 = 8.
      const std::string in_flight = name.substr(0, dash + 1) + std::to_string(std::stoull(name.substr(dash + 1)) + kIds.size());
      EXPECT_TRUE(stored == name || stored == in_flight) << "round " << round << ": " << stored << " vs " << name;
    }
  }
  // With an error code, a failed clean-up neither throws nor fails the test. A failed ASSERT
  // returns earlier and leaves the folder in place.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// A variable of its own, so setting it wakes the create child and not the save child.
constexpr const char* kCreateChildEnv = "CORVANE_CREATE_STREAM_HOME";

// Large enough that the writes of one create take a while, so kills land inside them too.
std::string padded_content_json(const std::string& name) {
  // The note adds 131072 characters. The viewport's zoom of 2 is read back after the kill to show
  // that the view was stored too.
  return R"({"name":")" + name +
         R"(","start_message":"","initialized":true,"archived":false,"viewport":{"x":5,"y":6,"zoom":2},)"
         R"("nodes":[{"id":"s","type":"start","position":{"x":0,"y":0},"data":{"note":")" +
         std::string(128 * 1024, 'x') + R"("}}],"edges":[],"label":null})";
}

// Runs only as the child of the test below: creates experiences until killed, announcing each
// before it asks and after it was answered.
TEST(CreateStreamChild, CreatesUntilKilled) {
  const char* home = std::getenv(kCreateChildEnv);
  if (!home) GTEST_SKIP() << "runs as the child of the durability test";
  StoreProcess p(home);
  ASSERT_TRUE(p.setup && p.opened);
  std::mt19937_64 random(std::random_device{}());
  for (;;) {
    // 32 hex digits, four dashes and the terminating zero make 37.
    char id[37];
    // The literal 4 and 8 put the version and variant digits where a random UUID has them; the
    // masks keep each group to its width, such as 0xfff for the three digits after the 4.
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random() & 0xffff), static_cast<unsigned>(random() & 0xfff),
                  static_cast<unsigned>(random() & 0xfff), static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    // Announced before the request, so the parent knows which id to look for when the kill comes
    // before the answer.
    const std::string asking = std::string("creating ") + id + "\n";
    ASSERT_EQ(::write(1, asking.data(), asking.size()), static_cast<ssize_t>(asking.size()));
    auto created = p.call("create_experience", std::string(R"({"experienceId":")") + id + R"(","content":)" +
                                                   padded_content_json(std::string("made-") + id) + "}");
    ASSERT_EQ(created.kind, platform::CommandAnswer::Kind::json) << created.body;
    const std::string answered = std::string("created ") + id + "\n";
    ASSERT_EQ(::write(1, answered.data(), answered.size()), static_cast<ssize_t>(answered.size()));
  }
}

// After each kill the store opens and lists every answered experience; the one in flight is
// there whole (record, view and its queued revision) or not at all, and no half-made folder or
// temporary is left in "experiences".
TEST(CreateDurability, KilledInsideCreatesLeavesEachExperienceWholeOrAbsent) {
  char tmpl[] = "/tmp/corvane-create-stream-XXXXXX";
  const std::filesystem::path home = mkdtemp(tmpl);
  std::mt19937 random(std::random_device{}());
  // Kept across the rounds, so an experience answered in the first round must still be there after
  // the last kill.
  std::set<std::string> answered;
  int whole = 0, absent = 0;
  for (int round = 0; round < 16; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv(kCreateChildEnv, home.c_str(), 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=CreateStreamChild.CreatesUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    const int wanted = std::uniform_int_distribution<int>(1, 3)(random);
    // in_flight is the id announced but not yet answered. It is empty when the kill falls between
    // an answer and the next announcement.
    std::string pending, in_flight;
    int lines = 0;
    char buffer[4096];
    while (lines < wanted) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string word, id;
        if (!(line >> word >> id)) continue;
        if (word == "creating") in_flight = id;
        // Both the word and the id must match, which also passes over the lines gtest prints.
        if (word == "created" && id == in_flight) {
          answered.insert(id);
          in_flight.clear();
          ++lines;
        }
      }
    }
    // The next create has begun or is about to: land the kill somewhere inside it.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Whatever the pipe still holds was written before the kill.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) pending.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Parses what arrived after the counting loop, beginning with any half line it left in
    // pending. These creates join answered but not lines, which counts progress before the kill. A
    // last line without its newline is ignored.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string word, id;
      if (!(line >> word >> id)) continue;
      if (word == "creating") in_flight = id;
      if (word == "created" && id == in_flight) {
        answered.insert(id);
        in_flight.clear();
      }
    }
    ASSERT_GE(lines, wanted) << "the child stopped early in round " << round;

    StoreProcess after(home);
    ASSERT_TRUE(after.setup);
    ASSERT_TRUE(after.opened) << after.opened.error();
    Json loaded = after.load();
    ASSERT_TRUE(loaded.contains("experiences")) << "round " << round << ": " << dump_compact(loaded).substr(0, 300);
    const Json& listed = loaded["experiences"];
    for (const auto& id : answered) {
      // An ASSERT, because the next line indexes a const object, where the key has to exist.
      ASSERT_TRUE(listed.contains(id)) << "round " << round << " lost " << id;
      EXPECT_EQ(listed[id]["content"]["name"], "made-" + id);
    }
    // With 7 answered experiences the list holds 7, or 8 if the one in flight is among them. Any
    // other entry breaks the count.
    EXPECT_EQ(listed.size(), answered.size() + (listed.contains(in_flight) ? 1u : 0u)) << "round " << round;
    const auto experiences = after.app->state<storage::StorageManager>().current_scope(after.app->state<storage::StorageHost>())
                                 ->location_dir / "experiences";
    // Nothing half-made had to be set aside: the create itself is all or nothing.
    EXPECT_FALSE(std::filesystem::exists(experiences.parent_path() / "experiences-quarantine")) << "round " << round;
    for (const auto& entry : std::filesystem::directory_iterator(experiences)) {
      if (!entry.is_directory()) continue;
      // A leading dot marks a creation's temporary folder; every other folder must hold its record
      // file.
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name.front(), '.') << "a creation's temporary folder survived the open: " << name;
      EXPECT_TRUE(std::filesystem::exists(entry.path() / "current.json")) << name;
    }
    // An empty in_flight fits neither branch, so whole and absent together can come to less than
    // the number of rounds.
    if (!in_flight.empty() && listed.contains(in_flight)) {
      ++whole;
      const Json& record = listed[in_flight];
      EXPECT_EQ(record["content"]["name"], "made-" + in_flight);
      // The view sent with the create, and the import revision queued for upload.
      EXPECT_EQ(record["content"]["viewport"]["zoom"], 2);
      const auto pending_dir = experiences / in_flight / "pending";
      ASSERT_TRUE(std::filesystem::exists(experiences / in_flight / "view.json"));
      std::size_t revisions = 0;
      // Names with a leading dot are not counted as revisions.
      for (const auto& file : std::filesystem::directory_iterator(pending_dir)) revisions += file.path().filename().string().front() != '.';
      EXPECT_EQ(revisions, 1u) << "round " << round;
      // Found whole once, it must survive the following rounds too, and their expected count
      // includes it.
      answered.insert(in_flight);
    } else if (!in_flight.empty()) {
      ++absent;
      // Absent from the list is not enough: no folder may remain on disk either.
      EXPECT_FALSE(std::filesystem::exists(experiences / in_flight)) << "round " << round;
    }
  }
  // Both outcomes are allowed; the test only asks that every kill gave one of them.
  RecordProperty("whole", whole);
  RecordProperty("absent", absent);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace corvane::app::core_test
