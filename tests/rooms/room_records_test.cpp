// The room record's reader and writer, the room commands on the real store, the map queries
// and the assignment state list with its event.
#include "rooms_support.hpp"

#include <fstream>

#include "device_management/device_management.hpp"
#include "support/backend_fixture.hpp"

namespace corvane::rooms::test {
namespace {

// The seven fields a named room can't be read without, minus the outer braces, so each case can
// append members and close the object itself. The other three may be absent: two image fields
// become null and the two text colours take a default.
const std::string kRequired =
    R"("name":"A","experience_ids":["e"],"archived":false,"background_color":"#111111","experience_color":"#222222","scale_background":true)";

// Each row parses a JSON text, hands it to the reader and compares the error text, with an empty
// string standing for success. The texts are matched exactly, so rewording an error in the reader
// fails this test.
TEST(RoomRecord, ReaderFormsAndTexts) {
  struct Case {
    std::string json;
    std::string expected;  // error text, or "" for success
  };
  // An absent text colour gets a default, yet an explicit null is refused, while a null background
  // image is accepted and the unknown member "notes" is ignored. In the positional form, seven
  // elements report length 9, not 7: positions 7 and 8 are the text colours and fall back to their
  // defaults, so the first element really missed is scale_background at index 9. Six elements stop
  // earlier, at experience_color, and report 6.
  std::vector<Case> cases{
      {"{" + kRequired + "}", ""},
      {"{" + kRequired + R"(,"room_text_color":null})", "invalid type: null, expected a string"},
      {"{" + kRequired + R"(,"background_image_data":null,"notes":5})", ""},
      {R"({"Name":"x","experience_ids":[],"archived":false,"background_color":"a","experience_color":"b","scale_background":true})",
       "missing field `name`"},
      {R"({"name":"A","experience_ids":["e",3],"archived":false,"background_color":"a","experience_color":"b","scale_background":true})",
       "invalid type: integer `3`, expected a string"},
      {R"({"name":"A","experience_ids":[],"archived":false,"background_color":"a","experience_color":"b"})",
       "missing field `scale_background`"},
      {R"(["A",["e"],false,null,null,"#1","#2","#3","#4",true])", ""},
      {R"(["A",["e"],false,null,null,"#1"])", "invalid length 6, expected struct Room with 10 elements"},
      {R"(["A",["e"],false,null,null,"#1","#2"])", "invalid length 9, expected struct Room with 10 elements"},
      {R"(["A",["e"],false,null,null,"#1","#2","#3","#4"])", "invalid length 9, expected struct Room with 10 elements"},
      {R"(["A",["e"],false,null,null,"#1","#2","#3","#4",true,1])", "invalid length 11, expected fewer elements in array"},
      {R"("room")", "invalid type: string \"room\", expected struct Room"},
      {"null", "invalid type: null, expected struct Room"},
  };
  for (const auto& c : cases) {
    auto read = shared::room_from_named_json(Json::parse(c.json));
    EXPECT_EQ(read ? std::string() : read.error(), c.expected) << c.json;
  }
  // The first 11 characters of kRequired are the "name":"A" member and its comma; cutting them
  // leaves one name at the front and one at the end. The later duplicate wins.
  auto twice = shared::room_from_named_json(Json::parse(R"({"name":"first",)" + kRequired.substr(11) + R"(,"name":"second"})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->name, "second");
  auto defaults = shared::room_from_named_json(Json::parse("{" + kRequired + "}"));
  EXPECT_EQ(defaults->room_text_color, "#dedede");
  EXPECT_EQ(defaults->experience_text_color, "#dedede");
  EXPECT_FALSE(defaults->background_image_data);
  // The writer spells out nulls and defaulted colours instead of dropping them. Comparing the
  // dumped text rather than the parsed value also pins the order of the keys.
  EXPECT_EQ(dump_compact(shared::to_named_json(*defaults)),
            R"({"name":"A","experience_ids":["e"],"archived":false,"background_image_data":null,"background_image_name":null,"background_color":"#111111","experience_color":"#222222","room_text_color":"#dedede","experience_text_color":"#dedede","scale_background":true})");
}

class RoomCommandsTest : public RoomsTest {
 public:
  // Room ids in the order AppState holds them, which is the order the user sees saved. The state
  // lock is held until return, so call this between commands and not while holding the lock.
  std::vector<std::string> order() {
    std::vector<std::string> out;
    auto s = app::lock_app_state(*app);
    for (auto it = s->rooms.begin(); it != s->rooms.end(); ++it) out.push_back(it.key());
    return out;
  }
  // Reads the section from the settings store instead of AppState, so a test can tell that a
  // change was persisted. A failed read comes back as a JSON string holding the error, not as an
  // object.
  Json stored_rooms() {
    auto section = app::unpublished_settings_access(*app).read<Json>(scope, storage::SettingsStoreKind::rooms);
    return section ? *section : Json(section.error());
  }
};

TEST_F(RoomCommandsTest, AddUpdateDeleteAndOrder) {
  for (auto id : {"A", "B", "C", "D"}) add_room(id, id);
  EXPECT_EQ(result(call("add_room", Json{{"uuid", "A"}, {"room", room_json("again")}})), "error: room_already_exists");
  EXPECT_EQ(result(call("update_room", Json{{"uuid", "X"}, {"room", room_json("x")}})), "error: room_not_found");
  EXPECT_EQ(result(call("update_room", Json{{"uuid", "B"}, {"room", room_json("Bee")}})), nullptr);
  EXPECT_EQ(stored_rooms()["B"]["name"], "Bee");
  // Unknown ids and repeats in the requested order are skipped, and rooms it leaves out follow in
  // their previous order. From A, B, C, D the request C, X, A, C gives C, A, then the unnamed B
  // and D.
  EXPECT_EQ(result(call("save_room_order", Json{{"orderedIds", {"C", "X", "A", "C"}}})), nullptr);
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "A", "B", "D"}));
  EXPECT_EQ(result(call("delete_room", Json{{"uuid", "A"}})), nullptr);
  // Taken after the real delete, so the difference checked below belongs to the delete of the
  // unknown id alone.
  const int reloads = room_display_refreshes;
  EXPECT_EQ(result(call("delete_room", Json{{"uuid", "unknown"}})), nullptr);
  // Nothing changed, but the room displays are still reloaded.
  EXPECT_EQ(room_display_refreshes, reloads + 1);
  EXPECT_EQ(order(), (std::vector<std::string>{"C", "B", "D"}));
  // A room without scale_background is refused before the body runs.
  Json partial = room_json("p");
  partial.erase("scale_background");
  auto refused = call("add_room", Json{{"uuid", "P"}, {"room", partial}});
  EXPECT_EQ(refused.kind, Answer::Kind::error);
  // A substring is enough here, as the refusal may carry more text around the reader's message.
  // The check on the store then shows that nothing was written for P.
  EXPECT_NE(refused.body.find("missing field `scale_background`"), std::string::npos) << refused.body;
  EXPECT_FALSE(stored_rooms().contains("P"));
}

// One unreadable room makes the whole section unreadable, so commands that don't touch that room
// fail too, as does deleting the damaged room itself. Refusing keeps a later write from replacing
// data that could not be read.
TEST_F(RoomCommandsTest, ADamagedEntryBlocksEveryRoomCommand) {
  add_room("A");
  const auto path = storage::SettingsStorage::store_path(scope, storage::SettingsStoreKind::rooms);
  // Written behind the application's back, over the valid room just added. The temporary stream
  // closes at the end of this statement, so the text is on disk before the first command runs. The
  // expected errors depend on the commands reading the file's current content.
  std::ofstream(path) << R"({"rooms":{"A":{"name":"A"}}})";
  for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
           {"add_room", Json{{"uuid", "B"}, {"room", room_json("B")}}},
           {"delete_room", Json{{"uuid", "A"}}},
           {"save_room_order", Json{{"orderedIds", Json::array()}}}}) {
    EXPECT_EQ(result(call(name, args)), "error: missing field `experience_ids`") << name;
  }
  std::ifstream in(path);
  // The file must be byte for byte what was put there: a refused command leaves the damaged text
  // as it was.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"rooms":{"A":{"name":"A"}}})");
}

TEST_F(RoomCommandsTest, AThirteenMillionCharacterBackgroundPassesTheBridgeAndStore) {
  add_room("A");
  Json room = room_json("big");
  room["background_image_data"] = std::string(13'000'000, 'Q');
  room["background_image_name"] = "big.png";
  // Through the dispatcher, as the window's channel hands it over: JSON text in, answer out.
  auto promise = std::make_shared<std::promise<Answer>>();
  // The future is taken before dispatch, because the callback may fulfil the promise at once. The
  // promise is shared with the callback, so it outlives this scope if the wait below gives up.
  auto future = promise->get_future();
  ASSERT_TRUE(app::dispatch_command(*app, platform::CommandCall{"update_room", dump_compact(Json{{"uuid", "A"}, {"room", room}})},
                                    [promise](Answer a) { promise->set_value(std::move(a)); }));
  // This waits in real time, unlike call(), which advances virtual time. Being an ASSERT, a
  // timeout ends the test here instead of blocking forever in get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(result(future.get()), nullptr);
  // get_ref looks at the stored string in place, which spares another copy of 13 million
  // characters.
  EXPECT_EQ(stored_rooms()["A"]["background_image_data"].get_ref<const std::string&>().size(), 13'000'000u);
}

// Room ids are compared exactly, so a leading space or another case misses. Device ids are trimmed
// and matched without regard to case, and a malformed one answers false or null instead of an
// error. No room is added to the room table, which is why the map holds two links while the
// assignment list is empty.
TEST_F(RoomCommandsTest, MapQueries) {
  put_desired("r1", "A1B2C3D4");
  put_desired("orphan", "0A0B0C0D");
  struct Case {
    std::string command;
    Json args;
    Json answer;
  };
  std::vector<Case> cases{
      {"has_room", Json{{"roomId", "r1"}}, true},
      {"has_room", Json{{"roomId", " r1"}}, false},
      {"has_room", Json{{"roomId", "R1"}}, false},
      {"get_device_by_room", Json{{"roomId", "r1"}}, "A1B2C3D4"},
      {"get_device_by_room", Json{{"roomId", "none"}}, nullptr},
      {"has_device", Json{{"deviceId", " a1b2c3d4 "}}, true},
      {"has_device", Json{{"deviceId", "a1b2c3d"}}, false},
      {"has_device", Json{{"deviceId", "a1b2c3dz"}}, false},
      {"get_room_by_device", Json{{"deviceId", "0a0b0c0d"}}, "orphan"},
      {"get_room_by_device", Json{{"deviceId", "nothex"}}, nullptr},
      {"room_device_map_size", Json::object(), 2},
      // Only rooms of the room table are listed.
      {"get_room_assignment_state", Json::object(), Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(result(call(c.command, c.args)), c.answer) << c.command << " " << c.args;
  // rfind with position 0 tests for a prefix. A roomId of the wrong type is an argument error, not
  // a false answer.
  EXPECT_EQ(result(call("has_room", Json{{"roomId", 5}})).get<std::string>().rfind("error: invalid args `roomId`", 0), 0u);
}

// Builds a device as the application would hold it; by default a connected tablet showing no room.
// The owner is set just when a room is, keeping the two display fields consistent.
app::DeviceEntry device(const std::string& id, const std::string& name, std::optional<std::string> room = std::nullopt,
                        app::DeviceConnectionState state = app::DeviceConnectionState::Connected,
                        std::string type = "Tablet") {
  app::DeviceEntry e;
  e.device_id = id;
  e.display_name = name;
  e.device_type = std::move(type);
  e.connection_state = state;
  e.room_display_room_id = std::move(room);
  if (e.room_display_room_id) e.room_display_owner = "Controller-x";
  return e;
}

// Feeds the list builder plain inputs, with no application or store, and checks one room per
// situation. Status comes from comparing the linked device with the one reporting the room:
// "conflict" is linked to D2 while E2 shows it, so it is in_use_conflict with E2 as the live
// device and D2's name as the label.
TEST(RoomAssignmentList, StatusSourcesAndLabels) {
  using S = RoomAssignmentStatus;
  using L = LiveStateSource;
  AssignmentInputs in;
  // The answer follows this order, so the expected rows below are matched to rooms by index.
  // Adding a room means adding a row at the same position.
  in.room_ids = {"empty", "live-only", "linked-live", "conflict", "awaiting", "mdns", "plug", "unknown", "remembered",
                 "two-live"};
  in.room_to_device = {{"linked-live", "D1"}, {"conflict", "D2"}, {"awaiting", "D3"}, {"plug", "AABBCCDDEEFF"},
                       {"unknown", "FEEDFEED"}, {"remembered", "R1"}};
  in.devices = {{"E1", device("E1", "E one", "live-only")},
                {"D1", device("D1", "D one", "linked-live")},
                {"E2", device("E2", "E two", "conflict")},
                {"D2", device("D2", "D two", "elsewhere")},  // linked to "conflict", shows another room
                {"D3", device("D3", "D three")},
                {"M1", device("M1", "M one", "mdns", app::DeviceConnectionState::Reconnecting)},
                // Two report the same room: the connected one is live.
                {"P0", device("P0", "P zero", "two-live", app::DeviceConnectionState::Disconnected)},
                {"P1", device("P1", "P one", "two-live")},
                {"P2", device("P2", "P two", "two-live", app::DeviceConnectionState::Connecting)},
                {"AABBCCDDEEFF", device("AABBCCDDEEFF", "Plug", std::nullopt, app::DeviceConnectionState::Connected,
                                        "Shelly Plug")}};
  in.aliases = {{"AABBCCDDEEFF", "Lamp"}};
  in.remembered = storage::RememberedDeviceMap{{"R1", storage::OfflineDevice{"R1", "Old tablet", "Tablet"}}};
  struct Expect {
    S status;
    L source;
    Json desired_label;
    Json live;
  };
  // Labels describe the linked device, so "live-only" and "mdns" have none despite a live device.
  // A saved alias beats the device's own name ("Lamp" over "Plug"), a remembered device supplies
  // its stored name, and an id known nowhere else is shown as it is. M1 is reconnecting, so its
  // room counts as live with mdns_bootstrap as the source instead of rpc.
  std::vector<Expect> expected{
      {S::unassigned, L::none, nullptr, nullptr},
      {S::assigned_live, L::rpc, nullptr, "E1"},
      {S::assigned_live, L::rpc, "D one", "D1"},
      {S::in_use_conflict, L::rpc, "D two", "E2"},
      {S::awaiting_device, L::none, "D three", nullptr},
      {S::assigned_live, L::mdns_bootstrap, nullptr, "M1"},
      {S::awaiting_device, L::none, "Lamp", nullptr},
      {S::awaiting_device, L::none, "FEEDFEED", nullptr},
      {S::awaiting_device, L::none, "Old tablet", nullptr},
      {S::assigned_live, L::rpc, nullptr, "P1"},
  };
  auto list = build_room_assignment_state(in);
  // Must stop the test on a mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto j = to_json(list[i]);
    EXPECT_EQ(j["room_id"], in.room_ids[i]);
    EXPECT_EQ(list[i].live_state_source, expected[i].source) << in.room_ids[i];
    EXPECT_EQ(j["desired_device_label"], expected[i].desired_label) << in.room_ids[i];
    EXPECT_EQ(j["live_device_id"], expected[i].live) << in.room_ids[i];
    EXPECT_EQ(list[i].status, expected[i].status) << in.room_ids[i];
  }
  EXPECT_EQ(dump_compact(to_json(list[0])),
            R"({"room_id":"empty","desired_device_id":null,"desired_device_label":null,"live_device_id":null,"live_owner_controller_id":null,"live_room_id":null,"live_state_source":"none","status":"unassigned"})");

  // A blank saved name keeps the record's own.
  in.aliases = {{"AABBCCDDEEFF", "   "}};
  // Index 6 is "plug". An alias of three spaces counts as no alias, so the label falls back to the
  // device's display name.
  EXPECT_EQ(build_room_assignment_state(in)[6].desired_device_label, "Plug");
}

// One room in each state, as get_room_assignment_state answers them, kept for the page's
// readers (frontend/src/lib/service/contract/answers.test.ts).
TEST(RoomAssignmentList, TheAnswerIsWhatTheFixtureHolds) {
  AssignmentInputs in;
  in.room_ids = {"empty", "live", "conflict", "awaiting", "mdns"};
  in.room_to_device = {{"live", "D1"}, {"conflict", "D2"}, {"awaiting", "D3"}};
  in.devices = {{"D1", device("D1", "D one", "live")},
                {"E2", device("E2", "E two", "conflict")},
                {"D2", device("D2", "D two", "elsewhere")},
                {"D3", device("D3", "D three")},
                {"M1", device("M1", "M one", "mdns", app::DeviceConnectionState::Reconnecting)}};
  // Keyed by the command name, the shape in which the fixture file stores answers. A change to the
  // list's JSON therefore has to be made in the fixture too, which the page's tests also read.
  const Json now{{"get_room_assignment_state", to_json(build_room_assignment_state(in))}};
  test_support::expect_backend_fixture(std::string(CORVANE_ROOMS_FIXTURES) + "/command_answers.json", now);
}

TEST_F(RoomCommandsTest, AShellyRenameRelabelsTheRoom) {
  // The base fixture sets up neither the device management commands nor the store for Shelly
  // names, so both are added here before the rename can run.
  device_management::install_device_management(*app);
  ASSERT_TRUE(storage::initialize_store(app::settings_access(*app), scope, storage::SettingsStoreKind::shelly_device_names));
  add_room("r1");
  app::lock_app_state(*app)->devices["AABBCCDDEEFF"] =
      app::make_device_entry("AABBCCDDEEFF", "Shelly Plug", "Shelly Plug", std::nullopt, 0);
  put_desired("r1", "AABBCCDDEEFF");
  // Drops the events caused by adding and linking the room, so those read below come from the
  // rename. The rename sends the id in lower case and must still reach the upper-case entry.
  shell.clear();
  EXPECT_EQ(result(call("set_shelly_device_display_name", Json{{"deviceId", "aabbccddeeff"}, {"name", "Lamp"}})),
            nullptr);
  ASSERT_FALSE(state_events().empty());
  EXPECT_EQ(last_state_of("r1")["desired_device_label"], "Lamp");
}

// Publishing a device snapshot sends one state event even with no device present. Its payload is
// the bare array, equal to what the command answers, so a page can treat both alike.
TEST_F(RoomCommandsTest, TheStateEventFollowsMapChangesAndDeviceUpdates) {
  add_room("r1");
  shell.clear();
  app::publish_devices_snapshot(*app);
  auto events = state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json::array({Json{{"room_id", "r1"},
                                          {"desired_device_id", nullptr},
                                          {"desired_device_label", nullptr},
                                          {"live_device_id", nullptr},
                                          {"live_owner_controller_id", nullptr},
                                          {"live_room_id", nullptr},
                                          {"live_state_source", "none"},
                                          {"status", "unassigned"}}})));
  // The assignment state command answers the same list.
  EXPECT_EQ(result(call("get_room_assignment_state")), events[0]);
}

}  // namespace
}  // namespace corvane::rooms::test
