/*
 * Runs logging setup against a temporary folder and reads back the JSON lines it leaves in the
 * current log file or on stderr. The installed logger is shared by the whole process, so the first
 * fixture uninstalls it around each test and the order of init calls within a test matters. The
 * panic tests crash a child process through EXPECT_DEATH, then parse in the parent the last line
 * that child wrote to the shared folder.
 */
#include "diagnostics/logging_setup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/logger.hpp"
#include "foundation/json.hpp"
#include "temp_dir.hpp"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Each line has to be a complete JSON document by itself. A file that cannot be opened gives an
// empty vector, so callers assert the size before indexing.
std::vector<Json> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::string event_of(const Json& line) { return line["kv"]["event"].get<std::string>(); }

class LoggingSetup : public ::testing::Test {
 protected:
  // A logger left installed by an earlier test would make the next init return an error, as the
  // last block of FailureTexts shows.
  void SetUp() override { uninstall_logger_for_tests(); }
  void TearDown() override { uninstall_logger_for_tests(); }

  FileLoggingOptions options(bool copy_to_stderr = false) const {
    FileLoggingOptions o;
    o.data_dir = dir.path();
    o.base_name = "tamberlo";
    o.copy_to_stderr = copy_to_stderr;
    return o;
  }
  fs::path active() const { return dir.path() / "logs" / "tamberlo_current.log"; }

  TempDir dir;
};

TEST_F(LoggingSetup, FileLoggerWritesInitializedThenEveryRecord) {
  auto handle = init_file_logging(options());
  ASSERT_TRUE(handle) << handle.error();
  log_event(Level::info, "tamberlo_lib::auth", "auth.test", "Hello", Json{{"n", 1}});
  // An info record from a foreign target and a debug record from an own target are both filtered
  // out, which leaves two lines: the one init writes and auth.test.
  log_event(Level::info, "hyper", "foreign.info", "dropped", Json::object());
  log_event(Level::debug, "tamberlo_lib::auth", "auth.debug", "dropped", Json::object());
  // The handle is still open here, so the records are flushed before the file is read back.
  handle->flush();

  const auto lines = read_lines(active());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(event_of(lines[0]), "logging.initialized");
  EXPECT_EQ(lines[0]["text"], "File logging initialized");
  EXPECT_EQ(lines[0]["kv"]["directory"], (dir.path() / "logs").string());
  // 25 * 1024 * 1024 bytes, that is 25 MiB.
  EXPECT_EQ(lines[0]["kv"]["max_file_bytes"], 26214400);
  EXPECT_EQ(lines[0]["kv"]["max_archives"], 100);
  EXPECT_EQ(event_of(lines[1]), "auth.test");
}

TEST_F(LoggingSetup, EveryFileRecordIsCopiedToStderr) {
  ::testing::internal::CaptureStderr();
  auto handle = init_file_logging(options(true));
  // Capturing starts before init because init itself writes the record, and stops before the
  // ASSERT because a fatal failure returns from the test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handle) << handle.error();
  const auto lines = read_lines(active());
  ASSERT_EQ(lines.size(), 1u);
  // Comparing text rather than parsed values makes key order and spacing part of the check.
  EXPECT_EQ(err, dump_compact(lines[0]) + "\n");
}

TEST_F(LoggingSetup, PreviousRunsFileBecomesAnArchive) {
  fs::create_directories(dir.path() / "logs");
  // The temporary stream closes at the end of the statement, so the old file is complete before
  // init looks at it.
  std::ofstream(active()) << "{\"old\":true}\n";
  auto handle = init_file_logging(options());
  ASSERT_TRUE(handle) << handle.error();
  // Archiving may still be running when init returns; counting before it ends could miss the
  // .log.gz file.
  handle->file->wait_for_maintenance();
  int archives = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs"))
    if (e.path().filename().string().ends_with(".log.gz")) ++archives;
  EXPECT_EQ(archives, 1);
  EXPECT_EQ(read_lines(active()).size(), 1u);
}

TEST_F(LoggingSetup, FailureTexts) {
  {
    auto o = options();
    // data_dir holds either a path or the error of a failed lookup, and that error comes back
    // without any prefix.
    o.data_dir = std::unexpected(std::string("Failed to resolve application data directory"));
    auto r = init_file_logging(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to resolve application data directory");
  }
  {
    std::ofstream(dir.path() / "logs") << "a file where the folder should be";
    auto r = init_file_logging(options());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to create log directory '" + (dir.path() / "logs").string() + "': "))
        << r.error();
    // A failed init must leave the logger slot free, or the stderr fallback could not install
    // itself.
    EXPECT_FALSE(logger_installed());
    // Clears the way for the next block, which needs logs to be a real folder.
    fs::remove(dir.path() / "logs");
  }
  {
    // Creates a folder at the path of the log file itself.
    fs::create_directories(active());
    auto r = init_file_logging(options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Current log path '" + active().string() + "' is not a file");
    fs::remove(active());
  }
  {
    // The returned handle is a temporary that is gone before the second call, yet that call is
    // still refused.
    ASSERT_TRUE(init_file_logging(options()));
    auto again = init_file_logging(options());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Failed to start file logging: ")) << again.error();
  }
}

TEST_F(LoggingSetup, UnusableFolderFallsBackToStderr) {
  std::ofstream(dir.path() / "logs") << "not a folder";
  ::testing::internal::CaptureStderr();
  auto handle = setup_logging(options());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // An empty handle means no file is in use, not that logging is off: the stderr logger is
  // installed.
  EXPECT_FALSE(handle);
  ASSERT_TRUE(logger_installed());
  const Json first = Json::parse(err.substr(0, err.find('\n')));
  EXPECT_EQ(event_of(first), "logging.file_unavailable");
  EXPECT_EQ(first["level"], "ERROR");
  EXPECT_EQ(first["text"], "File logging could not be initialized; using stderr");
  EXPECT_TRUE(first["kv"]["error"].get<std::string>().starts_with("Failed to create log directory '"));
  // The file that blocked the folder must come through the fallback unchanged.
  std::string kept;
  std::getline(std::ifstream(dir.path() / "logs"), kept);
  EXPECT_EQ(kept, "not a folder");
}

TEST_F(LoggingSetup, SecondFallbackPrintsOneLine) {
  init_stderr_logging();
  ::testing::internal::CaptureStderr();
  // The first call already holds the logger slot, so this one fails and reports that straight to
  // stderr.
  init_stderr_logging();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  const Json line = Json::parse(err);
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["text"], "Failed to initialize stderr logging");
  // Position 0 pins level and text as the first two keys, which lookups by key would not notice.
  EXPECT_EQ(dump_compact(line).find(R"({"level":"ERROR","text":)"), 0u);
  EXPECT_EQ(line["kv"]["event"], "logging.fallback_failed");
  EXPECT_TRUE(line["kv"]["error"].is_string());
}

TEST_F(LoggingSetup, ExitWritesSnapshotThenStopped) {
  auto handle = init_file_logging(options());
  ASSERT_TRUE(handle);
  // The callback runs before the stopped record is written. The test does not flush, so finding
  // all three lines depends on this call having done it.
  log_application_stopped(
      [] { log_event(Level::info, "tamberlo_lib::diagnostics_runtime", "application.snapshot",
                     "Application diagnostic state", Json{{"reason", "shutdown"}}); },
      &*handle);
  const auto lines = read_lines(active());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(event_of(lines[1]), "application.snapshot");
  EXPECT_EQ(event_of(lines[2]), "application.stopped");
  EXPECT_EQ(lines[2]["text"], "Controller application stopped");
}

TEST(PanicText, NamesTheLocationAndMessage) {
  const auto here = std::source_location::current();
  const std::string text = panic_text(here, "boom");
  EXPECT_EQ(text, "panicked at " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                      std::to_string(here.column()) + ":\nboom");
  // An empty message also drops the separator: colon, newline and the four letters of boom make
  // the 6 characters cut off.
  EXPECT_EQ(panic_text(here, ""), text.substr(0, text.size() - 6));
}

// Leaves a mark on stderr for EXPECT_DEATH to match, then aborts, since a terminate handler must
// not return.
void previous_terminate() {
  std::fputs("previous hook ran\n", stderr);
  std::abort();
}

class PanicHook : public ::testing::Test {
 protected:
  // The default death-test style forks, so the child writes into this fixture's folder.
  FileLoggingOptions options() const {
    FileLoggingOptions o;
    o.data_dir = dir.path();
    o.base_name = "tamberlo";
    o.copy_to_stderr = false;
    return o;
  }
  Json last_line() const {
    std::ifstream in(dir.path() / "logs" / "tamberlo_current.log");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return Json::parse(last);
  }
  TempDir dir;
};

TEST_F(PanicHook, PanicIsRecordedAndThePreviousHookRuns) {
  // The terminate handler is set before setup_logging so that the logging hook finds it as the
  // previous one and can pass control on to it.
  EXPECT_DEATH(
      {
        uninstall_logger_for_tests();
        std::set_terminate(&previous_terminate);
        (void)setup_logging(options());
        panic("boom");
      },
      "previous hook ran");
  const Json line = last_line();
  EXPECT_EQ(line["kv"]["event"], "application.panic");
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["text"], "Application panicked");
  const std::string error = line["kv"]["error"];
  EXPECT_TRUE(error.starts_with("panicked at ")) << error;
  EXPECT_TRUE(error.ends_with(":\nboom")) << error;
  EXPECT_FALSE(line["kv"]["backtrace"].get<std::string>().empty());
}

TEST_F(PanicHook, UncaughtExceptionAndFatalSignal) {
  EXPECT_DEATH(
      {
        uninstall_logger_for_tests();
        (void)setup_logging(options());
        std::thread([] { throw std::runtime_error("unhandled"); }).join();
      },
      "");
  // An exception that reaches terminate carries no source location, hence the unknown place
  // followed by the exception's own text.
  EXPECT_EQ(last_line()["kv"]["error"], "panicked at <unknown>:\nunhandled");

  EXPECT_DEATH(
      {
        uninstall_logger_for_tests();
        (void)setup_logging(options());
        std::raise(SIGSEGV);
      },
      "");
  EXPECT_EQ(last_line()["kv"]["error"], "panicked at <unknown>:\nfatal signal 11 (SIGSEGV)");
}

}  // namespace
}  // namespace corvane::diagnostics
