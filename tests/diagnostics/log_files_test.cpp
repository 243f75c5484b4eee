/*
 * Checks the life of the log files: the active file becomes a time-stamped archive at startup or
 * when it is full, archives are compressed to .gz, and the oldest are deleted. File tests work in
 * a temporary directory, and rotations use one fixed time as the clock, so names collide and the
 * restart counters come into play. Compression and deletion may still be going on when a write
 * returns, so wait_for_maintenance has to come before the sink's archives are inspected.
 */
#include "diagnostics/log_files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "temp_dir.hpp"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string read_gzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  // gzread gives 0 at the end and a negative number on an error; both end the loop, so a damaged
  // file yields just the text read so far.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// One instant for every rotation, so archives made within a test share a stamp and differ only in
// the counter.
const auto kFixedNow = std::chrono::system_clock::time_point{} + std::chrono::seconds{1767225600};

TEST(LogFileNames, BaseNameFromTheProgramPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tamberlo", "tamberlo"}, {"./console.exe", "console"}, {"tamberlo", "tamberlo"},
      {"", "logfile"},                   {"/", "logfile"},
  };
  for (const auto& [argv0, base] : cases) EXPECT_EQ(log_base_name(argv0), base) << argv0;
}

TEST(LogFileNames, ActiveAndArchivePaths) {
  const LogFileSpec spec{"/d", "console"};
  EXPECT_EQ(spec.active_path(), fs::path("/d/console_current.log"));
  EXPECT_EQ(spec.archive_path("2026-03-01_18-04-59.restart-0001"),
            fs::path("/d/console_2026-03-01_18-04-59.restart-0001.log"));
  // Date and time take 10 + 1 + 8 characters, as in 2026-03-01_18-04-59; the text itself is not
  // compared.
  EXPECT_EQ(archive_stamp(kFixedNow).size(), 19u);
}

TEST(LogFileNames, RecognisesOnlyOurArchives) {
  const LogFileSpec spec{"/d", "tamberlo"};
  struct Case {
    const char* name;
    bool ours;
    std::uint32_t counter;
    bool compressed;
  };
  // A name without a restart part counts as 0, so restart-0000 would mean the same and is refused.
  // The counter has at least four digits: 001 fails, 12345 passes. The active file and a .gz.tmp
  // file are no archives either.
  const Case cases[] = {
      {"tamberlo_2026-03-01_18-04-59.log", true, 0, false},
      {"tamberlo_2026-03-01_18-04-59.log.gz", true, 0, true},
      {"tamberlo_2026-03-01_18-04-59.restart-0001.log", true, 1, false},
      {"tamberlo_2026-03-01_18-04-59.restart-12345.log.gz", true, 12345, true},
      {"tamberlo_current.log", false, 0, false},
      {"tamberlo_2026-03-01_18-04-59.restart-001.log", false, 0, false},
      {"tamberlo_2026-03-01_18-04-59.restart-0000.log", false, 0, false},
      {"tamberlo_2026-03-01_18-04-59.log.gz.tmp", false, 0, false},
      {"tamberlo_2026-03-01 18-04-59.log", false, 0, false},
      {"other_2026-03-01_18-04-59.log", false, 0, false},
      {"tamberlo_garbage.log.gz", false, 0, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_archive_name(spec, c.name);
    ASSERT_EQ(parsed.has_value(), c.ours) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->counter, c.counter) << c.name;
    EXPECT_EQ(parsed->compressed, c.compressed) << c.name;
  }
}

class StartupRotation : public ::testing::Test {
 protected:
  TempDir dir;
  LogFileSpec spec{dir.path(), "tamberlo"};
  std::string stamp = archive_stamp(kFixedNow);
};

TEST_F(StartupRotation, MissingOrEmptyActiveFileStays) {
  // A missing active file is not an error, and an empty one is left where it is, so a start
  // without log text makes no archive.
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  write_file(spec.active_path(), "");
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  EXPECT_TRUE(fs::exists(spec.active_path()));
  EXPECT_FALSE(fs::exists(spec.archive_path(stamp)));
}

TEST_F(StartupRotation, SameSecondGetsRestartCounters) {
  write_file(spec.active_path(), "first\n");
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  write_file(spec.active_path(), "second\n");
  // The first archive has taken the plain stamp, so this one gets restart-0001. Rotation moves the
  // active file away and does not create a new one.
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  EXPECT_FALSE(fs::exists(spec.active_path()));
  EXPECT_EQ(read_file(spec.archive_path(stamp)), "first\n");
  EXPECT_EQ(read_file(spec.archive_path(stamp + ".restart-0001")), "second\n");
}

TEST_F(StartupRotation, NameTakenOnlyAsCompressedArchiveIsSkipped) {
  // Compression writes to the plain name plus .gz, so ignoring an existing .gz would bring two
  // archives to the same file.
  write_file(fs::path(spec.archive_path(stamp)).concat(".gz"), "x");
  write_file(spec.active_path(), "line\n");
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  EXPECT_EQ(read_file(spec.archive_path(stamp + ".restart-0001")), "line\n");
}

TEST_F(StartupRotation, ActivePathThatIsADirectory) {
  fs::create_directory(spec.active_path());
  auto r = rotate_previous_log(spec, kFixedNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Current log path '" + spec.active_path().string() + "' is not a file");
  EXPECT_TRUE(fs::is_directory(spec.active_path()));
}

TEST_F(StartupRotation, NoFreeNameLeft) {
  write_file(spec.archive_path(stamp), "a");
  write_file(spec.archive_path(stamp + ".restart-0001"), "b");
  // The last argument is the highest counter tried; with the plain name and 0001 taken, nothing is
  // left.
  auto r = choose_archive_path(spec, stamp, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not choose a unique archive name for timestamp " + stamp);
}

class RotatingSink : public ::testing::Test {
 protected:
  TempDir dir;
  LogFileSpec spec{dir.path(), "tamberlo"};
  std::string stamp = archive_stamp(kFixedNow);

  std::shared_ptr<RotatingGzipFileSink> open_sink(std::uint64_t max_bytes, std::size_t max_archives) {
    auto sink = RotatingGzipFileSink::open(spec, RotationSettings{max_bytes, max_archives, [] { return kFixedNow; }});
    EXPECT_TRUE(sink) << sink.error();
    return *sink;
  }

  // Ten lines of 40 bytes each, 39 characters plus the line end.
  static void write_lines(const std::shared_ptr<RotatingGzipFileSink>& sink, int count) {
    spdlog::logger logger("test", sink);
    // The pattern writes the message alone and the line end is fixed to one byte; otherwise the
    // sizes the tests count on would not hold.
    logger.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    for (int i = 0; i < count; ++i) {
      std::string line = "line-" + std::to_string(i);
      line.resize(39, '.');
      logger.info(std::string_view(line));
    }
  }

  // Covers the lines from "from" up to but not including "to", as write_lines leaves them in the
  // file.
  static std::string expected_lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
      std::string line = "line-" + std::to_string(i);
      line.resize(39, '.');
      out += line + "\n";
    }
    return out;
  }

  fs::path gz(std::string_view infix) const { return fs::path(spec.archive_path(infix)).concat(".gz"); }
};

TEST_F(RotatingSink, RotationsInOneSecondKeepEveryLine) {
  auto sink = open_sink(100, 100);
  write_lines(sink, 10);
  sink->wait_for_maintenance();
  EXPECT_EQ(read_gzip(gz(stamp)), expected_lines(0, 2));
  EXPECT_EQ(read_gzip(gz(stamp + ".restart-0001")), expected_lines(2, 4));
  EXPECT_EQ(read_gzip(gz(stamp + ".restart-0002")), expected_lines(4, 6));
  EXPECT_EQ(read_gzip(gz(stamp + ".restart-0003")), expected_lines(6, 8));
  EXPECT_EQ(read_file(spec.active_path()), expected_lines(8, 10));
  EXPECT_FALSE(fs::exists(spec.archive_path(stamp)));  // plain copies are gone once compressed
}

TEST_F(RotatingSink, ExistingActiveFileIsContinued) {
  write_file(spec.active_path(), "old\n");
  // The sink appends to the text it finds instead of truncating the file.
  auto sink = open_sink(1000, 100);
  write_lines(sink, 1);
  EXPECT_EQ(read_file(spec.active_path()), "old\n" + expected_lines(0, 1));
}

TEST_F(RotatingSink, KeepsTheNewestArchivesAndNothingElseIsTouched) {
  const std::vector<std::string> foreign = {"notes.txt", "tamberlo_garbage.log.gz",
                                            "other_2024-01-01_00-00-00.log.gz",
                                            "tamberlo_2024-01-01_00-00-00.log.gz.bak"};
  for (const auto& name : foreign) write_file(dir.path() / name, "keep");
  // The name fits an archive, but this is a directory, so pruning has to leave it.
  fs::create_directory(dir.path() / "tamberlo_1999-01-01_00-00-00.log.gz");
  write_file(dir.path() / "tamberlo_2000-01-01_00-00-00.log.gz", "oldest of ours");

  // The ten lines make four archives again; with the file from 2000 there are five, of which the
  // two newest, 0002 and 0003, stay.
  auto sink = open_sink(100, 2);
  write_lines(sink, 10);
  sink->wait_for_maintenance();

  EXPECT_FALSE(fs::exists(dir.path() / "tamberlo_2000-01-01_00-00-00.log.gz"));
  EXPECT_FALSE(fs::exists(gz(stamp)));
  EXPECT_FALSE(fs::exists(gz(stamp + ".restart-0001")));
  EXPECT_EQ(read_gzip(gz(stamp + ".restart-0002")), expected_lines(4, 6));
  EXPECT_EQ(read_gzip(gz(stamp + ".restart-0003")), expected_lines(6, 8));
  for (const auto& name : foreign) EXPECT_EQ(read_file(dir.path() / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "tamberlo_1999-01-01_00-00-00.log.gz"));
}

TEST_F(RotatingSink, ArchiveOfThePreviousRunIsCompressedAtOpen) {
  write_file(spec.active_path(), "previous run\n");
  // This leaves a plain .log archive. Opening the sink gets it compressed although no line has
  // been written.
  ASSERT_TRUE(rotate_previous_log(spec, kFixedNow));
  auto sink = open_sink(1000, 100);
  sink->wait_for_maintenance();
  EXPECT_FALSE(fs::exists(spec.archive_path(stamp)));
  EXPECT_EQ(read_gzip(gz(stamp)), "previous run\n");
}

TEST_F(RotatingSink, CounterOrderBeyondFourDigits) {
  // 10000 sorts after 9999 although its text sorts before.
  write_file(gz(stamp + ".restart-9999"), "x");
  write_file(gz(stamp + ".restart-10000"), "y");
  // There is room for one archive. The counters are compared as numbers, so 9999 is the older one
  // and goes. The function is called directly, without a sink, so there is nothing to wait for.
  maintain_archives(spec, 1);
  EXPECT_FALSE(fs::exists(gz(stamp + ".restart-9999")));
  EXPECT_TRUE(fs::exists(gz(stamp + ".restart-10000")));
}

TEST(GzipFile, RoundTripsAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string big;
  // The text comes to 1,288,890 bytes, far more than the 4096-byte buffer of read_gzip, so reading
  // it back takes many rounds.
  for (int i = 0; i < 100000; ++i) big += "record " + std::to_string(i) + "\n";
  write_file(dir.path() / "a.log", big);
  ASSERT_TRUE(gzip_file(dir.path() / "a.log", dir.path() / "a.log.gz"));
  EXPECT_EQ(read_gzip(dir.path() / "a.log.gz"), big);
  // parse_archive_name refuses a .gz.tmp name, so a leftover one would not be counted as an
  // archive.
  EXPECT_FALSE(fs::exists(dir.path() / "a.log.gz.tmp"));
  // A missing source fails without leaving an empty archive behind.
  EXPECT_FALSE(gzip_file(dir.path() / "missing.log", dir.path() / "missing.log.gz"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.log.gz"));
}

}  // namespace
}  // namespace corvane::diagnostics
