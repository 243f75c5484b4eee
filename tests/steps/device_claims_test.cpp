// Face-tracking claims and camera-object steps over real links, the branch clean-up of every
// kind and the clean-ups after a run.
#include "step_test_support.hpp"

namespace corvane::steps::test {
namespace {

using namespace std::chrono_literals;
using experience::WorkflowTrigger;
using test_peers::SimReply;

const std::string kTracker = "11223344";
const std::string kOther = "55667788";

// Flattens the updates the simulated device received into (active, use_front_camera) pairs, in the
// order received. Comparing the whole vector checks order and count as well as content, so an
// extra update fails the test too.
std::vector<std::pair<bool, bool>> tracking_calls(const test_peers::SimDevice& sim) {
  std::vector<std::pair<bool, bool>> out;
  for (auto& m : StepTest::received<ds::UpdateFaceTrackingStatus>(sim)) out.emplace_back(m.active, m.use_front_camera);
  return out;
}

// The output device shows the tracking screen, while the input is fixed to kTracker. Two nodes
// built with different outputs therefore compete for the same tracker, and the front flag decides
// whether their claims can stand side by side.
NodeType::Tracking tracking_on(std::string output, bool front) {
  NodeType::Tracking t;
  t.hash = "vid";
  t.device = std::move(output);
  t.tracking_device = kTracker;
  t.use_front_camera = front;
  return t;
}

// --- claims ------------------------------------------------------------------------------------

TEST_F(StepTest, ClaimRules) {
  // One row seeds the claims in `before`, then makes a single claim for `step`. `reconfigure` is
  // the expected return value and `claims_after` the number of claims then held on the tracker.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> before;  // step id, front camera
    std::string step;
    bool front;
    bool reconfigure;
    std::size_t claims_after;
  };
  // A claim needs no reconfiguring when the same step repeats it with the same camera; a new step
  // on the same camera still gets true. In the last row a and b hold the front camera and c asks
  // for the other one: both are dropped, c alone is left, and the count goes from 2 to 1.
  const std::vector<Case> cases = {
      {"first claim", {}, "a", false, true, 1},
      {"same camera, new key", {{"a", false}}, "b", false, true, 2},
      {"same step, same camera", {{"a", true}}, "a", true, false, 1},
      {"same step, other camera", {{"a", true}}, "a", false, true, 1},
      {"other camera takes over", {{"a", true}, {"b", true}}, "c", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one application, so claims left by the previous row would otherwise count
    // towards this row's size.
    app::lock_app_state(*app)->face_tracking_claims.clear();
    for (const auto& [step, front] : c.before) claim_face_tracking(*app, *context, kTracker, step, kTablet, front);
    EXPECT_EQ(claim_face_tracking(*app, *context, kTracker, c.step, kTablet, c.front), c.reconfigure);
    EXPECT_EQ(app::lock_app_state(*app)->face_tracking_claims[kTracker].size(), c.claims_after);
    EXPECT_TRUE(face_tracking_claim_current(*app, *context, kTracker, c.step, kTablet, c.front));
    // The output device is part of what makes a claim current: the same step and camera with
    // another output does not match.
    EXPECT_FALSE(face_tracking_claim_current(*app, *context, kTracker, c.step, kOther, c.front));
  }
}

TEST_F(StepTest, TwoStepsShareATrackerAndTheLastOneSwitchesItOff) {
  auto& tablet = ready(kTablet, "Tablet");
  auto& other = ready(kOther, "Tablet");
  auto& tracker = ready(kTracker, "RaspberryPi5");
  // Starting a step does not wait for its end. Waiting for its screen before the second start
  // fixes the order in which the two claims are made.
  auto first = start(node("t1", tracking_on(kTablet, true)));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(tablet, 1));
  auto second = start(node("t2", tracking_on(kOther, true)));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(other, 1));
  const auto shown = received<ds::ChangeScreen>(tablet)[0];
  EXPECT_TRUE(std::holds_alternative<shared::screen::TrackingOut>(shown.screen));
  // The second step uses the same camera but is a new claim, so the tracker is told again: two
  // identical updates, not one.
  EXPECT_EQ(tracking_calls(tracker), (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
  // The first ends: its claim goes, the tracker keeps tracking for the second.
  EXPECT_TRUE(tablet.send_console_request(1, cs::ScreenCompleted{shown.screen_id}));
  EXPECT_EQ(finish(first, 1ms), StepOutcome::completed);
  // The count is still two, so releasing the first claim sent no switch-off while the second claim
  // stood.
  EXPECT_EQ(tracking_calls(tracker).size(), 2u);
  EXPECT_TRUE(other.send_console_request(2, cs::ScreenCompleted{received<ds::ChangeScreen>(other)[0].screen_id}));
  EXPECT_EQ(finish(second, 1ms), StepOutcome::completed);
  ASSERT_TRUE(wait_received<ds::UpdateFaceTrackingStatus>(tracker, 3));
  EXPECT_EQ(tracking_calls(tracker).back(), std::make_pair(false, false));
  // The outer map is checked, so the tracker's entry must go with its last claim; an empty inner
  // map left behind would fail here.
  EXPECT_TRUE(app::lock_app_state(*app)->face_tracking_claims.empty());
}

TEST_F(StepTest, AClaimForTheOtherCameraEndsTheDisplacedScreen) {
  auto& tablet = ready(kTablet, "Tablet");
  auto& other = ready(kOther, "Tablet");
  auto& tracker = ready(kTracker, "RaspberryPi5");
  auto first = start(node("t1", tracking_on(kTablet, true)));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(tablet, 1));
  // The first step holds the front camera, and this one asks for the other on the same tracker,
  // which cannot serve both.
  auto second = start(node("t2", tracking_on(kOther, false)));
  // Displaced: the first step's screen ends Replaced, so the step completes; its release
  // removes nothing and switches nothing off.
  EXPECT_EQ(finish(first, 1ms), StepOutcome::completed);
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(other, 1));
  // There is no (false, false) between the two updates. A switch-off from the displaced step would
  // have turned off the camera the second step had just claimed.
  EXPECT_EQ(tracking_calls(tracker), (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}}));
  // An interrupted step has to release its claim just as a completed one does; the third update
  // below is that release.
  stop_sender.send({});
  EXPECT_EQ(finish(second, 1ms), StepOutcome::interrupted);
  ASSERT_TRUE(wait_received<ds::UpdateFaceTrackingStatus>(tracker, 3));
  EXPECT_EQ(tracking_calls(tracker).back(), std::make_pair(false, false));
}

TEST_F(StepTest, AFailedTrackingUpdateIsLoggedAndAMissingTrackerDoesNotHoldTheScreen) {
  auto& tablet = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;
  // No tracker is connected yet. The screen still has to reach the tablet, with the missing input
  // merely logged.
  auto run = start(node("t1", tracking_on(kTablet, false)));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(tablet, 1));
  EXPECT_EQ(with_message(capture, "No device found for tracking input").size(), 1u);
  triggers->send(WorkflowTrigger::termination());
  EXPECT_EQ(finish(run, 1ms), StepOutcome::interrupted);

  // The tracker connects only now, so the second step does find its input, and it is the update
  // call itself that fails.
  auto& tracker = ready(kTracker, "RaspberryPi5");
  tracker.on<ds::UpdateFaceTrackingStatus>(SimReply::fail(shared::IoErrorKind::other, "camera busy"));
  auto failing = start(node("t2", tracking_on(kTablet, false)));
  // Received calls add up over the test: the first screen came from t1, so t2's makes two.
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(tablet, 2));
  auto logged = with_message(capture, "Tracking input update failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(fields_of(logged[0])["active"], true);
  // A second connection shows that the failed update made the link reconnect.
  EXPECT_TRUE(eventually([&] { return tracker.connections() >= 2; }));
  triggers->send(WorkflowTrigger::termination());
  EXPECT_EQ(finish(failing, 1ms), StepOutcome::interrupted);
}

TEST_F(StepTest, TrackingAfterTheRunSwitchesOffOnlyDevicesLeftWithoutClaims) {
  auto& tracker = ready(kTracker, "RaspberryPi5");
  auto& other = ready(kOther, "RaspberryPi5");
  diagnostics::LogCapture capture("debug");
  {
    auto s = app::lock_app_state(*app);
    // Claims are keyed by run and step. After run-1 is cleaned up, kTracker has none left and is
    // switched off, while kOther keeps the claim of run-2 and must hear nothing.
    s->face_tracking_claims[kTracker]["run-1:a"] = app::FaceTrackingClaim{kRun, "a", kTablet, nullptr, true};
    s->face_tracking_claims[kOther]["run-1:b"] = app::FaceTrackingClaim{kRun, "b", kTablet, nullptr, true};
    s->face_tracking_claims[kOther]["run-2:c"] = app::FaceTrackingClaim{"run-2", "c", kTablet, nullptr, true};
  }
  run(cleanup_tracking_after_run(app, kRun));
  EXPECT_EQ(tracking_calls(tracker), (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_TRUE(tracking_calls(other).empty());
  // This counts devices, not claims: kTracker's entry is gone and kOther's remains.
  EXPECT_EQ(app::lock_app_state(*app)->face_tracking_claims.size(), 1u);
  run(cleanup_tracking_after_run(app, "run-9"));
  EXPECT_EQ(with_message(capture, "No post-run face-tracking updates required").size(), 1u);
}

// --- camera objects ----------------------------------------------------------------------------

void backend_ready_in(app::Application& app, const std::string& id) {
  auto s = app::lock_app_state(app);
  // Indexing creates a null pointer for an unknown id, hence the check below. A state that already
  // exists is kept and stored into, so whoever shares the pointer sees the new value.
  auto& state = s->camera_backend_states[id];
  if (!state) state = std::make_shared<app::CameraBackendState>(0);
  state->store(2);
}

// Makes one detection per class id, all with the same box, so the class id alone decides whether a
// frame matches. A width of 0 gives a frame without area even though it carries detections.
shared::CameraInferenceResult frame_with(std::vector<std::uint32_t> classes, std::uint32_t width = 640) {
  shared::CameraInferenceResult r;
  r.frame_width = width;
  r.frame_height = 480;
  for (auto c : classes) r.detections.push_back({c, "obj", 0.9f, 0.2f, 0.2f, 0.1f, 0.1f});
  return r;
}

// The rule wants class 1 touching a box that spans the whole normalized frame, so position does
// not matter. The focus value is set even when `focus` is false, so a test without focus checks
// the flag and not a missing value.
NodeType::CameraObjectSensor camera_node(bool focus) {
  NodeType::CameraObjectSensor c;
  c.device = kTracker;
  c.set_device_focus = focus;
  c.focus = 3.5;
  experience::CameraObjectInsideBoxRule rule;
  rule.class_id = 1;
  rule.box = experience::CameraObjectNormalizedBox{0, 0, 1, 1};
  rule.tolerance = experience::CameraObjectBoxRelation::touching;
  c.rules = {experience::CameraObjectRule{rule}};
  return c;
}

TEST_F(StepTest, ACameraStepRetriesUntilStartedThenCountsConsecutiveHits) {
  diagnostics::LogCapture capture;
  auto run = start(node("cam", camera_node(true)));
  // Not connected yet: the step retries quietly.
  manual->advance(3s);
  auto& sim = ready(kTracker, "RaspberryPi5");
  // The device answers the start with an error of its own, so the step meets a refusal over a
  // working link and has to try again.
  sim.on<ds::StartCameraInference>(answer<ds::StartCameraInference>(std::unexpected(std::string("warming up"))));
  backend_ready_in(*app, kTracker);
  // The step's retry delay runs on the manual clock, so each poll has to move that clock on, or no
  // second start would come.
  ASSERT_TRUE(eventually([&] {
    manual->advance(250ms);
    return received<ds::StartCameraInference>(sim).size() >= 2;
  }));
  sim.on<ds::StartCameraInference>(SimReply::default_value());
  // Now the start is accepted. Waiting for three focus requests as well shows that focus is sent
  // again with the retries, not just once.
  ASSERT_TRUE(eventually([&] {
    manual->advance(250ms);
    return received<ds::StartCameraInference>(sim).size() >= 3 && received<ds::SetCameraFocus>(sim).size() >= 3;
  })) << received<ds::StartCameraInference>(sim).size() << " starts, " << received<ds::SetCameraFocus>(sim).size()
      << " focus requests";
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(with_message(capture, "Camera Object Sensor inference start was rejected; retrying").size(), 2u);
  EXPECT_DOUBLE_EQ(received<ds::SetCameraFocus>(sim)[0].focus, 3.5);
  // Kept to compare with the stop at the end: the lease must be released under the same consumer
  // id that started it.
  const std::string consumer = received<ds::StartCameraInference>(sim).back().consumer_id;
  EXPECT_TRUE(consumer.starts_with("camera-object:" + kRun + ":cam:"));
  // Three hits, a miss, an empty frame, results of another camera, then four hits.
  std::uint64_t id = 500;
  // One at a time: the console serves each request in a task of its own.
  auto report = [&](shared::CameraInferenceResult r) {
    // The count is taken before sending, so the wait ends on the reply to this request and not on
    // an earlier one.
    const auto before = sim.console_replies().size();
    EXPECT_TRUE(sim.send_console_request(++id, cs::CameraInferenceResult{std::move(r)}));
    EXPECT_TRUE(eventually([&] { return sim.console_replies().size() > before; }));
  };
  // Four hits in a row complete the step. These three are followed by a miss that resets the
  // count; without the reset, the first hit of the next three would be the fourth and end the step
  // too early.
  for (int i = 0; i < 3; ++i) report(frame_with({1}));
  report(frame_with({2}));
  report(frame_with({1}, 0));
  // Sent straight into the inference channel, since kOther has no link in this test. The class
  // matches, so only the device id keeps it from counting.
  inference->send({kOther, frame_with({1})});
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) report(frame_with({1}));
  // Leaves real time for a wrong completion to show before the check that the step is still
  // running at three hits.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(run.done());
  report(frame_with({1}));
  EXPECT_EQ(finish(run, 1ms), StepOutcome::completed);
  EXPECT_TRUE(context->completed_steps->contains("cam"));
  // The lease is released after the step.
  auto stops = received<ds::StopCameraInference>(sim);
  // Several starts were sent, but they share one lease, so there is one stop.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].consumer_id, consumer);
  EXPECT_TRUE(app::lock_app_state(*app)->camera_inference_leases.empty());
}

TEST_F(StepTest, WithoutFocusNoFocusIsSentAndAStopInFlightStillReleasesTheLease) {
  auto& sim = ready(kTracker, "RaspberryPi5");
  backend_ready_in(*app, kTracker);
  // The start is never answered, so the stop reaches the step while it is still waiting for the
  // reply.
  sim.on<ds::StartCameraInference>(SimReply::silence());
  auto run = start(node("cam", camera_node(false)));
  ASSERT_TRUE(wait_received<ds::StartCameraInference>(sim, 1));
  stop_sender.send({});
  EXPECT_EQ(finish(run, 1ms), StepOutcome::interrupted);
  EXPECT_TRUE(received<ds::SetCameraFocus>(sim).empty());
  // The device may have begun inference although its answer never came, so a stop is owed even for
  // an unconfirmed start.
  EXPECT_EQ(received<ds::StopCameraInference>(sim).size(), 1u);
  EXPECT_TRUE(app::lock_app_state(*app)->camera_inference_leases.empty());
}

TEST_F(StepTest, CameraInferenceAfterTheRunRemovesTheRunsLeasesWhateverTheStopGives) {
  auto& sim = ready(kTracker, "RaspberryPi5");
  sim.on<ds::StopCameraInference>(SimReply::fail(shared::IoErrorKind::other, "gone"));
  diagnostics::LogCapture capture;
  {
    auto s = app::lock_app_state(*app);
    // Three cases: c1's stop reaches the device and fails, c2's device is offline, and c3 belongs
    // to another run and must stay.
    s->camera_inference_leases["c1"] = {kRun, "cam", kTracker};
    s->camera_inference_leases["c2"] = {kRun, "cam", "99999999"};  // offline
    s->camera_inference_leases["c3"] = {"run-2", "cam", kTracker};
  }
  run(cleanup_camera_inference_after_run(app, kRun));
  EXPECT_EQ(received<ds::StopCameraInference>(sim).size(), 1u);
  EXPECT_EQ(with_message(capture, "Post-run camera inference cleanup failed").size(), 1u);
  auto s = app::lock_app_state(*app);
  // Both leases of the run are gone although neither stop succeeded; a lease kept after a failure
  // would outlive its run.
  ASSERT_EQ(s->camera_inference_leases.size(), 1u);
  EXPECT_TRUE(s->camera_inference_leases.contains("c3"));
}

// --- branch clean-up ---------------------------------------------------------------------------

TEST_F(StepTest, BranchCleanUpUndoesEachKindsDeviceState) {
  auto& tablet = ready(kTablet, "Tablet");
  auto& camera = ready(kTracker, "RaspberryPi5");
  diagnostics::LogCapture capture;

  NodeType::Story story;
  story.device = kTablet;
  cleanup(node("s", story));
  ASSERT_EQ(received<ds::ChangeScreen>(tablet).size(), 1u);
  EXPECT_TRUE(std::holds_alternative<shared::screen::Clear>(received<ds::ChangeScreen>(tablet)[0].screen));
  story.device = "99999999";
  cleanup(node("s", story));
  EXPECT_EQ(with_message(capture, "No device found for branch screen cleanup").size(), 1u);

  // Audio: the registered session is removed and stopped over the same connection.
  std::uint64_t connection = 0;
  {
    auto s = app::lock_app_state(*app);
    // An audio session is tied to the number of the connection it was started on, so the live one
    // is read here.
    connection = s->device_connections.at(kTablet).connection_number;
  }
  auto session = context->audio_sessions->register_session(kTablet, "a", connection);
  cleanup(node("a", NodeType::Audio{"h", kTablet, 100, false}));
  ASSERT_EQ(received<ds::StopBackgroundAudio>(tablet).size(), 1u);
  EXPECT_EQ(received<ds::StopBackgroundAudio>(tablet)[0].audio_id, session.audio_id);
  auto told = session.outcome.try_recv();
  ASSERT_TRUE(told && *told);
  EXPECT_TRUE(std::holds_alternative<experience::AudioSessionRemoved>(**told));
  // This session belongs to a connection number other than the live one, so its clean-up sends no
  // stop, and neither does the repeated one: the count stays at 1.
  auto stale = context->audio_sessions->register_session(kTablet, "a", connection + 1);
  cleanup(node("a", NodeType::Audio{"h", kTablet, 100, false}));
  cleanup(node("a", NodeType::Audio{"h", kTablet, 100, false}));
  EXPECT_EQ(received<ds::StopBackgroundAudio>(tablet).size(), 1u);

  // Camera: this step's leases are released, others stay.
  {
    auto s = app::lock_app_state(*app);
    s->camera_inference_leases["mine"] = {kRun, "cam", kTracker};
    s->camera_inference_leases["other step"] = {kRun, "cam2", kTracker};
    s->camera_inference_leases["other run"] = {"run-2", "cam", kTracker};
  }
  // A lease has to match both run and step: "mine" does, while the other two each differ in one of
  // them.
  cleanup(node("cam", camera_node(false)));
  ASSERT_EQ(received<ds::StopCameraInference>(camera).size(), 1u);
  EXPECT_EQ(received<ds::StopCameraInference>(camera)[0].consumer_id, "mine");
  EXPECT_EQ(app::lock_app_state(*app)->camera_inference_leases.size(), 2u);

  // Plugs: switched off only after a power-on step.
  NodeType::ShellyPlug plug;
  plug.device = kPlug;
  cleanup(node("p", plug));
  plug.mode = experience::ShellyPlugAction::power_off;
  cleanup(node("p", plug));
  // Two clean-ups, one command: the node in its default mode switched the plug off, the power_off
  // node sent nothing.
  EXPECT_EQ(plugs.seen(), std::vector<std::string>{kPlug + " off"});
  plugs.failing[kPlug] = "Shelly device 'A1B2C3D4E5F6' is not connected.";
  plug.mode = experience::ShellyPlugAction::power_on;
  cleanup(node("p", plug));
  EXPECT_EQ(with_message(capture, "Shelly Plug branch-termination cleanup failed").size(), 1u);

  // Kinds without device state: nothing.
  for (const auto& n : {node("t", NodeType::Timer{}), node("x", NodeType::Switch{}), node("e", NodeType::End{})})
    cleanup(n);
  // Still the single clear from the story node at the top, so neither the kinds above nor the
  // other clean-ups touched the tablet's screen.
  EXPECT_EQ(received<ds::ChangeScreen>(tablet).size(), 1u);
}

TEST_F(StepTest, AFailedScreenClearForcesAReconnect) {
  auto& tablet = ready(kTablet, "Tablet");
  tablet.on<ds::ChangeScreen>(SimReply::fail(shared::IoErrorKind::other, "renderer"));
  diagnostics::LogCapture capture;
  NodeType::Video v{"h", kTablet};
  cleanup(node("v", v));
  auto logged = with_message(capture, "Branch screen cleanup failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(fields_of(logged[0])["run_id"], kRun);
  // After a failed clear the tablet may still show the old screen; the second connection shows
  // that the link was renewed.
  EXPECT_TRUE(eventually([&] { return tablet.connections() >= 2; }));
}

}  // namespace
}  // namespace corvane::steps::test
