// The program's logging plugin: the file it writes from the first record to the last.
#include "app/entry.hpp"
#include "app_core_support.hpp"
#include "diagnostics/logger.hpp"
#include "diagnostics/logging_setup.hpp"

#include <fstream>
#include <thread>

namespace corvane::app::core_test {
namespace {

class LoggingPluginTest : public AppFixture {
 protected:
  ~LoggingPluginTest() override { diagnostics::uninstall_logger_for_tests(); }

  // The shell's order: plugin set-ups, the set-up hook, then (later) the final exit event.
  void start(platform::ShellHooks& hooks) {
    for (auto& plugin : hooks.plugins) {
      if (plugin.setup) { ASSERT_TRUE(plugin.setup(shell).has_value()) << plugin.name; }
    }
    ASSERT_TRUE(hooks.setup(shell).has_value());
  }
  void finish(platform::ShellHooks& hooks) {
    bool prevent = false;
    for (auto& plugin : hooks.plugins)
      if (plugin.run_event) plugin.run_event(platform::RunEvent{platform::RunEventKind::exit, 0}, prevent);
    // As the process ends after the exit event: no background task logs after it.
    runtime->stop();
    runtime->join();
  }
  std::vector<Json> lines() {
    std::ifstream in(data_dir() / "logs" / "tamberlo_current.log");
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      auto parsed = parse_json(line);
      EXPECT_TRUE(parsed && parsed->is_object()) << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
  static std::vector<std::string> events(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l["kv"]["event"].get<std::string>());
    return out;
  }
};

TEST_F(LoggingPluginTest, TheFileHoldsTheRunFromFirstRecordToShutdown) {
  auto hooks = stand_in_hooks();
  start(hooks);
  // The start-up interface scan logs from the blocking pool, which the exit does not wait for:
  // the run is let reach it first, so that the stop is the file's last record.
  const auto scanned = [&] {
    const auto so_far = events(lines());
    return std::find(so_far.begin(), so_far.end(), "network.interfaces_changed") != so_far.end();
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !scanned() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(scanned());
  diagnostics::log_event(diagnostics::Level::debug, diagnostics::kLibTarget, "test.debug", "never written",
                         Json::object());
  diagnostics::log_event(diagnostics::Level::info, "frontend", "frontend.test", "from the page", Json::object());
  finish(hooks);

  const auto written = events(lines());
  ASSERT_GE(written.size(), 4u);
  // The logger exists before the set-up hook: its start records are in the file.
  EXPECT_EQ(written.front(), "logging.initialized");
  EXPECT_NE(std::find(written.begin(), written.end(), "application.started"), written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), "frontend.test"), written.end());
  EXPECT_EQ(std::find(written.begin(), written.end(), "test.debug"), written.end());
  EXPECT_EQ(written.back(), "application.stopped");
  // The last snapshot is the shutdown's; a background record (the start-up interface scan) may
  // still land between it and the stop.
  const auto all = lines();
  const auto snapshot = std::find_if(all.rbegin(), all.rend(),
                                     [](const Json& l) { return l["kv"]["event"] == "application.snapshot"; });
  ASSERT_NE(snapshot, all.rend());
  EXPECT_EQ((*snapshot)["kv"]["reason"], "shutdown");
  EXPECT_LT(std::find(written.begin(), written.end(), "frontend.test") - written.begin(),
            all.rend() - snapshot - 1);
  EXPECT_NE(app->try_state<diagnostics::LoggerHandle>(), nullptr);
}

TEST_F(LoggingPluginTest, ThePreviousRunsFileIsArchivedAtStart) {
  std::filesystem::create_directories(data_dir() / "logs");
  std::ofstream(data_dir() / "logs" / "tamberlo_current.log") << "{\"old\":true}\n";
  auto hooks = stand_in_hooks();
  start(hooks);
  finish(hooks);
  // The logger compresses archives on a thread of its own: while it works, an archive may show
  // in both forms.
  std::set<std::string> archives;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "logs")) {
    const auto file = entry.path().filename().string();
    std::string_view name = file;
    for (std::string_view suffix : {".tmp", ".gz"})
      if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
    if (name != "tamberlo_current.log" && name.starts_with("tamberlo_")) archives.insert(std::string(name));
  }
  EXPECT_EQ(archives.size(), 1u) << [&] { std::string all; for (auto& a : archives) all += a + " "; return all; }();
  EXPECT_EQ(events(lines()).front(), "logging.initialized");
}

TEST_F(LoggingPluginTest, AStemlessProgramLogsAsLogfile) {
  shell.argument.clear();
  auto hooks = stand_in_hooks();
  start(hooks);
  finish(hooks);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "logs" / "logfile_current.log"));
}

}  // namespace
}  // namespace corvane::app::core_test
