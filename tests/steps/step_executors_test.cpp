// Every step kind over real links to simulated devices: what each device receives, the step's
// outcome, its log records, and that nothing stays behind.
#include "step_test_support.hpp"
#include "steps/step_support.hpp"

namespace corvane::steps::test {
namespace {

using namespace std::chrono_literals;
using experience::WorkflowTrigger;
using test_peers::SimReply;

// --- screens ---------------------------------------------------------------------------------

TEST_F(StepTest, ScreenStepsSendTheirScreenAndCompleteOnlyOnTheirOwnShowing) {
  // ready() returns once the link is connected, its handle registered and the usage state known,
  // so the step below finds a device that can answer at once.
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;

  NodeType::Story story;
  story.device = "aabbccdd";  // normalised once when the step begins
  story.story_html = "<p>x</p>";
  story.background_hash = "h";  // without a kind: no background
  auto run = start(node("s1", story));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(sim, 1));
  auto shown = received<ds::ChangeScreen>(sim).back();
  const auto* screen = std::get_if<shared::screen::Story>(&shown.screen);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->html, "<p>x</p>");
  EXPECT_FALSE(screen->background);
  // A completion of another showing does nothing; its own completes the step.
  EXPECT_TRUE(sim.send_console_request(1, cs::ScreenCompleted{"other"}));
  EXPECT_TRUE(sim.send_console_request(2, cs::ScreenCompleted{shown.screen_id}));
  EXPECT_EQ(finish(run), StepOutcome::completed);
  // One record for two reports: the completion for "other" must not be logged as received for this
  // step.
  EXPECT_EQ(with_message(capture, "Screen completion received").size(), 1u);
  EXPECT_EQ(context->pending_screens->size(), 0u);
  // No operation lock on the tablet may outlive the step, or the next step on that device would
  // wait for it.
  EXPECT_FALSE(held(kTablet));

  NodeType::KeypadPuzzle keypad;
  keypad.device = kTablet;
  keypad.code = "Ab12";
  keypad.font_id = "orbitron";
  auto pad = start(node("k1", keypad));
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(sim, 2));
  // screen above points into shown, so it must not be read once shown holds the keypad's request.
  shown = received<ds::ChangeScreen>(sim).back();
  const auto* puzzle = std::get_if<shared::screen::Puzzle>(&shown.screen);
  ASSERT_TRUE(puzzle);
  EXPECT_EQ(puzzle->font_id, "orbitron");
  // Three near misses follow: a plain completion for the right showing, a code that differs in
  // case, and one with a trailing space. None may open the keypad, so codes are compared exactly.
  EXPECT_TRUE(sim.send_console_request(3, cs::ScreenCompleted{shown.screen_id}));
  EXPECT_TRUE(sim.send_console_request(4, cs::CodeEntered{"ab12", shown.screen_id}));
  EXPECT_TRUE(sim.send_console_request(5, cs::CodeEntered{"Ab12 ", shown.screen_id}));
  // Replies are counted over the whole link: two from the story and three from the near misses.
  // Waiting for all five means the pad has been offered each of them before it is checked for
  // still waiting.
  EXPECT_TRUE(eventually([&] { return sim.console_replies().size() >= 5; }));
  EXPECT_FALSE(pad.done());
  EXPECT_FALSE(context->completed_steps->contains("k1"));
  EXPECT_TRUE(sim.send_console_request(6, cs::CodeEntered{"Ab12", shown.screen_id}));
  EXPECT_EQ(finish(pad), StepOutcome::completed);
  EXPECT_TRUE(context->completed_steps->contains("k1"));
  EXPECT_EQ(with_message(capture, "Keypad completion condition satisfied").size(), 1u);
}

TEST_F(StepTest, KeypadFontsAndBackgrounds) {
  struct Case {
    std::optional<std::string> font;
    std::string sent;
  };
  // A font the node leaves out and one that is not matched both fall back to source_sans_3. The
  // match is case-sensitive: "orbitron" is sent as it is, "Orbitron" is replaced.
  for (const Case& c : {Case{std::nullopt, "source_sans_3"}, Case{"orbitron", "orbitron"}, Case{"Orbitron", "source_sans_3"}}) {
    NodeType::KeypadPuzzle k;
    k.font_id = c.font;
    k.background_hash = "bg";
    k.background_kind = experience::PuzzleBackgroundKind::video;
    k.scale_background = false;
    // The screen is built directly from the node, so this test needs no device and no running
    // step.
    auto screen = std::get<shared::screen::Puzzle>(keypad_screen(k));
    EXPECT_EQ(screen.font_id, c.sent);
    ASSERT_TRUE(screen.background);
    EXPECT_EQ(screen.background->kind, shared::PuzzleBackgroundKind::video);
    EXPECT_FALSE(screen.background->scale_background);
  }
  // A kind and a scale flag without a hash give no background, the counterpart of the hash without
  // a kind in the story test.
  EXPECT_FALSE(build_screen_background(std::nullopt, experience::PuzzleBackgroundKind::image, true));
}

TEST_F(StepTest, TwoScreensOnOneDeviceTheFirstEndsWhenTheSecondRegisters) {
  auto& sim = ready(kTablet, "Tablet");
  auto first = start(node("v1", NodeType::Video{"h1", kTablet}));
  // The first request must have arrived before the second step starts; otherwise it would be open
  // which of the two registers last and replaces the other.
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(sim, 1));
  auto second = start(node("v2", NodeType::Video{"h2", kTablet}));
  // Being replaced counts as completed, not interrupted, so the first step's branch goes on.
  EXPECT_EQ(finish(first), StepOutcome::completed);
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(sim, 2));
  EXPECT_FALSE(second.done());
  triggers->send(WorkflowTrigger::termination());
  // The second step was still showing when the termination came, so it reports interrupted, and
  // its own entry must leave the registry too.
  EXPECT_EQ(finish(second), StepOutcome::interrupted);
  EXPECT_EQ(context->pending_screens->size(), 0u);
}

TEST_F(StepTest, AMissingDisplayIsLoggedAndTheStepWaitsForTheStop) {
  diagnostics::LogCapture capture;
  // The story sets no device. The step still registers its screen, so a registry size of 1 is the
  // sign that it has begun to wait.
  auto run = start(node("s1", NodeType::Story{}));
  ASSERT_TRUE(eventually([&] { return context->pending_screens->size() == 1; }));
  // The line may follow the registration.
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "No device found for screen transition").empty(); }));
  EXPECT_EQ(with_message(capture, "No device found for screen transition").size(), 1u);
  // The record leaves the running state before the termination is sent, so a step woken by the
  // message already finds its run stopped.
  stop_run();
  triggers->send(WorkflowTrigger::termination());
  EXPECT_EQ(finish(run), StepOutcome::interrupted);
  EXPECT_EQ(context->pending_screens->size(), 0u);
}

TEST_F(StepTest, AScreenChangeWithoutAnswerIsLoggedAndTheDeviceReconnects) {
  auto& sim = ready(kTablet, "Tablet");
  // The device takes the request and never answers, so the call can end by its deadline alone.
  sim.on<ds::ChangeScreen>(SimReply::silence());
  diagnostics::LogCapture capture;
  auto run = start(node("v1", NodeType::Video{"h", kTablet}));
  // Each poll moves the manual clock on by 500 ms, so the call deadline passes in virtual time and
  // the test does not have to sit through it.
  ASSERT_TRUE(eventually([&] {
    manual->advance(500ms);
    return !with_message(capture, "Screen transition failed").empty();
  }));
  auto f = fields_of(with_message(capture, "Screen transition failed")[0]);
  EXPECT_EQ(f["screen_label"], "video");
  EXPECT_EQ(f["error"], std::string(shared::call_deadline_text));
  // The forced disconnect's reason names the screen label first.
  EXPECT_TRUE(eventually([&] { return sim.connections() >= 2; }));
  // A failed screen change does not end the step: it stays registered and waits on, here until the
  // branch's stop signal.
  EXPECT_FALSE(run.done());
  stop_sender.send({});
  EXPECT_EQ(finish(run), StepOutcome::interrupted);
  EXPECT_EQ(context->pending_screens->size(), 0u);
  EXPECT_FALSE(held(kTablet));
}

TEST_F(StepTest, AStopSignalDuringTheScreenChangeAbandonsIt) {
  auto& sim = ready(kTablet, "Tablet");
  sim.on<ds::ChangeScreen>(SimReply::silence());
  auto run = start(node("v1", NodeType::Video{"h", kTablet}));
  // The stop is sent after the device has the request, so it falls while the call is still
  // unanswered. Sent earlier, it could end the step before any screen change was under way.
  ASSERT_TRUE(wait_received<ds::ChangeScreen>(sim, 1));
  stop_sender.send({});
  EXPECT_EQ(finish(run), StepOutcome::interrupted);
  // Abandoning the call has to undo both things the step took: its entry in the registry and the
  // device's operation lock.
  EXPECT_EQ(context->pending_screens->size(), 0u);
  EXPECT_FALSE(held(kTablet));
}

// --- timers ----------------------------------------------------------------------------------

TEST_F(StepTest, ATimerCompletesAtItsDeadlineAndLogsIt) {
  diagnostics::LogCapture capture;
  const auto began = manual->steady_now();
  auto run = start(node("t", NodeType::Timer{5}));
  EXPECT_EQ(finish(run), StepOutcome::completed);
  // The clock moves in jumps of 250 ms, so five seconds take at least 20 of them. It may be past
  // the deadline by the time the outcome is read, hence a lower bound and no exact match.
  EXPECT_GE(manual->steady_now() - began, 5s);
  auto logged = with_message(capture, "Experience timer elapsed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(fields_of(logged[0])["duration_seconds"], 5);
}

// --- sensor waits ----------------------------------------------------------------------------

TEST_F(StepTest, ASensorStepCompletesOnTheSnapshotThatSatisfiesIt) {
  auto& sim = ready(kCamera, "RaspberryPi5");
  diagnostics::LogCapture capture;
  NodeType::Switch sw;
  sw.device = kCamera;
  sw.switch_id = "door";
  // With this flag the first reading is just the starting point: on at revision 1 does not fire,
  // off at revision 2 re-arms the step, and on at revision 3 completes it.
  sw.fire_on_change_only = true;
  auto run = start(node("sw", sw));
  // Sends one reading and waits for its reply. The reply count is compared with the revision, so
  // revisions must run 1, 2, 3 and nothing else may send console requests on this link.
  auto snapshot = [&](std::uint64_t rev, bool on) {
    shared::SensorSnapshot s;
    s.revision = rev;
    s.switches["door"] = shared::SensorSample<bool>{1, on};
    EXPECT_TRUE(sim.send_console_request(100 + rev, cs::SensorSnapshot{s}));
    EXPECT_TRUE(eventually([&] { return sim.console_replies().size() >= rev; }));
  };
  snapshot(1, true);
  // A code for another device wakes the step, which keeps waiting.
  triggers->send(WorkflowTrigger::keypad_code({"FFFFFFFF", "s", "1"}));
  // That something does not happen can only be checked after giving it time, so the step gets 20
  // ms of real time to handle the foreign code.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(run.done());
  snapshot(2, false);
  snapshot(3, true);
  // Steps of 1 ms keep virtual time almost still, so the step ends through the snapshot and not
  // through some wait running out.
  EXPECT_EQ(finish(run, 1ms), StepOutcome::completed);
  EXPECT_TRUE(context->completed_steps->contains("sw"));
  EXPECT_EQ(with_message(capture, "Sensor condition satisfied").size(), 1u);
}

// --- background audio ------------------------------------------------------------------------

TEST_F(StepTest, AudioWaitsForTheDevicesReportOfItsPlayback) {
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;
  struct Case {
    std::uint32_t percent;
    float volume;
    shared::BackgroundAudioResult result;
    std::size_t error_logs;
  };
  // The percentage becomes a factor held within limits: 100 is sent as 1.0, while 0 is raised to
  // 0.01 and 250 lowered to 2.0. All three results, a failure included, let the step complete.
  const std::vector<Case> cases = {
      {0, 0.01f, shared::background_audio_result::Completed{}, 0},
      {100, 1.0f, shared::background_audio_result::Stopped{}, 0},
      {250, 2.0f, shared::background_audio_result::Failed{"decoder"}, 1},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    auto run = start(node("a", NodeType::Audio{"hash", kTablet, c.percent, true}));
    // n counts the start requests so far, as the device's list grows over the cases. It also keeps
    // the request ids apart: 201 and 301 in the first case, 202 and 302 in the second.
    ASSERT_TRUE(wait_received<ds::StartBackgroundAudio>(sim, ++n));
    auto sent = received<ds::StartBackgroundAudio>(sim).back();
    EXPECT_FLOAT_EQ(sent.volume, c.volume);
    EXPECT_TRUE(sent.loop);
    // A report for another playback is not this step's end.
    EXPECT_TRUE(sim.send_console_request(200 + n, cs::BackgroundAudioFinished{"other", c.result}));
    EXPECT_TRUE(sim.send_console_request(300 + n, cs::BackgroundAudioFinished{sent.audio_id, c.result}));
    EXPECT_EQ(finish(run, 1ms), StepOutcome::completed);
  }
  // The count covers all three cases, so the single record is that of the failed playback; neither
  // Completed nor Stopped may log an error.
  EXPECT_EQ(with_message(capture, "Background audio playback reported an error").size(), 1u);
  // Each playback ended by the device's own report, so there was nothing left to stop.
  EXPECT_TRUE(received<ds::StopBackgroundAudio>(sim).empty());
  EXPECT_EQ(context->audio_sessions->size(), 0u);
}

TEST_F(StepTest, AudioStartRejectedOrFailedLetsTheBranchGoOn) {
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;
  // The device answers, but with an error. That is logged as a rejection with the device's text,
  // apart from the call failure further down, where no answer comes.
  sim.on<ds::StartBackgroundAudio>(answer<ds::StartBackgroundAudio>(std::unexpected(std::string("busy"))));
  auto run = start(node("a", NodeType::Audio{"hash", kTablet, 100, false}));
  EXPECT_EQ(finish(run, 1ms), StepOutcome::completed);
  auto rejected = with_message(capture, "Background audio start rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(fields_of(rejected[0])["error"], "busy");
  sim.on<ds::StartBackgroundAudio>(SimReply::silence());
  auto timed_out = start(node("a", NodeType::Audio{"hash", kTablet, 100, false}));
  // This wait uses the default jumps of 250 ms because the silent start call has to run into its
  // deadline; the other two cases end without one.
  EXPECT_EQ(finish(timed_out), StepOutcome::completed);
  EXPECT_EQ(with_message(capture, "Background audio start failed").size(), 1u);
  EXPECT_EQ(context->audio_sessions->size(), 0u);
  // No device with this id was ever connected, so the step has no link to send on and completes
  // after logging that.
  auto missing = start(node("a", NodeType::Audio{"hash", "99887766", 100, false}));
  EXPECT_EQ(finish(missing, 1ms), StepOutcome::completed);
  EXPECT_EQ(with_message(capture, "No device connection available for background audio").size(), 1u);
}

TEST_F(StepTest, AStopOfTheBranchStopsThePlaybackOnce) {
  auto& sim = ready(kTablet, "Tablet");
  // During the start request: the answer is awaited, then one stop request follows.
  sim.on<ds::StartBackgroundAudio>(SimReply::default_value(2s));
  auto starting = start(node("a", NodeType::Audio{"hash", kTablet, 100, false}));
  // The device has the request while its answer is still 2 s away, so the stop falls between the
  // two.
  ASSERT_TRUE(wait_received<ds::StartBackgroundAudio>(sim, 1));
  stop_sender.send({});
  EXPECT_EQ(finish(starting), StepOutcome::interrupted);
  auto stops = received<ds::StopBackgroundAudio>(sim);
  ASSERT_EQ(stops.size(), 1u);
  // The stop request must carry the id of the playback that was just started, or the device could
  // not tell which one is meant.
  EXPECT_EQ(stops[0].audio_id, received<ds::StartBackgroundAudio>(sim)[0].audio_id);

  // While playing.
  sim.on<ds::StartBackgroundAudio>(SimReply::default_value());
  auto playing = start(node("b", NodeType::Audio{"hash", kTablet, 100, false}));
  ASSERT_TRUE(wait_received<ds::StartBackgroundAudio>(sim, 2));
  // A free lock marks the end of the start request, so the next stop falls in the playback itself
  // and not in the start again.
  EXPECT_TRUE(eventually([&] { return !held(kTablet); }));
  stop_sender.send({});
  EXPECT_EQ(finish(playing, 1ms), StepOutcome::interrupted);
  // The outcome may be there before the device has seen the stop request, so the second one is
  // waited for and not just counted.
  ASSERT_TRUE(wait_received<ds::StopBackgroundAudio>(sim, 2));
  EXPECT_EQ(received<ds::StopBackgroundAudio>(sim)[1].audio_id, received<ds::StartBackgroundAudio>(sim)[1].audio_id);
  EXPECT_EQ(context->audio_sessions->size(), 0u);
  EXPECT_FALSE(held(kTablet));
}

TEST_F(StepTest, ASecondAudioStepOnTheDeviceReplacesTheFirstAfterStoppingIt) {
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;
  auto first = start(node("a1", NodeType::Audio{"one", kTablet, 100, false}));
  ASSERT_TRUE(wait_received<ds::StartBackgroundAudio>(sim, 1));
  auto second = start(node("a2", NodeType::Audio{"two", kTablet, 100, false}));
  // As with screens, an audio step that is replaced on its device completes, and its branch goes
  // on.
  EXPECT_EQ(finish(first, 1ms), StepOutcome::completed);
  ASSERT_TRUE(wait_received<ds::StartBackgroundAudio>(sim, 2));
  auto starts = received<ds::StartBackgroundAudio>(sim);
  auto stops = received<ds::StopBackgroundAudio>(sim);
  // One stop, for the first playback. The second has received none, though its start has already
  // arrived.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].audio_id, starts[0].audio_id);
  // The link ends while the second plays.
  sim.drop_connections();
  // A lost link also completes the step: no report can come over it any more, and the branch must
  // not hang on it.
  EXPECT_EQ(finish(second, 1ms), StepOutcome::completed);
  auto gone = with_message(capture, "Device disconnected while waiting for background audio");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(fields_of(gone[0])["connection_id"].is_number_unsigned());
}

// --- Shelly plugs ----------------------------------------------------------------------------

TEST_F(StepTest, PlugPulseSequences) {
  struct Case {
    const char* name;
    NodeType::ShellyPlug plug;
    // Counted from 1 over on and off commands alike, so 4 is the turn-off of the second pulse.
    std::optional<std::size_t> fail_at;
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
  };
  auto plug = [](experience::ShellyPlugAction mode, std::optional<std::uint32_t> duration, bool repeat,
                 std::uint32_t count, std::uint32_t delay) {
    NodeType::ShellyPlug p;
    // Written in lower case on purpose: the switch must be given the upper-case id, as in the
    // expected commands, while the log records keep the node's own spelling.
    p.device = "a1b2c3d4e5f6";
    p.mode = mode;
    p.duration = duration;
    p.repeat = repeat;
    p.repeat_count = count;
    p.repeat_delay = delay;
    return p;
  };
  using A = experience::ShellyPlugAction;
  const std::string on = kPlug + " on", off = kPlug + " off";
  // Pulses are one plus the repeat count, and the count matters just when repeat is set: a count
  // of 2 gives three on/off pairs, 0 gives one, and 3 without repeat also gives one. A failure
  // ends the sequence after one more turn-off, so a failure at command 4 gives on, off, on, off,
  // off and no third pulse.
  const std::vector<Case> cases = {
      {"one pulse without repeat", plug(A::power_on, 5, false, 3, 10), std::nullopt, {on, off}, {}},
      {"three pulses", plug(A::power_on, 2, true, 2, 3), std::nullopt, {on, off, on, off, on, off}, {}},
      {"repeat with count 0", plug(A::power_on, 1, true, 0, 9), std::nullopt, {on, off}, {}},
      {"power off ignores the rest", plug(A::power_off, 7, true, 5, 1), std::nullopt, {off}, {}},
      {"turning on fails", plug(A::power_on, 2, true, 2, 1), 1, {on, off},
       {"Shelly Plug power-on step failed while turning on"}},
      {"turn-off of pulse 2 fails", plug(A::power_on, 1, true, 2, 1), 4, {on, off, on, off, off},
       {"Shelly Plug power-on step failed while turning off"}},
      {"power off fails", plug(A::power_off, std::nullopt, false, 0, 1), 1, {off}, {"Shelly Plug power-off step failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture capture;
    // The fake compares fail_at with the length of this list, so commands left from the case
    // before would shift the failing position.
    plugs.commands.clear();
    plugs.fail_at = c.fail_at;
    auto run = start(node("p", c.plug));
    // A switch that fails is a warning and not an outcome: the step completes in every case here.
    EXPECT_EQ(finish(run), StepOutcome::completed);
    EXPECT_EQ(plugs.seen(), c.commands);
    for (const auto& w : c.warnings) {
      auto logged = with_message(capture, w);
      ASSERT_EQ(logged.size(), 1u) << w;
      EXPECT_EQ(fields_of(logged[0])["device_id"], "a1b2c3d4e5f6");
    }
  }
}

TEST_F(StepTest, AnUnconnectedPlugLogsTheFailureAndTheRecovery) {
  diagnostics::LogCapture capture;
  // Every command to this plug fails, so turning it on fails and so does the turn-off that follows
  // as recovery. Each has its own record.
  plugs.failing[kPlug] = "Shelly device 'A1B2C3D4E5F6' is not connected.";
  NodeType::ShellyPlug p;
  p.device = kPlug;
  auto run = start(node("p", p));
  EXPECT_EQ(finish(run), StepOutcome::completed);
  auto on = with_message(capture, "Shelly Plug power-on step failed while turning on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(fields_of(on[0])["pulse"], "1");
  EXPECT_EQ(with_message(capture, "Shelly Plug power-on recovery failed").size(), 1u);
}

// --- a stop reaches every waiting step, and nothing stays behind -----------------------------

TEST_F(StepTest, EveryWaitingStepEndsOnEachWayOfStoppingAndLeavesNothingBehind) {
  ready(kTablet, "Tablet");
  ready(kCamera, "RaspberryPi5");
  NodeType::Switch sw;
  sw.device = kCamera;
  sw.switch_id = "x";
  NodeType::ShellyPlug hold;
  hold.device = kPlug;
  // Without a duration the plug step has no end of its own and holds until it is stopped, which is
  // what this test needs.
  hold.duration.reset();
  NodeType::CameraObjectSensor cam;
  cam.device = kCamera;
  NodeType::Story story;
  story.device = kTablet;
  // The run is marked stopped and a termination sent; the run is marked stopped with no message;
  // the branch's stop signal is sent; or the coroutine is cancelled from outside.
  enum class Way { stop_message, run_inactive, branch_signal, dropped };
  struct Case {
    Node step;
    std::vector<Way> ways;  // how a stop reaches this kind of wait
  };
  // Steps that listen to triggers are stopped by the message, those that poll the run's state by
  // the record alone. The audio wait is tried with the branch signal and the drop. The timer's 600
  // s are far beyond what the clock moves here.
  const std::vector<Case> cases = {
      {node("story", story),
       {Way::stop_message, Way::branch_signal, Way::dropped}},
      {node("sensor", sw), {Way::stop_message, Way::branch_signal, Way::dropped}},
      {node("timer", NodeType::Timer{600}), {Way::run_inactive, Way::branch_signal, Way::dropped}},
      {node("audio", NodeType::Audio{"h", kTablet, 100, false}), {Way::branch_signal, Way::dropped}},
      {node("plug", hold), {Way::run_inactive, Way::branch_signal, Way::dropped}},
      {node("camera", cam), {Way::run_inactive, Way::branch_signal, Way::dropped}},
  };
  for (const auto& c : cases) {
    for (Way way : c.ways) {
      SCOPED_TRACE(c.step.id + " way " + std::to_string(static_cast<int>(way)));
      // A stop leaves the run record in the stopping state, so each round needs a fresh record,
      // with new channels and a new context.
      add_run();
      auto run = start(c.step, true, way == Way::dropped);
      // Real time lets the step reach its wait, and the small clock move wakes a wait that is due
      // without finishing it. A step stopped before that point would not test the wait.
      std::this_thread::sleep_for(30ms);
      manual->advance(1ms);
      std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(run.done());
      switch (way) {
        case Way::stop_message:
          stop_run();
          triggers->send(WorkflowTrigger::termination());
          break;
        case Way::run_inactive: stop_run(); break;
        case Way::branch_signal: stop_sender.send({}); break;
        case Way::dropped: drop(run); break;
      }
      const auto began = manual->steady_now();
      if (way == Way::dropped) {
        EXPECT_TRUE(eventually([&] { return run.done(); }));
      } else {
        if (way == Way::run_inactive) {
          // A polling wait ends within 250 ms of the run's stop: once the clock has moved on
          // 300 ms it has ended, however long this machine takes to run the poll.
          for (int i = 0; i < 6; ++i) {
            // Six moves of 50 ms make the 300 ms checked below; the short sleeps give the poll a
            // chance to run in between.
            manual->advance(50ms);
            std::this_thread::sleep_for(5ms);
          }
          EXPECT_EQ(manual->steady_now() - began, 300ms);
          // finish() is not used here because it would move the clock further while waiting, and
          // the 300 ms limit would prove nothing.
          ASSERT_EQ(run.result.wait_for(20s), std::future_status::ready);
          EXPECT_EQ(run.result.get(), StepOutcome::interrupted);
        } else {
          EXPECT_EQ(finish(run, 50ms), StepOutcome::interrupted);
        }
        EXPECT_EQ(context->pending_screens->size(), 0u);
        EXPECT_TRUE(app::lock_app_state(*app)->camera_inference_leases.empty());
      }
      for (const auto& t : context->timers->snapshot().timers)
        EXPECT_NE(t.state, experience::ExperienceTimerState::Active);
      EXPECT_EQ(context->audio_sessions->size(), 0u);
      // Locks may be released slightly after the outcome is set, so this is awaited.
      EXPECT_TRUE(eventually([&] { return !held(kTablet) && !held(kCamera) && !held(kPlug); }));
      // Both channels were made for this round by add_run(), so a receiver still counted here is
      // one the step failed to give up.
      EXPECT_EQ(triggers->receiver_count(), 0u);
      EXPECT_EQ(inference->receiver_count(), 0u);
    }
  }
}


// A device call that answers in the same turn as the stop: the step must end, since the stop is
// gone from the channel once read. Driven on a one-thread context so that both are ready at once.
TEST(StepStop, AStopThatComesWithTheCallsAnswerIsNotLost) {
  // No thread runs this context; handlers run just inside poll(), which fixes the order of events.
  boost::asio::io_context io;
  experience::StopSender stops{experience::kStopSignalCapacity};
  auto stop = stops.subscribe();
  auto [answer, answered] = OneShot<int>::make();
  // The receiver is a parameter and not a capture, so it lives in the coroutine's own frame. A
  // closed channel would give -1, which cannot be mistaken for the answer 7.
  auto call = [](OneShot<int>::Receiver rx) -> Task<int> {
    auto v = co_await rx.recv();
    co_return v ? *v : -1;
  };
  // The outer optional is empty until the coroutine has ended. The inner one is empty when the
  // stop won and holds the call's value otherwise.
  std::optional<std::optional<int>> got;
  boost::asio::co_spawn(io, unless_stopped(&stop, call(std::move(answered))),
                        [&](std::exception_ptr, std::optional<int> r) { got = r; });
  // Runs the coroutine up to the point where it waits for both the call and the stop; neither has
  // been sent yet.
  io.poll();
  ASSERT_FALSE(got);
  // Both are sent before the next poll(), so the waiting side finds them ready together. A poll()
  // between them would let the answer win fairly.
  answer.send(7);
  stops.send({});
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "the call's answer was taken and the stop forgotten";
}

}  // namespace
}  // namespace corvane::steps::test
