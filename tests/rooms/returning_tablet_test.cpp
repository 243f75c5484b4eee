// A room tablet that drops during a run and comes back, reporting no experience as a restarted
// tablet app does: it serves the run again before its room may be pushed to it, and a tablet
// that refuses is shown to the operator while the run keeps waiting on it.
#include "app/core_commands.hpp"
#include "rooms/rooms_support.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"

namespace corvane::rooms::test::returning {

namespace cs = shared::controller_service;
namespace es = shared::experience_start;

const std::string kTablet = "A1B2C3D4";
const std::string kRoom = "vault";
const std::string kRelockAlert =
    "Critical: could not verify experience-lock re-lock for 'Device A1B2C3D4'. Manual lock validation required.";

class ReturningTabletTest : public RoomsTest {
 public:
  ReturningTabletTest() {
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    runs::install_run_control(*app);
  }

  // A running run whose keypad step waits on the tablet for the code.
  void start_keypad_run() {
    const Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                                    Json{{"id", "pad"}, {"type", "tablet_puzzle"}, {"data", Json{{"device", kTablet}, {"code", "4711"}}}},
                                    Json{{"id", "end"}, {"type", "end"}, {"data", Json::object()}}});
    const Json edges = Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "pad"}},
                                    Json{{"id", "2"}, {"source", "pad"}, {"target", "end"}}});
    auto locked = call("lock_experience_devices",
                       Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr}, {"nodes", nodes}, {"edges", edges}});
    ASSERT_EQ(locked.kind, Answer::Kind::json) << locked.body;
    run_id = body(locked).get<std::string>();
    auto started = call("start_workflow", Json{{"nodes", nodes}, {"edges", edges}, {"experienceId", "exp"}, {"runId", run_id}});
    ASSERT_EQ(started.kind, Answer::Kind::json) << started.body;
    ASSERT_TRUE(eventually([&] { return !calls_of<ds::ChangeScreen>(*sim).empty(); }));
    screen_id = calls_of<ds::ChangeScreen>(*sim).back().screen_id;
  }

  // Drops the tablet's link with a reset and lets virtual time run until it is back and has
  // been asked for the lock once more.
  void drop_and_return() {
    const auto asked = calls_of<ds::StartExperience>(*sim).size();
    sim->reset_connections();
    ASSERT_TRUE(eventually([&] { return !connected(kTablet); }));
    ASSERT_TRUE(eventually([&] {
      manual->advance(std::chrono::milliseconds(250));
      return connected(kTablet) && calls_of<ds::StartExperience>(*sim).size() > asked;
    }));
  }

  std::optional<app::WorkflowRuntime> run_of(const std::string& experience) {
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(experience);
    if (it == s->workflow_runtimes.end()) return std::nullopt;
    return it->second;
  }
  // The room and lock calls the tablet saw, in order.
  std::vector<std::string> ownership_calls() {
    std::vector<std::string> out;
    for (auto& c : sim->calls()) {
      if (auto* s = std::get_if<ds::StartExperience>(&c.request)) out.push_back("lock:" + s->experience_id);
      if (auto* r = std::get_if<ds::ReleaseExperienceLock>(&c.request)) out.push_back("release:" + r->experience_id);
      if (auto* a = std::get_if<ds::AssignRoomDisplay>(&c.request)) out.push_back("assign:" + a->room_id);
    }
    return out;
  }
  bool pad_finished() {
    for (auto& p : shell.payloads("step-finished"))
      if (p["stepId"] == "pad") return true;
    return false;
  }
  Json card_record() { return shell.newest_devices_update()["devices"][kTablet]; }

  test_peers::SimDevice* sim = nullptr;
  std::string run_id;
  std::string screen_id;
};

TEST_F(ReturningTabletTest, TheReturnedTabletIsLockedBeforeItsRoomAndGetsTheRoomOnceReleased) {
  add_room(kRoom);
  sim = &tablet(kTablet);
  start_keypad_run();
  // The room is linked to the tablet while it serves the run.
  put_desired(kRoom, kTablet);

  drop_and_return();
  settle_reconciles();
  EXPECT_EQ(ownership_calls(), (std::vector<std::string>{"lock:exp", "lock:exp"}));
  EXPECT_EQ(record(kTablet)->running_experience, "exp");
  EXPECT_EQ(card_record()["running_experience"], "exp");
  EXPECT_EQ(card_record()["running_experience_owner"], kController);
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::running);
  EXPECT_EQ(desired(), (std::map<std::string, std::string>{{kRoom, kTablet}}));
  EXPECT_TRUE(shell.payloads("error-notify").empty());

  // The code ends the run; once the lock is given back the room comes.
  EXPECT_TRUE(sim->send_console_request(1, cs::CodeEntered{"4711", screen_id}));
  ASSERT_TRUE(eventually([&] { return ownership_calls().size() == 4; })) << ownership_calls().size();
  EXPECT_EQ(ownership_calls(), (std::vector<std::string>{"lock:exp", "lock:exp", "release:exp", "assign:" + kRoom}));
  EXPECT_FALSE(run_of("exp"));
}

// Whatever keeps the lock from coming back, the operator is told, the tablet is flagged, and the
// run keeps waiting on it with the tablet still among its devices; its next return tries again.
TEST_F(ReturningTabletTest, ARefusedRelockAlertsAndTheRunKeepsWaiting) {
  add_room(kRoom);
  sim = &tablet(kTablet);
  start_keypad_run();
  put_desired(kRoom, kTablet);
  const std::vector<SimReply> refusals{
      reply_of<ds::StartExperience>(es::RunningOtherExperience{"other"}),
      reply_of<ds::StartExperience>(es::RoomOwned{"Controller-elsewhere"}),
      SimReply::fail(shared::IoErrorKind::other, "busy"),
  };
  std::size_t alerts = 0;
  for (const auto& refusal : refusals) {
    sim->on<ds::StartExperience>(refusal);
    drop_and_return();
    ASSERT_TRUE(eventually([&] { return shell.payloads("error-notify").size() == alerts + 1; }));
    ++alerts;
    EXPECT_EQ(shell.payloads("error-notify").back(), kRelockAlert);
    EXPECT_TRUE(record(kTablet)->uncertain_lock);
    settle_reconciles();
    auto run = run_of("exp");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->state, app::WorkflowRuntimeState::running);
    EXPECT_EQ(run->locked_device_ids, std::set<std::string>{kTablet});
    EXPECT_FALSE(pad_finished());
    EXPECT_TRUE(calls_of<ds::AssignRoomDisplay>(*sim).empty());
  }
  sim->on<ds::StartExperience>(reply_of<ds::StartExperience>(es::Locked{}));
  drop_and_return();
  ASSERT_TRUE(eventually([&] { return record(kTablet)->running_experience == "exp"; }));
  EXPECT_FALSE(record(kTablet)->uncertain_lock);
  EXPECT_EQ(shell.payloads("error-notify").size(), alerts);
}

}  // namespace corvane::rooms::test::returning
