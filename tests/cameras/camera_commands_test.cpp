// The camera commands over a real device link with a simulated camera: the frame's checks,
// texts and records, the stream relay, focus and back end with the Hailo policy, template
// capture, rule feedback and the stream events.
#include "devices/device_test_support.hpp"

#include <future>

#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "cameras/camera_backend.hpp"
#include "cameras/camera_commands.hpp"
#include "cameras/camera_frame.hpp"
#include "cameras/camera_link_services.hpp"
#include "cameras/camera_signalling.hpp"
#include "devices/device_records.hpp"
#include "peers/sim_camera.hpp"
#include "support/backend_fixture.hpp"

namespace corvane::devices::test {
namespace {

namespace cs = shared::controller_service;
namespace ds = shared::device_service;
using std::chrono::seconds;

// The normalised form of the id: " aabbccdd " and "aabbccdd" in the tests are trimmed and raised
// to this.
const std::string kCam = "AABBCCDD";

// What a command answered, reduced to success or failure and the parsed JSON body. An error body
// is JSON too, usually a plain string, so tests compare value directly in both cases.
struct Answer {
  bool ok = false;
  Json value;  // the result, or the error value
};

// Runs the installed commands against a simulated camera box over a real link, the way the page
// would call them. A test normally calls ready_camera first, then invoke for commands or the
// camera's push methods for reports from the device, and reads the effects from the simulator, the
// log capture, the shell's events or the app state.
class CameraCommandsTest : public DeviceLinkTest {
 protected:
  // The base class gets the services that the link offers to the device, and the body puts the
  // commands into the app. Without the first the camera's pushes have no handler, without the
  // second invoke finds no body.
  CameraCommandsTest() : DeviceLinkTest(cameras::fill_camera_link_services) { cameras::install_camera_commands(*app); }

  // A connected camera box with the camera model on it.
  test_peers::SimDevice& ready_camera(const std::string& id = kCam) {
    auto& sim = add_device(id);
    // The camera model is attached before the connection is made, so the first calls over the link
    // already find it.
    cameras.push_back(std::make_unique<test_peers::SimCamera>(sim));
    EXPECT_TRUE(connect(known_device(id, "Camera Sensor", sim)));
    // Waits for both ends: the console's record with a usable client, and the device's own ready
    // session. One side may be done while the other is still working, and a command sent then
    // could fail at random.
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
             sim.ready_sessions() == 1;
    }));
    return sim;
  }
  // Needs an earlier ready_camera call, because back() on an empty vector is undefined.
  test_peers::SimCamera& camera() { return *cameras.back(); }

  // Runs one command through the table's reader and its installed body.
  Answer invoke(const std::string& name, const Json& args) {
    // Held by a shared pointer because the lambda goes into a copyable callback and a std::promise
    // can't be copied. It also keeps the promise alive until the answer has been delivered.
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, dump_compact(args)},
                                      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); }));
    // Virtual time moves only when a test asks for it.
    auto a = future.get();
    return Answer{a.kind == platform::CommandAnswer::Kind::json, Json::parse(a.body)};
  }
  // The same while virtual time runs on (for deadlines).
  Answer invoke_advancing(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, dump_compact(args)},
                                      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); }));
    // Each round waits 3 ms of real time for the answer and then moves the virtual clock on by 500
    // ms, so a deadline of many seconds passes quickly. The loop ends only with an answer.
    while (future.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
      manual->advance(std::chrono::milliseconds(500));
    auto a = future.get();
    return Answer{a.kind == platform::CommandAnswer::Kind::json, Json::parse(a.body)};
  }

  // Keeps the two event names that the commands log under, in the order captured, and drops the
  // link's own records.
  static std::vector<Json> camera_records(const diagnostics::LogCapture& capture) {
    std::vector<Json> out;
    for (auto& r : capture.records())
      if (r.event() == "camera.command" || r.event() == "camera.command_failed") out.push_back(r.kv());
    return out;
  }
  // Uses summary where a record has no phase, as with a request refused for its id, so one list
  // can describe every outcome.
  static std::vector<std::string> phases(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.contains("phase") ? r["phase"].get<std::string>() : r["summary"].get<std::string>());
    return out;
  }

  bool backend_ready() { return cameras::is_camera_inference_backend_ready(*app, kCam); }
  // Pushes one status that names hailo, which makes the backend ready without a reset. Request id
  // 900 stays clear of the small ids that tests use for their own pushes. An ASSERT in here leaves
  // just this helper; the test itself goes on.
  void make_ready(test_peers::SimDevice& sim) {
    ASSERT_TRUE(camera().push_status(900, shared::CameraInferenceBackend::hailo));
    ASSERT_TRUE(eventually([&] { return backend_ready(); }));
    (void)sim;
  }

  // Shares its name with the namespace, but `cameras::` in this class still finds the namespace,
  // since lookup before `::` passes over variables. Holding pointers keeps each camera at its
  // address when the vector grows.
  std::vector<std::unique_ptr<test_peers::SimCamera>> cameras;
};

TEST_F(CameraCommandsTest, DeviceIdAndSessionChecksComeFirst) {
  // At debug level a begin record would be captured too, so the single record expected per case
  // shows that the checks come before it.
  diagnostics::LogCapture capture("debug");
  struct Case {
    std::string command;
    Json args;
    std::string error;
    std::string summary;
    Json logged_device;
    Json logged_session;
  };
  // No device exists in this test, so these errors arise before any lookup. The poll case has both
  // a bad id and an empty session and reports the id, which fixes the order. An invalid id is
  // logged as given, a valid one normalised, and a session that turned out blank is logged as
  // null.
  const Case cases[] = {
      {"stop_device_camera_stream", {{"deviceId", "xyz"}, {"sessionId", "s"}}, "Invalid device ID 'xyz'",
       "invalid_device_id", "xyz", "s"},
      {"poll_device_camera_stream_events", {{"deviceId", "AABBCCDDEE"}, {"sessionId", ""}},
       "Invalid device ID 'AABBCCDDEE'", "invalid_device_id", "AABBCCDDEE", ""},
      {"set_device_camera_focus", {{"deviceId", "AABBCCDG"}, {"focus", 1}}, "Invalid device ID 'AABBCCDG'",
       "invalid_device_id", "AABBCCDG", nullptr},
      {"start_device_camera_stream", {{"deviceId", " aabbccdd "}, {"sessionId", "   "}},
       "Missing camera stream session ID", "missing_session_id", kCam, nullptr},
      {"capture_device_camera_template",
       {{"deviceId", "aabbccdd"}, {"sessionId", " "}, {"selection", {{"points", Json::array()}}}},
       "Missing camera stream session ID", "missing_session_id", kCam, nullptr},
      {"start_camera_object_rule_feedback",
       {{"deviceId", "aabbccdd"}, {"nodeId", "  "}, {"rules", Json::array()}, {"minimumConfidence", 0.5},
        {"rulesVersion", 0}},
       "Missing camera object sensor node ID", "missing_node_id", kCam, nullptr},
  };
  for (const auto& c : cases) {
    capture.clear();
    auto a = invoke(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.error) << c.command;
    auto records = camera_records(capture);
    ASSERT_EQ(records.size(), 1u) << c.command;
    EXPECT_EQ(records[0]["summary"], c.summary);
    EXPECT_EQ(records[0]["device_id"], c.logged_device);
    EXPECT_EQ(records[0]["stream_session_id"], c.logged_session);
    EXPECT_EQ(records[0]["reason"], "error");
    EXPECT_FALSE(records[0].contains("phase"));
  }
}

TEST_F(CameraCommandsTest, LookupFailuresNameTheNormalisedDevice) {
  diagnostics::LogCapture capture;
  auto absent = invoke("stop_device_camera_stream", {{"deviceId", "aabbccdd"}, {"sessionId", "s"}});
  EXPECT_EQ(absent.value, "Device 'AABBCCDD' is not available");
  // An entry without a connection, to separate a device that is known but offline from one that is
  // not in the map at all.
  app::lock_app_state(*app)->devices[kCam] = app::make_device_entry(kCam, "Cam", "Camera Sensor", std::nullopt, 0);
  auto offline = invoke("poll_device_camera_stream_events", {{"deviceId", kCam}, {"sessionId", "s"}});
  EXPECT_EQ(offline.value, "Device 'AABBCCDD' is not connected");
  auto records = camera_records(capture);
  ASSERT_EQ(records.size(), 3u);  // the poll's begin is debug
  EXPECT_EQ(phases(records), (std::vector<std::string>{"begin", "context_resolve", "context_resolve"}));
  EXPECT_EQ(records[2]["error"], "Device 'AABBCCDD' is not connected");
  EXPECT_EQ(capture.with_event("camera.command_failed").size(), 2u);
}

TEST_F(CameraCommandsTest, StartStopAndPollRelayTheSessionAsEachUsesIt) {
  auto& sim = ready_camera();
  diagnostics::LogCapture capture;
  // The padded id reaches the camera as "s1": start trims the session id. Poll does the same, but
  // stop below hands it on unchanged, and the test holds each command to its own behaviour.
  auto started = invoke("start_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "  s1  "}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(dump_compact(started.value), R"({"status":"started","reason":null})");
  EXPECT_EQ(camera().started_sessions(), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(camera().controller_ids(), (std::vector<std::string>{"Controller-test"}));
  auto records = camera_records(capture);
  EXPECT_EQ(phases(records), (std::vector<std::string>{"begin", "context_resolved", "complete"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["result"], "CameraStreamStartResult { status: Started, reason: None }");
  EXPECT_EQ(records[2]["stream_session_id"], "s1");
  // The order of the standard keys after the own fields.
  std::vector<std::string> keys;
  // Walks the record in its stored key order. The command's own fields, phase and result, come
  // first and the standard keys follow.
  for (auto it = records[2].begin(); it != records[2].end(); ++it) keys.push_back(it.key());
  // Stops the test before the iterator arithmetic below could run past a shorter list.
  ASSERT_GE(keys.size(), 6u);
  const std::vector<std::string> head(keys.begin(), keys.begin() + 6);
  EXPECT_EQ(head,
            (std::vector<std::string>{"phase", "result", "command", "device_id", "stream_session_id", "reason"}));

  auto polled = invoke("poll_device_camera_stream_events", {{"deviceId", kCam}, {"sessionId", "s1"}});
  ASSERT_TRUE(polled.ok);
  ASSERT_EQ(polled.value.size(), 4u);
  EXPECT_EQ(polled.value[0]["kind"], "state");
  // Both members are present in each event and null where they don't apply, so the page can read
  // them without testing for the key.
  EXPECT_EQ(polled.value[0]["offer"], nullptr);
  EXPECT_EQ(polled.value[0]["candidate"], nullptr);
  EXPECT_EQ(polled.value[1]["kind"], "offer");
  EXPECT_EQ(polled.value[2]["kind"], "ice_candidate");
  EXPECT_EQ(polled.value[2]["candidate"]["sdp_m_line_index"], 0);
  // The first poll took the queued events, so this one gets an empty array and not an error. That
  // the padded id is accepted shows the trimming.
  auto empty = invoke("poll_device_camera_stream_events", {{"deviceId", kCam}, {"sessionId", "  s1  "}});
  EXPECT_EQ(empty.value, Json::array());

  auto stopped = invoke("stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", " s1 "}});
  EXPECT_EQ(stopped.value, true);
  camera().set_stop_answer(false);
  capture.clear();
  // Stop accepts an empty session id, which start refuses. The false is the camera's answer and
  // the command still counts as a success, in the reply as well as in the log.
  auto refused = invoke("stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", ""}});
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.value, false);
  EXPECT_EQ(camera().stopped_sessions(), (std::vector<std::string>{" s1 ", ""}));
  records = camera_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["stopped"], false);
  EXPECT_EQ(records[1]["reason"], "success");

  // A start that the camera turns down is a normal answer with its own status, not a command
  // error; the page has to read status and not just ok.
  for (const auto& [status, reason, text] :
       {std::tuple{shared::CameraStreamStartStatus::rejected, std::optional<std::string>("busy"),
                   R"({"status":"rejected","reason":"busy"})"},
        std::tuple{shared::CameraStreamStartStatus::already_active, std::optional<std::string>(),
                   R"({"status":"already_active","reason":null})"}}) {
    camera().set_start_status(status, reason);
    auto again = invoke("start_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s2"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(dump_compact(again.value), text);
  }
  (void)sim;
}

// A stream's start, its first poll and a template capture as the commands answer them, kept
// for the page's readers (frontend/src/lib/service/contract/answers.test.ts).
TEST_F(CameraCommandsTest, AnswersAreWhatTheFixtureHolds) {
  ready_camera();
  Json now = Json::object();
  // The same session is used for all three commands, and the order matters: the poll returns the
  // events that the start produced.
  const Json stream{{"deviceId", kCam}, {"sessionId", "s1"}};
  now["start_device_camera_stream"] = invoke("start_device_camera_stream", stream).value;
  now["poll_device_camera_stream_events"] = invoke("poll_device_camera_stream_events", stream).value;
  Json capture = stream;
  capture["selection"] = {{"points", {{{"x", 0.1}, {"y", 0.2}}, {{"x", 0.9}, {"y", 0.2}}, {{"x", 0.5}, {"y", 0.8}}}}};
  now["capture_device_camera_template"] = invoke("capture_device_camera_template", capture).value;
  corvane::test_support::expect_backend_fixture(std::string(CORVANE_CAMERAS_FIXTURES) + "/command_answers.json", now);
}

TEST_F(CameraCommandsTest, DeviceCallFailuresAnswerTheRpcTexts) {
  auto& sim = ready_camera();
  diagnostics::LogCapture capture;
  // The device's own text, "boom", is not passed on. A failed handler answers with the fixed text
  // of the RPC layer.
  sim.on<ds::StopCameraStream>(test_peers::SimReply::fail(shared::IoErrorKind::other, "boom"));
  auto aborted = invoke("stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}});
  EXPECT_EQ(aborted.value, "the server aborted request processing");
  // The camera never replies to this call, so it needs invoke_advancing: with the clock standing
  // still the deadline could not pass and invoke would wait for ever.
  sim.on<ds::PollCameraStreamEvents>(test_peers::SimReply::silence());
  auto late = invoke_advancing("poll_device_camera_stream_events", {{"deviceId", kCam}, {"sessionId", "s"}});
  EXPECT_EQ(late.value, "the request exceeded its deadline");
  auto failed = capture.with_event("camera.command_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].kv()["phase"], "rpc_result");
  EXPECT_EQ(failed[1].kv()["error"], "the request exceeded its deadline");
  EXPECT_EQ(failed[1].level, diagnostics::Level::warn);

  // A reset stream fails the call in flight; a reset link leaves the device not connected.
  sim.on<ds::StopCameraStream>(test_peers::SimReply::reset());
  auto reset = invoke("stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}});
  EXPECT_EQ(reset.value, "the channel was disconnected due to a critical error");
  // Refused from now on, so the console's reconnect can't bring the link back under the check.
  sim.stop_listening();
  sim.reset_connections();
  // Waits until the console has dropped its client. Before that the command could still find the
  // old link and fail with a channel error instead.
  ASSERT_TRUE(eventually([&] { return !record(kCam)->device_client; }));
  auto after = invoke("stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}});
  EXPECT_EQ(after.value, "Device 'AABBCCDD' is not connected");
}

TEST_F(CameraCommandsTest, APanicInTheDeviceCallBecomesTheCommandsError) {
  ready_camera();
  // Captured by reference in the hook, so assigning it before a case selects what the next device
  // call throws.
  std::string kind = "text";
  app->manage(std::make_shared<cameras::CameraDeviceCallHook>(cameras::CameraDeviceCallHook{[&kind](std::string_view) {
    if (kind == "text") throw std::runtime_error("bad frame");
    throw 42;
  }}));
  diagnostics::LogCapture capture;
  struct Case {
    std::string command;
    Json args;
    std::string panic_kind;
    std::string error;
  };
  // An exception with a message has it quoted in the answer. The thrown 42 has none and is
  // reported as an unknown payload. The text before the colon names the command concerned.
  const Case cases[] = {
      {"stop_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}}, "other",
       "Camera stream stop panicked in controller backend: unknown panic payload"},
      {"start_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}}, "text",
       "Camera stream start panicked in controller backend: bad frame"},
      {"set_device_camera_focus", {{"deviceId", kCam}, {"focus", 3}}, "text",
       "Camera focus update panicked in controller backend: bad frame"},
      {"capture_device_camera_template",
       {{"deviceId", kCam}, {"sessionId", "s"}, {"selection", {{"points", Json::array()}}}}, "text",
       "Template capture panicked in controller backend: bad frame"},
  };
  for (const auto& c : cases) {
    kind = c.panic_kind;
    capture.clear();
    auto a = invoke(c.command, c.args);
    EXPECT_EQ(a.value, c.error);
    auto failed = capture.with_event("camera.command_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].kv()["phase"], "rpc_panic");
  }
  kind = "text";
  // The hook still throws, yet the answer is a plain false: an unknown consumer is settled in the
  // console without a call to the device.
  auto stop = invoke("stop_camera_object_rule_feedback", {{"consumerId", "none"}});
  EXPECT_EQ(stop.value, false);
}

TEST_F(CameraCommandsTest, AnswerAndCandidateArgumentsAreReadStrictly) {
  ready_camera();
  auto started = invoke("start_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}});
  ASSERT_TRUE(started.ok);
  diagnostics::LogCapture capture("debug");
  struct Case {
    std::string command;
    std::string key;
    Json value;
    bool accepted;
  };
  // An unknown extra member is accepted, but a missing or null index is not. 4294967296 is one
  // more than 32 unsigned bits can hold, and the long sdp is one byte over the limit. The sdp_type
  // must match in case.
  const Case cases[] = {
      {"submit_device_camera_stream_answer", "answer", {{"sdp_type", "answer"}, {"sdp", "v=0"}}, true},
      {"submit_device_camera_stream_answer", "answer", {{"sdp_type", "Answer"}, {"sdp", "v=0"}}, false},
      {"submit_device_camera_stream_answer", "answer", {{"sdp", "v=0"}}, false},
      {"submit_device_camera_stream_answer", "answer",
       {{"sdp_type", "answer"}, {"sdp", std::string(cameras::kMaxSdpBytes + 1, 'a')}}, false},
      {"add_device_camera_stream_ice_candidate", "candidate",
       {{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdp_m_line_index", 0}, {"extra", 1}}, true},
      {"add_device_camera_stream_ice_candidate", "candidate", {{"candidate", "c"}}, false},
      {"add_device_camera_stream_ice_candidate", "candidate", {{"candidate", "c"}, {"sdp_m_line_index", -1}}, false},
      {"add_device_camera_stream_ice_candidate", "candidate", {{"candidate", "c"}, {"sdp_m_line_index", 1.5}}, false},
      {"add_device_camera_stream_ice_candidate", "candidate",
       {{"candidate", "c"}, {"sdp_m_line_index", 4294967296LL}}, false},
      {"add_device_camera_stream_ice_candidate", "candidate", {{"candidate", "c"}, {"sdp_m_line_index", nullptr}},
       false},
  };
  for (const auto& c : cases) {
    capture.clear();
    // Adds both lists up, so the same check works for either command: an accepted case raises the
    // sum by one, a refused one leaves it alone.
    const std::size_t calls_before = camera().answers().size() + camera().candidates().size();
    auto a = invoke(c.command, {{"deviceId", kCam}, {"sessionId", "s"}, {c.key, c.value}});
    const std::size_t calls_after = camera().answers().size() + camera().candidates().size();
    if (c.accepted) {
      EXPECT_TRUE(a.ok) << a.value;
      EXPECT_EQ(a.value, true);
      EXPECT_EQ(calls_after, calls_before + 1);
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.get<std::string>().starts_with("invalid args `" + c.key + "` for command `" + c.command))
        << a.value;
    EXPECT_EQ(calls_after, calls_before);
    // Nothing is logged even at debug level, because reading the arguments fails before the
    // command's body starts.
    EXPECT_TRUE(camera_records(capture).empty());
  }
  ASSERT_EQ(camera().candidates().size(), 1u);
  // sdp_mid may be left out and then reads as unset, while the index is required.
  EXPECT_EQ(camera().candidates()[0].sdp_mid, std::nullopt);
  // A duplicate key never reaches a body.
  auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
  // Sends raw text, since a Json object can't hold the same key twice and invoke would lose the
  // duplicate.
  auto future = promise->get_future();
  app::dispatch_command(
      *app,
      {"submit_device_camera_stream_answer",
       R"({"deviceId":"AABBCCDD","sessionId":"s","answer":{"sdp_type":"answer","sdp":"a","sdp":"b"}})"},
      [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
  EXPECT_EQ(future.get().kind, platform::CommandAnswer::Kind::error);
}

TEST_F(CameraCommandsTest, NoSdpOrCandidateTextReachesTheLog) {
  auto& sim = ready_camera();
  // Captures at the most detailed level, since a leak could sit in a trace line.
  diagnostics::LogCapture capture("trace");
  const std::string secret_sdp = "v=0\r\na=ice-pwd:SECRETPASSWORD123\r\nm=video 9 UDP 96\r\na=rtpmap:96 VP8/90000\r\n";
  const std::string secret_candidate = "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host ufrag SECRETUFRAG";
  // The marked texts travel every route: scripted for the poll, submitted by the page, and pushed
  // by the camera. A route added to the signalling should be added here as well.
  camera().set_session_script({shared::WebRtcSdpType::offer, secret_sdp}, {{secret_candidate, 0, "0"}});
  ASSERT_TRUE(invoke("start_device_camera_stream", {{"deviceId", kCam}, {"sessionId", "s"}}).ok);
  ASSERT_TRUE(invoke("poll_device_camera_stream_events", {{"deviceId", kCam}, {"sessionId", "s"}}).ok);
  ASSERT_TRUE(invoke("submit_device_camera_stream_answer",
                     {{"deviceId", kCam}, {"sessionId", "s"}, {"answer", {{"sdp_type", "answer"}, {"sdp", secret_sdp}}}})
                  .ok);
  ASSERT_TRUE(invoke("add_device_camera_stream_ice_candidate",
                     {{"deviceId", kCam},
                      {"sessionId", "s"},
                      {"candidate", {{"candidate", secret_candidate}, {"sdp_m_line_index", 0}}}})
                  .ok);
  ASSERT_TRUE(camera().push_offer(1, "s", {shared::WebRtcSdpType::offer, secret_sdp}));
  ASSERT_TRUE(camera().push_candidate(2, "s", {secret_candidate, 0, std::nullopt}));
  // The replies show that both pushes have been handled, so their log lines exist before the
  // search begins.
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 2; }));
  // Guards against an empty success: if offers were not logged at all, the markers would be
  // missing too. At least one line has to describe an offer by its length.
  bool summarised = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("SECRETPASSWORD123"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETUFRAG"), std::string::npos) << line;
    summarised = summarised || line.find("\"stream_event\":\"offer sdp_len=") != std::string::npos;
  }
  EXPECT_TRUE(summarised);
}

TEST_F(CameraCommandsTest, PushedSignalsBecomeEventsWithExactPayloads) {
  auto& sim = ready_camera();
  // Drops the events that connecting caused, so that each name below is counted from zero.
  shell.clear();
  ASSERT_TRUE(camera().push_offer(1, "s7", {shared::WebRtcSdpType::offer, "v=0"}));
  ASSERT_TRUE(camera().push_candidate(2, "s7", {"candidate:x", 3, std::nullopt}));
  ASSERT_TRUE(camera().push_state(3, "s7", {shared::CameraStreamStatus::closed, std::nullopt}));
  // One reply per push tells that the console has processed them; by then the events must have
  // been sent.
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 3; }));
  const std::pair<std::string, std::string> expected[] = {
      {"camera-stream-offer", R"({"deviceId":"AABBCCDD","sessionId":"s7","offer":{"sdp_type":"offer","sdp":"v=0"}})"},
      {"camera-stream-ice-candidate",
       R"({"deviceId":"AABBCCDD","sessionId":"s7","candidate":{"candidate":"candidate:x","sdp_m_line_index":3,"sdp_mid":null}})"},
      {"camera-stream-state",
       R"({"deviceId":"AABBCCDD","sessionId":"s7","state":{"status":"closed","reason":null}})"},
  };
  for (const auto& [event, text] : expected) {
    auto got = shell.payloads(event);
    ASSERT_EQ(got.size(), 1u) << event;
    EXPECT_EQ(dump_compact(got[0]), text);
  }
}

TEST_F(CameraCommandsTest, FocusIsCheckedClampedAndRelayed) {
  ready_camera();
  diagnostics::LogCapture capture;
  for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    // Calls the function directly because JSON has no NaN or infinity, so invoke could not carry
    // these values.
    auto r = run(cameras::set_device_camera_focus(app, kCam, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Camera focus must be a finite number");
  }
  // Both arguments are bad and the id is the one reported, so the id check comes first.
  auto both = run(cameras::set_device_camera_focus(app, "bad", std::nan("")));
  EXPECT_EQ(both.error(), "Invalid device ID 'bad'");
  EXPECT_TRUE(camera().focus_values().empty());
  capture.clear();
  // Values are held to the range 0 to 20: -3 becomes 0, 25 becomes 20, and 7.25 passes unchanged.
  // Out of range is corrected silently, whereas a value that isn't finite is refused.
  for (const double f : {-3.0, 25.0, 7.25}) EXPECT_EQ(invoke("set_device_camera_focus", {{"deviceId", kCam}, {"focus", f}}).value, nullptr);
  EXPECT_EQ(camera().focus_values(), (std::vector<double>{0.0, 20.0, 7.25}));
  auto records = camera_records(capture);
  ASSERT_EQ(records.size(), 6u);
  // Three calls give two records each, so records 2 and 3 belong to the call with 25. Both show
  // 20, the value really sent and not the one asked for.
  EXPECT_EQ(records[2]["focus"], 20.0);
  EXPECT_EQ(records[3]["focus"], 20.0);
  camera().refuse_with("focus motor busy");
  capture.clear();
  auto refused = invoke("set_device_camera_focus", {{"deviceId", kCam}, {"focus", 1}});
  EXPECT_EQ(refused.value, "focus motor busy");
  auto failed = capture.with_event("camera.command_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The call itself worked and the camera said no. This has its own phase, and the camera's text
  // is the answer, unlike a transport failure.
  EXPECT_EQ(failed[0].kv()["phase"], "rpc_rejected");
  EXPECT_EQ(failed[0].kv()["rejection"], "focus motor busy");
  EXPECT_EQ(failed[0].kv()["reason"], "error");
}

TEST_F(CameraCommandsTest, BackendCommandReadsItsNameExactlyAndPublishesTheDevices) {
  ready_camera();
  // Case and spaces count in a backend name, and a name that doesn't match is refused while the
  // arguments are read.
  for (const char* bad : {"Hailo", " ncnn", "NCNN"}) {
    auto r = invoke("set_device_camera_inference_backend", {{"deviceId", kCam}, {"backend", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `backend`")) << r.value;
  }
  EXPECT_TRUE(camera().backends().empty());
  {
    // The lock lives in its own block so that it is released before the command runs, which needs
    // the state itself.
    auto s = app::lock_app_state(*app);
    s->devices[kCam].capabilities.reset();
  }
  shell.clear();
  auto r = invoke("set_device_camera_inference_backend", {{"deviceId", kCam}, {"backend", "ncnn"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(camera().backends(), (std::vector<shared::CameraInferenceBackend>{shared::CameraInferenceBackend::ncnn}));
  EXPECT_FALSE(shell.payloads("devices-updated").empty());
  // With no capabilities reported, the command must not invent them from the backend it has just
  // set. The devices are published all the same.
  EXPECT_FALSE(record(kCam)->capabilities.has_value());
}

TEST_F(CameraCommandsTest, TheFirstNcnnReportIsResetToHailo) {
  auto& sim = ready_camera();
  diagnostics::LogCapture capture;
  // A status that names no backend doesn't make it ready, whichever value the third argument has.
  ASSERT_TRUE(camera().push_status(1, std::nullopt, false));
  ASSERT_TRUE(camera().push_status(2, std::nullopt, true));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 2; }));
  EXPECT_FALSE(backend_ready());
  // The first report that names ncnn leads to a call back to the camera that sets hailo; readiness
  // follows from that reset.
  ASSERT_TRUE(camera().push_status(3, shared::CameraInferenceBackend::ncnn));
  ASSERT_TRUE(eventually([&] { return backend_ready(); }));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 3; }));
  EXPECT_EQ(camera().backends(), (std::vector<shared::CameraInferenceBackend>{shared::CameraInferenceBackend::hailo}));
  auto records = camera_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["command"], "set_device_camera_inference_backend");
  // The log spells the backend "Hailo", a form that the command's own argument reader refuses.
  EXPECT_EQ(records[0]["backend"], "Hailo");
  EXPECT_EQ(records[1]["reason"], "success");
  auto reset = capture.with_event("rpc.enforce_quantized_camera_inference_backend");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].message, "Reset camera inference backend to Hailo");
  EXPECT_EQ(reset[0].target, shared::kRpcTarget);
  // The stored capabilities show the backend after the reset, not the ncnn that the camera had
  // reported.
  EXPECT_EQ(record(kCam)->capabilities->camera_inference_backend, shared::CameraInferenceBackend::hailo);
  // Ready stays: a later Ncnn report is applied as reported.
  ASSERT_TRUE(camera().push_status(4, shared::CameraInferenceBackend::ncnn));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 4; }));
  // Still one call, so the reset happens once per readiness. After that the user's choice of ncnn
  // is respected and stored as reported.
  EXPECT_EQ(camera().backends().size(), 1u);
  EXPECT_EQ(record(kCam)->capabilities->camera_inference_backend, shared::CameraInferenceBackend::ncnn);
}

TEST_F(CameraCommandsTest, AFailedResetIsTriedAgainAtTheNextReport) {
  auto& sim = ready_camera();
  diagnostics::LogCapture capture;
  camera().refuse_with("backend locked");
  ASSERT_TRUE(camera().push_status(1, shared::CameraInferenceBackend::ncnn));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() >= 1; }));
  EXPECT_FALSE(backend_ready());
  // The reset failed, so the record keeps what the camera really runs, and readiness stays off so
  // that a later report can try again.
  EXPECT_EQ(record(kCam)->capabilities->camera_inference_backend, shared::CameraInferenceBackend::ncnn);
  auto warned = capture.with_event("rpc.enforce_quantized_camera_inference_backend");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, diagnostics::Level::warn);
  EXPECT_EQ(warned[0].kv()["error"], "backend locked");
  // Lifts the refusal; the next report then finds the camera willing.
  camera().refuse_with(std::nullopt);
  ASSERT_TRUE(camera().push_status(2, shared::CameraInferenceBackend::ncnn));
  ASSERT_TRUE(eventually([&] { return backend_ready(); }));
  // The refused attempt counts as well, since the camera notes the call before it answers.
  EXPECT_EQ(camera().backends().size(), 2u);
}

TEST_F(CameraCommandsTest, TwoConcurrentNcnnReportsMakeOneReset) {
  auto& sim = ready_camera();
  // The first reset waits on the device until virtual time moves.
  sim.on<ds::SetCameraInferenceBackend>(test_peers::SimReply::default_value(seconds(2)));
  ASSERT_TRUE(camera().push_status(1, shared::CameraInferenceBackend::ncnn));
  // Makes sure that the first reset has reached the camera and is waiting there before the second
  // report goes out. Otherwise the two would not overlap.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<ds::SetCameraInferenceBackend>) return true;
    return false;
  }));
  ASSERT_TRUE(camera().push_status(2, shared::CameraInferenceBackend::ncnn));
  // The second report must be answered while the first reset is still pending; if it waited for
  // it, this would never come true, as the clock stands still.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : sim.console_replies())
      if (r.request_id == 2) return true;
    return false;
  }));
  EXPECT_EQ(record(kCam)->capabilities->camera_inference_backend, shared::CameraInferenceBackend::ncnn);
  // Moves past the 2 seconds that the camera holds its answer, which lets the one pending reset
  // finish.
  advance(std::chrono::milliseconds(3000));
  ASSERT_TRUE(eventually([&] { return backend_ready(); }));
  std::size_t resets = 0;
  // Adds one for each matching call; the comparison counts as 0 or 1.
  for (auto& c : sim.calls()) resets += c.method == shared::device_method_index<ds::SetCameraInferenceBackend>;
  EXPECT_EQ(resets, 1u);
}

TEST_F(CameraCommandsTest, TemplateCaptureReadsBothSelectionFormsAndWritesBase64) {
  ready_camera();
  diagnostics::LogCapture capture;
  // The same two points in both accepted forms. The array form goes by position: the outer array
  // stands for the selection with its single member, the list of points, and each point is [x, y].
  // The extra id in the object form is ignored.
  const Json object_form = {{"points", {{{"x", 0.1}, {"y", 0.2}, {"id", 7}}, {{"x", 0}, {"y", 1}}}}};
  const Json array_form = Json::array({Json::array({Json::array({0.1, 0.2}), Json::array({0, 1})})});
  for (const Json& selection : {object_form, array_form}) {
    auto r = invoke("capture_device_camera_template", {{"deviceId", kCam}, {"sessionId", " s "}, {"selection", selection}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(dump_compact(r.value),
              R"({"matcher_format":"orb-v1","matcher_data_base64":"AQIDBA==","template_width":120,"template_height":80,"source_frame_width":1280,"source_frame_height":720,"source_bounds":{"x":10,"y":20,"width":120,"height":80}})");
  }
  auto sent = camera().selections();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].points[1].y, 1.0);
  auto complete = camera_records(capture);
  ASSERT_EQ(complete.size(), 4u);
  // Two calls give two records each: the first has the number of points asked for, the second the
  // sizes that came back. The image data appears in neither check.
  EXPECT_EQ(complete[0]["selection_points"], 2);
  EXPECT_EQ(complete[1]["template"], "120x80");
  EXPECT_EQ(complete[1]["source"], "1280x720");
  EXPECT_EQ(complete[1]["stream_session_id"], "s");

  // In order: a point without y, one and then three coordinates, a number given as text, an outer
  // array with two elements, points that is not a list, and an object without points. None may
  // reach the camera, which the count after the loop confirms.
  const Json bad[] = {
      {{"points", {{{"x", 0.1}}}}},
      Json::array({Json::array({Json::array({0.5})})}),
      Json::array({Json::array({Json::array({0.1, 0.2, 0.3})})}),
      {{"points", {{{"x", "0.1"}, {"y", 0}}}}},
      Json::array({Json::array(), Json::array()}),
      {{"points", 5}},
      {{"other", 1}},
  };
  for (const Json& selection : bad) {
    auto r = invoke("capture_device_camera_template", {{"deviceId", kCam}, {"sessionId", "s"}, {"selection", selection}});
    EXPECT_FALSE(r.ok) << dump_compact(selection);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `selection`")) << r.value;
  }
  EXPECT_EQ(camera().selections().size(), 2u);
  shared::TemplateCaptureResult empty;
  empty.matcher_format = "none";
  camera().set_template(empty);
  auto r = invoke("capture_device_camera_template",
                  {{"deviceId", kCam}, {"sessionId", "s"}, {"selection", {{"points", Json::array()}}}});
  // Without matcher data the answer has an empty string and not null. The empty list of points is
  // accepted here, so judging the selection is left to the camera.
  EXPECT_EQ(r.value["matcher_data_base64"], "");
  camera().refuse_with("no frame yet");
  auto refused = invoke("capture_device_camera_template",
                        {{"deviceId", kCam}, {"sessionId", "s"}, {"selection", {{"points", Json::array()}}}});
  EXPECT_EQ(refused.value, "no frame yet");
}

TEST_F(CameraCommandsTest, RuleFeedbackStartsOnlyOnAReadyBackend) {
  auto& sim = ready_camera();
  const Json rules = Json::array({Json{{"type", "inside_box"}, {"class_id", 0}, {"box", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"not", false}}});
  // Makes valid arguments apart from what a test changes. The node id is padded on purpose, so the
  // consumer id below also shows that it is trimmed.
  auto args = [&](Json confidence, std::string device = kCam) {
    return Json{{"deviceId", device}, {"nodeId", " node-1 "}, {"rules", rules}, {"minimumConfidence", confidence},
                {"rulesVersion", 3}};
  };
  diagnostics::LogCapture capture;
  // The values lie just outside the range, and the device id is invalid too. The answer is about
  // the confidence, so that check runs first, before the command logs anything.
  for (const Json& bad : {Json(0.39), Json(1.01)}) {
    EXPECT_EQ(invoke("start_camera_object_rule_feedback", args(bad, "nothex")).value,
              "minimum confidence must be between 40% and 100%");
  }
  EXPECT_TRUE(camera_records(capture).empty());
  EXPECT_EQ(invoke("start_camera_object_rule_feedback", args(0.5)).value, "Camera inference backend is not ready");
  auto failed = capture.with_event("camera.command_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kv()["phase"], "backend_check");
  // A start that was refused must not leave a consumer in the state, or it would receive events
  // that nobody asked for.
  EXPECT_TRUE(app::lock_app_state(*app)->camera_object_rule_feedback_consumers.empty());

  make_ready(sim);
  // 0.4 and 1.0 are the two ends of the range and both are allowed.
  auto a = invoke("start_camera_object_rule_feedback", args(0.4));
  auto b = invoke("start_camera_object_rule_feedback", args(1.0));
  ASSERT_TRUE(a.ok) << a.value;
  ASSERT_TRUE(b.ok);
  const std::string id = a.value.get<std::string>();
  EXPECT_TRUE(id.starts_with("camera-object-rule-feedback:node-1:"));
  // The 36 is the length of a UUID as text. It keeps two consumers of the same node apart, as the
  // next check shows.
  EXPECT_EQ(id.size(), std::string("camera-object-rule-feedback:node-1:").size() + 36);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(camera().inference_consumers().size(), 2u);

  camera().refuse_with("inference busy");
  EXPECT_EQ(invoke("start_camera_object_rule_feedback", args(0.5)).value, "inference busy");
  // When the camera refuses, the count stays at the two that are running: the failed start leaves
  // nothing registered.
  EXPECT_EQ(app::lock_app_state(*app)->camera_object_rule_feedback_consumers.size(), 2u);
  camera().refuse_with(std::nullopt);

  // Each result gives one event per consumer.
  shell.clear();
  shared::CameraInferenceResult result;
  result.frame_width = 640;
  result.frame_height = 480;
  // Class 2 carries 0.1 where the others carry 0.9. The expected event still lists it, but leaves
  // out class 80 and gives the ids in rising order, not in the order of detection.
  result.detections.push_back({2, std::nullopt, 0.1f, 0.1f, 0.1f, 0.2f, 0.2f});
  result.detections.push_back({0, std::nullopt, 0.9f, 0.2f, 0.2f, 0.3f, 0.3f});
  result.detections.push_back({80, std::nullopt, 0.9f, 0.2f, 0.2f, 0.3f, 0.3f});
  // Four results for two consumers make the 8 events awaited next. Repeating the result also
  // builds up the rule's progress, which the update checks below rely on.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(camera().push_inference_result(10 + i, result));
  ASSERT_TRUE(eventually([&] { return shell.payloads("camera-object-rule-feedback").size() == 8; }));
  // Ends up with the newest event of the first consumer, the one after all four results, in which
  // the rule counts as satisfied.
  Json last_of_a;
  for (auto& p : shell.payloads("camera-object-rule-feedback"))
    if (p["consumerId"] == id) last_of_a = p;
  EXPECT_EQ(dump_compact(last_of_a), R"({"consumerId":")" + id +
                                         R"(","deviceId":"AABBCCDD","rulesVersion":3,"ruleSatisfaction":[true],"detectedClassIds":[0,2]})");

  // Updates: stale and equal versions change nothing; a higher one applies.
  const Json two = Json::array({rules[0], Json{{"type", "relative_position"}, {"not", false}}});
  auto update = [&](std::uint64_t version, Json r, double confidence) {
    return invoke("update_camera_object_rule_feedback",
                  {{"consumerId", "  " + id + " "}, {"rules", r}, {"minimumConfidence", confidence}, {"rulesVersion", version}});
  };
  capture.clear();
  // The running version is 3, so 2 is stale and 3 a duplicate. Both answer null like an applied
  // update; only the log tells them apart.
  EXPECT_EQ(update(2, two, 0.4).value, nullptr);
  EXPECT_EQ(update(3, two, 0.4).value, nullptr);
  EXPECT_EQ(phases(camera_records(capture)), (std::vector<std::string>{"skipped_stale", "skipped_duplicate"}));
  EXPECT_EQ(update(4, two, 0.4).value, nullptr);
  {
    auto s = app::lock_app_state(*app);
    auto& c = s->camera_object_rule_feedback_consumers.at(id);
    EXPECT_EQ(c.rules_version, 4u);
    // The first rule is unchanged and keeps the 4 it reached over four results, while the added
    // rule starts at 0. Editing one rule thus doesn't disturb the progress of the others.
    EXPECT_EQ(c.rule_progress->counters, (std::vector<std::uint8_t>{4, 0}));
  }
  EXPECT_EQ(update(5, two, 0.6).value, nullptr);
  // The rules are the same but the confidence went from 0.4 to 0.6. Progress gathered under the
  // old threshold no longer counts, so both counters return to 0.
  EXPECT_EQ(app::lock_app_state(*app)->camera_object_rule_feedback_consumers.at(id).rule_progress->counters,
            (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(update(6, two, 0.6).value, nullptr);
  // Updating an unknown consumer is an error, while stopping one below is just false.
  EXPECT_EQ(invoke("update_camera_object_rule_feedback",
                   {{"consumerId", "gone"}, {"rules", two}, {"minimumConfidence", 0.5}, {"rulesVersion", 9}})
                .value,
            "Camera object rule feedback consumer 'gone' is not active");

  // Stops: the device's answer, then false for an unknown or repeated ID.
  EXPECT_EQ(invoke("stop_camera_object_rule_feedback", {{"consumerId", " " + id}}).value, true);
  EXPECT_EQ(invoke("stop_camera_object_rule_feedback", {{"consumerId", id}}).value, false);
  EXPECT_EQ(invoke("stop_camera_object_rule_feedback", {{"consumerId", "  "}}).value, false);
  // The camera still serves the second consumer: stopping one must not end inference for the
  // other.
  EXPECT_EQ(camera().inference_consumers().size(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test

namespace corvane::devices::test {
namespace {

TEST_F(CameraCommandsTest, AnOldConnectionEndingLeavesTheNewReadiness) {
  // Registering returns the readiness state of this one connection. The pointer also serves as its
  // identity when the connection is unregistered.
  auto old_connection = register_camera_backend_state(*app, kCam);
  old_connection->store(cameras::kBackendReady);
  EXPECT_TRUE(cameras::is_camera_inference_backend_ready(*app, kCam));
  // The device connected again before the old link's end was handled.
  auto new_connection = register_camera_backend_state(*app, kCam);
  // The new connection starts as not ready, although the old one was; readiness is not inherited.
  EXPECT_FALSE(cameras::is_camera_inference_backend_ready(*app, kCam));
  new_connection->store(cameras::kBackendReady);
  // The late end of the old link passes its own state, which is no longer the registered one, so
  // nothing is removed. Removing by device id alone would switch off the new connection's
  // readiness.
  unregister_camera_backend_state(*app, kCam, old_connection);
  EXPECT_TRUE(cameras::is_camera_inference_backend_ready(*app, kCam));
  unregister_camera_backend_state(*app, kCam, new_connection);
  EXPECT_FALSE(cameras::is_camera_inference_backend_ready(*app, kCam));
}

}  // namespace
}  // namespace corvane::devices::test
