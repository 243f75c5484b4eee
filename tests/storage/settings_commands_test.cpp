// `get_settings` and `update_preferences`, over real stores, with the network subsystem's
// part played by a fake or by the local stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "settings_support.hpp"
#include "storage/settings_commands.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using K = SettingsStoreKind;

// Answers from `stored` and `ready` and never reads the preferences file, so a test can tell
// values that came from the network side from values that came from disk.
class FakeNetwork final : public NetworkSettings {
 public:
  struct Op final : NetworkOperation {
    StorageScope held;
    const StorageScope& scope() const override { return held; }
  };
  const StorageManager* manager = nullptr;
  StorageHost host;
  Preferences stored;
  bool ready = false;
  std::function<void()> on_load;

  std::expected<std::unique_ptr<NetworkOperation>, std::string> begin_network_operation() override {
    auto scope = manager->current_scope(host);
    // With no active scope the manager's own error is passed on unchanged.
    if (!scope) return std::unexpected(scope.error());
    auto op = std::make_unique<Op>();
    // The operation keeps its own copy because scope() hands out a reference, which must stay
    // valid after this function's local is gone.
    op->held = *scope;
    return op;
  }
  std::expected<Preferences, std::string> load_network_preferences(NetworkOperation&) override { return stored; }
  std::expected<PreferencesReadiness, std::string> load_preferences_and_network_ready(const StorageScope&) override {
    if (on_load) on_load();
    return PreferencesReadiness{stored, ready};
  }
};

class SettingsCommands : public SettingsFixture {
 protected:
  FakeNetwork network;
  void SetUp() override {
    // The base set-up goes first because `host` is copied into the fake here. The manager is held
    // by pointer, so a later clear_scope() in a test is seen by the fake as well.
    SettingsFixture::SetUp();
    network.manager = &manager;
    network.host = host;
  }
};

TEST_F(SettingsCommands, SnapshotOfAnEmptyScopeHasAllSixMembersInOrder) {
  auto bytes = get_settings(access(), host, network);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The whole text is compared, so the order of the members counts and not only their values. The
  // generation is spliced in from the fixture's scope; the preferences are the defaults of the
  // fake's `stored`.
  EXPECT_EQ(*bytes, R"({"scope_generation":)" + std::to_string(scope.generation) +
                        R"(,"rooms":{},"rfid_tag_names":{},"preferences":{"require_device":true,)"
                        R"("show_unavailable_devices_room_menu":true,"selected_network":null,"manual_networks":[]},)"
                        R"("network_ready":false,"network_credentials":{"status":"known","revision":0}})");
}

TEST_F(SettingsCommands, SnapshotKeepsRoomOrderAndCarriesReadiness) {
  // "b" is written before "a" so that a snapshot with sorted keys would fail the check on the
  // first key.
  write_text(path(K::rooms), R"({"rooms":{"b":)" + room_json("B").dump() + R"(,"a":)" + room_json("A").dump() + "}}");
  write_text(path(K::rfid_tag_names), R"({"rfid_tag_names":{"04":"Key"}})");
  network.stored.selected_network = "Venue";
  network.ready = true;
  Json snapshot = parse(get_settings(access(), host, network).value());
  EXPECT_EQ(snapshot["rooms"].begin().key(), "b");
  EXPECT_EQ(snapshot["rooms"]["a"], room_json("A"));
  EXPECT_EQ(snapshot["rfid_tag_names"]["04"], "Key");
  EXPECT_EQ(snapshot["preferences"]["selected_network"], "Venue");
  EXPECT_TRUE(snapshot["network_ready"].get<bool>());
  EXPECT_TRUE(publisher.last(K::rooms).has_value());  // the read replaced AppState's rooms
}

TEST_F(SettingsCommands, NoScopeMeansAuthenticationRequired) {
  manager.clear_scope();
  EXPECT_EQ(get_settings(access(), host, network).error(), "authentication_required");
  EXPECT_EQ(update_preferences(access(), host, network, true, true, {}).error(), "authentication_required");
}

TEST_F(SettingsCommands, ABrokenStoreFailsTheSnapshotWithItsText) {
  // An array stands where the names object belongs. One unreadable store refuses the whole
  // snapshot instead of leaving that member empty.
  write_text(path(K::rfid_tag_names), R"({"rfid_tag_names":[]})");
  EXPECT_EQ(get_settings(access(), host, network).error(), "rfid_tag_names.json must contain a rfid_tag_names object");
}

TEST_F(SettingsCommands, SignOutBeforeTheAnswerGivesStaleScope) {
  // The clearing queues for the scope lock while the last read holds it; the answer then
  // finds the scope gone instead of answering with the old scope's data.
  std::thread clearer;
  struct ClearOnNames : RecordingPublisher {
    std::function<void()> hook;
    std::expected<void, std::string> publish_settings_section(SettingsStoreKind store, const Json& s) override {
      // The hook is emptied before it is called, so it runs at most once. A second run would
      // assign to a `clearer` that is still joinable, which ends the process.
      if (store == K::rfid_tag_names && hook) std::exchange(hook, {})();
      return RecordingPublisher::publish_settings_section(store, s);
    }
  } clearing;
  clearing.hook = [&] {
    // The clearing needs its own thread: this one is inside the read that holds the scope lock and
    // cannot wait for itself. The sleep gives the other thread time to reach the lock.
    clearer = std::thread([&] { manager.clear_scope(); });
    std::this_thread::sleep_for(200ms);
  };
  SettingsAccess a{settings, manager, &clearing};
  // This is an EXPECT so that a failure still reaches the join below; leaving the test with a
  // joinable thread would terminate the program.
  EXPECT_EQ(get_settings(a, host, network).error(), "stale_scope");
  clearer.join();
}

TEST_F(SettingsCommands, UpdatePreferencesChangesOnlyTheTwoFlags) {
  // The networks are put in the file only, while the fake's `stored` keeps its defaults. Finding
  // "Venue" in the answer below therefore shows that it came from the record on disk.
  ASSERT_TRUE(save_preferences(access(), scope,
                               Preferences{.require_device = true,
                                           .show_unavailable_devices_room_menu = true,
                                           .selected_network = "Venue",
                                           .manual_networks = {"Venue", "Back"}}));
  int reloads = 0;
  auto saved = update_preferences(access(), host, network, false, false, [&] { ++reloads; });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->selected_network, "Venue");
  EXPECT_EQ(saved->manual_networks, (std::vector<std::string>{"Venue", "Back"}));
  EXPECT_FALSE(saved->require_device);
  EXPECT_EQ(reloads, 1);
  // The answer must be the record as it now stands in the file, including the second flag, which
  // has no check of its own above.
  EXPECT_EQ(dump_compact(parse(read_text(path(K::preferences)))["preferences"]), dump_compact(to_json(*saved)));
}

TEST_F(SettingsCommands, UnchangedPreferencesAreNotRewrittenButDisplaysStillReload) {
  // The defaults have both flags true, the same values the update below passes, so that update has
  // nothing to change.
  ASSERT_TRUE(save_preferences(access(), scope, Preferences{}));
  const auto before = fs::last_write_time(path(K::preferences));
  // The save above made a commit of its own; clearing the log leaves only what the update does to
  // be counted.
  log.clear();
  int reloads = 0;
  ASSERT_TRUE(update_preferences(access(), host, network, true, true, [&] { ++reloads; }).has_value());
  EXPECT_EQ(committed(), 0u);
  EXPECT_EQ(fs::last_write_time(path(K::preferences)), before);
  EXPECT_EQ(reloads, 1);
}

TEST_F(SettingsCommands, FailedSaveReloadsNoDisplay) {
  write_text(path(K::preferences), R"({"preferences":{"selected_network":7}})");
  int reloads = 0;
  auto local = LocalNetworkSettings(access(), host);
  EXPECT_EQ(update_preferences(access(), host, local, false, true, [&] { ++reloads; }).error(),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(reloads, 0);
}

class SettingsLocalNetwork : public SettingsFixture {};

TEST_F(SettingsLocalNetwork, LegacyRecordWithoutNetworkIsWrittenBackInTheCurrentForm) {
  // Only one flag is present. Loading keeps its false, fills the other members with defaults and
  // writes the completed record back, so even this read changes the file.
  write_text(path(K::preferences), R"({"preferences":{"require_device":false}})");
  LocalNetworkSettings local(access(), host);
  auto loaded = local.load_preferences_and_network_ready(scope);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->preferences.require_device);
  EXPECT_FALSE(loaded->network_ready);
  EXPECT_EQ(dump_compact(parse(read_text(path(K::preferences)))),
            R"({"preferences":{"require_device":false,"show_unavailable_devices_room_menu":true,)"
            R"("selected_network":null,"manual_networks":[]}})");
  // The load leaves the lock file of network operations in the user's directory.
  EXPECT_TRUE(fs::exists(scope.user_dir / "network_operations.lock"));
}

TEST_F(SettingsLocalNetwork, LegacyRecordHoldingAPasswordIsNeitherDroppedNorRewritten) {
  const std::string legacy = R"({"preferences":{"network":{"ssid":"Venue","password":"pw"}}})";
  write_text(path(K::preferences), legacy);
  LocalNetworkSettings local(access(), host);
  // The update is refused before anything is written, because saving in the current form would
  // drop the only copy of the password in this record. The file is then compared as raw text, so
  // even a change of formatting would show.
  EXPECT_EQ(update_preferences(access(), host, local, false, false, {}).error(), "legacy_network_credentials_unmigrated");
  EXPECT_EQ(read_text(path(K::preferences)), legacy);
}

TEST_F(SettingsLocalNetwork, AMistypedLegacyPasswordIsNotQuotedInTheError) {
  // The password is a number, which makes it a type error. Such errors name the offending value
  // elsewhere, as with integer `7` above, so here the digits must be kept out of the message.
  write_text(path(K::preferences), R"({"preferences":{"network":{"ssid":"Venue","password":918273645}}})");
  LocalNetworkSettings local(access(), host);
  auto refused = update_preferences(access(), host, local, false, false, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().find("918273645"), std::string::npos) << refused.error();
}

TEST_F(SettingsLocalNetwork, AStaleSnapshotIsRefused) {
  // A copy is taken before the scope is cleared and activated again. The load compares the scope
  // it is given with the current one, so the earlier copy is refused although a scope is active.
  const StorageScope old = scope;
  manager.clear_scope();
  scope = activate("user-1", "loc-1");
  LocalNetworkSettings local(access(), host);
  EXPECT_EQ(local.load_preferences_and_network_ready(old).error(), "stale_scope");
}

}  // namespace
}  // namespace corvane::storage
