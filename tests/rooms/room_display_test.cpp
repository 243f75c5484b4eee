// Linking, unlinking, clearing and reconciling room displays through the command bodies and
// the real worker, against simulated tablets: the stored map, the device calls and the events.
#include "rooms_support.hpp"

#include <fstream>
#include <iterator>
#include <numeric>

#include "app/scope_services.hpp"
#include "device_management/device_management.hpp"
#include "diagnostics/log_capture.hpp"
#include "runs/run_control.hpp"

namespace corvane::rooms::test {
namespace {

namespace rda = shared::room_display_assign;
// Both ids are in the upper-case form the store keeps. Tests that pass a lower-case or padded id
// expect this form back.
const std::string kTablet = "A1B2C3D4";
const std::string kOther = "0A0B0C0D";

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class RoomDisplayTest : public RoomsTest {};

// Follows one link through its three results: the stored map, the call the tablet receives and the
// list sent to the page. The shell is cleared after the tablet has connected, so announcements
// from the setup do not count.
TEST_F(RoomDisplayTest, LinkStoresTheDeviceAnnouncesItAndAssignsTheDisplay) {
  add_room("r1");
  auto& sim = tablet(kTablet);
  shell.clear();
  // The id is trimmed and put in upper case before it is stored: " a1b2c3d4 " becomes "A1B2C3D4"
  // in the map checked next.
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", " a1b2c3d4 "}})), nullptr);
  EXPECT_EQ(stored_map(), (Json{{"r1", kTablet}}));
  auto assigns = calls_of<ds::AssignRoomDisplay>(sim);
  // An assertion, not an expectation, because the lines below read the first element.
  ASSERT_EQ(assigns.size(), 1u);
  EXPECT_EQ(assigns[0].controller_id, kController);
  EXPECT_EQ(assigns[0].room_id, "r1");
  // Device updates may announce the list too; the last one carries the link.
  EXPECT_EQ(last_state_of("r1")["desired_device_id"], kTablet);
  EXPECT_EQ(last_state_of("r1")["desired_device_label"], "Device " + kTablet);
}

// Runs one link per row against the same tablet. A refusal by the tablet (running an experience,
// owned elsewhere) takes the link out again, while a failed or unanswered call returns an error
// but leaves the link stored, since the device has not said no.
TEST_F(RoomDisplayTest, LinkRefusalsAndDeviceAnswers) {
  add_room("r1");
  auto& sim = tablet(kTablet);
  // An empty reply means the row never reaches the tablet, so no answer has to be prepared. The
  // answer is null for success or the error text.
  struct Case {
    std::string name;
    std::optional<SimReply> reply;
    std::string device;
    Json answer;
    Json stored;  // the announced desired device follows it
  };
  const Json linked{{"r1", kTablet}};
  // The rows with a malformed and an unknown id differ: " xyz " is refused and echoed with its
  // spaces, hence the two blanks after the colon, while FFFF0000 is well formed and is stored
  // although no such device has a record.
  std::vector<Case> cases{
      {"assigned", reply_of<ds::AssignRoomDisplay>(rda::Assigned{}), kTablet, nullptr, linked},
      {"with note", reply_of<ds::AssignRoomDisplay>(rda::AlreadyAssigned{"same"}), kTablet, nullptr, linked},
      {"reassigned", reply_of<ds::AssignRoomDisplay>(rda::ReassignedByRequester{"r0", "r1"}), kTablet, nullptr, linked},
      {"running", reply_of<ds::AssignRoomDisplay>(rda::RunningExperience{"Heist"}), kTablet,
       "error: Device 'Device A1B2C3D4' is currently running experience 'Heist'.", Json::object()},
      {"owned elsewhere", reply_of<ds::AssignRoomDisplay>(rda::OwnedByAnotherController{"Controller-x", std::nullopt}),
       kTablet, "error: Device 'Device A1B2C3D4' is owned by 'Controller-x' for room 'External/Unknown room'.",
       Json::object()},
      {"owned elsewhere with room",
       reply_of<ds::AssignRoomDisplay>(rda::OwnedByAnotherController{"Controller-x", "lobby"}), kTablet,
       "error: Device 'Device A1B2C3D4' is owned by 'Controller-x' for room 'lobby'.", Json::object()},
      {"device failure", SimReply::fail(shared::IoErrorKind::other, "boom"), kTablet,
       "error: the server aborted request processing", linked},
      {"silence past the deadline", SimReply::silence(), kTablet, "error: the request exceeded its deadline", linked},
      {"not hexadecimal", std::nullopt, " xyz ", "error: Invalid device ID:  xyz ", Json::object()},
      {"unknown device", std::nullopt, "FFFF0000", nullptr, Json{{"r1", "FFFF0000"}}},
  };
  for (const auto& c : cases) {
    // Puts the room back to unlinked between rows. Both pairs are named because the row before may
    // have left either device in the map; without this a row expecting an empty map could see an
    // older link.
    ASSERT_TRUE(storage::clear_assignments(app::settings_access(*app), scope, {{"r1", kTablet}, {"r1", "FFFF0000"}}, {}));
    ASSERT_TRUE(storage::assign_room(app::settings_access(*app), scope, "r1", std::nullopt, std::nullopt));
    if (c.reply) sim.on<ds::AssignRoomDisplay>(*c.reply);
    // The tablet's list of calls grows over the whole loop, so each row compares the difference
    // with the count taken here.
    const auto before = calls_of<ds::AssignRoomDisplay>(sim).size();
    shell.clear();
    EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", c.device}})), c.answer) << c.name;
    EXPECT_EQ(stored_map(), c.stored) << c.name;
    // Only our tablet is asked, once; a refused id asks nobody and announces nothing.
    EXPECT_EQ(calls_of<ds::AssignRoomDisplay>(sim).size() - before, c.device == kTablet ? 1u : 0u) << c.name;
    if (c.device == " xyz ") {
      EXPECT_TRUE(state_events().empty()) << c.name;
    } else {
      // The map value is read with a null default: a row with the link stored expects the device
      // id, a row with an empty map expects null.
      EXPECT_EQ(last_state_of("r1")["desired_device_id"], c.stored.value("r1", Json(nullptr))) << c.name;
    }
  }
  // The room is checked too: a well-formed id of a connected tablet does not help when the room
  // does not exist.
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "nope"}, {"deviceId", kTablet}})),
            "error: No room found: nope");
}

// Two refusals that come from the app's own records: the device is of a kind that shows no rooms,
// or the room is shown by a display of another controller. In both the map ends empty, and in the
// second neither tablet is called.
TEST_F(RoomDisplayTest, NonDisplayDevicesAndForeignHoldersAreRefusedAndUnlinked) {
  add_room("r1");
  add_room("r2");
  // The record is written straight into the state, with no simulated device behind it. The lock is
  // a temporary that is released at the end of this statement, before the command needs the state.
  app::lock_app_state(*app)->devices["11112222"] =
      app::make_device_entry("11112222", "Device 11112222", "RaspberryPi5", std::nullopt, 0);
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", "11112222"}})),
            "error: Device 'Device 11112222' does not support room display assignments.");
  EXPECT_EQ(stored_map(), Json::object());

  // This tablet reports that it already shows r2 for Controller-x, which is what makes the room
  // locked for the link below.
  auto& foreign = tablet(kOther, showing("r2", "Controller-x"));
  auto& mine = tablet(kTablet);
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r2"}, {"deviceId", kTablet}})),
            "error: Room is currently locked by 'Controller-x'.");
  EXPECT_EQ(stored_map(), Json::object());
  EXPECT_TRUE(calls_of<ds::AssignRoomDisplay>(mine).empty());
  EXPECT_TRUE(calls_of<ds::ReleaseRoomDisplay>(foreign).empty());
}

// When the room's present display belongs to this controller, linking another tablet takes the
// room from the first. The old display gets one release and no assign, the new one an assign and
// no release.
TEST_F(RoomDisplayTest, OurOwnHolderIsReleasedBeforeTheNewDisplayIsAssigned) {
  add_room("r1");
  auto& old_display = tablet(kOther, showing("r1"));
  // The old display has to answer true; a false answer is the failed ownership check seen in the
  // test for removing by room.
  old_display.on<ds::ReleaseRoomDisplay>(reply_of<ds::ReleaseRoomDisplay>(true));
  auto& sim = tablet(kTablet);
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}})), nullptr);
  EXPECT_EQ(display_calls(old_display), std::vector<std::string>{"release"});
  EXPECT_EQ(display_calls(sim), std::vector<std::string>{"assign:r1"});
  EXPECT_EQ(calls_of<ds::ReleaseRoomDisplay>(old_display)[0].controller_id, kController);
}

// A device serves one room at a time. Linking it to r2 drops the r1 entry, and the tablet is
// simply assigned again without a release in between.
TEST_F(RoomDisplayTest, LinkingADeviceOfAnotherRoomMovesTheLink) {
  add_room("r1");
  add_room("r2");
  auto& sim = tablet(kTablet);
  ASSERT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}})), nullptr);
  // Drops what the first link announced, so the states read below for both rooms were sent by the
  // second one.
  shell.clear();
  ASSERT_EQ(result(call("link_room_device", Json{{"roomId", "r2"}, {"deviceId", kTablet}})), nullptr);
  EXPECT_EQ(stored_map(), (Json{{"r2", kTablet}}));
  EXPECT_EQ(display_calls(sim), (std::vector<std::string>{"assign:r1", "assign:r2"}));
  EXPECT_EQ(last_state_of("r1")["desired_device_id"], nullptr);
  EXPECT_EQ(last_state_of("r2")["desired_device_id"], kTablet);
  // Linking again to its own room stays a success.
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r2"}, {"deviceId", kTablet}})), nullptr);
  EXPECT_EQ(stored_map(), (Json{{"r2", kTablet}}));
}

// The worker's synced writes of the room-devices store leave the runtime's threads free.
TEST_F(RoomDisplayTest, TheWorkersRoomDeviceWritesSyncOffTheRuntimeThreads) {
  add_room("r1");
  add_room("r2");
  tablet(kTablet);
  tablet(kOther);
  // Taken after the rooms and tablets are set up, so that the difference below holds only the
  // writes of the four commands.
  const int before = settings_files->syncs;
  ASSERT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}})), nullptr);
  ASSERT_EQ(result(call("link_room_device", Json{{"roomId", "r2"}, {"deviceId", kOther}})), nullptr);
  // Only r2 is removed here. r1 stays linked, so the clear that follows still has an entry to
  // write away.
  EXPECT_EQ(result(call("remove_by_device", Json{{"deviceId", kOther}})), "r2");
  EXPECT_EQ(result(call("clear_room_device_map")), nullptr);
  EXPECT_EQ(stored_map(), Json::object());
  // Two links, one removal and one clear make at least four synced writes. The bound is a minimum
  // because a command may write more than once.
  EXPECT_GE(settings_files->syncs - before, 4);
  // Compared with zero and not with an earlier count: the setup may not sync on a runtime thread
  // either.
  EXPECT_EQ(settings_files->syncs_on_runtime, 0);
}

// Removing a room's link depends on the tablet's answer. False keeps r1 in the map and returns an
// error, true removes it and returns the device id; a room without a link answers null and is no
// error.
TEST_F(RoomDisplayTest, RemoveByRoomReleasesTheLiveDisplayOrPutsTheLinkBack) {
  add_room("r1");
  EXPECT_EQ(result(call("remove_by_room", Json{{"roomId", "r1"}})), nullptr);

  auto& sim = tablet(kTablet, showing("r1"));
  put_desired("r1", kTablet);
  sim.on<ds::ReleaseRoomDisplay>(reply_of<ds::ReleaseRoomDisplay>(false));
  EXPECT_EQ(result(call("remove_by_room", Json{{"roomId", "r1"}})),
            "error: Failed to release device 'Device A1B2C3D4': ownership check failed.");
  EXPECT_EQ(stored_map(), (Json{{"r1", kTablet}}));

  sim.on<ds::ReleaseRoomDisplay>(reply_of<ds::ReleaseRoomDisplay>(true));
  // The counter is read between the two attempts, so the increase checked below can only come from
  // the successful removal.
  const int reloads = room_display_refreshes;
  EXPECT_EQ(result(call("remove_by_room", Json{{"roomId", "r1"}})), kTablet);
  EXPECT_EQ(stored_map(), Json::object());
  EXPECT_GT(room_display_refreshes, reloads);
  // Two releases, one for each attempt: the refusal did not stop the second command from asking
  // the tablet again.
  EXPECT_EQ(display_calls(sim), (std::vector<std::string>{"release", "release"}));
}

TEST_F(RoomDisplayTest, RemoveByDeviceReleasesFirstAndKeepsTheLinkOnRefusal) {
  add_room("r1");
  // A malformed id is answered with null here, whereas linking with one is an error: no room can
  // be linked to it, so there is nothing to remove.
  EXPECT_EQ(result(call("remove_by_device", Json{{"deviceId", "not-an-id"}})), nullptr);
  auto& foreign = tablet(kOther, showing("r1", "Controller-x"));
  put_desired("r1", kOther);
  EXPECT_EQ(result(call("remove_by_device", Json{{"deviceId", kOther}})),
            "error: Device 'Device 0A0B0C0D' is locked by 'Controller-x'.");
  // The refusal is decided from the record of the owner, so the link stays and, as the next line
  // shows, the tablet is not called.
  EXPECT_EQ(stored_map(), (Json{{"r1", kOther}}));
  EXPECT_TRUE(calls_of<ds::ReleaseRoomDisplay>(foreign).empty());

  add_room("r2");
  auto& mine = tablet(kTablet, showing("r2"));
  mine.on<ds::ReleaseRoomDisplay>(reply_of<ds::ReleaseRoomDisplay>(true));
  put_desired("r2", kTablet);
  // The id is given in lower case and still finds the stored entry. The answer is the room that
  // lost its device, and the foreign link of r1 is left as it was.
  EXPECT_EQ(result(call("remove_by_device", Json{{"deviceId", "a1b2c3d4"}})), "r2");
  EXPECT_EQ(stored_map(), (Json{{"r1", kOther}}));
}

// One foreign display does not stop the clear. Our own tablet is released and its entry removed,
// the entry without a device record goes too, and only then is the skipped display reported as the
// command's error, with r2 left in the map.
TEST_F(RoomDisplayTest, ClearReleasesOursAndReportsTheForeignDisplay) {
  add_room("r1");
  add_room("r2");
  auto& foreign = tablet(kOther, showing("r2", "Controller-x"));
  auto& mine = tablet(kTablet, showing("r1"));
  mine.on<ds::ReleaseRoomDisplay>(reply_of<ds::ReleaseRoomDisplay>(true));
  put_desired("r1", kTablet);
  put_desired("r2", kOther);
  put_desired("r3", "DEADBEEF");  // no record: simply cleared
  EXPECT_EQ(result(call("clear_room_device_map")),
            "error: Skipped 'Device 0A0B0C0D': owned by 'Controller-x' for room 'r2'.");
  EXPECT_EQ(stored_map(), (Json{{"r2", kOther}}));
  // In the map and showing a room: released once.
  EXPECT_EQ(display_calls(mine), std::vector<std::string>{"release"});
  EXPECT_TRUE(display_calls(foreign).empty());
}

TEST_F(RoomDisplayTest, AStaleScopeChangesNothing) {
  add_room("r1");
  auto& sim = tablet(kTablet);
  // A copy, taken before the sign-in below makes another scope the current one.
  const auto old_scope = scope;
  sign_in("someone-else");
  // The request is sent past the command so that it can carry the old scope. The closure is a
  // temporary captured by reference, which holds because run waits for the reply before the
  // statement ends.
  auto reply = run([&]() -> Task<app::VoidReply> {
    co_return co_await app::send_mutation<void>(*app, [&](OneShot<app::VoidReply>::Sender s) -> app::MutationRequest {
      return app::mutation::LinkRoomDevice{old_scope, "r1", kTablet, std::move(s)};
    });
  }());
  EXPECT_EQ(reply.error(), "stale_scope");
  EXPECT_TRUE(calls_of<ds::AssignRoomDisplay>(sim).empty());
}

TEST_F(RoomDisplayTest, ReconcileAfterSignInAndAfterADeviceConnects) {
  // The capture has to exist before the reconcile starts, and at debug level, as the records are
  // counted below.
  diagnostics::LogCapture capture("debug");
  add_room("r1");
  // Three entries with different fates: r1 is valid but its tablet is away, so it stays; "gone"
  // names a room that does not exist and "r1-bad" an id that is not hexadecimal, so both are
  // dropped. That gives the two log records expected below.
  put_desired("r1", kTablet);
  put_desired("gone", "0000AAAA");
  put_desired("r1-bad", "zz");
  add_room("r1-bad");
  // As the scope activation asks for it.
  app->state<app::RoomReconcileService>().schedule_reconcile(*app, std::nullopt, "auth_scope");
  // The reconcile is only scheduled, not awaited, so the map is polled until it has the expected
  // form.
  ASSERT_TRUE(eventually([&] { return stored_map() == Json{{"r1", kTablet}}; })) << stored_map();
  EXPECT_EQ(capture.with_event("lib.reconcile_desired_room_assignments").size(), 2u);

  // The tablet connects: the connection's own request applies its entry.
  auto& sim = tablet(kTablet);
  ASSERT_TRUE(eventually([&] { return !calls_of<ds::AssignRoomDisplay>(sim).empty(); }));
  EXPECT_EQ(display_calls(sim), std::vector<std::string>{"assign:r1"});

  // A refusal clears the entry and the walk is logged.
  sim.on<ds::AssignRoomDisplay>(reply_of<ds::AssignRoomDisplay>(rda::RunningExperience{"Heist"}));
  // Asks for the one device alone. The tablet now refuses, so its entry is cleared and no longer
  // tried on later reconciles.
  schedule_room_assignment_reconcile(*app, kTablet, "device-connected");
  ASSERT_TRUE(eventually([&] { return stored_map() == Json::object(); }));
  bool logged = false;
  // The loop's own result is not used; the flag is checked afterwards. The message is compared
  // first, so the reason is only looked up in the matching record, since at() throws on a missing
  // key.
  eventually([&] {
    for (auto& r : capture.with_event("lib.reconcile_desired_room_assignments"))
      logged |= r.message == "Cleared desired room mapping after in-use conflict" &&
                r.kv().at("reason") == "Device 'Device A1B2C3D4' is currently running experience 'Heist'.";
    return logged;
  });
  EXPECT_TRUE(logged);
}

// Shows the ten-second deadline from both sides: still waiting at 9.9 seconds, failed at 10.1.
TEST_F(RoomDisplayTest, ASilentDeviceIsGivenTenSecondsOfVirtualTime) {
  add_room("r1");
  auto& sim = tablet(kTablet);
  sim.on<ds::AssignRoomDisplay>(SimReply::silence());
  // Started without waiting for it, because this thread has to move the virtual clock while the
  // command is pending.
  auto pending = start_call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}});
  // The clock may only move once the tablet has the request; time advanced earlier would not count
  // towards its deadline.
  ASSERT_TRUE(eventually([&] { return !calls_of<ds::AssignRoomDisplay>(sim).empty(); }));
  advance(std::chrono::milliseconds(9900), std::chrono::milliseconds(100));
  // This wait and the five-second one below are real time. They give the threads a chance to act
  // on the virtual time already advanced.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  advance(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result(pending.get()), "error: the request exceeded its deadline");
  EXPECT_EQ(stored_map(), (Json{{"r1", kTablet}}));
}

// Three records claim r1 for this controller. The disconnected one is out, and of the two
// connected ones the tablet that really reported its display wins, although 0C0C0C0C sorts before
// it.
TEST_F(RoomDisplayTest, TheBestConnectedRecordIsTheLiveDisplay) {
  add_room("r1");
  tablet(kTablet, showing("r1"));
  {
    // The lock is held for this block only; the command below needs the state itself.
    auto s = app::lock_app_state(*app);
    for (auto [id, state] : {std::pair{"0E0E0E0E", app::DeviceConnectionState::Disconnected},
                             std::pair{"0C0C0C0C", app::DeviceConnectionState::Connected}}) {
      auto e = app::make_device_entry(id, "Other", "Tablet", std::nullopt, 0);
      e.connection_state = state;
      e.room_display_room_id = "r1";
      e.room_display_owner = kController;
      s->devices[id] = e;
    }
  }
  auto list = result(call("get_room_assignment_state"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["live_device_id"], kTablet);
  EXPECT_EQ(list[0]["live_state_source"], "rpc");
  EXPECT_EQ(list[0]["status"], "assigned_live");
}

// The list reads the records as they are, also those changed or added since the last
// devices-updated.
TEST_F(RoomDisplayTest, TheListReadsEachRecordAsItIsNow) {
  add_room("r1");
  // Asks the command anew each time. The first element is enough, since r1 is the only room.
  auto live = [&] { return result(call("get_room_assignment_state"))[0]["live_device_id"]; };
  auto record = [](const char* id, std::optional<std::string> room) {
    auto e = app::make_device_entry(id, "Tab", "Tablet", std::nullopt, 0);
    e.connection_state = app::DeviceConnectionState::Connected;
    e.room_display_room_id = std::move(room);
    e.room_display_owner = kController;
    return e;
  };
  {
    auto s = app::lock_app_state(*app);
    s->devices["0A0A0A0A"] = record("0A0A0A0A", std::nullopt);
    s->devices["0B0B0B0B"] = record("0B0B0B0B", std::nullopt);
  }
  // Publishes a state in which neither record shows a room. The changes after it are made without
  // publishing, so a list built from the last snapshot would give the wrong device.
  app::publish_devices_snapshot(*app);
  EXPECT_EQ(live(), nullptr);
  app::lock_app_state(*app)->devices.at("0B0B0B0B").room_display_room_id = "r1";
  EXPECT_EQ(live(), "0B0B0B0B");
  app::publish_devices_snapshot(*app);
  EXPECT_EQ(live(), "0B0B0B0B");
  // The last published state still has this device in r1, yet the list must already show none. The
  // record is reached by at(), by find() and by emplace() in turn, so the answer may not depend on
  // how it was changed.
  app::lock_app_state(*app)->devices.find("0B0B0B0B")->second.room_display_room_id.reset();
  EXPECT_EQ(live(), nullptr);
  app::lock_app_state(*app)->devices.emplace("0C0C0C0C", record("0C0C0C0C", "r1"));
  EXPECT_EQ(live(), "0C0C0C0C");
}

// Each way a schedule can fail adds one warning to the same event, and a signed-out call adds
// none: the count goes from one to two and stays there.
TEST_F(RoomDisplayTest, SchedulingIsSilentSignedOutAndWarnsWithoutAWorker) {
  diagnostics::LogCapture capture("debug");
  app::install_mutation_sender_slot(*app).set(std::nullopt);
  schedule_room_assignment_reconcile(*app, std::nullopt, "auth_scope");
  auto records = capture.with_event("lib.schedule_room_assignment_reconcile");
  ASSERT_EQ(records.size(), 1u);
  // The message keeps its brackets empty; the reason itself is in the record's values, checked
  // next.
  EXPECT_EQ(records[0].message, "Skipping room assignment reconciliation enqueue (reason=)");
  EXPECT_EQ(records[0].kv().at("reason"), "auth_scope");
  EXPECT_EQ(records[0].kv().at("error"), "Mutation worker unavailable");

  // A queue whose worker has gone: the detached task reports it.
  {
    // The receiver dies with this block while its sender stays in the slot, which leaves a queue
    // that takes nothing more.
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
  }
  schedule_room_assignment_reconcile(*app, std::string(kTablet), "device-connected");
  // Polled, because sending happens in a detached task and the record appears some time after the
  // call has returned.
  ASSERT_TRUE(eventually([&] { return capture.with_event("lib.schedule_room_assignment_reconcile").size() == 2u; }));
  EXPECT_EQ(capture.with_event("lib.schedule_room_assignment_reconcile")[1].message,
            "Failed room assignment reconciliation enqueue (reason=)");

  // With no scope there is nothing to reconcile, so the call returns without a record even though
  // the closed queue is still in the slot.
  app->state<storage::StorageManager>().clear_scope();
  schedule_room_assignment_reconcile(*app, std::nullopt, "auth_scope");
  EXPECT_EQ(capture.with_event("lib.schedule_room_assignment_reconcile").size(), 2u);
}

// The queue filled before the worker starts: requests of every kind answer in queue order,
// a further caller waits for a place, a closed queue and a dropped reply are reported.
class WorkerQueueTest : public RoomsTest {
 public:
  // The tests of this class make their own queue, put its sender into the slot and decide
  // themselves when, or whether, something reads from it.
  WorkerQueueTest() : RoomsTest(false) { runs::install_run_control(*app); }
};

TEST_F(WorkerQueueTest, RequestsAreCarriedOutInQueueOrder) {
  add_room("r1");
  auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
  // The slot gets a copy of the sender; the original fills the queue directly in the loop.
  app::install_mutation_sender_slot(*app).set(sender);
  const std::vector<std::string> ids{"11111111", "22222222", "33333333"};
  std::vector<OneShot<app::VoidReply>::Receiver> replies;
  std::vector<std::string> linked;
  // The count has to match the queue's capacity: one more and try_send would fail, fewer and the
  // late caller below would find a place at once.
  for (int i = 0; i < 256; ++i) {
    auto [reply, answer] = make_oneshot<app::VoidReply>();
    app::MutationRequest request = app::mutation::UnlockExperienceDevices{"exp", "run", std::move(reply)};
    // Every third request is an unlock, the others link r1 to one of two devices: i = 0, 1, 3, 4
    // give ids 0, 1, 1, 0. That makes 171 links among 256 requests, some of them repeating the
    // link before.
    if (i % 3 != 2) {
      linked.push_back(ids[i % 2]);
      // Takes the reply back out of the unlock request before that is replaced. The index is the
      // place of UnlockExperienceDevices in the variant, so reordering its alternatives breaks
      // this line.
      request = app::mutation::LinkRoomDevice{scope, "r1", ids[i % 2], std::move(std::get<5>(request).reply)};
    }
    ASSERT_TRUE(sender.try_send(std::move(request)));
    replies.push_back(std::move(answer));
  }
  shell.clear();
  // The queue is full: this caller waits for a place.
  auto late = boost::asio::co_spawn(
      runtime->executor(),
      [&]() -> Task<app::VoidReply> {
        co_return co_await app::send_mutation<void>(*app, [&](OneShot<app::VoidReply>::Sender s) -> app::MutationRequest {
          return app::mutation::LinkRoomDevice{scope, "r1", ids[2], std::move(s)};
        });
      },
      boost::asio::use_future);
  // Thirty milliseconds of real time without an answer show that the caller is waiting; nothing
  // reads the queue yet.
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
  // The late request is the last in the queue, so once it is answered the earlier ones are too.
  // That is why the replies below are read with try_recv and no waiting.
  EXPECT_TRUE(late.get());
  linked.push_back(ids[2]);
  for (auto& r : replies) {
    auto answer = r.try_recv();
    // The reply must be there, and it must be a success.
    ASSERT_TRUE(answer && *answer && **answer);
  }
  // One announcement per stored link, in queue order.
  std::vector<std::string> announced;
  // Only r1 exists, so the first element of each list is its state. Repeated links to the same
  // device are announced as well, 172 in all with the late one.
  for (auto& e : state_events()) announced.push_back(e[0]["desired_device_id"].get<std::string>());
  EXPECT_EQ(announced, linked);
  EXPECT_EQ(stored_map(), (Json{{"r1", ids[2]}}));
}

TEST_F(WorkerQueueTest, TheLinkRecordEndsWithTheReply) {
  diagnostics::LogCapture capture;
  add_room("r1");
  // Queued under one account, carried out after another has signed in.
  auto queue = app::MutationQueue::make(app::kMutationQueueCapacity);
  app::install_mutation_sender_slot(*app).set(std::move(queue.first));
  auto queued = start_call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}});
  // The request must be in the queue before the other account signs in, or it would be made under
  // the new scope and not be stale.
  ASSERT_TRUE(eventually([&] { return queue.second.size() == 1; }));
  sign_in("someone-else");
  runtime->spawn(app::run_mutation_worker(app, std::move(queue.second)));
  EXPECT_EQ(result(queued.get()), "error: stale_scope");
  // The room belongs to the location, which both accounts share.
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}})), nullptr);
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "nope"}, {"deviceId", kTablet}})), "error: No room found: nope");
  std::vector<std::string> ends;
  // Picks the closing records by their prefix and leaves out the started ones. The three calls
  // above give one each, in order: a stale scope counts as cancelled, the link as completed and
  // the unknown room as failed.
  for (auto& r : capture.records())
    if (r.event().rfind("command.link_room_device.", 0) == 0 && r.event() != "command.link_room_device.started")
      ends.push_back(std::string(r.event()) + ":" + r.kv().value("outcome", ""));
  EXPECT_EQ(ends, (std::vector<std::string>{"command.link_room_device.cancelled:cancelled",
                                            "command.link_room_device.finished:completed",
                                            "command.link_room_device.failed:failed"}));
}

// Three ways for a command to get no answer, each with its own text: the queue is closed, the
// request is taken but its reply dropped, and no sender is set.
TEST_F(WorkerQueueTest, ClosedQueueAndDroppedReply) {
  {
    // The receiver is destroyed at the end of the block, which closes the queue for the sender
    // left in the slot.
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
  }
  EXPECT_EQ(result(call("clear_room_device_map")), "error: Mutation worker queue closed");

  auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
  app::install_mutation_sender_slot(*app).set(std::move(sender));
  // A consumer that takes the request and drops it unanswered.
  runtime->spawn([](app::MutationReceiver r) -> Task<void> { (void)co_await r.recv(); }(std::move(receiver)));
  // r1 was never added, which does not matter: the consumer drops the request without looking at
  // it.
  EXPECT_EQ(result(call("remove_by_room", Json{{"roomId", "r1"}})), "error: Mutation worker dropped response");

  app::install_mutation_sender_slot(*app).set(std::nullopt);
  EXPECT_EQ(result(call("link_room_device", Json{{"roomId", "r1"}, {"deviceId", kTablet}})),
            "error: Mutation worker unavailable");
}

// Signed out, every device report rebuilds the assignment state: its warning is logged once
// and its repeats are counted for the summary.
TEST_F(RoomDisplayTest, SignedOutRebuildsWarnOnceAboutTheSavedLabels) {
  diagnostics::LogCapture log;
  app->state<storage::StorageManager>().clear_scope();
  // Five rebuilds must give the single record expected below.
  for (int i = 0; i < 5; ++i) (void)room_assignment_state(*app);
  EXPECT_EQ(log.with_event("remembered_devices.room_labels_failed").size(), 1u);
}

// A saved device names the room it is linked to while it is away. Every device report rebuilds
// the list, so the saved devices come from the store's last transaction, not from its file.
TEST_F(RoomDisplayTest, SavedLabelsFollowEachWriteOfTheStoreWithoutReadingItPerRebuild) {
  add_room("r1");
  put_desired("r1", "C0FFEE01");
  auto& store = app->state<storage::RememberedDeviceStorage>();
  auto& manager = app->state<storage::StorageManager>();
  // Builds the list anew on each use. If r1 is missing, a default state is returned and the
  // comparison fails instead of reading past the end.
  auto r1 = [&] {
    for (auto& s : room_assignment_state(*app))
      if (s.room_id == "r1") return s;
    return RoomAssignmentState{};
  };
  // C0FFEE01 has no device record in this test, so its label can only come from the saved devices.
  ASSERT_EQ(r1().desired_device_id, "C0FFEE01");
  ASSERT_TRUE(store.run_operation(manager, scope,
                                  storage::remembered_op::Remember{storage::OfflineDevice{"C0FFEE01", "Old tablet", "Tablet"}}));
  EXPECT_EQ(r1().desired_device_label, "Old tablet");
  ASSERT_TRUE(store.run_operation(manager, scope, storage::remembered_op::Rename{"C0FFEE01", "Front tablet"}));
  EXPECT_EQ(r1().desired_device_label, "Front tablet");
  // Gone from the disk without a transaction: the rebuilds do not notice.
  std::filesystem::remove(storage::RememberedDeviceStorage::file_path(scope));
  EXPECT_EQ(r1().desired_device_label, "Front tablet");
  // A read is a transaction too: it finds the file gone and replaces what the store held, so the
  // label falls back to the bare id.
  ASSERT_TRUE(store.run_operation(manager, scope, storage::remembered_op::Read{}));
  EXPECT_EQ(r1().desired_device_label, "C0FFEE01");
}

// Every device report sends the room list from a runtime thread. While the saved-device store
// holds nothing (its last transaction failed), the list is built from the file on the disk
// pool: the report reads no file on a runtime thread, and the list sent names the saved device.
TEST_F(RoomDisplayTest, AReportWhileTheStoreHoldsNothingReadsItsFileOffTheRuntimeThreads) {
  add_room("r1");
  put_desired("r1", "C0FFEE01");
  auto& store = app->state<storage::RememberedDeviceStorage>();
  auto& manager = app->state<storage::StorageManager>();
  ASSERT_TRUE(store.run_operation(manager, scope,
                                  storage::remembered_op::Remember{storage::OfflineDevice{"C0FFEE01", "Old tablet", "Tablet"}}));
  (void)app::display_aliases(*app);  // the plugs' names held, as a scope's load leaves them

  const auto path = storage::RememberedDeviceStorage::file_path(scope);
  std::string saved;
  {
    // The stream is closed at the end of the block, before the file is opened again for
    // truncation.
    std::ifstream in(path);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(path, std::ios::trunc) << "{ broken";
  // The failed read is what empties the store. The file is then restored, so the saved name can be
  // found on disk but is not held in memory.
  ASSERT_FALSE(store.run_operation(manager, scope, storage::remembered_op::Read{}));
  std::ofstream(path, std::ios::trunc) << saved;

  // Looks through each list sent and not only the last, as a report may send one before the saved
  // name is known. Null means the name has not been sent yet.
  auto sent_label = [&]() -> Json {
    for (auto& list : shell.payloads("room-assignment-state-updated"))
      for (auto& room : list)
        if (room["room_id"] == "r1" && room["desired_device_label"] == "Old tablet") return room["desired_device_label"];
    return nullptr;
  };
  shell.clear();
  const int reads = settings_files->reads_on_runtime;
  for (int i = 0; i < 3; ++i)
    run([](std::shared_ptr<app::Application> a) -> Task<void> {
      // Called inside a coroutine so that it runs on a runtime thread, as a device report does;
      // called from the test's thread, the read counter below would prove nothing.
      app::publish_devices_snapshot(*a);
      co_return;
    }(app));
  EXPECT_TRUE(eventually([&] { return sent_label() == "Old tablet"; }));
  // Checked after the list with the name has arrived, when the file must have been read: the
  // unchanged count shows that this happened elsewhere.
  EXPECT_EQ(settings_files->reads_on_runtime, reads);
  // The pool's read left the store holding the list: the next report builds it at once.
  EXPECT_TRUE(eventually([&] { return store.held_devices(scope).has_value(); }));
}

// A scope's first reports come before anything has read the plugs' saved names: the table and
// the bluetooth list that go out name the plug, and no report read the file on a runtime thread.
TEST_F(RoomDisplayTest, AScopesFirstReportsReadThePlugNamesOffTheRuntimeThreads) {
  device_management::install_device_management(*app);
  // The name is saved before the sign-in below, so it is on disk but not held when the new scope's
  // first reports go out.
  ASSERT_TRUE(storage::initialize_store(app::settings_access(*app), scope, storage::SettingsStoreKind::shelly_device_names));
  ASSERT_TRUE(storage::set_name(app::settings_access(*app), scope, storage::SettingsStoreKind::shelly_device_names,
                                "AABBCCDDEEFF", "Lamp"));
  sign_in("u");  // a new scope: nothing of it is held yet
  {
    // The plug goes into both tables under its own name, shellyplug-1. Finding "Lamp" in what is
    // sent therefore proves that the saved name was applied.
    auto s = app::lock_app_state(*app);
    s->devices["AABBCCDDEEFF"] = app::make_device_entry("AABBCCDDEEFF", "shellyplug-1", "Shelly Plug", std::nullopt, 0);
    s->bluetooth_devices["AABBCCDDEEFF"] = app::BluetoothDevice{
        .id = "AABBCCDDEEFF", .display_name = "shellyplug-1", .kind = app::BleDeviceType::shelly_plug, .device_type = "Shelly Plug"};
  }
  shell.clear();
  const int reads = settings_files->reads_on_runtime;
  run([](std::shared_ptr<app::Application> a) -> Task<void> {
    app::frontend::send_bluetooth_devices_updated(*a);
    app::publish_devices_snapshot(*a);
    co_return;
  }(app));
  // The whole entry is searched as text, so the check does not depend on which field carries the
  // name.
  EXPECT_TRUE(eventually([&] {
    auto table = shell.newest_devices_update();
    return !table.is_null() && table["devices"]["AABBCCDDEEFF"].dump().find("Lamp") != std::string::npos;
  })) << shell.newest_devices_update().dump();
  EXPECT_TRUE(eventually([&] {
    auto lists = shell.payloads("bluetooth-devices-updated");
    return !lists.empty() && lists.back()["AABBCCDDEEFF"]["display_name"] == "Lamp";
  }));
  // The count covers both lists, since each has already been seen with the saved name.
  EXPECT_EQ(settings_files->reads_on_runtime, reads);
}

}  // namespace
}  // namespace corvane::rooms::test
