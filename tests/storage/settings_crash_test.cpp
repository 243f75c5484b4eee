// Crash safety and inter-process exclusion of settings commits, with real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "settings_support.hpp"
#include "storage/remembered_devices.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using K = SettingsStoreKind;

// Large enough that a write takes a while, so kills land inside commits too.
const std::string kPad(256 * 1024, 'x');

// Runs `body` in a child process that dies with the parent; gives the child's pid.
template <class F>
pid_t spawn(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(body());
  }
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct ChildStore {
  StorageHost host;
  StorageManager manager;
  SettingsStorage settings;
  StorageScope scope;

  explicit ChildStore(const fs::path& home) : host(host_at(home)) {}
  bool open() {
    if (!manager.activate_scope(host, "user-1", "Ada", "loc-1")) return false;
    auto current = manager.current_scope(host);
    if (!current) return false;
    scope = *current;
    return true;
  }
  SettingsAccess access() { return SettingsAccess{settings, manager, nullptr}; }
};

// The writer's only states: {"rfid_tag_names": {"counter": "<n>", "pad": kPad}}.
std::optional<long> counter_in(const fs::path& file, std::string& problem) {
  auto read = read_store_file(file);
  if (!read) {
    problem = read.error();
    return std::nullopt;
  }
  if (read->missing) return -1;
  auto section = store_section(K::rfid_tag_names, read->document);
  if (!section || !validate_section(K::rfid_tag_names, *section)) {
    problem = "bad section: " + dump_compact(read->document).substr(0, 200);
    return std::nullopt;
  }
  if (section->size() != 2 || (*section)["pad"] != kPad) {
    problem = "unexpected content";
    return std::nullopt;
  }
  return std::stol((*section)["counter"].get<std::string>());
}

TEST(SettingsCrashSafety, KilledCommitsLeaveTheOldOrTheNewStateNeverACorruptFile) {
  ScratchDir home;
  ChildStore probe(home.path());
  ASSERT_TRUE(probe.open());
  const fs::path file = SettingsStorage::store_path(probe.scope, K::rfid_tag_names);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);

  long last = -1;
  int progressed = 0;
  // On a loaded machine a writer may not reach its first commit within the short kill window:
  // keep going, with longer windows, until some round saw a commit.
  std::uniform_int_distribution<int> long_delay_us(50000, 300000);
  for (int round = 0; round < 40 || (progressed == 0 && round < 80); ++round) {
    const pid_t child = spawn([&] {
      ChildStore store(home.path());
      if (!store.open()) return 3;
      for (;;) {
        auto done = store.access().run_operation(store.scope, K::rfid_tag_names, "set_name", true, [&](Json& s) {
          const long current = s.contains("counter") ? std::stol(s["counter"].get<std::string>()) : -1;
          s["counter"] = std::to_string(current + 1);
          s["pad"] = kPad;
          return std::expected<void, std::string>{};
        });
        if (!done) return 5;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round < 40 ? delay_us(rng) : long_delay_us(rng)));
    ::kill(child, SIGKILL);
    const int code = wait_exit_code(child);
    ASSERT_EQ(code, 128 + SIGKILL) << "writer stopped on its own in round " << round;

    std::string problem;
    auto now = counter_in(file, problem);
    ASSERT_TRUE(now.has_value()) << "round " << round << ": " << problem;
    ASSERT_GE(*now, last) << "a committed state was lost in round " << round;
    if (*now > last) ++progressed;
    last = *now;
  }
  EXPECT_GT(progressed, 0);
  // A kill never leaves the lock held: one more commit goes through at once.
  auto done = set_name(probe.access(), probe.scope, K::rfid_tag_names, "after", "ok");
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
}

TEST(SettingsCrashSafety, TwoProcessesCommittingToOneStoreLoseNoUpdate) {
  ScratchDir home;
  constexpr int kEach = 40;
  auto writer = [&](int id) {
    return spawn([&, id] {
      ChildStore store(home.path());
      if (!store.open()) return 3;
      for (int i = 0; i < kEach; ++i) {
        // Each change reads the file afresh under the lock, so the other process's keys stay.
        if (!set_name(store.access(), store.scope, K::shelly_device_names,
                      "p" + std::to_string(id) + "-" + std::to_string(i), "name"))
          return 5;
      }
      return 0;
    });
  };
  const pid_t a = writer(1);
  const pid_t b = writer(2);
  EXPECT_EQ(wait_exit_code(a), 0);
  EXPECT_EQ(wait_exit_code(b), 0);

  ChildStore probe(home.path());
  ASSERT_TRUE(probe.open());
  auto names = probe.access().read<std::map<std::string, std::string>>(probe.scope, K::shelly_device_names);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(names->size(), 2u * kEach);
  for (int id : {1, 2})
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(names->contains("p" + std::to_string(id) + "-" + std::to_string(i))) << id << "-" << i;
}

// Dies inside a replacement: the temporary holds its bytes, the rename never comes.
class DyingFiles final : public FileOps {
 public:
  std::error_code sync(int) override { ::_exit(0); }
};

// The temporaries that interrupted replacements of `file` left beside it.
std::vector<std::string> temporaries_of(const fs::path& file) {
  std::vector<std::string> out;
  const std::string prefix = "." + file.filename().string() + ".";
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettingsCrashSafety, OpeningTheStoresRemovesWhatInterruptedWritesLeft) {
  ScratchDir home;
  ChildStore probe(home.path());
  ASSERT_TRUE(probe.open());
  std::vector<fs::path> files;
  for (K store : kAllSettingsStores) files.push_back(SettingsStorage::store_path(probe.scope, store));
  files.push_back(RememberedDeviceStorage::file_path(probe.scope));

  // Each write its own process, killed in the middle of its replacement (no file exists yet, so
  // every one of them writes).
  constexpr int kInterrupted = 50;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (int i = 0; i < kInterrupted; ++i) {
      const pid_t child = spawn([&] {
        DyingFiles dying;
        ChildStore store(home.path());
        if (!store.open()) return 3;
        if (f < kAllSettingsStores.size()) {
          SettingsStorage settings(dying);
          auto done = settings.run_operation(store.manager, nullptr, store.scope, kAllSettingsStores[f], "set_name", true,
                                             [](Json&) { return std::expected<void, std::string>{}; });
          return done ? 4 : 5;
        }
        std::uint64_t counter = 0;
        auto done = RememberedDeviceStorage::transact(store.manager, store.scope,
                                                      remembered_op::Remember{OfflineDevice{"A1B2C3D4", "Tablet", "Unknown"}},
                                                      counter, dying);
        return done ? 4 : 5;
      });
      ASSERT_EQ(wait_exit_code(child), 0) << files[f] << " write " << i << " was not interrupted";
    }
    ASSERT_EQ(temporaries_of(files[f]).size(), static_cast<std::size_t>(kInterrupted)) << files[f];
  }
  // What is not such a temporary stays: a near-miss name, another file's, one written after the open began.
  const fs::path rooms = SettingsStorage::store_path(probe.scope, K::rooms);
  write_text(rooms.parent_path() / ".rooms.json.abc12", "x");
  write_text(rooms.parent_path() / ".notes.json.abc123", "x");
  write_text(rooms.parent_path() / ".rooms.json.later1", "x");
  fs::last_write_time(rooms.parent_path() / ".rooms.json.later1", fs::file_time_type::clock::now() + std::chrono::hours(1));

  // Opening: the account scope's initialisation of every store.
  for (K store : kAllSettingsStores) {
    auto initialized = initialize_store(probe.access(), probe.scope, store);
    ASSERT_TRUE(initialized) << initialized.error();
  }
  RememberedDeviceStorage remembered;
  auto initialized = remembered.run_operation(probe.manager, probe.scope, remembered_op::Initialize{});
  ASSERT_TRUE(initialized) << initialized.error();

  for (const auto& file : files) {
    EXPECT_TRUE(fs::exists(file)) << file;
    if (file == rooms)
      EXPECT_EQ(temporaries_of(file), (std::vector<std::string>{".rooms.json.abc12", ".rooms.json.later1"}));
    else
      EXPECT_EQ(temporaries_of(file), std::vector<std::string>{}) << file;
  }
  EXPECT_TRUE(fs::exists(rooms.parent_path() / ".notes.json.abc123"));
}

}  // namespace
}  // namespace corvane::storage
