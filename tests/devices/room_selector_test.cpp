// Room display menus against simulated tablets: which displays get one, what each entry says,
// when the background travels, the scope checks, and a silent display.
#include "device_test_support.hpp"

#include "app/scope_services.hpp"
#include "devices/controller_service.hpp"
#include "devices/device_records.hpp"
#include "devices/room_selector.hpp"
#include "shared/types_json.hpp"

namespace corvane::devices::test {
namespace {

using shared::device_service::ChangeScreen;
using shared::device_service::GetUsageState;
using std::chrono::seconds;

// Displays reporting this owner belong to the console under test; a different owner, as in the
// first test, gets no menu.
const std::string kSelectorController = "Controller-test";
const std::string kSelectorTablet = "11223344";

// The smallest graph that passes the check: a start node, an end node and the edge between them.
ExperienceContent startable(const std::string& name) {
  return ExperienceContent{name, "Go " + name, std::nullopt,
                           Json::parse(R"([{"id":"s","type":"start","data":{}},{"id":"e","type":"end","data":{}}])"),
                           Json::parse(R"([{"source":"s","target":"e"}])")};
}

// The state behind the replaced services. They run on the runtime's threads while the test changes
// the fields, so access after setup goes through the mutex.
struct Storage {
  std::mutex m;
  // Stands for the current sign-in scope. Raising it makes scopes handed out before stale: one
  // taken at 1 is refused once this is 2.
  std::uint64_t generation = 1;
  bool signed_in = true;
  bool show_unavailable = true;
  // The two bump flags move the generation at a fixed point inside a reload, which a test could
  // not time from outside.
  bool bump_while_listing = false;
  bool bump_while_reading_preferences = false;
  ExperienceListing listing;
};

// Most tests trigger reloads through for_each_room_display and then count the menus each tablet
// received. What those menus say is set through the app state, for rooms and runs, and through the
// storage, for scope, listing and preferences.
class RoomSelectorTest : public DeviceLinkTest {
 protected:
  // The storage is created here and passed on, because the lambdas given to the base class need it
  // before this class's own members exist.
  RoomSelectorTest() : RoomSelectorTest(std::make_shared<Storage>()) {}
  // The services hold the storage themselves: a task still running while the fixture goes
  // (the runtime stops after the members are gone) finds it alive.
  explicit RoomSelectorTest(std::shared_ptr<Storage> held)
      : DeviceLinkTest([held](DeviceLinkServices& s) {
          s.for_each_room_display = for_each_room_display;
          s.current_scope = [held](app::Application&) -> std::expected<storage::StorageScope, std::string> {
            std::lock_guard l(held->m);
            if (!held->signed_in) return std::unexpected(std::string("authentication_required"));
            storage::StorageScope scope;
            scope.user_id = "u";
            scope.location_id = "l";
            scope.generation = held->generation;
            return scope;
          };
          // Refuses a scope from an earlier generation, and any scope once signed out.
          s.require_scope = [held](app::Application&, const storage::StorageScope& scope) -> std::expected<void, std::string> {
            std::lock_guard l(held->m);
            if (!held->signed_in || scope.generation != held->generation) return std::unexpected(std::string("stale_scope"));
            return {};
          };
          // The result is copied while the lock is held, and nothing is awaited in between, so the
          // lock never spans a suspension.
          s.list_experiences = [held](std::shared_ptr<app::Application>,
                                      storage::StorageScope) -> Task<std::expected<ExperienceListing, std::string>> {
            std::lock_guard l(held->m);
            // The listing itself succeeds, but the scope it was asked for is stale by the time it
            // comes back.
            if (held->bump_while_listing) ++held->generation;
            co_return held->listing;
          };
          s.read_preferences = [held](app::Application&,
                                      const storage::StorageScope&) -> std::expected<storage::Preferences, std::string> {
            std::lock_guard l(held->m);
            if (held->bump_while_reading_preferences) ++held->generation;
            storage::Preferences p;
            p.show_unavailable_devices_room_menu = held->show_unavailable;
            return p;
          };
        }),
        held_(std::move(held)),
        store(*held_) {
    store.listing["e-ok"] = startable("Ok");
    // Without any node this fails the startability check, and it is the one entry here that does.
    store.listing["e-bad"] = ExperienceContent{"Bad", "", "label", Json::array(), Json::array()};
    store.listing["e-run"] = startable("Run");
    store.listing["e-mine"] = startable("Mine");
    set_room("room1", "IMG1");
  }

  void set_room(const std::string& id, std::optional<std::string> background) {
    shared::Room room;
    room.name = "Room " + id;
    // "missing" is not in the listing and "e-ok" appears twice, so a menu has to drop the first
    // and keep the second in both places.
    room.experience_ids = {"e-ok", "missing", "e-bad", "e-run", "e-mine", "e-ok"};
    room.background_image_data = std::move(background);
    // Changes the app state only. A test has to ask for a reload afterwards before a display sees
    // the new room.
    app::lock_app_state(*app)->rooms[id] = shared::to_named_json(room);
  }

  // A connected tablet whose usage reports name `owner` and `room` (also after a reconnect).
  test_peers::SimDevice& display(const std::string& id, const std::string& owner, const std::string& room,
                                 std::optional<std::string> running = std::nullopt) {
    auto& sim = add_device(id, true);
    // Set before the connect, because owner and room are read from the first usage report.
    sim.on<GetUsageState>(test_peers::SimReply::value(
        shared::make_reply<GetUsageState>(shared::DeviceUsageState{running, {}, owner, room, 1})));
    EXPECT_TRUE(connect(known_device(id, "Tablet", sim)));
    // A reload would pass over a display whose usage is still unknown, so the tablet is handed out
    // only when both conditions hold.
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->usage_state_known;
    }));
    return sim;
  }

  // Counts menus that were sent, whatever became of them: a push the tablet refuses or leaves
  // unanswered is included.
  static std::vector<shared::screen::Room> menus(const test_peers::SimDevice& sim) {
    std::vector<shared::screen::Room> out;
    for (auto& c : sim.calls())
      if (auto* change = std::get_if<ChangeScreen>(&c.request))
        if (auto* room = std::get_if<shared::screen::Room>(&change->screen)) out.push_back(*room);
    return out;
  }
  bool menus_become(const test_peers::SimDevice& sim, std::size_t n) {
    // The count must match exactly, so an extra menu fails the wait just as a missing one does.
    return eventually([&] { return menus(sim).size() == n; });
  }
  // The outer optional says whether the display has an entry at all, the inner one which image it
  // holds. No entry, an entry without an image and an entry "IMG1" are three different results.
  std::optional<std::optional<std::string>> recorded(const std::string& id) {
    auto s = app::lock_app_state(*app);
    auto it = s->room_selector_screens.find(id);
    if (it == s->room_selector_screens.end()) return std::nullopt;
    return it->second;
  }
  // Real time, not virtual: it gives running tasks a chance to finish before a check that nothing
  // more has happened, where there is no condition to wait for.
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

  // Must stay declared before `store`, which is bound to the object it points to; members are
  // initialized in declaration order.
  std::shared_ptr<Storage> held_;
  Storage& store;
};

// Beside the tablet that qualifies, the other three each break one condition: another owner, a
// room that does not exist, and an experience already running.
TEST_F(RoomSelectorTest, OnlyIdleDisplaysOfThisConsoleInAnExistingRoomGetAMenu) {
  auto& mine = display(kSelectorTablet, kSelectorController, "room1");
  auto& foreign = display("AAAA0001", "Other-console", "room1");
  auto& roomless = display("AAAA0002", kSelectorController, "gone");
  auto& busy = display("AAAA0003", kSelectorController, "room1", "e-ok");
  settle();  // the connects of the others may have reloaded it already
  // Taken as a baseline, since the count at this point depends on how many reloads the connects
  // set off.
  const std::size_t before = menus(mine).size();
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(mine, before + 1));
  settle();
  EXPECT_TRUE(menus(foreign).empty());
  EXPECT_TRUE(menus(roomless).empty());
  EXPECT_TRUE(menus(busy).empty());

  // Signed out: nothing starts, nothing is logged.
  diagnostics::LogCapture capture("debug");
  {
    // The block releases the lock before the reload, whose services take the same mutex.
    std::lock_guard l(store.m);
    store.signed_in = false;
  }
  for_each_room_display(*app);
  settle();
  EXPECT_EQ(menus(mine).size(), before + 1);
  EXPECT_TRUE(capture.with_event("rpc.reload_room_selector_for_owner").empty());
}

// Walks one menu through the possible states of an entry: startable, failing the check, running
// elsewhere, running from this display, unknown to the listing, and listed twice.
TEST_F(RoomSelectorTest, EntriesFollowTheListingRunsAndTheCheck) {
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 1));
  {
    auto s = app::lock_app_state(*app);
    app::WorkflowRuntime run;
    run.experience_id = "e-run";
    // A run that is stopping still blocks its experience. It names no source device, so it does
    // not count as this display's own.
    run.state = app::WorkflowRuntimeState::stopping;
    s->workflow_runtimes["e-run"] = run;
    run.experience_id = "e-mine";
    // The run was started from this tablet, so its entry stays available and becomes the menu's
    // running experience.
    run.source_device_id = kSelectorTablet;
    run.state = app::WorkflowRuntimeState::preparing;
    s->workflow_runtimes["e-mine"] = run;
  }
  {
    std::lock_guard l(store.m);
    store.show_unavailable = false;
  }
  diagnostics::LogCapture capture("debug");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 2));
  const auto menu = menus(sim).back();
  std::vector<std::pair<std::string, bool>> entries;
  for (auto& e : menu.experiences) entries.emplace_back(e.id, e.available);
  // Six ids in the room give five entries, in the room's order: "missing" is left out and "e-ok"
  // is kept twice.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"e-ok", true}, {"e-bad", false}, {"e-run", false}, {"e-mine", true}, {"e-ok", true}}));
  EXPECT_EQ(menu.experiences[1].label, "label");
  EXPECT_EQ(menu.experiences[0].start_message, "Go Ok");
  EXPECT_EQ(menu.running_experience, "e-mine");
  EXPECT_FALSE(menu.show_unavailable_devices);
  EXPECT_EQ(menu.room.name, "Room room1");
  auto unavailable = with_message(capture, "Experience marked unavailable in room");
  // Two entries are unavailable but only "e-bad" is recorded, because "e-run" is blocked by its
  // run and not by the check.
  ASSERT_EQ(unavailable.size(), 1u);
  const Json fields = fields_of(unavailable[0]);
  EXPECT_EQ(fields["e_id"], "e-bad");
  EXPECT_EQ(fields["room_id"], "room1");
  EXPECT_EQ(fields["reason"], "experience must have at least one end step");
  EXPECT_FALSE(fields.contains("experience_id"));
}

// The console remembers which image each display holds and leaves it out of a menu while that is
// still the room's image. The test follows the record through a repeat, a change, a failed push
// and a reconnect.
TEST_F(RoomSelectorTest, TheBackgroundTravelsOnlyWhenTheDisplayLacksIt) {
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 1));
  EXPECT_EQ(menus(sim)[0].room.background_image_data, "IMG1");
  // The arrival of the menu does not mean the image is recorded yet. Without this wait the next
  // reload could find no entry and send the image again.
  ASSERT_TRUE(eventually([&] { return recorded(kSelectorTablet) == std::optional<std::optional<std::string>>("IMG1"); }));

  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 2));
  // The record equals the room's image, so the menu arrives without it.
  EXPECT_FALSE(menus(sim)[1].room.background_image_data);

  set_room("room1", "IMG2");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 3));
  EXPECT_EQ(menus(sim)[2].room.background_image_data, "IMG2");
  ASSERT_TRUE(eventually([&] { return recorded(kSelectorTablet) == std::optional<std::optional<std::string>>("IMG2"); }));

  // A failed push records nothing, so the next one carries the image again.
  diagnostics::LogCapture capture;
  set_room("room1", "IMG3");
  // The tablet still receives the menu, which is why the count reaches 4, but answers with an
  // error.
  sim.on<ChangeScreen>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 4));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Failed to push room selector").empty(); }));
  // Still the last image that was accepted. As IMG3 differs from it, the next menu has to carry
  // IMG3 again.
  EXPECT_EQ(recorded(kSelectorTablet), std::optional<std::optional<std::string>>("IMG2"));
  sim.on<ChangeScreen>(test_peers::SimReply::default_value());
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 5));
  EXPECT_EQ(menus(sim)[4].room.background_image_data, "IMG3");

  // After a remote reset and the reconnect, the first menu carries it again.
  ASSERT_TRUE(eventually([&] { return recorded(kSelectorTablet) == std::optional<std::optional<std::string>>("IMG3"); }));
  sim.reset_connections();
  ASSERT_TRUE(eventually([&] { return !connected(kSelectorTablet); }));
  // The reconnect waits on the virtual clock, so time has to be moved on before a second session
  // can appear.
  advance(seconds(12), std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return sim.ready_sessions() == 2 && connected(kSelectorTablet); }));
  // No reload is requested here; the reconnect itself brings the menu. The record said IMG3 before
  // the reset, so the image returns only if that entry was dropped. More than one menu may arrive,
  // hence no exact count.
  ASSERT_TRUE(eventually([&] {
    auto m = menus(sim);
    return m.size() >= 6 && m.back().room.background_image_data == "IMG3";
  }));
}

TEST_F(RoomSelectorTest, ARoomWithoutImageIsRecordedAsAnEntryWithoutText) {
  set_room("room1", std::nullopt);
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 1));
  // in_place builds an outer value that holds an empty inner one. A plain nullopt would mean that
  // there is no entry at all.
  ASSERT_TRUE(eventually([&] { return recorded(kSelectorTablet) == std::optional<std::optional<std::string>>(std::in_place, std::nullopt); }));
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 2));
  EXPECT_FALSE(menus(sim)[1].room.background_image_data);
}

// The scope is checked again after each slow step. A change during the listing ends the reload
// with a record, while one during the preferences read ends it without a menu or a record.
TEST_F(RoomSelectorTest, AScopeChangeEndsTheReloadOrThePush) {
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 1));
  diagnostics::LogCapture capture;
  {
    std::lock_guard l(store.m);
    store.bump_while_listing = true;
  }
  for_each_room_display(*app);
  ASSERT_TRUE(eventually([&] {
    return !with_message(capture, "Skipping room selector reload for : failed to load experiences").empty();
  }));
  auto skipped = with_message(capture, "Skipping room selector reload for : failed to load experiences");
  // The listing was returned without an error, so this text comes from the scope check made after
  // it.
  EXPECT_EQ(fields_of(skipped[0])["error"], "stale_scope");
  EXPECT_EQ(fields_of(skipped[0])["device_id"], kSelectorTablet);
  {
    std::lock_guard l(store.m);
    store.bump_while_listing = false;
    // The listing no longer moves the generation, so this reload gets past the first check and
    // meets the change one step later.
    store.bump_while_reading_preferences = true;
  }
  // Drops the record of the first half, which the last check would otherwise find.
  capture.clear();
  for_each_room_display(*app);
  settle();
  EXPECT_EQ(menus(sim).size(), 1u);
  EXPECT_TRUE(capture.with_event("rpc.reload_room_selector_for_owner").empty());
}

// The silent tablet must neither delay the other display nor hold back its own next push.
TEST_F(RoomSelectorTest, ASilentDisplayEndsOnlyItsOwnPush) {
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  auto& other = display("AAAA0009", kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(eventually([&] { return !menus(sim).empty() && !menus(other).empty(); }));
  // Lets menus still on their way arrive, so that the two counts below start from a settled state.
  settle();
  sim.on<ChangeScreen>(test_peers::SimReply::silence());
  const std::size_t before = menus(sim).size();
  const std::size_t other_before = menus(other).size();
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, before + 1));
  for_each_room_display(*app);  // not held up by the pending push
  // The second menu goes out while the first is still unanswered, so pushes to one display do not
  // queue behind each other.
  ASSERT_TRUE(menus_become(sim, before + 2));
  ASSERT_TRUE(eventually([&] { return menus(other).size() == other_before + 2; }));
  const auto held = recorded(kSelectorTablet);
  // After 10.5 s of virtual time without an answer, neither push has changed the record, and the
  // silence on this one method has not cost the tablet its link.
  advance(std::chrono::milliseconds(10500));
  settle();
  EXPECT_EQ(recorded(kSelectorTablet), held);
  EXPECT_TRUE(connected(kSelectorTablet));
}

// Goes through the service object held by the app instead of calling for_each_room_display
// directly.
TEST_F(RoomSelectorTest, SavedPreferencesReloadEveryIdleDisplay) {
  // Only this test fetches app::RoomDisplayService from the app, so it alone needs this call, and
  // it must come before the lookup.
  install_end_device_service(*app);
  auto& sim = display(kSelectorTablet, kSelectorController, "room1");
  for_each_room_display(*app);
  ASSERT_TRUE(menus_become(sim, 1));
  EXPECT_TRUE(menus(sim)[0].show_unavailable_devices);
  {
    std::lock_guard l(store.m);
    store.show_unavailable = false;
  }
  app->state<app::RoomDisplayService>().reload_room_displays(*app);
  ASSERT_TRUE(menus_become(sim, 2));
  // The new menu reads the preference afresh and does not repeat the value of the first one.
  EXPECT_FALSE(menus(sim)[1].show_unavailable_devices);
}

}  // namespace
}  // namespace corvane::devices::test
