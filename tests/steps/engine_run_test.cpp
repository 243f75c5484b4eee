// A whole run through the real engine: a graph with a step of every kind against simulated
// devices and plugs; each device receives its requests in the graph's order.
#include "step_test_support.hpp"

#include "experience/run_task.hpp"

namespace corvane::steps::test {
namespace {

using namespace std::chrono_literals;

// Turns a request into the short label that the expected lists below are written in. The screen
// name is looked up by the variant's alternative index, so the table must follow the order of the
// screen alternatives, with one entry for each; "reserved" keeps its place so that index 6 still
// gives "room". A request kind not listed here gives an empty string.
std::string method_text(const shared::DeviceServiceRequest& r) {
  if (auto* m = std::get_if<ds::ChangeScreen>(&r)) {
    static const char* names[] = {"clear", "puzzle", "story", "video", "tracking", "reserved", "room"};
    return std::string("screen ") + names[m->screen.index()];
  }
  if (std::holds_alternative<ds::StartBackgroundAudio>(r)) return "audio start";
  if (std::holds_alternative<ds::StopBackgroundAudio>(r)) return "audio stop";
  if (auto* m = std::get_if<ds::UpdateFaceTrackingStatus>(&r)) return m->active ? "tracking on" : "tracking off";
  if (std::holds_alternative<ds::StartCameraInference>(r)) return "inference start";
  if (std::holds_alternative<ds::StopCameraInference>(r)) return "inference stop";
  if (std::holds_alternative<ds::SetCameraFocus>(r)) return "focus";
  return "";
}

// Keeps the labelled requests in the order the device recorded them and drops those without a
// label, so other traffic does not disturb the exact list comparisons.
std::vector<std::string> step_requests(const test_peers::SimDevice& sim) {
  std::vector<std::string> out;
  for (const auto& c : sim.calls())
    if (auto t = method_text(c.request); !t.empty()) out.push_back(t);
  return out;
}

TEST_F(StepTest, ARunWithEveryStepKindDrivesEachDeviceInOrder) {
  auto& tablet = ready(kTablet, "Tablet");
  auto& camera = ready(kCamera, "RaspberryPi5");
  {
    // The lock lives only in this block. It has to be gone before the run starts, because the run
    // works on the same application state from another thread.
    auto st = app::lock_app_state(*app);
    auto& backend = st->camera_backend_states[kCamera];
    // Indexing the map creates a null pointer for a new key, so the backend is made here before
    // the store.
    if (!backend) backend = std::make_shared<app::CameraBackendState>(0);
    backend->store(2);
  }

  NodeType::Story story;
  story.device = kTablet;
  NodeType::KeypadPuzzle keypad;
  keypad.device = kTablet;
  // The same code that the tablet loop enters below; a different one there would not solve this
  // puzzle.
  keypad.code = "4711";
  NodeType::Hint hint;
  hint.device = kTablet;
  hint.referenced_node_ids = {"keypad"};  // completed by then: skipped
  NodeType::Tracking tracking;
  tracking.device = kTablet;
  tracking.tracking_device = kCamera;
  NodeType::Switch sw;
  sw.device = kCamera;
  sw.switch_id = "door";
  NodeType::ShellyPlug plug;
  plug.device = kPlug;
  plug.duration = 1;
  NodeType::CameraObjectSensor cam;
  cam.device = kCamera;
  experience::CameraObjectInsideBoxRule rule;
  rule.class_id = 1;
  // The box covers the whole normalized frame, so with the touching relation the detection sent
  // below, placed at 0.2, satisfies the rule as long as its class is 1 too.
  rule.box = experience::CameraObjectNormalizedBox{0, 0, 1, 1};
  rule.tolerance = experience::CameraObjectBoxRelation::touching;
  cam.rules = {experience::CameraObjectRule{rule}};

  // The order of this list is the order of the run, and the expected request lists at the end
  // follow from it.
  const std::vector<Node> nodes = {
      node("start", NodeType::Start{}),       node("story", story),
      node("keypad", keypad),                 node("video", NodeType::Video{"v", kTablet}),
      node("audio", NodeType::Audio{"a", kTablet, 100, false}), node("tracking", tracking),
      node("switch", sw),                     node("timer", NodeType::Timer{1}),
      node("plug", plug),                     node("camera", cam),
      node("hint", hint),                     node("end", NodeType::End{})};
  auto plan = experience::ExperienceEngine::build(nodes, chain_edges(nodes));
  ASSERT_TRUE(plan) << plan.error();

  experience::RunInputs in;
  in.host = host;
  in.steps = executor;
  in.clock = clock.get();
  // Moves the plan out of its result, which is why the assertion above must come first.
  in.plan = std::make_shared<const experience::ExperienceEngine>(std::move(*plan));
  in.run_id = kRun;
  in.experience_id = kExperience;
  in.trigger_sender = triggers;
  in.step_broadcast_sender = inference;
  auto events = experience::make_engine_event_channel();
  in.engine_events.emplace(std::move(events.first));
  // The run goes on the runtime's executor, while this thread plays the devices. The future
  // reports the end and carries any exception that escapes the run.
  auto finished = boost::asio::co_spawn(runtime->executor(), experience::run_experience(std::move(in)),
                                        boost::asio::use_future);

  // The devices act on what they are sent.
  std::size_t screens_done = 0, audio_done = 0, results_sent = 0;
  bool snapshot_sent = false;
  std::uint64_t id = 1000;
  // A limit in real time: a run that hangs leaves the loop and fails the assertion after it
  // instead of blocking the suite.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (finished.wait_for(3ms) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    auto screens = received<ds::ChangeScreen>(tablet);
    // The list is fetched anew on each pass and holds the earlier requests too, so the counter
    // makes sure each screen is answered once, with its own id.
    for (; screens_done < screens.size(); ++screens_done) {
      const auto& s = screens[screens_done];
      if (std::holds_alternative<shared::screen::Puzzle>(s.screen))
        tablet.send_console_request(++id, cs::CodeEntered{"4711", s.screen_id});
      else
        tablet.send_console_request(++id, cs::ScreenCompleted{s.screen_id});
      // The switch step has no entry in the compared lists that could trigger a reply, so the door
      // is reported as on one step earlier, when the tracking screen appears.
      if (std::holds_alternative<shared::screen::TrackingOut>(s.screen) && !snapshot_sent) {
        shared::SensorSnapshot snap;
        snap.revision = 1;
        snap.switches["door"] = shared::SensorSample<bool>{1, true};
        camera.send_console_request(++id, cs::SensorSnapshot{snap});
        snapshot_sent = true;
      }
    }
    auto audio = received<ds::StartBackgroundAudio>(tablet);
    for (; audio_done < audio.size(); ++audio_done)
      tablet.send_console_request(++id, cs::BackgroundAudioFinished{audio[audio_done].audio_id,
                                                                    shared::background_audio_result::Completed{}});
    // One result per pass after inference has started, four at most, since the start request stays
    // in the list after the step is over.
    if (!received<ds::StartCameraInference>(camera).empty() && results_sent < 4) {
      shared::CameraInferenceResult r;
      r.frame_width = 640;
      r.frame_height = 480;
      r.detections.push_back({1, "obj", 0.9f, 0.2f, 0.2f, 0.1f, 0.1f});
      camera.send_console_request(++id, cs::CameraInferenceResult{r});
      ++results_sent;
    }
    // Each pass adds 50 ms of simulated time, so 20 passes make a second.
    manual->advance(50ms);
  }
  ASSERT_EQ(finished.wait_for(0ms), std::future_status::ready) << "the run did not end";
  // Rethrows an exception from the run, which would otherwise go unnoticed.
  finished.get();

  EXPECT_EQ(step_requests(tablet), (std::vector<std::string>{"screen story", "screen puzzle", "screen video",
                                                             "audio start", "screen tracking"}));
  // Each start has its stop before the next step begins: tracking is off before inference starts.
  EXPECT_EQ(step_requests(camera),
            (std::vector<std::string>{"tracking on", "tracking off", "inference start", "inference stop"}));
  EXPECT_EQ(plugs.seen(), (std::vector<std::string>{kPlug + " on", kPlug + " off"}));
  // From here on the test checks what the run leaves behind: no sleep guard, runtime entry, camera
  // lease or face tracking claim may outlive it.
  EXPECT_EQ(host->sleep_guards, 0);
  auto s = app::lock_app_state(*app);
  EXPECT_FALSE(s->workflow_runtimes.contains(kExperience));
  EXPECT_TRUE(s->camera_inference_leases.empty());
  EXPECT_TRUE(s->face_tracking_claims.empty());
}

}  // namespace
}  // namespace corvane::steps::test
