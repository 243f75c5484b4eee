// The apply steps of the settings operations, and the operations end to end where the file
// or the events matter.
#include <gtest/gtest.h>

#include "settings_support.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using K = SettingsStoreKind;

// --- room device assignment ------------------------------------------------------------------

struct AssignCase {
  const char* name;
  // `before` and `after` hold the section as compact JSON text. The result is compared as text, so
  // the order of the rooms is part of what a case expects.
  const char* before;
  const char* room;
  ExpectedAssignment expected;
  // Empty means that the room is to be cleared.
  std::optional<std::string> device;
  const char* after;
};

class SettingsRoomDeviceAssignment : public ::testing::TestWithParam<AssignCase> {};

TEST_P(SettingsRoomDeviceAssignment, ChangesTheMapAsExpected) {
  const auto& c = GetParam();
  Json section = parse(c.before);
  // A guard that is not met is no error: the step succeeds and leaves the section as it was, so
  // success alone does not tell a caller that the assignment was made.
  ASSERT_TRUE(set_room_device(section, c.room, c.expected, c.device).has_value());
  EXPECT_EQ(dump_compact(section), c.after) << c.name;
}

// The expectation has three states. An empty outer optional sets no condition, an outer one
// holding an empty inner one requires the room to be unassigned, and one holding a text requires
// the room to hold that device.
const ExpectedAssignment kUnconditional = std::nullopt;
// The inner type is spelled out because a plain nullopt would make the outer optional empty and so
// mean no condition.
const ExpectedAssignment kExpectNone = std::optional<std::string>();
ExpectedAssignment expect(std::string d) { return std::optional<std::string>(std::move(d)); }

// A device stays in one room at most. Without a guard, giving D2 to r1 in {"r1":"D1","r2":"D2"}
// removes r2 and overwrites r1 where it stands. Giving r1 the D1 it already has removes that entry
// first and appends it again, so r1 moves behind r2. With a guard a device is not taken from
// another room: r2 is free as expected, but D1 sits in r1, so nothing changes. Device identifiers
// are compared with case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRoomDeviceAssignment,
    ::testing::Values(
        AssignCase{"moves a device", R"({"r1":"D1"})", "r2", kUnconditional, "D1", R"({"r2":"D1"})"},
        AssignCase{"guarded never takes from another room", R"({"r1":"D1"})", "r2", kExpectNone, "D1",
                   R"({"r1":"D1"})"},
        AssignCase{"guarded clear", R"({"r1":"D1"})", "r1", expect("D1"), std::nullopt, "{}"},
        AssignCase{"guard not met", R"({"r1":"D1"})", "r1", expect("D2"), std::nullopt, R"({"r1":"D1"})"},
        AssignCase{"replaces in place", R"({"r1":"D1","r2":"D2"})", "r1", kUnconditional, "D2", R"({"r1":"D2"})"},
        AssignCase{"same device goes to the end", R"({"r1":"D1","r2":"D2"})", "r1", kUnconditional, "D1",
                   R"({"r2":"D2","r1":"D1"})"},
        AssignCase{"clear of an unassigned room", R"({"r1":"D1"})", "r2", kUnconditional, std::nullopt,
                   R"({"r1":"D1"})"},
        AssignCase{"non-text counts as unassigned", R"({"r1":5})", "r1", kExpectNone, "D9", R"({"r1":"D9"})"},
        AssignCase{"new room appended", R"({"r1":"D1"})", "r2", kUnconditional, "D2", R"({"r1":"D1","r2":"D2"})"},
        AssignCase{"case differs is another device", R"({"r1":"d1"})", "r2", kUnconditional, "D1",
                   R"({"r1":"d1","r2":"D1"})"}));

TEST(SettingsRoomDeviceAssignmentStep, RefusesANonObject) {
  // An array is refused outright, neither converted nor replaced by an empty object.
  Json section = Json::array();
  EXPECT_EQ(set_room_device(section, "r", std::nullopt, std::nullopt).error(), "settings value must be an object");
}

TEST(SettingsClearAssignments, ClearsCandidatesStillHeldAndSkipsKeptRooms) {
  Json section = parse(R"({"r1":"D1","r2":"D2","r3":"D3"})");
  // The first list names what to clear and the second the rooms to keep. r1 goes because it still
  // holds D1. r2 matches too but is kept, by its room alone, since the "x" beside it is not its
  // device. r3 holds D3 and not OTHER, so it stays.
  ASSERT_TRUE(apply_clear_assignments(section, {{"r1", "D1"}, {"r2", "D2"}, {"r3", "OTHER"}}, {{"r2", "x"}}));
  EXPECT_EQ(dump_compact(section), R"({"r2":"D2","r3":"D3"})");
  Json unchanged = parse(R"({"r1":"D1"})");
  ASSERT_TRUE(apply_clear_assignments(unchanged, {}, {}));
  EXPECT_EQ(dump_compact(unchanged), R"({"r1":"D1"})");
}

// --- rooms -----------------------------------------------------------------------------------

Json three_rooms() {
  // Each room is named after its identifier, so a test can check that a record still belongs to
  // its key after the rooms have moved.
  Json s = Json::object();
  for (auto id : {"a", "b", "c"}) s[id] = room_json(id);
  return s;
}

// Joins the keys in stored order without a separator, which stays readable for the short
// identifiers used here: rooms a, b, c and B give "abcB".
std::string order(const Json& section) {
  std::string out;
  for (auto it = section.begin(); it != section.end(); ++it) out += it.key();
  return out;
}

TEST(SettingsRoomEdits, AddAppendsAndRefusesAnExistingIdentifier) {
  Json s = three_rooms();
  // The refused add must leave no trace, which the order below confirms. Identifiers are
  // case-sensitive, so "B" is a new room beside "b".
  EXPECT_EQ(apply_room_edit(s, room_edit::Add{"b", room_record("X")}).error(), "room_already_exists");
  ASSERT_TRUE(apply_room_edit(s, room_edit::Add{"B", room_record("X")}));
  EXPECT_EQ(order(s), "abcB");
  EXPECT_EQ(dump_compact(s["B"]), dump_compact(room_json("X")));
}

TEST(SettingsRoomEdits, UpdateMergesInPlaceAndKeepsUnknownMembers) {
  Json s = three_rooms();
  // An extra member that the room record does not have; the update has to merge into the stored
  // object instead of replacing it.
  s["b"]["extra"] = 1;
  EXPECT_EQ(apply_room_edit(s, room_edit::Update{"z", room_record("Z")}).error(), "room_not_found");
  ASSERT_TRUE(apply_room_edit(s, room_edit::Update{"b", room_record("New")}));
  EXPECT_EQ(order(s), "abc");
  EXPECT_EQ(s["b"]["name"], "New");
  EXPECT_EQ(s["b"]["extra"], 1);
  // The name is still the first member, so it was overwritten where it stood and not removed and
  // appended behind "extra".
  EXPECT_EQ(s["b"].begin().key(), "name");
}

TEST(SettingsRoomEdits, DeleteKeepsTheOrderOfTheOthers) {
  Json s = three_rooms();
  ASSERT_TRUE(apply_room_edit(s, room_edit::Delete{"b"}));
  EXPECT_EQ(order(s), "ac");
  // Deleting an unknown room succeeds and changes nothing, whereas updating one is an error.
  ASSERT_TRUE(apply_room_edit(s, room_edit::Delete{"missing"}));
  EXPECT_EQ(order(s), "ac");
}

TEST(SettingsRoomEdits, ReorderPutsListedRoomsFirst) {
  // Listed rooms come first in the given order, then the others in their old order. {"c"} gives c,
  // then a and b, hence "cab". In {"a","a","x"} the repeated a and the unknown x are skipped,
  // which leaves "abc".
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"c", "a"}, "cab"},
      {{"c"}, "cab"},
      {{"a", "a", "x"}, "abc"},
      {{}, "abc"},
      {{"b", "c", "a"}, "bca"},
  };
  for (const auto& [ids, expected] : cases) {
    // Each case needs a fresh section because the step reorders it in place.
    Json s = three_rooms();
    ASSERT_TRUE(apply_room_edit(s, room_edit::Reorder{ids}));
    EXPECT_EQ(order(s), expected);
    // The record must move together with its key.
    EXPECT_EQ(s["a"]["name"], "a");
  }
}

TEST(SettingsRoomEdits, EveryVariantRefusesANonObjectSection) {
  // Neither edit would find anything to do in a text, so without a type check both could pass as
  // harmless no-ops. The loop variable is a copy because elements of an initializer list are const
  // and could not be moved from.
  for (RoomEdit edit : {RoomEdit(room_edit::Delete{"a"}), RoomEdit(room_edit::Reorder{{}})}) {
    Json s = "text";
    EXPECT_EQ(apply_room_edit(s, std::move(edit)).error(), "settings value must be an object");
  }
}

// --- names, preferences, metadata, recovery ----------------------------------------------------

TEST(SettingsNameSteps, SetReplacesInPlaceOrAppendsAndRemoveKeepsOrder) {
  Json s = parse(R"({"a":"A","b":"B","c":"C"})");
  ASSERT_TRUE(apply_set_name(s, "b", "Renamed"));
  // Names are stored as given: "B" is a different key from "b", an empty name is kept and does not
  // remove the entry, and the blank in "a " is not trimmed. New keys go to the end.
  ASSERT_TRUE(apply_set_name(s, "B", ""));
  ASSERT_TRUE(apply_set_name(s, "a ", "Blank"));
  EXPECT_EQ(dump_compact(s), R"({"a":"A","b":"Renamed","c":"C","B":"","a ":"Blank"})");
  ASSERT_TRUE(apply_remove_name(s, "a"));
  // Removing an unknown key succeeds and leaves the section alone.
  ASSERT_TRUE(apply_remove_name(s, "nothing"));
  EXPECT_EQ(dump_compact(s), R"({"b":"Renamed","c":"C","B":"","a ":"Blank"})");
  Json list = Json::array();
  EXPECT_EQ(apply_set_name(list, "a", "b").error(), "settings value must be an object");
}

TEST(SettingsPreferencesStep, ConvertsTheLegacyFormAndDropsThePassword) {
  // The network values come from the given preferences alone: the old ssid "V" is not carried
  // over, so selected_network becomes null. The `network` member disappears whole, and its
  // password with it.
  Json s = parse(R"({"require_device":true,"show_unavailable_devices_room_menu":false,)"
                 R"("network":{"ssid":"V","password":"secret"}})");
  Preferences p{.require_device = false, .show_unavailable_devices_room_menu = true};
  ASSERT_TRUE(apply_save_preferences(s, p));
  EXPECT_EQ(dump_compact(s),
            R"({"require_device":false,"show_unavailable_devices_room_menu":true,"selected_network":null,"manual_networks":[]})");
}

TEST(SettingsPreferencesStep, KeepsUnknownKeysInTheirPlace) {
  Json s = parse(R"({"theme":"dark","require_device":true,"selected_network":"A","manual_networks":["A"]})");
  // The second flag is not set here, so its default of true is used. As the stored record lacks
  // that key, it is appended last, while the keys already there are overwritten where they stand.
  Preferences p{.require_device = false, .selected_network = "B", .manual_networks = {"A", "B"}};
  ASSERT_TRUE(apply_save_preferences(s, p));
  EXPECT_EQ(dump_compact(s),
            R"({"theme":"dark","require_device":false,"selected_network":"B","manual_networks":["A","B"],)"
            R"("show_unavailable_devices_room_menu":true})");
}

TEST(SettingsMetadataStep, CreatesThenMergesInPlace) {
  // A null section counts as absent and becomes a new object; the text further down is refused.
  Json s = nullptr;
  ASSERT_TRUE(apply_save_metadata(s, CredentialMetadata{1, SecretBackend::native}));
  EXPECT_EQ(dump_compact(s), R"({"version":1,"backend":"native"})");
  // The members are in another order and one is unknown. Only the backend value may change; order
  // and note stay.
  s = parse(R"({"backend":"native","note":"x","version":1})");
  ASSERT_TRUE(apply_save_metadata(s, CredentialMetadata{1, SecretBackend::file}));
  EXPECT_EQ(dump_compact(s), R"({"backend":"file","note":"x","version":1})");
  Json text = "x";
  EXPECT_EQ(apply_save_metadata(text, CredentialMetadata{}).error(), "settings value must be an object");
}

TEST(SettingsRecoveryRecords, ArrayFormsRead) {
  // A record reads from an object with its members in either order, or from an array with the
  // namespace first and the config second. The namespace may be a plain text or an object whose
  // single key is the name and whose value is null.
  struct Case {
    const char* json;
    const char* error;  // null: reads as plug_pm_ui with {"a":1}
  };
  const Case cases[] = {
      {R"(["plug_pm_ui",{"a":1}])", nullptr},
      {R"({"config":{"a":1},"ui_namespace":{"plug_pm_ui":null}})", nullptr},
      {R"(["plug_pm_ui",{"a":1},3])", "invalid length 3, expected fewer elements in array"},
      {R"(["plug_pm_ui"])", "invalid length 1, expected struct ShellyIdentifyRecovery with 2 elements"},
      {R"("plugs_ui")", "invalid type: string \"plugs_ui\", expected struct ShellyIdentifyRecovery"},
  };
  for (const Case& c : cases) {
    // Names the input in the failure output, since all rows share the same checks.
    SCOPED_TRACE(c.json);
    auto read = read_value<ShellyIdentifyRecovery>(parse(c.json));
    if (!c.error) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->ui_namespace, ShellyUiNamespace::plug_pm_ui);
      EXPECT_EQ(read->config, parse(R"({"a":1})"));
      // Whichever form was read, the record is written as an object with the namespace as plain
      // text.
      EXPECT_EQ(to_json(*read), parse(R"({"ui_namespace":"plug_pm_ui","config":{"a":1}})"));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(SettingsRecoverySteps, FirstSaveWinsAndOnlyTheSameEntryClears) {
  // The two entries differ only inside the config, so telling them apart needs a comparison of the
  // whole value.
  const Json first = parse(R"({"ui_namespace":"plugs_ui","config":{"leds":1}})");
  const Json second = parse(R"({"ui_namespace":"plugs_ui","config":{"leds":2}})");
  Json s = Json::object();
  ASSERT_TRUE(apply_save_recovery(s, "AA", first));
  EXPECT_EQ(apply_save_recovery(s, "AA", second).error(), "identify_recovery_pending");
  EXPECT_EQ(s["AA"], first);
  // Clearing with a different value, or for an unknown key, succeeds without removing anything. A
  // caller holding an outdated entry thus cannot remove the one that is pending.
  ASSERT_TRUE(apply_clear_recovery(s, "AA", second));
  EXPECT_TRUE(s.contains("AA"));
  ASSERT_TRUE(apply_clear_recovery(s, "BB", first));
  ASSERT_TRUE(apply_clear_recovery(s, "AA", first));
  EXPECT_EQ(dump_compact(s), "{}");
}

// --- end to end ------------------------------------------------------------------------------

class SettingsOperations : public SettingsFixture {};

TEST_F(SettingsOperations, SavingPreferencesCreatesTheFileEvenWithDefaultValues) {
  ASSERT_TRUE(save_preferences(access(), scope, Preferences{}).has_value());
  // The exact text is fixed here: two-space indentation, members in this order and no newline at
  // the end.
  EXPECT_EQ(read_text(path(K::preferences)),
            "{\n  \"preferences\": {\n    \"require_device\": true,\n"
            "    \"show_unavailable_devices_room_menu\": true,\n    \"selected_network\": null,\n"
            "    \"manual_networks\": []\n  }\n}");
  // With the file in place, saving the same values again must commit nothing.
  log.clear();
  ASSERT_TRUE(save_preferences(access(), scope, Preferences{}).has_value());
  EXPECT_EQ(committed(), 0u);
}

// The display write and the network write each change their own keys; each drops the old
// `network` member (with its clear-text password) of a current record and answers the record as
// its own write left it, so neither answer carries back what the other one replaced.
TEST_F(SettingsOperations, DisplayAndNetworkWritesAnswerTheRecordTheyLeftAndDropTheOldNetwork) {
  write_text(path(K::preferences),
             R"({"preferences":{"require_device":true,"show_unavailable_devices_room_menu":true,)"
             R"("selected_network":"Venue","manual_networks":["Venue"],"network":{"ssid":"Venue","password":"clear"}}})");
  auto shown = save_display_flags(access(), scope, false, true);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, (Preferences{false, true, "Venue", {"Venue"}}));
  EXPECT_EQ(dump_compact(parse(read_text(path(K::preferences)))),
            R"({"preferences":{"require_device":false,"show_unavailable_devices_room_menu":true,)"
            R"("selected_network":"Venue","manual_networks":["Venue"]}})");

  // A network write prepared from the record before the display write answers the flag it wrote.
  auto networked = save_network_preferences(access(), scope, Preferences{true, true, "Office", {"Office", "Venue"}});
  ASSERT_TRUE(networked) << networked.error();
  // The call passed true for require_device, yet the answer has false: this write takes the
  // display flags from the file and only the network values from its argument.
  EXPECT_EQ(*networked, (Preferences{false, true, "Office", {"Office", "Venue"}}));

  // The selected network is already null and the defaults are saved, so apart from the missing
  // keys only the old `network` member gives cause to write.
  write_text(path(K::preferences),
             R"({"preferences":{"selected_network":null,"network":{"ssid":"Old","password":"clear"}}})");
  ASSERT_TRUE(save_network_preferences(access(), scope, Preferences{}));
  // The raw text is searched so that the password would be found anywhere in the file, not just
  // under its old key.
  EXPECT_EQ(read_text(path(K::preferences)).find("clear"), std::string::npos);
}

TEST_F(SettingsOperations, MetadataGoesIntoTheInitialisedEmptyDocument) {
  // Initialising first gives a document without metadata, so the save has to add that member
  // itself.
  ASSERT_TRUE(initialize_store(access(), scope, K::network_credentials));
  ASSERT_TRUE(save_metadata(access(), scope, CredentialMetadata{1, SecretBackend::file}));
  EXPECT_EQ(dump_compact(parse(read_text(path(K::network_credentials)))),
            R"({"metadata":{"version":1,"backend":"file"}})");
  // A record of version 2 must not be overwritten by a save of version 1. The file stays the same
  // to the byte, and the failure is logged with the store's file name and the operation.
  write_text(path(K::network_credentials), R"({"metadata":{"version":2,"backend":"file"}})");
  EXPECT_EQ(save_metadata(access(), scope, CredentialMetadata{1, SecretBackend::native}).error(),
            "network_credentials_version_unsupported");
  EXPECT_EQ(read_text(path(K::network_credentials)), R"({"metadata":{"version":2,"backend":"file"}})");
  EXPECT_EQ(failures().back().kv()["store"], "network_credentials.json");
  EXPECT_EQ(failures().back().kv()["operation"], "save_metadata");
}

TEST_F(SettingsOperations, RemovingAnUnknownNameCreatesAMissingFile) {
  // The removal changes no name, but the missing file is still created with an empty section. Once
  // it exists, the same removal commits nothing.
  ASSERT_TRUE(remove_name(access(), scope, "04AABB"));
  EXPECT_EQ(read_text(path(K::rfid_tag_names)), "{\n  \"rfid_tag_names\": {}\n}");
  log.clear();
  ASSERT_TRUE(remove_name(access(), scope, "04AABB"));
  EXPECT_EQ(committed(), 0u);
}

TEST_F(SettingsOperations, RoomAndAssignmentChangesArePublished) {
  ASSERT_TRUE(edit_room(access(), scope, room_edit::Add{"r1", room_record("One")}));
  ASSERT_TRUE(edit_room(access(), scope, room_edit::Add{"r2", room_record("Two")}));
  EXPECT_EQ(order(*publisher.last(K::rooms)), "r1r2");
  ASSERT_TRUE(assign_room(access(), scope, "r1", std::nullopt, std::string("D1")));
  // D1 moves from r1 to r2, so the published section holds r2 alone.
  ASSERT_TRUE(assign_room(access(), scope, "r2", std::nullopt, std::string("D1")));
  EXPECT_EQ(dump_compact(*publisher.last(K::room_devices)), R"({"r2":"D1"})");
  // Clearing the last assignment leaves an empty object in the file; the section itself stays.
  ASSERT_TRUE(clear_assignments(access(), scope, {{"r2", "D1"}}, {}));
  EXPECT_EQ(dump_compact(parse(read_text(path(K::room_devices)))), R"({"room_devices":{}})");

  // A refused edit reaches the caller as an error and the log as a failure naming the store and
  // the operation.
  EXPECT_EQ(edit_room(access(), scope, room_edit::Add{"r1", room_record("Again")}).error(), "room_already_exists");
  EXPECT_EQ(failures().back().kv()["store"], "rooms.json");
  EXPECT_EQ(failures().back().kv()["operation"], "edit_room");
}

TEST_F(SettingsOperations, RecoveryRoundTrip) {
  const ShellyIdentifyRecovery saved{ShellyUiNamespace::plug_pm_ui, parse(R"({"led":"on"})")};
  ASSERT_TRUE(save_recovery(access(), scope, "AABBCCDDEEFF", saved));
  // Saving is refused while an entry is pending even if the value is identical, so a repeated save
  // is not a no-op.
  EXPECT_EQ(save_recovery(access(), scope, "AABBCCDDEEFF", saved).error(), "identify_recovery_pending");
  auto entries = access().read<std::map<std::string, Json>>(scope, K::shelly_identify_recovery).value();
  EXPECT_EQ(dump_compact(entries.at("AABBCCDDEEFF")), R"({"ui_namespace":"plug_pm_ui","config":{"led":"on"}})");
  // The same record that was saved is passed again, because only an equal entry is removed.
  ASSERT_TRUE(clear_recovery(access(), scope, "AABBCCDDEEFF", saved));
  // The extra parentheses keep the comma in the map type from splitting the macro's argument.
  EXPECT_TRUE((access().read<std::map<std::string, Json>>(scope, K::shelly_identify_recovery).value().empty()));
}

}  // namespace
}  // namespace corvane::storage
