// The settings store files: table, format, sections, checks, lock and atomic replacement.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "settings_support.hpp"
#include "storage/settings_store.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using K = SettingsStoreKind;

// Each row ties a store to its file, its section key, its lock and its directory choice. The
// section key can't be derived from the file name: network_credentials.json keeps its section
// under "metadata". Since store_for_section_key has to turn each key back into its store, two
// stores may not share a key.
TEST(SettingsStoreTable, NamesFilesSectionsAndDirectories) {
  struct Row {
    K kind;
    std::string_view file, key, lock;
    bool user;
  };
  const Row rows[] = {
      {K::preferences, "preferences.json", "preferences", "preferences.lock", true},
      {K::rooms, "rooms.json", "rooms", "rooms.lock", false},
      {K::room_devices, "room_devices.json", "room_devices", "room_devices.lock", false},
      {K::rfid_tag_names, "rfid_tag_names.json", "rfid_tag_names", "rfid_tag_names.lock", false},
      {K::shelly_device_names, "shelly_device_names.json", "shelly_device_names", "shelly_device_names.lock", false},
      {K::shelly_identify_recovery, "shelly_identify_recovery.json", "shelly_identify_recovery",
       "shelly_identify_recovery.lock", false},
      {K::network_credentials, "network_credentials.json", "metadata", "network_credentials.lock", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(file_name(r.kind), r.file);
    EXPECT_EQ(section_key(r.kind), r.key);
    EXPECT_EQ(lives_in_user_dir(r.kind), r.user) << r.file;
    EXPECT_EQ(lock_file_path(fs::path("/d") / std::string(r.file)), fs::path("/d") / std::string(r.lock));
    EXPECT_EQ(store_for_section_key(r.key), r.kind);
  }
  // A path with no extension gains .lock, and otherwise only the last extension is replaced, so
  // /d/a.b.json locks through a.b.lock and not a.lock.
  EXPECT_EQ(lock_file_path("/d/noext"), fs::path("/d/noext.lock"));
  EXPECT_EQ(lock_file_path("/d/a.b.json"), fs::path("/d/a.b.lock"));
}

// Comparing compact dumps makes member order and the explicit null for selected_network part of
// the expected default.
TEST(SettingsStoreDefaults, SectionsAndDocuments) {
  EXPECT_EQ(dump_compact(default_section(K::preferences)),
            R"({"require_device":true,"show_unavailable_devices_room_menu":true,"selected_network":null,"manual_networks":[]})");
  // Credentials differ from the other stores here: the default section is null, and the default
  // document leaves the metadata key out instead of storing that null. Writing {"metadata":null}
  // would produce a document that store_section refuses.
  EXPECT_TRUE(default_section(K::network_credentials).is_null());
  EXPECT_EQ(dump_compact(default_document(K::network_credentials)), "{}");
  EXPECT_EQ(dump_compact(default_document(K::rooms)), R"({"rooms":{}})");
  for (K k : {K::room_devices, K::rfid_tag_names, K::shelly_device_names, K::shelly_identify_recovery})
    EXPECT_EQ(dump_compact(default_section(k)), "{}");
}

// A section that is absent, an array or null gets the same message, built from the file name and
// the section key.
TEST(SettingsStoreSection, MissingOrWrongSectionIsRefused) {
  EXPECT_EQ(store_section(K::rooms, parse(R"({"other":1})")).error(), "rooms.json must contain a rooms object");
  EXPECT_EQ(store_section(K::rooms, parse(R"({"rooms":[]})")).error(), "rooms.json must contain a rooms object");
  EXPECT_EQ(store_section(K::preferences, parse(R"({"preferences":null})")).error(),
            "preferences.json must contain a preferences object");
  // Absent metadata is no section; a null one is a broken file.
  EXPECT_TRUE(store_section(K::network_credentials, parse("{}")).value().is_null());
  EXPECT_EQ(store_section(K::network_credentials, parse(R"({"metadata":null})")).error(),
            "network_credentials.json must contain a metadata object");
  // Members beside the section are no error, and they are left out of the returned value.
  EXPECT_EQ(dump_compact(store_section(K::rooms, parse(R"({"x":1,"rooms":{"a":{}}})")).value()), R"({"a":{}})");
}

// The section is kept as JSON text and parsed in the test body, so a row must hold valid JSON even
// when it describes a section to be refused.
struct CheckCase {
  K store;
  const char* section;
  const char* error;  // nullptr: passes
};

class SettingsSectionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SettingsSectionCheck, GivesTheStoreRuleText) {
  const auto& c = GetParam();
  auto checked = validate_section(c.store, parse(c.section));
  if (!c.error) {
    EXPECT_TRUE(checked.has_value()) << c.section << ": " << (checked ? "" : checked.error());
  } else {
    // The assertion must stop the test here, because error() may not be called on an expected that
    // holds a value.
    ASSERT_FALSE(checked.has_value()) << c.section;
    EXPECT_EQ(checked.error(), c.error) << c.section;
  }
}

const std::string kRoom = room_json("A").dump();

// Error texts are compared whole, so wording is part of the contract. Some rows work in pairs. An
// incomplete "network" fails when selected_network is absent, yet {"bad":1} passes once
// selected_network is present. Device ids compare by case: "D1" with "d1" is accepted, "D1" twice
// is refused. Recovery entries and credentials tolerate extra members, and the order of config and
// ui_namespace doesn't matter. A null section is valid for credentials, matching that store's
// default.
INSTANTIATE_TEST_SUITE_P(
    Stores, SettingsSectionCheck,
    ::testing::Values(
        CheckCase{K::preferences, "[]", "settings value must be an object"},
        CheckCase{K::preferences, "{}", nullptr},  // legacy without a network
        CheckCase{K::preferences, R"({"selected_network":null})", nullptr},
        CheckCase{K::preferences, R"({"selected_network":"x","network":{"bad":1}})", nullptr},
        CheckCase{K::preferences, R"({"network":{"password":"p"}})", "missing field `ssid`"},
        CheckCase{K::preferences, R"({"selected_network":null,"manual_networks":null})",
                  "invalid type: null, expected a sequence"},
        CheckCase{K::preferences, R"({"selected_network":5})", "invalid type: integer `5`, expected a string"},
        CheckCase{K::preferences, R"({"require_device":"yes"})",
                  "invalid type: string \"yes\", expected a boolean"},
        CheckCase{K::rooms, "{}", nullptr},
        CheckCase{K::rooms, R"({"r":"text"})", "room entries must be objects"},
        CheckCase{K::rooms, R"({"r":{"name":"A"}})", "missing field `experience_ids`"},
        CheckCase{K::room_devices, R"({"r1":"D1","r2":"d1"})", nullptr},
        CheckCase{K::room_devices, R"({"r1":"D1","r2":"D1"})", "a device cannot be assigned to more than one room"},
        CheckCase{K::room_devices, R"({"r1":5})", "invalid type: integer `5`, expected a string"},
        CheckCase{K::rfid_tag_names, R"({"04AA":"Key"})", nullptr},
        CheckCase{K::rfid_tag_names, R"({"04AA":null})", "invalid type: null, expected a string"},
        CheckCase{K::shelly_device_names, R"({"a":true})", "invalid type: boolean `true`, expected a string"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":"plugs_ui","config":{}}})", nullptr},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":{"plug_pm_ui":null},"config":{}}})", nullptr},
        CheckCase{K::shelly_identify_recovery, R"({"m":"x"})", "identify recovery entries must be objects"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":"plugs_ui","config":[]}})",
                  "identify recovery config must be an object"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":"other","config":{}}})",
                  "unknown variant `other`, expected `plugs_ui` or `plug_pm_ui`"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":"plugs_ui"}})", "missing field `config`"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"config":{}}})", "missing field `ui_namespace`"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":"PLUGS_UI","config":{}}})",
                  "unknown variant `PLUGS_UI`, expected `plugs_ui` or `plug_pm_ui`"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":5,"config":{}}})",
                  "invalid type: integer `5`, expected string or map"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"ui_namespace":{},"config":{}}})",
                  "invalid value: map, expected map with a single key"},
        CheckCase{K::shelly_identify_recovery, R"({"m":{"config":{},"ui_namespace":"plug_pm_ui","extra":1}})", nullptr},
        CheckCase{K::network_credentials, "null", nullptr},
        CheckCase{K::network_credentials, R"({"version":1,"backend":"file","extra":0})", nullptr},
        CheckCase{K::network_credentials, R"({"version":2,"backend":"file"})",
                  "network_credentials_version_unsupported"},
        CheckCase{K::network_credentials, R"({"version":1,"backend":"keychain"})",
                  "unknown variant `keychain`, expected one of `native`, `secret_service`, `file`"}));

// The erasures add up: the second check runs with both members gone, and its error names
// scale_background alone. That shows a missing room_text_color is filled in, not merely reported
// later.
TEST(SettingsSectionCheckRooms, AcceptsAStoredRoomAndDefaultsItsTextColours) {
  Json room = room_json("A");
  room.erase("room_text_color");
  EXPECT_TRUE(validate_section(K::rooms, Json{{"r", room}}).has_value());
  room.erase("scale_background");
  EXPECT_EQ(validate_section(K::rooms, Json{{"r", room}}).error(), "missing field `scale_background`");
}

// The target sits in a "loc" subdirectory that the fixture itself doesn't create, so tests that
// replace the file make the directory first, while the lock test relies on locking to do it.
class SettingsStoreFiles : public ::testing::Test {
 protected:
  ScratchDir dir;
  // GoogleTest builds a new fixture for each test, so armed faults never reach another test, but
  // within one test they stay armed until reset.
  SettingsFaults faults;
  fs::path file = dir.path() / "loc" / "rooms.json";
};

// The missing flag is what lets a caller tell an absent file from one that really contains {},
// since both give the same document.
TEST_F(SettingsStoreFiles, MissingFileReadsAsEmptyDocument) {
  auto read = read_store_file(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->missing);
  EXPECT_EQ(dump_compact(read->document), "{}");
}

// An empty file is an error, unlike a missing one, which reads as an empty document. The "read
// <path>: " prefix is checked exactly, while the parser's detail is matched only as a fragment.
TEST_F(SettingsStoreFiles, UnreadableOrNonObjectFilesAreRefusedWithThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "end of input"},
      {"[1]", "invalid type: sequence, expected a map"},
      {"5", "invalid type: integer `5`, expected a map"},
      {"{} x", "syntax error"},
      {"{\"a\":", "end of input"},
  };
  for (auto [text, fragment] : cases) {
    write_text(file, text);
    auto read = read_store_file(file);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().starts_with("read " + file.string() + ": ")) << read.error();
    EXPECT_NE(read.error().find(fragment), std::string::npos) << read.error();
  }
  // Whitespace around the object is accepted, in contrast to "{} x" above, where other text
  // follows a complete object.
  write_text(file, " \t\r\n{\"rooms\":{}}\n ");
  EXPECT_TRUE(read_store_file(file).has_value());

  // The file holds valid JSON at this point, so the refusal can only come from the armed read
  // error.
  faults.read_error = os_error(std::errc::permission_denied);
  auto denied = read_store_file(file, faults);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "read " + file.string() + ": " + error_text(os_error(std::errc::permission_denied)));
}

// The members are deliberately out of alphabetical order. A sorting container would put "a" before
// "z" and the room "a" before "b", and a rewrite would then reorder the user's file.
TEST_F(SettingsStoreFiles, ReadKeepsMemberOrder) {
  write_text(file, R"({"z":1,"rooms":{"b":{},"a":{}},"a":2})");
  auto read = read_store_file(file).value();
  EXPECT_EQ(dump_compact(read.document), R"({"z":1,"rooms":{"b":{},"a":{}},"a":2})");
}

TEST_F(SettingsStoreFiles, WrittenFormIsTwoSpacePrettyWithoutFinalLineBreak) {
  fs::create_directories(file.parent_path());
  Json doc = parse(R"({"rooms":{"b":{"list":[1,"é"],"empty":{},"none":[]}},"q":"a\"b\\c\u0001/"})");
  ASSERT_TRUE(replace_store_file(file, doc).has_value());
  EXPECT_EQ(read_text(file),
            "{\n  \"rooms\": {\n    \"b\": {\n      \"list\": [\n        1,\n        \"é\"\n      ],\n"
            "      \"empty\": {},\n      \"none\": []\n    }\n  },\n  \"q\": \"a\\\"b\\\\c\\u0001/\"\n}");
}

// Two simulated name collisions force retries. The fault layer records every attempt, refused ones
// included, so two collisions and one success give three paths. Keeping the temporary in the same
// directory keeps the rename within one file system, which an atomic replacement needs.
TEST_F(SettingsStoreFiles, ReplacementUsesAHiddenTemporaryBesideTheFile) {
  fs::create_directories(file.parent_path());
  faults.collisions = 2;
  ASSERT_TRUE(replace_store_file(file, parse(R"({"rooms":{}})"), faults).has_value());
  ASSERT_EQ(faults.created.size(), 3u);
  const std::regex name(R"(\.rooms\.json\.[A-Za-z0-9]{6})");
  for (const auto& p : faults.created) {
    EXPECT_EQ(p.parent_path(), file.parent_path());
    EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
  }
  // The last temporary has become rooms.json through the rename, so any other name listed here
  // would be a leftover.
  EXPECT_EQ(files_in_dir(file.parent_path()), std::vector<std::string>{"rooms.json"});
}

// Creating, writing and flushing the temporary all come before the rename, so a failure there is
// certain: uncertain is false and the old content still stands. The message names the failed step
// and the final path, not the temporary's.
TEST_F(SettingsStoreFiles, FailuresBeforeTheCommitLeaveTheFileAndNoTemporary) {
  fs::create_directories(file.parent_path());
  const std::string original = "{\n  \"rooms\": {}\n}";
  write_text(file, original);
  const Json doc = parse(R"({"rooms":{"a":{}}})");
  struct Case {
    std::string_view action;
    std::function<void(SettingsFaults&)> arm;
  };
  const Case cases[] = {
      {"open replacement", [](SettingsFaults& f) { f.create_error = os_error(std::errc::permission_denied); }},
      {"write replacement", [](SettingsFaults& f) { f.write_error = os_error(std::errc::no_space_on_device); }},
      {"sync replacement", [](SettingsFaults& f) { f.fail_sync_call = 1; }},
  };
  for (const auto& c : cases) {
    // A fresh fault object per case keeps an earlier armed error from masking the next step, and
    // restarts the flush count that fail_sync_call depends on.
    SettingsFaults f;
    c.arm(f);
    auto replaced = replace_store_file(file, doc, f);
    ASSERT_FALSE(replaced.has_value()) << c.action;
    EXPECT_FALSE(replaced.error().uncertain) << c.action;
    EXPECT_TRUE(replaced.error().message.starts_with(std::string(c.action) + " " + file.string() + ": "))
        << replaced.error().message;
    // In the write case half of the new bytes have already gone to disk, so unchanged content here
    // shows that they went to the temporary and not to the target.
    EXPECT_EQ(read_text(file), original) << c.action;
    EXPECT_EQ(files_in_dir(file.parent_path()), std::vector<std::string>{"rooms.json"}) << c.action;
  }
}

// From the rename onwards the caller can't know which content will survive. In case 1 the rename
// reports an error; in case 2 the rename has been done but flushing the directory fails. Both give
// uncertain and the same message prefix, so the test makes no claim about the file's content.
TEST_F(SettingsStoreFiles, CommitFailuresAreUncertain) {
  fs::create_directories(file.parent_path());
  write_text(file, R"({"rooms":{}})");
  for (int which : {1, 2}) {
    SettingsFaults f;
    if (which == 1) f.rename_error = os_error(std::errc::permission_denied);
    if (which == 2) f.dir_sync_error = os_error(std::errc::io_error);
    auto replaced = replace_store_file(file, parse(R"({"rooms":{"x":{}}})"), f);
    ASSERT_FALSE(replaced.has_value()) << which;
    EXPECT_TRUE(replaced.error().uncertain) << which;
    EXPECT_TRUE(replaced.error().message.starts_with("commit replacement " + file.string() + ": ")) << which;
    // The temporary must be gone even in case 1, where no rename took it away.
    EXPECT_EQ(files_in_dir(file.parent_path()), std::vector<std::string>{"rooms.json"}) << which;
  }
}

TEST_F(SettingsStoreFiles, ACommitFlushesTheFileOnceAndTheDirectoryOnce) {
  fs::create_directories(file.parent_path());
  // Counting adds only a counter and passes the call on, so the fault layer and the real flush
  // behind it still take part.
  struct Counting : SettingsFaults {
    int dir_syncs = 0;
    std::error_code sync_directory(const fs::path& d) override {
      ++dir_syncs;
      return SettingsFaults::sync_directory(d);
    }
  } f;
  f.fail_sync_call = 2;  // a second flush of the file would fail the commit
  ASSERT_TRUE(replace_store_file(file, parse(R"({"rooms":{"x":{}}})"), f).has_value());
  EXPECT_EQ(f.sync_calls, 1);
  EXPECT_EQ(f.dir_syncs, 1);
  // The bytes on disk have to equal what store_file_bytes gives for the same document, which ties
  // the writer to that one formatting function.
  EXPECT_EQ(read_text(file), store_file_bytes(parse(R"({"rooms":{"x":{}}})")));
}

// A bare file name has an empty parent path, so there is no directory to put the temporary in. The
// failure belongs to the open step, before any commit, and is therefore certain.
TEST_F(SettingsStoreFiles, PathWithoutDirectoryCannotBeReplaced) {
  auto replaced = replace_store_file("rooms.json", parse("{}"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_FALSE(replaced.error().uncertain);
  EXPECT_TRUE(replaced.error().message.starts_with("open replacement rooms.json: ")) << replaced.error().message;
}

// The inner block holds the lock and releases it on leaving. The lock file has to outlive that: if
// it were deleted on release, two processes could hold locks on different files that had carried
// the same name.
TEST_F(SettingsStoreFiles, LockCreatesDirectoriesAndALockFileThatStays) {
  {
    auto lock = lock_store_file(file);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_TRUE(fs::exists(dir.path() / "loc" / "rooms.lock"));
    EXPECT_EQ(fs::file_size(dir.path() / "loc" / "rooms.lock"), 0u);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "loc" / "rooms.lock"));
  // Locking leaves the data file alone, so a locked store can still read as missing.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(lock_store_file("rooms.json").error(), "storage file has no parent");
}

// The steps run as create directory, open lock, lock. Each fault is cleared before the next is
// armed, because an earlier failure would hide the later one. The directory message names the data
// file, while the other two name the lock file.
TEST_F(SettingsStoreFiles, LockFailuresNameTheirStep) {
  const fs::path lock_path = dir.path() / "loc" / "rooms.lock";
  const auto denied = os_error(std::errc::permission_denied);
  faults.mkdir_error = denied;
  EXPECT_EQ(lock_store_file(file, faults).error(), "create directory " + file.string() + ": " + error_text(denied));
  faults.mkdir_error.reset();
  faults.open_lock_error = denied;
  EXPECT_EQ(lock_store_file(file, faults).error(), "open lock " + lock_path.string() + ": " + error_text(denied));
  faults.open_lock_error.reset();
  faults.lock_error = os_error(std::errc::no_lock_available);
  EXPECT_EQ(lock_store_file(file, faults).error(),
            "lock " + lock_path.string() + ": " + error_text(os_error(std::errc::no_lock_available)));
}

// A flock lock belongs to the open file description, so the child opens the lock path anew to
// compete for it; using the descriptor inherited through fork would share the parent's lock.
TEST_F(SettingsStoreFiles, LockExcludesAnotherProcessUntilReleased) {
  auto lock = lock_store_file(file);
  ASSERT_TRUE(lock.has_value());
  const fs::path lock_path = lock_file_path(file);
  auto child_can_lock = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(lock_path.c_str(), O_RDWR);
      // LOCK_NB turns a held lock into exit code 1 instead of a hang. _exit leaves without running
      // the exit handlers and static destructors copied from the test process.
      _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that died from a signal counts as unable to lock. Having waited for it also means
    // that no forked copy of the parent's descriptor is still open when the lock is released.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(child_can_lock());
  lock->release();
  EXPECT_TRUE(child_can_lock());
}

}  // namespace
}  // namespace corvane::storage
