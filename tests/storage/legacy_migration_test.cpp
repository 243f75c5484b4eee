/*
 * Checks how store files from the root of the data directory are moved into a user's and a
 * location's folder, and when they are left alone. The migration first looks through the folders
 * under "locations": if one already holds a store file, root files stay and are reported once,
 * except that a location without experiences may still take the root experience file. Otherwise
 * each file is moved by a rename that never replaces an existing destination. The tests judge a
 * run by where the files end up and by the captured log records.
 */
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "storage/legacy_migration.hpp"
#include "support.hpp"

namespace corvane::storage {
namespace {

using namespace testing;

constexpr std::string_view kLeftoverEvent = "storage.migrate_legacy_stores";
constexpr std::string_view kExistsEvent = "storage.migrate_file";

// Each test starts with empty user and location folders. An empty location folder does not count
// as existing storage, so files put in the root can still move.
class LegacyMigration : public ::testing::Test {
 protected:
  ScratchDir root;
  fs::path data = root.path() / "Corvane Controller";
  fs::path user = data / "users" / "dTE";
  fs::path location = data / "locations" / "bDE";
  // Collects records for the whole test, so the counts below cover every migration that the test
  // runs.
  diagnostics::LogCapture log;

  void SetUp() override {
    fs::create_directories(user);
    fs::create_directories(location);
  }
  // The content names the file it was written as, so a file moved to the wrong name is noticed.
  void put_root(std::string_view name) { write_text(data / std::string(name), "root:" + std::string(name)); }
  void put_all_root_files() {
    for (auto name : kLegacyStoreFiles) put_root(name);
  }
  bool in_root(std::string_view name) const { return fs::exists(data / std::string(name)); }
  std::size_t warnings(std::string_view event) const { return log.with_event(event).size(); }
};

TEST_F(LegacyMigration, FreshInstallMovesNothingAndSaysNothing) {
  // A missing "locations" folder means that there is no scoped storage yet; it is not a listing
  // error.
  fs::remove_all(data / "locations");
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LegacyMigration, FirstScopeTakesAllEightFiles) {
  put_all_root_files();
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  for (std::size_t i = 0; i < kLegacyStoreFiles.size(); ++i) {
    const std::string name(kLegacyStoreFiles[i]);
    EXPECT_FALSE(in_root(name)) << name;
    // The position in kLegacyStoreFiles decides the destination: indexes 0 to 6 go to the location
    // and index 7 to the user. Reordering that list would break this check.
    const auto target = (i < 7 ? location : user) / name;
    EXPECT_EQ(read_text(target), "root:" + name) << name;
  }
  EXPECT_FALSE(fs::exists(location / "preferences.json"));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LegacyMigration, LaterLocationFindsNothingToMoveOrReport) {
  put_all_root_files();
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  const auto second = data / "locations" / "bDI";
  fs::create_directories(second);
  // The first location now holds store files, which would hold back root files, but none are left
  // in the root, so there is nothing to warn about.
  ASSERT_TRUE(migrate_legacy_stores(data, data / "users" / "dTI", second).has_value());
  EXPECT_TRUE(fs::is_empty(second));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LegacyMigration, LeftoverRootFileIsReportedOnceAndKept) {
  // Another location with a store file is enough to hold back the root files, even though the
  // active location is empty.
  write_text(data / "locations" / "b3RoZXI" / "rooms.json", "{}");
  put_root("preferences.json");
  put_root("rooms.json");
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  EXPECT_TRUE(in_root("preferences.json"));
  EXPECT_TRUE(in_root("rooms.json"));
  // The user's file is held back as well, although that user has no preferences yet.
  EXPECT_FALSE(fs::exists(user / "preferences.json"));
  // Two files stay behind but one record is written: the warning is given per run and not per
  // file.
  ASSERT_EQ(warnings(kLeftoverEvent), 1u);
  const auto record = log.with_event(kLeftoverEvent)[0];
  EXPECT_EQ(record.level, diagnostics::Level::warn);
  EXPECT_EQ(record.target, kLegacyMigrationTarget);
  EXPECT_EQ(record.message, "Ignoring legacy storage files because location-scoped storage already exists");
}

TEST_F(LegacyMigration, ExistingDestinationIsReportedAndTheRestStillMoves) {
  // A file in the user's folder does not count as location storage, so the migration goes ahead
  // and meets the conflict only at this one file.
  write_text(user / "preferences.json", "already here");
  put_root("preferences.json");
  put_root("rooms.json");
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  EXPECT_EQ(read_text(location / "rooms.json"), "root:rooms.json");
  EXPECT_EQ(read_text(user / "preferences.json"), "already here");
  EXPECT_TRUE(in_root("preferences.json"));
  auto records = log.with_event(kExistsEvent);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Ignoring legacy storage file because migrated file exists");
  const Json& fields = records[0].kv();
  EXPECT_EQ(fields.value("source", ""), (data / "preferences.json").string());
  EXPECT_EQ(fields.value("destination", ""), (user / "preferences.json").string());
}

TEST_F(LegacyMigration, WhatCountsAsLocationScopedStorage) {
  // What another location holds, and whether that must stop the root files from moving.
  struct Case {
    const char* name;
    std::function<void(const fs::path& other)> arrange;
    bool counts;
  };
  // Only a store file of a location counts, and it has to be a file: a folder of the same name
  // does not. preferences.json does not count either, since it belongs to the user.
  const Case cases[] = {
      {"only an experiences folder", [](const fs::path& o) { fs::create_directories(o / "experiences"); }, false},
      {"only preferences.json", [](const fs::path& o) { write_text(o / "preferences.json", "{}"); }, false},
      {"an unrelated file", [](const fs::path& o) { write_text(o / "notes.txt", "x"); }, false},
      {"rooms.json as a folder", [](const fs::path& o) { fs::create_directories(o / "rooms.json"); }, false},
      {"offline_devices.json", [](const fs::path& o) { write_text(o / "offline_devices.json", "{}"); }, true},
      {"experiences.json", [](const fs::path& o) { write_text(o / "experiences.json", "{}"); }, true},
      {"shelly_device_names.json", [](const fs::path& o) { write_text(o / "shelly_device_names.json", "{}"); }, true},
      {"a link to a store file",
       [](const fs::path& o) {
         // Two levels above the location is the data directory, so the link points to
         // data/real.json. It counts because the link is followed to a regular file.
         write_text(o.parent_path().parent_path() / "real.json", "{}");
         fs::create_symlink(o.parent_path().parent_path() / "real.json", o / "rooms.json");
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case needs its own tree, since a file moved in one round would count as location
    // storage in the next.
    ScratchDir scratch;
    const auto d = scratch.path() / "data";
    const auto u = d / "users" / "u";
    const auto l = d / "locations" / "new";
    const auto other = d / "locations" / "other";
    fs::create_directories(u);
    fs::create_directories(l);
    fs::create_directories(other);
    c.arrange(other);
    write_text(d / "rooms.json", "root");
    ASSERT_TRUE(migrate_legacy_stores(d, u, l).has_value()) << c.name;
    // The root rooms.json acts as the probe: it stays when the other location counts and moves to
    // the new one when it does not.
    EXPECT_EQ(fs::exists(d / "rooms.json"), c.counts) << c.name;
    EXPECT_EQ(fs::exists(l / "rooms.json"), !c.counts) << c.name;
  }
}

TEST_F(LegacyMigration, NewLocationWithoutExperiencesAdoptsTheRootExperienceFile) {
  write_text(data / "locations" / "b3RoZXI" / "rooms.json", "{}");
  // The experience file is judged by the active location alone, so it moves even though the other
  // location's rooms.json holds back the rest.
  put_root("experiences.json");
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  EXPECT_EQ(read_text(location / "experiences.json"), "root:experiences.json");
  EXPECT_FALSE(in_root("experiences.json"));
  EXPECT_EQ(warnings(kLeftoverEvent), 0u);
}

TEST_F(LegacyMigration, LocationWithExperiencesLeavesTheRootFileWithoutWarning) {
  write_text(data / "locations" / "b3RoZXI" / "rooms.json", "{}");
  for (auto kind : {"file", "folder"}) {
    ScratchDir scratch;
    const auto d = scratch.path() / "data";
    const auto l = d / "locations" / "l";
    fs::create_directories(d / "users" / "u");
    write_text(d / "locations" / "other" / "rooms.json", "{}");
    // Either form, the file or the folder, shows that the location has experiences of its own, and
    // the root file must not be mixed in.
    if (std::string_view(kind) == "file") write_text(l / "experiences.json", "mine");
    else fs::create_directories(l / "experiences");
    write_text(d / "experiences.json", "root");
    ASSERT_TRUE(migrate_legacy_stores(d, d / "users" / "u", l).has_value()) << kind;
    EXPECT_EQ(read_text(d / "experiences.json"), "root") << kind;
  }
  EXPECT_EQ(warnings(kLeftoverEvent), 0u);
}

TEST_F(LegacyMigration, FailedRenameStopsAndTheNextActivationOnlyReports) {
  put_all_root_files();
  FaultyFiles files;
  // Only this one rename fails; the files already moved are not brought back, and those not yet
  // reached stay in the root.
  files.rename_errors[data / "rooms.json"] = os_error(std::errc::permission_denied);
  auto result = migrate_legacy_stores(data, user, location, files);
  ASSERT_FALSE(result.has_value());
  const std::string prefix =
      "Failed moving '" + (data / "rooms.json").string() + "' to '" + (location / "rooms.json").string() + "': ";
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_TRUE(fs::exists(location / "offline_devices.json"));
  EXPECT_TRUE(fs::exists(location / "experiences.json"));
  EXPECT_TRUE(in_root("rooms.json"));
  EXPECT_TRUE(in_root("room_devices.json"));

  // The fault is gone, yet nothing resumes: the files moved by the first run now count as location
  // storage, so the rest are only reported.
  ASSERT_TRUE(migrate_legacy_stores(data, user, location).has_value());
  EXPECT_TRUE(in_root("rooms.json"));
  EXPECT_TRUE(in_root("preferences.json"));
  EXPECT_EQ(warnings(kLeftoverEvent), 1u);
}

TEST_F(LegacyMigration, ListingErrorsFailTheMigration) {
  FaultyFiles files;
  // The folder opens but one of its entries fails, which has its own message, different from that
  // of a folder that cannot be listed at all.
  files.list_entry_errors[data / "locations"] = os_error(std::errc::io_error);
  auto entry = migrate_legacy_stores(data, user, location, files);
  ASSERT_FALSE(entry.has_value());
  const std::string entry_prefix =
      "Failed reading an entry in scoped storage directory '" + (data / "locations").string() + "': ";
  EXPECT_TRUE(entry.error().starts_with(entry_prefix)) << entry.error();

  // "locations" that is a file cannot be listed.
  ScratchDir scratch;
  const auto d = scratch.path() / "data";
  write_text(d / "locations", "not a folder");
  auto listing = migrate_legacy_stores(d, d / "users" / "u", d / "elsewhere");
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().starts_with("Failed reading scoped storage directory '" + (d / "locations").string() + "': "))
      << listing.error();
}

TEST_F(LegacyMigration, MigrateFileCreatesTheParentAndReportsItsFailure) {
  put_root("rooms.json");
  const auto dest = root.path() / "new" / "sub" / "rooms.json";
  ASSERT_TRUE(migrate_file(data / "rooms.json", dest).has_value());
  EXPECT_EQ(read_text(dest), "root:rooms.json");
  // A missing source is a success with nothing to do, so callers need not check for the file
  // first.
  EXPECT_TRUE(migrate_file(data / "missing.json", dest.parent_path() / "x").has_value());

  // The first move emptied the root, so the file is written again for the failing case.
  put_root("rooms.json");
  FaultyFiles files;
  files.mkdir_errors[root.path() / "blocked"] = os_error(std::errc::permission_denied);
  auto result = migrate_file(data / "rooms.json", root.path() / "blocked" / "rooms.json", files);
  ASSERT_FALSE(result.has_value());
  // The system's text comes back without a "Failed moving" prefix; the paths are added by
  // migrate_legacy_stores.
  EXPECT_EQ(result.error(), error_text(os_error(std::errc::permission_denied)));
  EXPECT_TRUE(in_root("rooms.json"));
}

}  // namespace
}  // namespace corvane::storage
