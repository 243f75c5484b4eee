// The settings transaction and its entry: scope checks, writes only on change, read-back of an
// uncertain commit, publishing, events, per-file serialisation and poisoned locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "settings_support.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using K = SettingsStoreKind;

class SettingsTransaction : public SettingsFixture {};

TEST_F(SettingsTransaction, ReadOfAStoreWithoutFileGivesTheDefaultAndCreatesOnlyTheLock) {
  // Comparing the dumped text makes member order count as well as the values.
  EXPECT_EQ(dump_compact(read(K::preferences).value()), dump_compact(default_section(K::preferences)));
  EXPECT_TRUE(read(K::network_credentials).value().is_null());
  EXPECT_EQ(dump_compact(read(K::rooms).value()), "{}");
  // Preferences and credentials live in the user directory, rooms in the location directory. Each
  // read leaves its lock file behind, and no JSON file appears beside it.
  EXPECT_EQ(files_in_dir(scope.user_dir), (std::vector<std::string>{"network_credentials.lock", "preferences.lock"}));
  EXPECT_EQ(files_in_dir(scope.location_dir), std::vector<std::string>{"rooms.lock"});
  EXPECT_EQ(committed(), 0u);
}

TEST_F(SettingsTransaction, InitializeWritesOnlyStoresWithoutFile) {
  for (K store : kAllSettingsStores) ASSERT_TRUE(run(store, "initialize").has_value());
  // The default credential section is null, so the file gets no section member at all. Rooms has
  // an object as its default and is written as a member named after the store, indented by two
  // spaces.
  EXPECT_EQ(read_text(path(K::network_credentials)), "{}");
  EXPECT_EQ(read_text(path(K::rooms)), "{\n  \"rooms\": {}\n}");
  EXPECT_EQ(committed(), 7u);
  // Taking the first event as the one for preferences relies on that store coming first in
  // kAllSettingsStores.
  const Json fields = log.with_event("settings.committed")[0].kv();
  EXPECT_EQ(fields["store"], "preferences.json");
  EXPECT_EQ(fields["operation"], "initialize");
  EXPECT_EQ(fields["user_id"], "user-1");
  EXPECT_EQ(fields["location_id"], "loc-1");
  EXPECT_EQ(fields["scope_generation"], scope.generation);

  // The extra member and the compact layout would both be lost if initialize wrote the default
  // again, so equal bytes show that the existing file was left alone.
  write_text(path(K::rooms), R"({"rooms":{},"kept":1})");
  // Drops the seven commits from above, so the zero below speaks for the second initialize alone.
  log.clear();
  ASSERT_TRUE(run(K::rooms, "initialize").has_value());
  EXPECT_EQ(read_text(path(K::rooms)), R"({"rooms":{},"kept":1})");
  EXPECT_EQ(committed(), 0u);
}

TEST_F(SettingsTransaction, UnchangedSectionIsNotRewrittenWhateverTheLayout) {
  const std::string odd = R"({ "x" : 1 , "rfid_tag_names" : { "a" : "A" } })";
  write_text(path(K::rfid_tag_names), odd);
  // The name "a" already maps to "A", so the section after the step equals the one before it and
  // the write is skipped. A comparison of file text would see a difference here, because a rewrite
  // would normalise the spacing.
  ASSERT_TRUE(run(K::rfid_tag_names, "set_name", [](Json& s) { return apply_set_name(s, "a", "A"); }).has_value());
  EXPECT_EQ(read_text(path(K::rfid_tag_names)), odd);
  EXPECT_EQ(committed(), 0u);
}

TEST_F(SettingsTransaction, RewriteKeepsOtherMembersInTheirPlaces) {
  // The section sits between two foreign members. Adding "b" must change the middle one and leave
  // "before" and "after" with their values and positions, including the null inside "after".
  write_text(path(K::rfid_tag_names), R"({"before":[1],"rfid_tag_names":{"a":"A"},"after":{"k":null}})");
  ASSERT_TRUE(run(K::rfid_tag_names, "set_name", [](Json& s) { return apply_set_name(s, "b", "B"); }).has_value());
  EXPECT_EQ(dump_compact(parse(read_text(path(K::rfid_tag_names)))),
            R"({"before":[1],"rfid_tag_names":{"a":"A","b":"B"},"after":{"k":null}})");
  EXPECT_EQ(committed(), 1u);
}

TEST_F(SettingsTransaction, NullCredentialSectionRemovesTheMember) {
  write_text(path(K::network_credentials), R"({"a":1,"metadata":{"version":1,"backend":"file"},"z":2})");
  // A step may replace the whole section. Null means that the member is taken out of the file, not
  // stored as a JSON null, while the neighbours "a" and "z" stay.
  auto result = run(K::network_credentials, "save_metadata", [](Json& s) {
    s = nullptr;
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(dump_compact(parse(read_text(path(K::network_credentials)))), R"({"a":1,"z":2})");
}

TEST_F(SettingsTransaction, StaleScopeTouchesNoFileAndIsLoggedWithTheOldScope) {
  const StorageScope old = scope;
  // Clearing and activating each advance the generation, so the old snapshot names the same user
  // and location but lies two generations back.
  manager.clear_scope();
  scope = activate("user-1", "loc-1");  // same identity, later generation
  // Goes through run_operation directly because the old snapshot has to be passed in place of the
  // fixture's current one.
  auto result = access().run_operation(old, K::rooms, "edit_room", true,
                                       [](Json&) -> std::expected<void, std::string> {
                                         ADD_FAILURE() << "apply step ran";
                                         return {};
                                       });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stale_scope");
  // Both snapshots share this directory, as its name depends on the location id. Not even a lock
  // file appears, so the scope check has to come before the lock file is opened.
  EXPECT_EQ(files_in_dir(scope.location_dir), std::vector<std::string>{});
  auto failed = failures();
  ASSERT_EQ(failed.size(), 1u);
  const Json& fields = failed[0].kv();
  EXPECT_EQ(fields["store"], "rooms.json");
  EXPECT_EQ(fields["operation"], "edit_room");
  EXPECT_EQ(fields["user_id"], "user-1");
  EXPECT_EQ(fields["location_id"], "loc-1");
  // The event must carry the generation the caller passed in, not the one now active, or a log
  // reader could not tell which snapshot was refused.
  EXPECT_EQ(fields["scope_generation"], old.generation);
  EXPECT_EQ(fields["error"], "stale_scope");
  EXPECT_EQ(failed[0].level, diagnostics::Level::warn);
  EXPECT_EQ(failed[0].target, storage::kSettingsTarget);
  EXPECT_EQ(failed[0].message, "Settings operation failed");
}

TEST_F(SettingsTransaction, ABrokenSectionRefusesEveryOperationIncludingReads) {
  // Device "D" is assigned to both r1 and r2, which breaks the rule of one room per device.
  write_text(path(K::room_devices), R"({"room_devices":{"r1":"D","r2":"D"}})");
  const std::string before = read_text(path(K::room_devices));
  EXPECT_EQ(read(K::room_devices).error(), "a device cannot be assigned to more than one room");
  // Putting "E" into r3 is valid in itself and does not touch the duplicate. It is still refused,
  // because the stored section as a whole has to pass the check.
  EXPECT_EQ(run(K::room_devices, "assign",
                [](Json& s) { return set_room_device(s, "r3", std::nullopt, std::string("E")); })
                .error(),
            "a device cannot be assigned to more than one room");
  EXPECT_EQ(read_text(path(K::room_devices)), before);
  EXPECT_TRUE(publisher.published.empty());
}

TEST_F(SettingsTransaction, ACheckFailingAfterTheStepWritesNothing) {
  write_text(path(K::network_credentials), "{}");
  // The step itself succeeds and leaves version 2 in the section. The section is checked again
  // after the step and before the write, so the file keeps its old text.
  auto result = run(K::network_credentials, "save_metadata",
                    [](Json& s) { return apply_save_metadata(s, CredentialMetadata{2, SecretBackend::file}); });
  EXPECT_EQ(result.error(), "network_credentials_version_unsupported");
  EXPECT_EQ(read_text(path(K::network_credentials)), "{}");
}

TEST_F(SettingsTransaction, ReadPublishesWhatTheFileHolds) {
  write_text(path(K::rooms), R"({"rooms":{"b":)" + room_json("B").dump() + R"(,"a":)" + room_json("A").dump() + "}}");
  ASSERT_TRUE(read(K::rooms).has_value());
  auto published = publisher.last(K::rooms);
  ASSERT_TRUE(published.has_value());
  // The file lists "b" before "a", and the published section has to keep that order instead of
  // sorting the keys.
  EXPECT_EQ(published->begin().key(), "b");
  EXPECT_FALSE(fs::exists(path(K::rooms).string() + ".tmp"));
}

TEST_F(SettingsTransaction, UncertainCommitReadsBackAndPublishesTheNewContent) {
  write_text(path(K::rooms), R"({"rooms":{}})");
  // With both settings the file really is replaced although the rename reports an error. The store
  // cannot tell from the error which content is on disk, so it has to read the file again.
  faults.rename_error = os_error(std::errc::io_error);
  faults.rename_anyway = true;
  auto result = run(K::rooms, "edit_room",
                    [](Json& s) { return apply_room_edit(s, room_edit::Add{"r1", room_record("One")}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "storage_commit_uncertain: commit replacement " + path(K::rooms).string() + ": " +
                                error_text(os_error(std::errc::io_error)));
  // The caller gets an error, yet the application state must follow the disk. The room r1 did
  // reach the file, so it is published, while the event is a failure and not a commit.
  auto published = publisher.last(K::rooms);
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(published->contains("r1"));
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_EQ(committed(), 0u);
}

TEST_F(SettingsTransaction, UncertainCommitWithUnreadableResultSaysSo) {
  write_text(path(K::rooms), R"({"rooms":{}})");
  faults.rename_error = os_error(std::errc::io_error);
  faults.rename_anyway = true;
  // Overwrites the file right after the replacement, so the read-back meets text that is not JSON.
  faults.after_rename = [](const fs::path& p) { write_text(p, "garbage"); };
  auto result = run(K::rooms, "edit_room",
                    [](Json& s) { return apply_room_edit(s, room_edit::Add{"r1", room_record("One")}); });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("storage_commit_uncertain: commit replacement ")) << result.error();
  // The message keeps both causes: the failed commit first, then the reason the read-back failed.
  // With the content unknown, nothing is published.
  EXPECT_NE(result.error().find("; readback failed: read " + path(K::rooms).string() + ": "), std::string::npos)
      << result.error();
  EXPECT_TRUE(publisher.published.empty());
}

TEST_F(SettingsTransaction, PublishFailureAfterTheWriteKeepsTheChange) {
  // Publishing comes after the file write and the commit event. A failure there does not roll the
  // file back, so the operation ends with one commit event, one failure event and the new room on
  // disk.
  publisher.fail_with = "app state lock poisoned";
  auto result = run(K::rooms, "edit_room",
                    [](Json& s) { return apply_room_edit(s, room_edit::Add{"r1", room_record("One")}); });
  EXPECT_EQ(result.error(), "app state lock poisoned");
  EXPECT_TRUE(parse(read_text(path(K::rooms)))["rooms"].contains("r1"));
  EXPECT_EQ(committed(), 1u);
  EXPECT_EQ(failures().size(), 1u);
}

TEST_F(SettingsTransaction, WriteFailureLeavesFileAndApplicationStateAlone) {
  write_text(path(K::rooms), R"({"rooms":{}})");
  // The write into the replacement file fails before any rename, so the store file is not touched.
  faults.write_error = os_error(std::errc::no_space_on_device);
  auto result = run(K::rooms, "edit_room",
                    [](Json& s) { return apply_room_edit(s, room_edit::Add{"r1", room_record("One")}); });
  EXPECT_TRUE(result.error().starts_with("write replacement ")) << result.error();
  EXPECT_EQ(read_text(path(K::rooms)), R"({"rooms":{}})");
  EXPECT_TRUE(publisher.published.empty());
  // The exact listing also shows that the half-written replacement was removed: just the store and
  // its lock file remain.
  EXPECT_EQ(files_in_dir(scope.location_dir), (std::vector<std::string>{"rooms.json", "rooms.lock"}));
}

TEST_F(SettingsTransaction, FailureTextComesBackEvenWhenWarningsAreFilteredOut) {
  // Failure events are logged at warn, so the error threshold for this target drops them. The text
  // in the result must not depend on whether an event was recorded.
  diagnostics::LogCapture quiet("warn,tamberlo_lib::settings_storage=error");
  manager.clear_scope();
  EXPECT_EQ(read(K::rooms).error(), "stale_scope");
  EXPECT_TRUE(quiet.with_event("settings.failed").empty());
}

TEST_F(SettingsTransaction, PoisonedScopeLockIsAFailure) {
  // A poisoned scope lock has its own error text, so callers can tell it from a scope that is
  // merely out of date.
  manager.poison_for_test();
  EXPECT_EQ(read(K::rooms).error(), "storage scope lock poisoned");
}

TEST_F(SettingsTransaction, PoisonedRegistryRefusesWithoutRunningTheStep) {
  // The registry hands out the lock for each file. Without that lock the step must not run, since
  // nothing would keep it apart from another change of the same file.
  settings.poison_registry_for_test();
  bool ran = false;
  auto result = run(K::rooms, "edit_room", [&](Json&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_EQ(result.error(), "settings registry lock poisoned");
  EXPECT_FALSE(ran);
  EXPECT_EQ(failures().size(), 1u);
}

TEST_F(SettingsTransaction, AnExceptionPoisonsOnlyThatFilesLock) {
  // The exception passes through to the caller instead of becoming an error result, and therefore
  // leaves no failure event. What stays behind is the poisoned lock of this one file.
  EXPECT_THROW((void)run(K::rfid_tag_names, "set_name",
                         [](Json&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(failures().empty());
  bool ran = false;
  auto again = run(K::rfid_tag_names, "set_name", [&](Json&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_EQ(again.error(), "settings transaction lock poisoned");
  EXPECT_FALSE(ran);
  // Reads take the same lock as changes, so they are refused as well. Together with the refused
  // change this makes the two failure events counted next.
  EXPECT_EQ(read(K::rfid_tag_names).error(), "settings transaction lock poisoned");
  EXPECT_EQ(failures().size(), 2u);
  // Another store has a lock of its own and keeps working after the exception.
  EXPECT_TRUE(set_name(access(), scope, K::shelly_device_names, "AABBCCDDEEFF", "Plug").has_value());
  // The scope lock was released on the way out: a clearing does not hang.
  manager.clear_scope();
}

TEST_F(SettingsTransaction, RegistryHoldsOneLockPerStorePath) {
  for (int round = 0; round < 3; ++round)
    for (K store : kAllSettingsStores) (void)read(store);
  // Three rounds over seven stores make 21 reads but 7 entries, because a path seen before gets
  // its existing lock back.
  EXPECT_EQ(settings.registry_size(), 7u);
  manager.clear_scope();
  scope = activate("user-1", "loc-2");
  for (K store : kAllSettingsStores) (void)read(store);
  // The new location brings five new paths and the user's two stay the same, so 7 + 5 = 12.
  // Entries of the former location remain in the registry.
  EXPECT_EQ(settings.registry_size(), 12u);  // preferences and credentials follow the user
}

TEST_F(SettingsTransaction, ChangesOfOneFileRunOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto change = [&](std::string key) {
    // The key is captured by copy because the parameter is gone once change returns, while the
    // asynchronous task may still be running.
    return std::async(std::launch::async, [&, key] {
      return run(K::rooms, "edit_room", [&, key](Json& s) {
        // fetch_add returns the count before the addition, so anything but 0 means that the other
        // step is inside at this moment. The sleep keeps each step inside long enough for an
        // overlap to show.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(30ms);
        inside.fetch_sub(1);
        return apply_room_edit(s, room_edit::Add{key, room_record(key)});
      });
    });
  };
  auto a = change("a");
  auto b = change("b");
  EXPECT_TRUE(a.get().has_value());
  EXPECT_TRUE(b.get().has_value());
  EXPECT_EQ(overlaps.load(), 0);
  // Finding both rooms shows that the later operation read the file after the earlier one had
  // written it. Had both started from the same content, the last write would have dropped the
  // other room.
  Json rooms = parse(read_text(path(K::rooms)))["rooms"];
  EXPECT_TRUE(rooms.contains("a") && rooms.contains("b"));
}

TEST_F(SettingsTransaction, ChangesOfDifferentFilesRunAtTheSameTime) {
  std::promise<void> rooms_inside;
  auto rooms_entered = rooms_inside.get_future();
  std::promise<void> names_done;
  auto names_finished = names_done.get_future();
  auto rooms = std::async(std::launch::async, [&] {
    return run(K::rooms, "edit_room", [&](Json& s) -> std::expected<void, std::string> {
      // Tells the main thread that the rooms operation now holds its locks, so the name change
      // below is sure to overlap with it.
      rooms_inside.set_value();
      // Waits for the other file's whole operation while holding this file's locks.
      if (names_finished.wait_for(5s) != std::future_status::ready) return std::unexpected("names were blocked");
      // Deleting a room that does not exist counts as success and leaves the section as it was.
      return apply_room_edit(s, room_edit::Delete{"x"});
    });
  });
  rooms_entered.wait();
  EXPECT_TRUE(set_name(access(), scope, K::rfid_tag_names, "04", "Tag").has_value());
  // Set after the name change has returned. If the two files shared a lock, that change would wait
  // for the rooms step, whose five-second limit turns the deadlock into a reported failure.
  names_done.set_value();
  EXPECT_TRUE(rooms.get().has_value());
}

TEST_F(SettingsTransaction, TypedReadsOfAnEmptyScope) {
  auto a = access();
  EXPECT_TRUE(a.read<RoomMap>(scope, K::rooms).value().empty());
  // The extra parentheses are needed because the macro would take the comma between the template
  // arguments as a separator of its own arguments.
  EXPECT_TRUE((a.read<std::map<std::string, std::string>>(scope, K::rfid_tag_names).value().empty()));
  EXPECT_TRUE((a.read<std::map<std::string, Json>>(scope, K::shelly_identify_recovery).value().empty()));
  EXPECT_EQ(a.read<Preferences>(scope, K::preferences).value(), Preferences{});
  EXPECT_FALSE(a.read<std::optional<CredentialMetadata>>(scope, K::network_credentials).value().has_value());
  // Rooms, tag names and identify recovery belong to the location, hence three lock files. The
  // other two reads leave theirs in the user directory.
  EXPECT_EQ(files_in_dir(scope.location_dir).size(), 3u);  // lock files only
  for (const auto& name : files_in_dir(scope.location_dir)) EXPECT_TRUE(name.ends_with(".lock")) << name;
}

TEST_F(SettingsTransaction, TypedPreferencesReadOfALegacyRecordGivesFlagsOnly) {
  // The old form keeps a network with its password inside the preferences. The typed read takes
  // require_device from it, fills the missing menu flag with true, reports no network and does not
  // rewrite the file.
  const std::string legacy = R"({"preferences":{"require_device":false,"network":{"ssid":"Venue","password":"pw"}}})";
  write_text(path(K::preferences), legacy);
  auto prefs = access().read<Preferences>(scope, K::preferences).value();
  EXPECT_FALSE(prefs.require_device);
  EXPECT_TRUE(prefs.show_unavailable_devices_room_menu);
  EXPECT_FALSE(prefs.selected_network.has_value());
  EXPECT_TRUE(prefs.manual_networks.empty());
  EXPECT_EQ(read_text(path(K::preferences)), legacy);
}

TEST_F(SettingsTransaction, RoomsComeBackInStoredOrder) {
  write_text(path(K::rooms), R"({"rooms":{"b":)" + room_json("B").dump() + R"(,"a":)" + room_json("A").dump() + "}}");
  // RoomMap keeps its entries as an indexed sequence of pairs, so the stored order survives the
  // typed read. A sorted map would put "a" first.
  auto rooms = access().read<RoomMap>(scope, K::rooms).value();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].first, "b");
  EXPECT_EQ(rooms[1].first, "a");
  EXPECT_EQ(rooms[0].second.name, "B");
}

}  // namespace
}  // namespace corvane::storage
