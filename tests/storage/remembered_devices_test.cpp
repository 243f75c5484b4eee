// The remembered devices of a location: the typed view, the operations on the stored list, the
// versioned transaction, its events, failures that change nothing, and exclusion across
// threads and file locks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "foundation/atomic_file.hpp"
#include "settings_support.hpp"
#include "storage/remembered_devices.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace op = remembered_op;

// The default type is one the store accepts. Tests that need a skipped type, such as "MicroDevice"
// or "ESP32", pass it explicitly.
OfflineDevice device(std::string id, std::string name, std::string type = "Shelly Plug") {
  return OfflineDevice{std::move(id), std::move(name), std::move(type)};
}

// Tests drive the storage through run() and then check three things separately: the returned
// update, the bytes on disk and the captured log records. An operation can succeed without
// writing, so a successful result alone does not show that the file changed.
class RememberedDevices : public SettingsFixture {
 protected:
  // Built on the fixture's fault switches, so setting faults.write_error or a similar field in the
  // middle of a test affects the next operation of this same storage, with its version counters
  // kept.
  RememberedDeviceStorage storage{faults};

  fs::path file() const { return RememberedDeviceStorage::file_path(scope); }

  // Uses the fixture's scope unless a test passes another one, which is how stale scopes and other
  // locations are exercised. The pointer is read only during the call, so a local scope is enough.
  std::expected<RememberedDeviceUpdate, std::string> run(RememberedDeviceOperation operation,
                                                         const StorageScope* in = nullptr) {
    return storage.run_operation(manager, in ? *in : scope, std::move(operation));
  }

  // Gives the keys in the order they have in the file, not sorted. Tests use this to tell an
  // update in place from a removal followed by an append.
  std::vector<std::string> keys_in_file() {
    std::vector<std::string> keys;
    const Json doc = Json::parse(read_text(file()));
    for (const auto& [key, _] : doc["offline_devices"].items()) keys.push_back(key);
    return keys;
  }

  // Counts what was logged since the last log.clear(), so a test that clears the log starts again
  // from zero.
  std::size_t commits() { return log.with_event("remembered_devices.committed").size(); }
  std::vector<diagnostics::CapturedRecord> failed() { return log.with_event("remembered_devices.failed"); }
};

// The version counts successful operations, not changes: two reads of a missing file give 1 and
// then 2, although nothing is stored and no commit is logged.
TEST_F(RememberedDevices, ReadWithoutFileCreatesOnlyTheLockAndStillAdvancesTheVersion) {
  auto first = run(op::Read{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->snapshot.devices.empty());
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(first->snapshot.snapshot_version, 1u);
  EXPECT_EQ(first->snapshot.scope_generation, scope.generation);
  EXPECT_EQ(run(op::Read{})->snapshot.snapshot_version, 2u);
  EXPECT_FALSE(fs::exists(file()));
  // The lock is a separate file beside the store. It has to exist before the store does, because
  // even a read of a missing file is done under it.
  EXPECT_TRUE(fs::exists(scope.location_dir / "offline_devices.lock"));
  EXPECT_EQ(commits(), 0u);
}

TEST_F(RememberedDevices, InitializeCreatesAMissingFileWithAnEmptyList) {
  auto update = run(op::Initialize{});
  ASSERT_TRUE(update) << update.error();
  EXPECT_TRUE(update->changed);
  EXPECT_EQ(read_text(file()), "{\n  \"offline_devices\": {}\n}");
  ASSERT_EQ(commits(), 1u);
  const Json kv = log.with_event("remembered_devices.committed")[0].kv();
  EXPECT_EQ(kv["operation"], "initialize");
  EXPECT_EQ(kv["user_id"], "user-1");
  EXPECT_EQ(kv["location_id"], "loc-1");
  EXPECT_EQ(kv["scope_generation"], scope.generation);
  // Initialize concerns the whole list, so the event carries the device_id key with null instead
  // of leaving it out.
  EXPECT_TRUE(kv["device_id"].is_null());
  EXPECT_EQ(kv["added_device_ids"], Json::array());
  EXPECT_EQ(kv["removed_device_ids"], Json::array());
  EXPECT_EQ(kv["device_count"], 0);

  // Now present: a second initialize has nothing to do.
  EXPECT_FALSE(run(op::Initialize{})->changed);
  // Still one: an operation that changes nothing logs no commit.
  EXPECT_EQ(commits(), 1u);
}

TEST_F(RememberedDevices, InitializeLeavesACanonicalFileUntouchedWhateverItsLayout) {
  // Canonical is judged by content, not by bytes. This text has no line breaks, puts display_name
  // before device_id, lists b before a and has a foreign key at the top, yet none of that is a
  // reason to rewrite it.
  const std::string odd =
      R"({"offline_devices":{"b":{"display_name":"B","device_id":"b","device_type":"Shelly Plug"},)"
      R"("a":{"device_id":"a","display_name":"A","device_type":"Unknown"}},"other":[1]})";
  write_text(file(), odd);
  auto update = run(op::Initialize{});
  ASSERT_TRUE(update) << update.error();
  EXPECT_FALSE(update->changed);
  EXPECT_EQ(read_text(file()), odd);
  EXPECT_EQ(update->snapshot.devices.size(), 2u);
}

// Each entry gives its own reason for a rewrite: m has a skipped type and is dropped, n has no
// type and gets "Unknown", and x loses its extra key "note". The foreign key at the top level
// survives.
TEST_F(RememberedDevices, InitializeRewritesSkippedTypesMissingTypesAndExtraKeys) {
  write_text(file(), R"({"offline_devices":{)"
                     R"("m":{"device_id":"m","display_name":"M","device_type":"MicroDevice"},)"
                     R"("n":{"device_id":"n","display_name":"N"},)"
                     R"("x":{"device_id":"x","display_name":"X","device_type":"Shelly Plug","note":"kept?"}},)"
                     R"("other":true})");
  auto update = run(op::Initialize{});
  ASSERT_TRUE(update) << update.error();
  EXPECT_TRUE(update->changed);
  const Json doc = Json::parse(read_text(file()));
  EXPECT_EQ(doc["other"], true);
  EXPECT_FALSE(doc["offline_devices"].contains("m"));
  EXPECT_EQ(dump_compact(doc["offline_devices"]["n"]), R"({"device_id":"n","display_name":"N","device_type":"Unknown"})");
  EXPECT_EQ(dump_compact(doc["offline_devices"]["x"]),
            R"({"device_id":"x","display_name":"X","device_type":"Shelly Plug"})");
  const Json kv = log.with_event("remembered_devices.committed").at(0).kv();
  // Only m counts as removed. Entries n and x were rewritten under the same ids, so they appear in
  // neither id list but do make up the count of 2.
  EXPECT_EQ(kv["removed_device_ids"], Json::array({"m"}));
  EXPECT_EQ(kv["device_count"], 2);
  EXPECT_EQ(update->snapshot.devices.at("n").device_type, "Unknown");
}

// A skipped type is a successful operation without effect, not an error, so callers can pass on
// whatever device they see.
TEST_F(RememberedDevices, SkippedTypesAreNeverRememberedNorRefreshed) {
  for (std::string type : {"MicroDevice", "ESP32"}) {
    SCOPED_TRACE(type);
    auto remembered = run(op::Remember{device("d", "D", type)});
    ASSERT_TRUE(remembered) << remembered.error();
    EXPECT_FALSE(remembered->changed);
    EXPECT_FALSE(fs::exists(file()));
  }
  // Only exactly those names are skipped.
  EXPECT_TRUE(run(op::Remember{device("d", "D", "esp32")})->changed);
  // The entry "d" exists by now, so it is the skipped type, not a missing entry, that stops this
  // refresh.
  EXPECT_FALSE(run(op::Refresh{device("d", "Other", "ESP32")})->changed);
  // Two skipped remembers, one stored, one skipped refresh and this read make five successes, and
  // each took a version.
  EXPECT_EQ(run(op::Read{})->snapshot.snapshot_version, 5u);
}

TEST_F(RememberedDevices, RememberWritesOnlyOnChangeAndKeepsPlaceAndForeignKeys) {
  ASSERT_TRUE(run(op::Remember{device("a", "A")})->changed);
  ASSERT_TRUE(run(op::Remember{device("b", "B")})->changed);
  const std::string bytes = read_text(file());
  // The exact bytes are fixed here: two spaces per level, entries in the order they were added,
  // and no line break at the end.
  EXPECT_EQ(bytes,
            "{\n  \"offline_devices\": {\n    \"a\": {\n      \"device_id\": \"a\",\n      \"display_name\": \"A\",\n"
            "      \"device_type\": \"Shelly Plug\"\n    },\n    \"b\": {\n      \"device_id\": \"b\",\n"
            "      \"display_name\": \"B\",\n      \"device_type\": \"Shelly Plug\"\n    }\n  }\n}");
  const Json kv = log.with_event("remembered_devices.committed").at(1).kv();
  EXPECT_EQ(kv["device_id"], "b");
  EXPECT_EQ(kv["added_device_ids"], Json::array({"b"}));

  // Remembering an identical device is recognised as no change, so the file is not replaced.
  EXPECT_FALSE(run(op::Remember{device("a", "A")})->changed);
  EXPECT_EQ(read_text(file()), bytes);

  Json doc = Json::parse(bytes);
  // Puts a key the store does not know inside an entry. Remember has to keep it, whereas
  // Initialize strips such keys.
  doc["offline_devices"]["a"]["note"] = "mine";
  write_text(file(), dump_pretty(doc));
  // Drops the two earlier commits, so that index 0 below is the rename.
  log.clear();
  auto renamed = run(op::Remember{device("a", "New A")});
  ASSERT_TRUE(renamed->changed);
  // The changed entry stays first. Removing and adding it again would have given b, a.
  EXPECT_EQ(keys_in_file(), (std::vector<std::string>{"a", "b"}));
  const Json a = Json::parse(read_text(file()))["offline_devices"]["a"];
  EXPECT_EQ(a["display_name"], "New A");
  EXPECT_EQ(a["note"], "mine");
  const Json changed = log.with_event("remembered_devices.committed").at(0).kv();
  // A changed entry is neither added nor removed: both lists stay empty although the file was
  // written.
  EXPECT_EQ(changed["added_device_ids"], Json::array());
  EXPECT_EQ(changed["removed_device_ids"], Json::array());
  EXPECT_EQ(changed["device_count"], 2);
}

TEST_F(RememberedDevices, OperationsOnAnAbsentDeviceChangeNothing) {
  ASSERT_TRUE(run(op::Remember{device("a", "A")}));
  const std::string bytes = read_text(file());
  const std::size_t before = commits();
  // Refresh is the case to watch: it takes a full device as Remember does, but must not add one
  // that is missing.
  const std::vector<RememberedDeviceOperation> cases = {
      op::Forget{"z"}, op::Rename{"z", "Z"}, op::Refresh{device("z", "Z")}};
  for (const auto& operation : cases) {
    SCOPED_TRACE(std::string(operation_name(operation)));
    auto update = run(operation);
    ASSERT_TRUE(update) << update.error();
    EXPECT_FALSE(update->changed);
    EXPECT_EQ(update->snapshot.devices.size(), 1u);
    EXPECT_EQ(read_text(file()), bytes);
  }
  EXPECT_EQ(commits(), before);
}

// Removal fills the gap with the last entry instead of shifting the rest: a, b, c without a
// becomes c, b, where shifting would give b, c. The order in the file is therefore not the order
// of adding once something has been forgotten.
TEST_F(RememberedDevices, ForgetMovesTheLastEntryIntoTheFreedPlace) {
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(run(op::Remember{device(id, id)}));
  auto update = run(op::Forget{"a"});
  ASSERT_TRUE(update->changed);
  EXPECT_EQ(keys_in_file(), (std::vector<std::string>{"c", "b"}));
  // The three remembers logged commits first, so the one for the forget is the last record.
  const Json kv = log.with_event("remembered_devices.committed").back().kv();
  EXPECT_EQ(kv["operation"], "forget");
  EXPECT_EQ(kv["device_id"], "a");
  EXPECT_EQ(kv["removed_device_ids"], Json::array({"a"}));
}

// Rename touches the name alone and leaves the type, while Refresh takes over both. Neither moves
// the entry.
TEST_F(RememberedDevices, RenameAndRefreshUpdateAnExistingEntryInPlace) {
  for (auto id : {"a", "b"}) ASSERT_TRUE(run(op::Remember{device(id, id)}));
  auto renamed = run(op::Rename{"a", "Hall"});
  ASSERT_TRUE(renamed->changed);
  EXPECT_EQ(renamed->snapshot.devices.at("a").display_name, "Hall");
  EXPECT_EQ(renamed->snapshot.devices.at("a").device_type, "Shelly Plug");
  auto refreshed = run(op::Refresh{device("a", "Hall 2", "Relay")});
  ASSERT_TRUE(refreshed->changed);
  EXPECT_EQ(refreshed->snapshot.devices.at("a"), device("a", "Hall 2", "Relay"));
  EXPECT_EQ(keys_in_file(), (std::vector<std::string>{"a", "b"}));
}

// Runs six operations against five damaged contents. Even Initialize, which otherwise tidies the
// file, and Forget, which could remove the damaged entry, must refuse and leave the bytes as they
// are.
TEST_F(RememberedDevices, DamagedFilesFailEveryOperationAndAreLeftAlone) {
  struct Case {
    const char* content;
    std::string error;
  };
  // The contents go from the outside in: list missing, list not an object, entry not an object,
  // field missing, field of the wrong type. A missing device_type is accepted elsewhere and read
  // as "Unknown", but an explicit null is an error.
  const Case cases[] = {
      {R"({"other":1})", std::string(kRememberedFileShape)},
      {R"({"offline_devices":5})", std::string(kRememberedFileShape)},
      {R"({"offline_devices":{"a":"A"}})", std::string(kRememberedEntriesMustBeObjects)},
      {R"({"offline_devices":{"a":{"device_id":"a"}}})", "invalid remembered devices: missing field `display_name`"},
      {R"({"offline_devices":{"a":{"device_id":"a","display_name":"A","device_type":null}}})",
       "invalid remembered devices: invalid type: null, expected a string"},
  };
  const std::vector<RememberedDeviceOperation> operations = {
      op::Read{}, op::Initialize{}, op::Remember{device("b", "B")}, op::Forget{"a"}, op::Rename{"a", "X"},
      op::Refresh{device("a", "X")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(file(), c.content);
    for (const auto& operation : operations) {
      // Cleared for each operation, so that exactly one failure record can be expected from it.
      log.clear();
      auto update = run(operation);
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error(), c.error);
      EXPECT_EQ(read_text(file()), c.content);
      ASSERT_EQ(failed().size(), 1u);
      const Json kv = failed()[0].kv();
      EXPECT_EQ(kv["operation"], operation_name(operation));
      EXPECT_EQ(kv["error"], c.error);
      EXPECT_EQ(kv["scope_generation"], scope.generation);
      // Operations on the whole list have no id, and their failure record then holds null.
      if (auto id = operation_device_id(operation)) {
        EXPECT_EQ(kv["device_id"], *id);
      } else {
        EXPECT_TRUE(kv["device_id"].is_null());
      }
    }
  }
  // Failures did not move the counter.
  fs::remove(file());
  // Thirty failures came before, and the first success still gets version 1. The damaged file had
  // to go first, or this read would fail as well.
  EXPECT_EQ(run(op::Read{})->snapshot.snapshot_version, 1u);
}

TEST_F(RememberedDevices, FileThatIsNotOneJsonObjectFailsWithThePath) {
  // An array, an unfinished object and an empty file. An empty file is an error, unlike a missing
  // one, which reads as an empty list.
  for (const char* content : {"[1]", "{", ""}) {
    SCOPED_TRACE(content);
    write_text(file(), content);
    auto update = run(op::Read{});
    ASSERT_FALSE(update);
    // Only the start is compared, since the rest is the detail of the particular failure.
    EXPECT_TRUE(update.error().starts_with("read " + file().string() + ": ")) << update.error();
  }
  faults.read_error = os_error(std::errc::io_error);
  EXPECT_TRUE(run(op::Read{}).error().starts_with("read " + file().string() + ": "));
}

// The replacement is made to fail first while writing and then while renaming. Both must leave the
// old content and take no version, so a gets 1 and the later successful b gets 2.
TEST_F(RememberedDevices, FailedReplacementKeepsOldContentAndTheCounter) {
  ASSERT_EQ(run(op::Remember{device("a", "A")})->snapshot.snapshot_version, 1u);
  const std::string bytes = read_text(file());
  faults.write_error = os_error(std::errc::no_space_on_device);
  auto failed_write = run(op::Remember{device("b", "B")});
  ASSERT_FALSE(failed_write);
  EXPECT_TRUE(failed_write.error().starts_with("write replacement " + file().string() + ": "));
  // The write has to work again, otherwise the second attempt would stop there and not reach the
  // rename.
  faults.write_error.reset();
  faults.rename_error = os_error(std::errc::io_error);
  auto failed_rename = run(op::Remember{device("b", "B")});
  ASSERT_FALSE(failed_rename);
  EXPECT_TRUE(failed_rename.error().starts_with("commit replacement ")) << failed_rename.error();
  faults.rename_error.reset();
  EXPECT_EQ(read_text(file()), bytes);
  // Lists the whole directory to show that neither failure left its temporary file behind.
  EXPECT_EQ(files_in_dir(scope.location_dir), (std::vector<std::string>{"offline_devices.json", "offline_devices.lock"}));
  EXPECT_EQ(run(op::Remember{device("b", "B")})->snapshot.snapshot_version, 2u);
}

// The lock error reaches the caller without an added prefix, and the failure is still logged
// although the store file was not reached.
TEST_F(RememberedDevices, LockFileFailuresAreReturnedUnchanged) {
  faults.lock_error = os_error(std::errc::no_lock_available);
  auto update = run(op::Read{});
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("lock ")) << update.error();
  ASSERT_EQ(failed().size(), 1u);
}

TEST_F(RememberedDevices, ExhaustedCounterFailsAndWritesNothing) {
  // There is no next version after the largest 64-bit value, as adding one would wrap to 0.
  // Initialize is used because it would otherwise create the file, so its absence shows that the
  // check comes before the write.
  storage.set_counter_for_test(scope.location_dir, std::numeric_limits<std::uint64_t>::max());
  auto update = run(op::Initialize{});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), kSnapshotVersionExhausted);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RememberedDevices, StaleScopeIsRefusedAndLoggedWithTheOldScope) {
  // Kept from before the switch: activating another location makes this scope stale.
  const StorageScope old = scope;
  StorageScope other = activate("user-2", "loc-2");
  auto update = run(op::Remember{device("a", "A")}, &old);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), diagnostics::kStaleScope);
  // The record names the scope the caller passed, not the one active now, so a late request can be
  // traced to where it came from.
  const Json kv = failed().at(0).kv();
  EXPECT_EQ(kv["user_id"], "user-1");
  EXPECT_EQ(kv["location_id"], "loc-1");
  EXPECT_EQ(kv["scope_generation"], old.generation);
  EXPECT_FALSE(fs::exists(RememberedDeviceStorage::file_path(old)));
  EXPECT_TRUE(run(op::Read{}, &other));
}

// The counter belongs to the location, not to the activation: loc-1 gives 1 and 2, loc-2 starts at
// 1, and coming back to loc-1 gives 3 under a new generation. Generation and version together tell
// snapshots apart within one storage.
TEST_F(RememberedDevices, VersionsContinuePerLocationAcrossScopeChanges) {
  EXPECT_EQ(run(op::Read{})->snapshot.snapshot_version, 1u);
  EXPECT_EQ(run(op::Read{})->snapshot.snapshot_version, 2u);
  StorageScope other = activate("user-1", "loc-2");
  EXPECT_EQ(run(op::Read{}, &other)->snapshot.snapshot_version, 1u);
  StorageScope back = activate("user-1", "loc-1");
  auto update = run(op::Read{}, &back);
  EXPECT_EQ(update->snapshot.snapshot_version, 3u);
  EXPECT_EQ(update->snapshot.scope_generation, back.generation);

  // A new process (here: a new storage) starts again at 1.
  RememberedDeviceStorage restarted{faults};
  EXPECT_EQ(restarted.run_operation(manager, back, op::Read{})->snapshot.snapshot_version, 1u);
}

// Poisons one lock after another. Once the registry is poisoned its error replaces that of the
// location, so the registry is consulted first.
TEST_F(RememberedDevices, PoisonedLocksFailTheOperation) {
  storage.poison_location_for_test(scope.location_dir);
  EXPECT_EQ(run(op::Read{}).error(), kRememberedTransactionPoisoned);
  storage.poison_registry_for_test();
  EXPECT_EQ(run(op::Read{}).error(), kRememberedRegistryPoisoned);
  EXPECT_EQ(failed().size(), 2u);
  manager.poison_for_test();
  // A new storage has unpoisoned locks of its own, so the error can only come from the manager's
  // scope lock.
  RememberedDeviceStorage fresh{faults};
  EXPECT_EQ(fresh.run_operation(manager, scope, op::Read{}).error(), kScopeLockPoisoned);
}

TEST_F(RememberedDevices, ConcurrentOperationsGetConsecutiveVersionsAndLoseNoDevice) {
  constexpr int kThreads = 8;
  std::vector<std::future<std::expected<RememberedDeviceUpdate, std::string>>> results;
  // Each thread adds a device of its own, d0 to d7. If two of them read the same old list and both
  // wrote, one device would be missing at the end.
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [this, i] {
      return run(op::Remember{device("d" + std::to_string(i), "D")});
    }));
  // A set, so a version handed out twice would shrink it. Eight distinct values with lowest 1 and
  // highest 8 leave no room for a gap.
  std::set<std::uint64_t> versions;
  for (auto& r : results) {
    auto update = r.get();
    ASSERT_TRUE(update) << update.error();
    versions.insert(update->snapshot.snapshot_version);
  }
  EXPECT_EQ(versions.size(), std::size_t{kThreads});
  EXPECT_EQ(*versions.begin(), 1u);
  EXPECT_EQ(*versions.rbegin(), std::uint64_t{kThreads});
  EXPECT_EQ(run(op::Read{})->snapshot.devices.size(), std::size_t{kThreads});
}

TEST_F(RememberedDevices, WaitsForAnotherHolderOfTheLockFile) {
  ASSERT_TRUE(run(op::Read{}));
  // Its own descriptor, as another process would hold it.
  auto other = FileLock::lock_exclusive(scope.location_dir / "offline_devices.lock");
  ASSERT_TRUE(other) << other.error();
  auto pending = std::async(std::launch::async, [this] { return run(op::Remember{device("a", "A")}); });
  // Still waiting after 200 ms means the operation is blocked on the lock. These checks must not
  // return early: pending would be destroyed before other, and the future of std::async waits for
  // its task, which is itself waiting for this lock.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(file()));
  // Has to come before pending.get(), which would otherwise wait forever.
  other->unlock();
  auto update = pending.get();
  ASSERT_TRUE(update) << update.error();
  EXPECT_TRUE(update->changed);
}

// The compact text is compared as a whole, so the order of the keys is part of the format and not
// just their presence.
TEST(RememberedDeviceRecords, SnapshotJsonHasItsKeysInOrder) {
  RememberedDevicesSnapshot snapshot;
  snapshot.devices.emplace("a", device("a", "A", "Unknown"));
  snapshot.scope_generation = 4;
  snapshot.snapshot_version = 9;
  EXPECT_EQ(dump_compact(to_json(snapshot)),
            R"({"scope_generation":4,"snapshot_version":9,"devices":{"a":{"device_id":"a","display_name":"A","device_type":"Unknown"}}})");
}

TEST(RememberedDeviceRecords, ApplyNeedsAMapOutsideReadAndInitialize) {
  // A list that is an array does not get this far in a full transaction, where the shape check
  // refuses it first. Calling the function directly reaches its own check. Read passes because it
  // does not need the list to be a map.
  Json document = Json::parse(R"({"offline_devices":[]})");
  EXPECT_TRUE(apply_remembered_device_operation(document, op::Read{}));
  EXPECT_EQ(apply_remembered_device_operation(document, op::Forget{"a"}).error(), kInvalidRememberedMap);
  EXPECT_EQ(apply_remembered_device_operation(document, op::Remember{device("a", "A")}).error(),
            kInvalidRememberedMap);
}

}  // namespace
}  // namespace corvane::storage
