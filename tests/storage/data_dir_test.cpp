#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "platform/shell.hpp"
#include "storage/data_dir.hpp"
#include "support.hpp"

namespace corvane::storage {
namespace {

using namespace testing;

// A text that does not parse makes value() throw, so a mistyped version fails the test at once.
SemanticVersion ver(std::string_view text) { return SemanticVersion::parse(text).value(); }

TEST(ResolveAppDataDir, AppendsTheProductNameToTheDataHome) {
  ScratchDir home;
  auto dir = resolve_app_data_dir(host_at(home.path()));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home.path() / "Corvane Controller");
  EXPECT_FALSE(fs::exists(*dir)) << "resolving creates nothing";
}

TEST(ResolveAppDataDir, ReportsTheResolverError) {
  StorageHost host;
  host.data_home = []() -> std::expected<fs::path, std::string> { return std::unexpected("unknown path"); };
  EXPECT_EQ(resolve_app_data_dir(host).error(), "Failed to resolve application data directory: unknown path");
  EXPECT_EQ(prepare_app_data_dir(host).error(), "Failed to resolve application data directory: unknown path");
  // Each stage puts its own prefix in front of the error it receives, so the text reads from the
  // outer step (the marker) inwards to the resolver's own words.
  auto enforced = enforce_data_version_marker(host, ver("1.0.0"));
  ASSERT_FALSE(enforced.has_value());
  EXPECT_EQ(enforced.error().text(),
            "resolve marker directory: Failed to resolve application data directory: unknown path");
}

TEST(PrepareAppDataDir, CreatesTheDirectoryAndAllowsItInBothScopes) {
  ScratchDir home;
  // Neither "deep" nor "share" exists yet, so preparing has to create the missing parents as well
  // as the last folder.
  auto host = host_at(home.path() / "deep" / "share");
  // Both callbacks append to this one list, so the comparison below checks their order too: file
  // access first, then asset access.
  std::vector<std::string> allowed;
  host.allow_file_access = [&](const fs::path& p) -> std::expected<void, std::string> {
    allowed.push_back("file:" + p.string());
    return {};
  };
  host.allow_asset_access = [&](const fs::path& p) -> std::expected<void, std::string> {
    allowed.push_back("asset:" + p.string());
    return {};
  };
  ASSERT_TRUE(prepare_app_data_dir(host).has_value());
  const auto dir = home.path() / "deep" / "share" / "Corvane Controller";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(allowed, (std::vector<std::string>{"file:" + dir.string(), "asset:" + dir.string()}));
  // This second call runs the callbacks again and appends to the list, so it has to come after the
  // list is compared.
  EXPECT_TRUE(prepare_app_data_dir(host).has_value()) << "an existing directory is fine";
}

// The web engine makes the folder for its profile before the program runs, and flushes nothing:
// the folder holding the data directory is flushed all the same, or a power cut takes it all.
TEST(PrepareAppDataDir, FlushesTheFolderHoldingADataDirectoryMadeByOthers) {
  ScratchDir home;
  fs::create_directories(home.path() / "Corvane Controller" / "QtWebEngine");
  // Notes the path and then forwards to the real flush, so preparing still sees the true result of
  // the operation.
  struct Recording : FileOps {
    std::vector<fs::path> synced;
    std::error_code sync_directory(const fs::path& dir) override {
      synced.push_back(dir);
      return FileOps::sync_directory(dir);
    }
  } files;
  auto host = host_at(home.path());
  // The host is given only the address, so the recorder has to outlive every use of the host.
  host.files = &files;
  ASSERT_TRUE(prepare_app_data_dir(host).has_value());
  // The comparison is exact: one flush, of the parent folder, and none of the data directory
  // itself, although no folder was created in this run.
  EXPECT_EQ(files.synced, std::vector<fs::path>{home.path()});
}

TEST(PrepareAppDataDir, ReportsEachStepsFailure) {
  ScratchDir home;
  // A regular file in the place of the parent makes creating any folder beneath it fail, whichever
  // user runs the test.
  write_text(home.path() / "blocker", "a file where a folder should be");
  auto blocked = host_at(home.path() / "blocker");
  auto error = prepare_app_data_dir(blocked);
  ASSERT_FALSE(error.has_value());
  const std::string prefix =
      "Failed to create application data directory '" + (home.path() / "blocker" / "Corvane Controller").string() + "': ";
  EXPECT_TRUE(error.error().starts_with(prefix)) << error.error();
  // The system's wording after the prefix can differ, so the test asks only that some cause
  // follows.
  EXPECT_GT(error.error().size(), prefix.size());

  auto host = host_at(home.path());
  bool asset_called = false;
  // A refusal here has to end the preparation, so the asset callback below must never run.
  host.allow_file_access = [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("denied"); };
  host.allow_asset_access = [&](const fs::path&) -> std::expected<void, std::string> {
    asset_called = true;
    return {};
  };
  EXPECT_EQ(prepare_app_data_dir(host).error(), "Failed to allow application file access: denied");
  EXPECT_FALSE(asset_called);

  // An empty callback counts as a step with nothing to do. Preparation passes over it and reaches
  // the asset step, whose error then comes back.
  host.allow_file_access = {};
  host.allow_asset_access = [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("nope"); };
  EXPECT_EQ(prepare_app_data_dir(host).error(), "Failed to allow application asset access: nope");
}

TEST(DataDirVersionMarkerFormat, WritesCompactObjectInFixedOrder) {
  // The match is byte for byte, because the guard tests compare the marker file on disk with this
  // same form.
  EXPECT_EQ(serialize_version_marker({1, "2.3.0-beta.1"}), R"({"formatVersion":1,"minimumVersion":"2.3.0-beta.1"})");
}

TEST(DataDirVersionMarkerFormat, AcceptsObjectAndArrayForms) {
  // Key order and white space, also around the whole text, make no difference in the object form.
  // The array form goes by position: format first, then version.
  for (auto text : {R"({"formatVersion":1,"minimumVersion":"2.0.0"})",
                    R"({ "minimumVersion" : "2.0.0", "formatVersion" : 1 })",
                    "[1, \"2.0.0\"]",
                    "\n {\"formatVersion\":1,\"minimumVersion\":\"2.0.0\"}\n\t "}) {
    auto marker = parse_version_marker(text);
    ASSERT_TRUE(marker.has_value()) << text << ": " << marker.error();
    EXPECT_EQ(marker->formatVersion, 1);
    EXPECT_EQ(marker->minimumVersion, "2.0.0");
  }
  // The version "x" is accepted here because the parser keeps it as plain text. Whether the format
  // is supported and the version well formed is decided later, in check_startup_version.
  auto zero = parse_version_marker(R"({"formatVersion":0,"minimumVersion":"x"})");
  ASSERT_TRUE(zero.has_value()) << "0 to 255 reads; only the check refuses it";
  EXPECT_EQ(parse_version_marker(R"({"formatVersion":255,"minimumVersion":"x"})")->formatVersion, 255);
}

TEST(DataDirVersionMarkerFormat, RefusesEverythingElse) {
  // Reading is strict: a missing, unknown or repeated key is refused, even when the repeated value
  // is the same, and so is anything but white space after the value. 256 and -1 lie just outside
  // the range of 0 to 255, 1.0 is not taken for an integer, and an array must have exactly two
  // elements.
  for (auto text : {"", "{", "not json", R"({"formatVersion":1})", R"({"minimumVersion":"2.0.0"})",
                    R"({"formatVersion":1,"minimumVersion":"2.0.0","extra":true})",
                    R"({"formatVersion":1,"formatVersion":1,"minimumVersion":"2.0.0"})",
                    R"({"formatVersion":1,"minimumVersion":"2.0.0"} x)",
                    R"({"formatVersion":1,"minimumVersion":"2.0.0"}{})",
                    R"({"formatVersion":256,"minimumVersion":"2.0.0"})",
                    R"({"formatVersion":-1,"minimumVersion":"2.0.0"})",
                    R"({"formatVersion":1.0,"minimumVersion":"2.0.0"})",
                    R"({"formatVersion":"1","minimumVersion":"2.0.0"})",
                    R"({"formatVersion":1,"minimumVersion":200})", "[1]", "[1,\"2.0.0\",3]", "\"2.0.0\"", "null"}) {
    EXPECT_FALSE(parse_version_marker(text).has_value()) << text;
  }
}

// Gives each test its own data directory, which exists but holds no marker, so a test that writes
// none starts as a first start.
class DataDirVersionGuard : public ::testing::Test {
 protected:
  ScratchDir root;
  // Members are initialized in the order they are declared: this path needs root, and marker needs
  // this path, so the three must keep their order.
  fs::path dir = root.path() / "Corvane Controller";
  fs::path marker = dir / "minimum-controller-version.json";

  void SetUp() override { fs::create_directories(dir); }
  // Collects the temporaries that a marker write left in the directory. The iterator throws if the
  // directory is missing, so call this only while it exists.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> temps;
    // The leading dot tells a temporary from the marker, whose name starts without one.
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".minimum-controller-version.json.")) temps.push_back(e.path());
    return temps;
  }
};

TEST_F(DataDirVersionGuard, FirstStartWritesTheMarker) {
  // A missing marker is not an error: the running version becomes the recorded minimum.
  ASSERT_TRUE(check_startup_version(dir, ver("2.3.0")).has_value());
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"2.3.0"})");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DataDirVersionGuard, FirstStartCreatesAMissingDirectory) {
  // fs::remove deletes only an empty directory, which holds here because no marker has been
  // written yet.
  fs::remove(dir);
  ASSERT_TRUE(check_startup_version(dir, ver("2.3.0")).has_value());
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(DataDirVersionGuard, EqualVersionLeavesTheFileUntouched) {
  // Spaced form: a rewrite would be visible in the bytes as well as the time.
  const std::string original = R"({ "formatVersion": 1, "minimumVersion": "2.3.0+win" })";
  write_text(marker, original);
  // Ten seconds back puts the old time well clear of the present, so a rewrite shows even where
  // file times are coarse.
  const auto old_time = fs::last_write_time(marker) - std::chrono::seconds(10);
  fs::last_write_time(marker, old_time);
  ASSERT_TRUE(check_startup_version(dir, ver("2.3.0+win")).has_value());
  EXPECT_EQ(read_text(marker), original);
  EXPECT_EQ(fs::last_write_time(marker), old_time);
}

TEST_F(DataDirVersionGuard, HigherConsoleRaisesTheMinimumAndOlderIsThenRefused) {
  write_text(marker, R"({"formatVersion":1,"minimumVersion":"1.0.0"})");
  ASSERT_TRUE(check_startup_version(dir, ver("1.2.0")).has_value());
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"1.2.0"})");

  // 1.1.0 is above the 1.0.0 the marker began with but below the 1.2.0 just recorded, so the
  // refusal shows that the raised minimum is the one in force.
  auto refused = check_startup_version(dir, ver("1.1.0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().older_than_minimum());
  EXPECT_EQ(refused.error().text(), "controller version 1.1.0 is older than recorded minimum 1.2.0");
  // A refused start must not lower the minimum, or a second try with the same old version would
  // get through.
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"1.2.0"})");
}

TEST_F(DataDirVersionGuard, PreReleaseAndBuildMetadataCount) {
  write_text(marker, R"({"formatVersion":1,"minimumVersion":"2.0.0"})");
  // A pre-release ranks below its release, so 2.0.0-rc.1 is too old for data used by 2.0.0. The
  // reverse, below, raises the minimum.
  auto refused = check_startup_version(dir, ver("2.0.0-rc.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "controller version 2.0.0-rc.1 is older than recorded minimum 2.0.0");

  write_text(marker, R"({"formatVersion":1,"minimumVersion":"2.0.0-rc.1"})");
  ASSERT_TRUE(check_startup_version(dir, ver("2.0.0")).has_value());
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"2.0.0"})");

  // Build metadata takes part in the order, although semantic versioning ignores it for
  // precedence: 2.0.0+win ranks above plain 2.0.0, so the marker is rewritten.
  ASSERT_TRUE(check_startup_version(dir, ver("2.0.0+win")).has_value());
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"2.0.0+win"})");
}

TEST_F(DataDirVersionGuard, ArrayFormIsAccepted) {
  write_text(marker, R"([1,"3.0.0"])");
  EXPECT_TRUE(check_startup_version(dir, ver("3.0.0")).has_value());
  // An equal version writes nothing, so the array form is not turned into the object form.
  EXPECT_EQ(read_text(marker), R"([1,"3.0.0"])");
  EXPECT_FALSE(check_startup_version(dir, ver("2.9.9")).has_value());
}

TEST_F(DataDirVersionGuard, DamagedMarkersCannotBeVerifiedAndStayAsTheyAre) {
  const std::string path = marker.string();
  // Pairs the marker's content with the expected error. Text ending in ": " is only a prefix,
  // followed by the cause; any other text must match in full. The last case is valid JSON and
  // fails only later, because "2.0" lacks its third number.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"formatVersion":2,"minimumVersion":"1.0.0"})", "unsupported version marker format 2 in '" + path + "'"},
      {R"({"formatVersion":0,"minimumVersion":"1.0.0"})", "unsupported version marker format 0 in '" + path + "'"},
      {"{oops", "parse version marker '" + path + "': "},
      {R"({"formatVersion":1,"minimumVersion":"1.0.0","x":1})", "parse version marker '" + path + "': "},
      {R"({"formatVersion":1})", "parse version marker '" + path + "': "},
      {R"({"formatVersion":1,"minimumVersion":"1.0.0"} trailing)", "parse version marker '" + path + "': "},
      {R"({"formatVersion":1,"minimumVersion":"2.0"})", "parse minimum version in '" + path + "': "},
  };
  for (const auto& [content, expected] : cases) {
    write_text(marker, content);
    // 9.9.9 is higher than every well-formed version in the table, so a refusal can come only from
    // the damage and never from the age of the program.
    auto result = check_startup_version(dir, ver("9.9.9"));
    ASSERT_FALSE(result.has_value()) << content;
    EXPECT_FALSE(result.error().older_than_minimum());
    const auto text = result.error().text();
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(expected)) << text;
      EXPECT_GT(text.size(), expected.size()) << "the cause follows";
    } else {
      EXPECT_EQ(text, expected);
    }
    // Writing a new marker over a damaged one would lose the recorded minimum, so the bytes have
    // to stay.
    EXPECT_EQ(read_text(marker), content);
    // All these causes lead to the same dialog text, which names neither the path nor a version.
    EXPECT_EQ(update_required_dialog(result.error()).text,
              "Corvane Controller could not verify which application version is safe for the existing data."
              "\n\nInstall the latest version to continue.");
  }
}

TEST_F(DataDirVersionGuard, UnreadableMarkerCannotBeVerified) {
  write_text(marker, R"({"formatVersion":1,"minimumVersion":"1.0.0"})");
  FaultyFiles files;
  // The fault is injected because permission bits would not stop a test run as root.
  files.read_errors[marker] = os_error(std::errc::permission_denied);
  // The version equals the recorded one, so without the read error this check would pass.
  auto result = check_startup_version(dir, ver("1.0.0"), files);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("read version marker '" + marker.string() + "': ")) << result.error().text();
  EXPECT_FALSE(result.error().older_than_minimum());
}

TEST_F(DataDirVersionGuard, MarkerThatIsADirectoryCannotBeVerified) {
  // Something exists at the marker's path, so this must end as a read error and not be taken for a
  // first start.
  fs::create_directories(marker);
  auto result = check_startup_version(dir, ver("1.0.0"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("read version marker '")) << result.error().text();
}

TEST_F(DataDirVersionGuard, LeftoverTemporaryIsIgnoredAndNotReused) {
  const auto leftover = dir / ".minimum-controller-version.json.AAAAAA";
  // If this file were taken for the marker, its 99.0.0 would refuse the 1.0.0 started below.
  write_text(leftover, R"({"formatVersion":1,"minimumVersion":"99.0.0"})");
  FaultyFiles files;
  // The first two temporary names are reported as taken, so the write has to try a third.
  files.collisions = 2;
  ASSERT_TRUE(check_startup_version(dir, ver("1.0.0"), files).has_value());
  EXPECT_EQ(read_text(marker), R"({"formatVersion":1,"minimumVersion":"1.0.0"})");
  EXPECT_EQ(read_text(leftover), R"({"formatVersion":1,"minimumVersion":"99.0.0"})");
  ASSERT_EQ(files.temp_names.size(), 3u) << "two taken names, then a fresh one";
  for (const auto& name : files.temp_names) {
    const auto file = name.filename().string();
    // A temporary's name is the dotted marker name plus six letters or digits.
    ASSERT_EQ(file.size(), std::string(".minimum-controller-version.json.").size() + 6) << file;
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    for (char c : file.substr(file.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << file;
  }
}

TEST_F(DataDirVersionGuard, FailedWriteKeepsThePreviousMarkerAndRemovesTheTemporary) {
  const std::string previous = R"({"formatVersion":1,"minimumVersion":"1.0.0"})";
  const std::string path = marker.string();
  // One point of failure: arm sets a single fault, and expected_prefix names the step that has to
  // report it.
  struct Case {
    const char* name;
    std::function<void(FaultyFiles&)> arm;
    std::string expected_prefix;
  };
  // fail_sync_call picks a flush by its number: the first belongs to the sync step, the second to
  // the commit, so the same kind of fault is reported under two prefixes.
  const Case cases[] = {
      {"open", [](FaultyFiles& f) { f.open_error = os_error(std::errc::permission_denied); },
       "open version marker '" + path + "': "},
      {"serialize", [](FaultyFiles& f) { f.write_error = os_error(std::errc::no_space_on_device); },
       "serialize version marker '" + path + "': "},
      {"sync", [](FaultyFiles& f) { f.fail_sync_call = 1; }, "sync version marker '" + path + "': "},
      {"commit flush", [](FaultyFiles& f) { f.fail_sync_call = 2; }, "commit version marker '" + path + "': "},
      {"commit rename", [](FaultyFiles& f) { f.commit_rename_error = os_error(std::errc::permission_denied); },
       "commit version marker '" + path + "': "},
      {"directory", [this](FaultyFiles& f) { f.mkdir_errors[dir] = os_error(std::errc::read_only_file_system); },
       "create version marker directory '" + dir.string() + "': "},
  };
  for (const auto& c : cases) {
    write_text(marker, previous);
    // A new object for each round keeps one case's fault from reaching the next.
    FaultyFiles files;
    c.arm(files);
    // 2.0.0 is above the recorded 1.0.0, so the check gets as far as writing, where the armed
    // fault waits.
    auto result = check_startup_version(dir, ver("2.0.0"), files);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().text().starts_with(c.expected_prefix)) << c.name << ": " << result.error().text();
    EXPECT_EQ(read_text(marker), previous) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST(DataDirUpdateRequiredDialog, NamesBothVersionsForATooOldConsole) {
  // The running version comes first and the recorded minimum second; swapped, the dialog would
  // tell the user to install the old version.
  DataVersionError error{OlderThanMinimum{ver("1.1.0"), ver("1.2.0-rc.1")}};
  auto dialog = update_required_dialog(error);
  EXPECT_EQ(dialog.caption, "Update required");
  EXPECT_EQ(dialog.text,
            "Corvane Controller 1.1.0 cannot open data that has already been used by version 1.2.0-rc.1.\n\n"
            "Install version 1.2.0-rc.1 or newer to continue.");
}

// Keeps the message boxes it is asked to show and answers the other calls with success or nothing,
// so no window is needed.
class RecordingShell : public platform::Shell {
 public:
  // Owns copies of the texts, because the string views passed in may refer to strings that are
  // gone after the call.
  struct Box {
    std::string caption, text;
    platform::MessageBoxIcon icon;
  };
  std::vector<Box> boxes;
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view, std::string) override { return {}; }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    boxes.push_back({std::string(caption), std::string(text), icon});
  }
};

TEST(DataDirUpdateRequiredDialog, ShowsAnErrorBoxWithoutTheInternalMessage) {
  RecordingShell shell;
  show_update_required_dialog(shell, DataVersionError{Unverifiable{"read version marker '/x': secret detail"}});
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].caption, "Update required");
  EXPECT_EQ(shell.boxes[0].icon, platform::MessageBoxIcon::error);
  // The cause stays in the error's own text; the user sees only the general message.
  EXPECT_EQ(shell.boxes[0].text.find("secret detail"), std::string::npos);
}

// A whole-file read keeps exactly the file's bytes, whatever its size, also for a file whose
// size the metadata does not tell (procfs says 0).
TEST(FileOpsRead, ReadsEveryByteOfFilesOfAnySize) {
  ScratchDir dir;
  FileOps files;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{100'000}}) {
    std::string bytes(size, '\0');
    // The second term shifts the pattern by one every 256 bytes: byte 0 is 0, and byte 256 is
    // 1793, which is 1 once cut to a char. Without it each block of 256 would be the same, and a
    // lost or swapped block could go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
    const fs::path path = dir.path() / ("f" + std::to_string(size));
    // The temporary stream closes at the end of this statement, so all bytes are in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
    auto read = files.read_file(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, bytes) << size;
  }
  auto status = files.read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The closing newline shows that the read went on to the end and did not stop after a first
  // part.
  EXPECT_EQ(status->back(), '\n');
  EXPECT_EQ(files.read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files.read_file(dir.path()).error(), std::errc::is_a_directory);
}

// A listing names every entry once, in a folder larger than one read of the kernel's records
// too, each with its own kind where it tells it (a link as a link, not what it points to).
TEST(FileOpsList, ListsEveryEntryOnceWithItsOwnKind) {
  ScratchDir dir;
  FileOps files;
  std::set<std::string> made;
  // The names have 66 to 68 characters, together about 40,000 bytes, which is what makes the
  // folder too large for a single read.
  for (int i = 0; i < 600; ++i) {
    const std::string name = std::string(60, 'f') + std::to_string(i) + ".json";
    std::ofstream(dir.path() / name) << i;
    made.insert(name);
  }
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  made.insert("sub");
  made.insert("link");
  auto listing = files.list_directory(dir.path());
  ASSERT_TRUE(listing);
  // A multiset keeps repeated names, so an entry listed twice makes the comparison fail; a set
  // would hide it.
  std::multiset<std::string> seen;
  for (const auto& entry : *listing) {
    ASSERT_FALSE(entry.error);
    EXPECT_EQ(entry.path.parent_path(), dir.path());
    seen.insert(entry.path.filename().string());
    // The kind none means the listing did not tell it, which is allowed; a kind that is given must
    // agree with a separate query of the entry.
    if (entry.kind != fs::file_type::none) {
      EXPECT_EQ(entry.kind, *files.entry_kind(entry.path)) << entry.path;
    }
  }
  EXPECT_EQ(seen, std::multiset<std::string>(made.begin(), made.end()));
  EXPECT_EQ(files.list_directory(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  // This name is one of the 600 files made above, so the error is about its kind and not about a
  // missing path.
  EXPECT_EQ(files.list_directory(dir.path() / (std::string(60, 'f') + "1.json")).error(),
            std::errc::not_a_directory);
}

}  // namespace
}  // namespace corvane::storage
