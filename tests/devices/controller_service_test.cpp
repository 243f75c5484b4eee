// The console's service on live links with simulated devices: every method's reply, run
// triggers, start requests, face forwarding, report fencing by connection, camera reports.
#include "device_test_support.hpp"

#include "devices/controller_service.hpp"
#include "devices/device_records.hpp"

namespace corvane::devices::test {
namespace {

namespace cs = shared::controller_service;
using experience::WorkflowTrigger;
using std::chrono::seconds;

const std::string kBox = "AABBCCDD";
// This id also appears literally in the JSON text that the start request test expects, so the two
// have to change together.
const std::string kTablet = "11223344";

// What the replaced services record. They run on runtime threads, so the recorded lists and the
// reload count are written and read under m.
struct Seen {
  std::mutex m;
  // Entries have the form device:connection:audio, which lets a test check the connection a report
  // was attributed to.
  std::vector<std::string> audio;
  // One inner list per feedback call, holding the classes in the order they were passed.
  std::vector<std::vector<std::uint32_t>> feedback;
  int reloads = 0;
  std::optional<std::chrono::seconds> enforce_delay;
};

// A base of its own, so what the services record outlives the runtime threads writing it.
struct SeenHolder {
  Seen seen;
};

// SeenHolder has to stay the first base. Bases are built in declaration order and destroyed in
// reverse, so seen exists before the services that capture this are installed and is still there
// while DeviceLinkTest shuts down.
class ControllerServiceTest : protected SeenHolder, public DeviceLinkTest {
 protected:
  ControllerServiceTest()
      : DeviceLinkTest([this](DeviceLinkServices& s) {
          s.complete_audio_sessions = [this](app::AppState&, const std::string& id, std::uint64_t connection,
                                             const std::string& audio, const shared::BackgroundAudioResult&) {
            std::lock_guard l(seen.m);
            seen.audio.push_back(id + ":" + std::to_string(connection) + ":" + audio);
            return true;
          };
          s.publish_camera_object_rule_feedback = [this](app::Application&, const std::string&,
                                                         const shared::CameraInferenceResult&,
                                                         const std::vector<std::uint32_t>& classes) {
            std::lock_guard l(seen.m);
            seen.feedback.push_back(classes);
          };
          // Hands the capabilities back unchanged. With enforce_delay set it first sleeps on the
          // app's clock, so a status report stays pending until the test calls advance.
          s.enforce_camera_inference_backend =
              [this](std::shared_ptr<ControllerServer> server,
                     std::optional<shared::DeviceCapabilities> caps) -> Task<std::optional<shared::DeviceCapabilities>> {
            if (seen.enforce_delay) co_await server->app->clock().sleep_for(*seen.enforce_delay);
            co_return caps;
          };
          s.current_scope = [](app::Application&) -> std::expected<storage::StorageScope, std::string> {
            return storage::StorageScope{};
          };
          // Counts the reload and then fails it, so the usage test can observe that a reload was
          // asked for without supplying any stored experiences.
          s.list_experiences = [this](std::shared_ptr<app::Application>,
                                      storage::StorageScope) -> Task<std::expected<ExperienceListing, std::string>> {
            {
              std::lock_guard l(seen.m);
              ++seen.reloads;
            }
            co_return std::unexpected(std::string("experience_storage_closed"));
          };
        }) {}

  test_peers::SimDevice& ready(const std::string& id, const std::string& type) {
    // Display devices speak TLS, sensor boxes plain TCP.
    auto& sim = add_device(id, type == "Tablet" || type == "AndroidTV");
    EXPECT_TRUE(connect(known_device(id, type, sim)));
    // Connected alone is not enough: connection_of dereferences the sensor connection id, and the
    // usage test reads usage_version as its starting point. Waiting for both here keeps later
    // lines free of races with connection setup.
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->sensors.connection_id &&
             sim.ready_sessions() == 1 && r->usage_state_known;
    }));
    return sim;
  }

  // Needs an existing record with a connection id, which ready waits for; neither dereference is
  // checked.
  std::uint64_t connection_of(const std::string& id) { return *record(id)->sensors.connection_id; }

  // Registers a run under its experience id and returns the receiver for its triggers. With
  // keep_receiver false the real receiver dies on return, which leaves the run with a sender
  // nobody listens to.
  BroadcastChannel<WorkflowTrigger>::Receiver add_run(const std::string& experience, app::WorkflowRuntimeState state,
                                                      bool keep_receiver = true) {
    experience::TriggerSender sender(experience::kTriggerChannelCapacity);
    auto receiver = sender.subscribe();
    app::CameraInferenceSender inference(16);
    // The camera receiver is kept in the fixture whatever keep_receiver says. emplace does not
    // replace an existing key, so each experience name should be added once per test.
    inference_receivers.emplace(experience, inference.subscribe());
    app::WorkflowRuntime run;
    run.experience_id = experience;
    run.run_id = "run-" + experience;
    run.state = state;
    run.trigger_sender = sender;
    run.camera_inference_sender = inference;
    // The state lock is a temporary that lasts until the end of this statement, so the run becomes
    // visible to handlers in one step.
    app::lock_app_state(*app)->workflow_runtimes[experience] = run;
    // This receiver belongs to an unrelated channel and just satisfies the return type; the run's
    // triggers never reach it.
    if (!keep_receiver) return experience::TriggerSender(1).subscribe();
    return receiver;
  }

  // Polls the device's replies for the id, so replies may arrive in any order and one can be
  // fetched again later. If none comes, the test is marked failed and an empty reply is returned.
  shared::ControllerCallReply reply(test_peers::SimDevice& sim, std::uint64_t id) {
    std::optional<shared::ControllerCallReply> found;
    EXPECT_TRUE(eventually([&] {
      for (auto& r : sim.console_replies())
        if (r.request_id == id) found = r;
      return found.has_value();
    })) << "no reply to " << id;
    return found.value_or(shared::ControllerCallReply{});
  }

  // Sends a request, waits for its reply and unpacks the result type of that method. Because it
  // returns only after the reply, callers can check side effects the handler completes before
  // answering. Failures are recorded with EXPECT, as ASSERT can't be used in a function that
  // returns a value, and a default result lets the test go on.
  template <class Method>
  typename Method::Result result_of(test_peers::SimDevice& sim, std::uint64_t id, Method request) {
    EXPECT_TRUE(sim.send_console_request(id, std::move(request)));
    auto r = reply(sim, id);
    EXPECT_TRUE(r.outcome.has_value());
    auto value = r.outcome ? shared::take_result<Method>(std::move(*r.outcome)) : std::nullopt;
    EXPECT_TRUE(value.has_value()) << "reply of another method";
    return value.value_or(typename Method::Result{});
  }

  // Takes what is queued now without waiting, and removes it. A second drain therefore shows just
  // the triggers that came in between.
  static std::vector<WorkflowTrigger> drain(BroadcastChannel<WorkflowTrigger>::Receiver& rx) {
    std::vector<WorkflowTrigger> out;
    for (auto t = rx.try_recv(); t; t = rx.try_recv()) out.push_back(*t);
    return out;
  }

  // Keyed by experience id. Holding the receivers here keeps the camera channels subscribed until
  // the test ends.
  std::map<std::string, BroadcastChannel<app::CameraInferenceMessage>::Receiver> inference_receivers;
};

TEST_F(ControllerServiceTest, EveryMethodAnswersWithItsOwnReply) {
  auto& sim = ready(kBox, "RaspberryPi5");
  shared::SensorSnapshot snapshot;
  snapshot.revision = 2;
  // The order matters: the loop below compares each position with the index of the reply variant,
  // so a new method has to be inserted where its reply stands in that variant.
  const std::vector<shared::ControllerServiceRequest> requests = {
      cs::CodeEntered{"A1B2", "screen"},
      cs::ScreenCompleted{"screen"},
      cs::DeviceStatus{shared::battery_status::NoBattery{}, shared::CameraAvailability::None,
                       shared::DeviceOrientation::default_, "Text", std::nullopt, std::nullopt},
      cs::StartWorkflow{"exp"},
      cs::FacesUpdate{},
      cs::SensorSnapshot{snapshot},
      cs::DeviceUsageStateUpdated{shared::DeviceUsageState{{}, {}, {}, {}, 1}},
      cs::CameraStreamOffer{"sess", {shared::WebRtcSdpType::offer, "v=0"}},
      cs::CameraStreamIceCandidate{"sess", {"candidate:1 1 udp 1 127.0.0.1 9 typ host", 0, std::nullopt}},
      cs::CameraStreamStateUpdated{"sess", {shared::CameraStreamStatus::streaming, std::nullopt}},
      cs::CameraInferenceResult{},
      cs::BackgroundAudioFinished{"a1", shared::background_audio_result::Completed{}},
  };
  // All requests go out before the first reply is awaited, so the check depends on matching ids
  // and not on taking turns.
  for (std::size_t i = 0; i < requests.size(); ++i) ASSERT_TRUE(sim.send_console_request(100 + i, requests[i]));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto r = reply(sim, 100 + i);
    ASSERT_TRUE(r.outcome.has_value()) << i;
    // A handler that answered with another method's reply type would give a different index here.
    EXPECT_EQ(r.outcome->index(), i);
  }
  // Id 100 is the first entry, CodeEntered, and its reply is the code reversed: "A1B2" becomes
  // "2B1A".
  EXPECT_EQ(shared::take_result<cs::CodeEntered>(*reply(sim, 100).outcome), "2B1A");
  // Id 105 is the sixth entry, the snapshot, whose reply carries the accepted revision 2. The
  // outer dereference opens the optional from take_result; the Outcome inside it is what gets
  // compared.
  EXPECT_EQ(*shared::take_result<cs::SensorSnapshot>(*reply(sim, 105).outcome), shared::Outcome<std::uint64_t>(2u));
}

TEST_F(ControllerServiceTest, KeypadCodesReachEveryRunningRunOnly) {
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture("debug");
  // No run exists yet. The code is still answered, and the missing receivers show up just as a log
  // line.
  EXPECT_EQ(result_of(sim, 1, cs::CodeEntered{"A1B2", "s"}), "2B1A");
  auto idle = with_message(capture, "Ignored keypad trigger because no trigger sender is active");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(fields_of(idle[0])["device_id"], kTablet);

  auto first = add_run("e1", app::WorkflowRuntimeState::running);
  auto second = add_run("e2", app::WorkflowRuntimeState::running);
  auto preparing = add_run("e3", app::WorkflowRuntimeState::preparing);
  auto stopping = add_run("e4", app::WorkflowRuntimeState::stopping);
  (void)add_run("gone", app::WorkflowRuntimeState::running, false);
  // Drops the lines from the idle case, so the failure count below belongs to the second code
  // alone.
  capture.clear();
  EXPECT_EQ(result_of(sim, 2, cs::CodeEntered{"XYZ9", "s1"}), "9ZYX");
  // The trigger carries the code as typed, whereas the reply to the device is the reversed "9ZYX".
  const auto expected = WorkflowTrigger::keypad_code({kTablet, "s1", "XYZ9"});
  EXPECT_EQ(drain(first), std::vector<WorkflowTrigger>{expected});
  EXPECT_EQ(drain(second), std::vector<WorkflowTrigger>{expected});
  EXPECT_TRUE(drain(preparing).empty());
  EXPECT_TRUE(drain(stopping).empty());
  auto failed = with_message(capture, "Failed to forward keypad trigger");
  // Exactly one failure, for the run without a receiver. It did not keep e1 and e2 from getting
  // their trigger, and the preparing and stopping runs cause no failure line because they are not
  // sent to.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(fields_of(failed[0])["run_id"], "run-gone");
  EXPECT_EQ(fields_of(failed[0])["experience_id"], "gone");
  // The code itself is never written to the log.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("XYZ9"), std::string::npos) << line;
  // An empty code is valid input: it reverses to an empty reply and still counts as a trigger, as
  // the next check shows.
  EXPECT_EQ(result_of(sim, 3, cs::CodeEntered{"", "s1"}), "");

  // Besides checking the trigger of the empty code, this empties the queue so that the screen
  // trigger below stands alone.
  EXPECT_TRUE(drain(first).size() == 1);
  (void)result_of(sim, 4, cs::ScreenCompleted{"s2"});
  EXPECT_EQ(drain(first), std::vector<WorkflowTrigger>{WorkflowTrigger::screen_completed({kTablet, "s2"})});
}

TEST_F(ControllerServiceTest, StartRequestEmitsOnlyTheTwoMembers) {
  auto& sim = ready(kTablet, "Tablet");
  // Connecting the device may already have sent events to the page; they are dropped so that the
  // test sees what the request caused.
  clear_page_events();
  (void)result_of(sim, 1, cs::StartWorkflow{"exp-7"});
  auto events = shell.payloads("start-workflow");
  ASSERT_EQ(events.size(), 1u);
  // Comparing the whole text rather than single fields makes the test fail if another member is
  // added to the payload.
  EXPECT_EQ(events[0].dump(), R"({"experienceId":"exp-7","sourceDeviceId":"11223344"})");
}

TEST_F(ControllerServiceTest, FacesGoToEachOutputOnceAndASilentOutputOnlyCostsItsDeadline) {
  auto& tracker = ready(kTablet, "Tablet");
  auto& out_a = ready("AAAA0001", "Tablet");
  auto& out_b = ready("AAAA0002", "AndroidTV");
  (void)result_of(tracker, 1, cs::FacesUpdate{{shared::FaceData{0.5, 0.5, 1.0, 3}}});
  // With no claims registered, the faces go nowhere. The empty check comes first because back() on
  // an empty list is undefined.
  EXPECT_TRUE(out_a.calls().empty() || out_a.calls().back().method != shared::device_method_index<shared::device_service::UpdateFaceData>);

  // Counts just the face updates, since a device's call list may also hold calls from connecting.
  auto count_faces = [](test_peers::SimDevice& d) {
    std::size_t n = 0;
    for (auto& c : d.calls()) n += c.method == shared::device_method_index<shared::device_service::UpdateFaceData>;
    return n;
  };
  {
    // The block releases the state lock before the next calls, which need the same claims; holding
    // it while waiting for a reply could block the handler.
    auto s = app::lock_app_state(*app);
    auto& claims = s->face_tracking_claims[kTablet];
    claims["r:1"] = app::FaceTrackingClaim{"r", "1", "AAAA0001", nullptr, false};
    claims["r:2"] = app::FaceTrackingClaim{"r", "2", "AAAA0001", nullptr, false};
    claims["r:3"] = app::FaceTrackingClaim{"r", "3", "AAAA0002", nullptr, false};
    claims["r:4"] = app::FaceTrackingClaim{"r", "4", "FFFF0009", nullptr, false};  // no record
  }
  // Four claims shrink to three outputs, because r:1 and r:2 both name AAAA0001. FFFF0009 is
  // listed although it has no record; this step doesn't look at the device records.
  EXPECT_EQ(face_tracking_outputs(*app, kTablet), (std::vector<std::string>{"AAAA0001", "AAAA0002", "FFFF0009"}));
  const std::vector<shared::FaceData> faces = {shared::FaceData{0.25, 0.75, 2.0, 5}};
  (void)result_of(tracker, 2, cs::FacesUpdate{faces});
  // One update despite two claims on the same output: a display is addressed once per report, not
  // once per claim.
  EXPECT_EQ(count_faces(out_a), 1u);
  EXPECT_EQ(count_faces(out_b), 1u);
  EXPECT_EQ(std::get<shared::device_service::UpdateFaceData>(out_a.calls().back().request).faces, faces);

  diagnostics::LogCapture capture;
  // From here on out_a receives the call but never answers, so the forwarding can move on only
  // when its deadline expires.
  out_a.on<shared::device_service::UpdateFaceData>(test_peers::SimReply::silence());
  // The tracker allows 30 seconds, so its own request outlives the 10.5 seconds spent on the
  // silent output.
  ASSERT_TRUE(tracker.send_console_request(3, cs::FacesUpdate{faces}, seconds(30)));
  ASSERT_TRUE(eventually([&] { return count_faces(out_a) == 2; }));
  EXPECT_EQ(count_faces(out_b), 1u);  // waits for the silent device first
  // Moves the clock past the deadline of the call to out_a, after which out_b gets its second
  // update.
  advance(std::chrono::milliseconds(10500));
  ASSERT_TRUE(eventually([&] { return count_faces(out_b) == 2; }));
  (void)reply(tracker, 3);
  auto failed = with_message(capture, "Failed forwarding face tracking update");
  // The single line is for the silent display. The claim on FFFF0009 adds no line with this
  // message, although that device can't be reached.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(fields_of(failed[0])["output_device_id"], "AAAA0001");
  EXPECT_EQ(fields_of(failed[0])["tracking_device_id"], kTablet);
  EXPECT_EQ(fields_of(failed[0])["error"], "the request exceeded its deadline");
}

TEST_F(ControllerServiceTest, ReportsOfAnotherConnectionAreFenced) {
  auto& sim = ready(kBox, "RaspberryPi5");
  // The id this session was given when it connected. The test moves the record away from it and
  // back, while the session itself stays the same.
  const std::uint64_t live = connection_of(kBox);
  shared::SensorSnapshot snapshot;
  snapshot.revision = 3;
  snapshot.switches["s1"] = shared::SensorSample<bool>{1, true};
  EXPECT_EQ(result_of(sim, 1, cs::SensorSnapshot{snapshot}), shared::Outcome<std::uint64_t>(3u));
  // The capabilities are derived from the snapshot: one entry in switches gives a count of 1.
  EXPECT_EQ(record(kBox)->capabilities->switches, 1u);

  // The record moves to a newer connection while this session still talks.
  update_device_status(*app, kBox, [live](app::DeviceEntry& r) { attach_sensors_to_connection(r.sensors, live + 50); });
  const auto status = cs::DeviceStatus{shared::battery_status::Battery{42}, shared::CameraAvailability::Both,
                                       shared::DeviceOrientation::rotate180, "Other", std::nullopt, std::nullopt};
  ASSERT_TRUE(sim.send_console_request_on(0, 2, status));
  (void)reply(sim, 2);
  // The report is answered but not applied, so the device sees a normal reply while the record
  // keeps its earlier text.
  EXPECT_EQ(record(kBox)->default_screen_text, "No Screen Selected");
  // Revision 4 is newer than the accepted 3, so the rejection below comes from the connection and
  // not from an old revision.
  snapshot.revision = 4;
  EXPECT_EQ(result_of(sim, 3, cs::SensorSnapshot{snapshot}).error(), "Sensor snapshot belongs to a retired connection");
  (void)result_of(sim, 4, cs::BackgroundAudioFinished{"a9", shared::background_audio_result::Stopped{}});
  {
    std::lock_guard l(seen.m);
    // The audio report is passed on with the id of the connection it came in on, not the record's
    // live + 50, so the service that receives it can judge whether it is current.
    EXPECT_EQ(seen.audio, std::vector<std::string>{kBox + ":" + std::to_string(live) + ":a9"});
  }

  // Back on this connection the report applies; a removed record answers "no longer connected".
  update_device_status(*app, kBox, [live](app::DeviceEntry& r) { attach_sensors_to_connection(r.sensors, live); });
  (void)result_of(sim, 5, status);
  // The same report that was ignored before takes effect now, which shows that the connection id
  // alone made the difference.
  EXPECT_EQ(record(kBox)->default_screen_text, "Other");
  // Removes the record while the link is still up, which leads to a different error from the one
  // for a retired connection.
  app::lock_app_state(*app)->devices.erase(kBox);
  EXPECT_EQ(result_of(sim, 6, cs::SensorSnapshot{snapshot}).error(), "Sensor device is no longer connected");
}

TEST_F(ControllerServiceTest, SnapshotTriggersOnlyOnChangeAndStatusWaitsForTheBackEndPolicy) {
  auto& sim = ready(kBox, "RaspberryPi5");
  auto run = add_run("e1", app::WorkflowRuntimeState::running);
  diagnostics::LogCapture capture("debug");
  shared::SensorSnapshot snapshot;
  snapshot.revision = 1;
  // The switch is off in this first snapshot. It still triggers, since a switch that was not known
  // before counts as a change.
  snapshot.switches["s1"] = shared::SensorSample<bool>{1, false};
  (void)result_of(sim, 1, cs::SensorSnapshot{snapshot});
  EXPECT_EQ(drain(run), std::vector<WorkflowTrigger>{WorkflowTrigger::device_changed({kBox})});
  (void)result_of(sim, 2, cs::SensorSnapshot{snapshot});  // the same again: no change
  // The repeated snapshot carries the same revision and values, so no trigger is sent.
  EXPECT_TRUE(drain(run).empty());
  auto applied = with_message(capture, "Accepted sensor snapshot");
  // Both snapshots are accepted, the second again with revision 1. Sending the same revision twice
  // is therefore not an error; it merely has no effect on runs.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(fields_of(applied[1])["revision"], 1);
  EXPECT_EQ(fields_of(applied[1])["connection_id"], connection_of(kBox));

  // Makes the back end policy take 5 seconds of test clock, long enough to look at the record
  // while the status report is still being handled.
  seen.enforce_delay = seconds(5);
  ASSERT_TRUE(sim.send_console_request(3, cs::DeviceStatus{shared::battery_status::Battery{9},
                                                           shared::CameraAvailability::None,
                                                           shared::DeviceOrientation::default_, "T", std::nullopt,
                                                           shared::WifiSignal{-60}}));
  // Gives the handler real time to reach the policy; the test clock stands still, so it can't get
  // past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing of the report may be stored before the policy has finished, so the battery is still
  // unknown.
  EXPECT_EQ(record(kBox)->battery_status, shared::BatteryStatus(shared::battery_status::Unknown{}));
  // Six seconds exceed the 5 second delay. The reply is awaited next because the record is updated
  // by the time it arrives.
  advance(seconds(6));
  (void)reply(sim, 3);
  EXPECT_EQ(record(kBox)->battery_status, shared::BatteryStatus(shared::battery_status::Battery{9}));
  EXPECT_EQ(record(kBox)->wifi_signal, shared::WifiSignal{-60});
}

TEST_F(ControllerServiceTest, AStatusReportThatChangesNothingSendsThePageNothing) {
  auto& sim = ready(kBox, "RaspberryPi5");
  clear_page_events();
  // Only the signal strength varies between the reports, so a further page event can be put down
  // to that one value.
  auto status = [](std::int16_t dbm) {
    return cs::DeviceStatus{shared::battery_status::Battery{70}, shared::CameraAvailability::None,
                            shared::DeviceOrientation::default_, "T", std::nullopt, shared::WifiSignal{dbm}};
  };
  // Counts the updates since clear_page_events; without that call the ones from connecting would
  // be included.
  auto published = [&] { return shell.payloads("devices-updated").size(); };
  (void)result_of(sim, 1, status(-60));
  // The first report differs from what connecting left in the record and is published once, not
  // once per changed field.
  EXPECT_EQ(published(), 1u);
  (void)result_of(sim, 2, status(-60));
  (void)result_of(sim, 3, status(-60));
  // Two identical reports later the count is still 1.
  EXPECT_EQ(published(), 1u);
  (void)result_of(sim, 4, status(-61));
  // A difference of 1 dBm is enough for a new update; changes are not rounded or grouped.
  ASSERT_EQ(published(), 2u);
  EXPECT_EQ(shell.newest_devices_update()["devices"][kBox]["wifi_signal"]["dbm"], -61);
}

TEST_F(ControllerServiceTest, UsageStatesAreFencedByVersionAndReloadAnIdleDisplayOnce) {
  auto& sim = ready(kTablet, "Tablet");
  diagnostics::LogCapture capture;
  // The version the record holds after connecting. The reports below are numbered relative to it,
  // so the test doesn't depend on its actual value.
  const std::uint64_t known = record(kTablet)->usage_version;
  (void)result_of(sim, 1, cs::DeviceUsageStateUpdated{shared::DeviceUsageState{"exp", "Controller-test", {}, {}, known}});
  auto stale = with_message(capture, "Ignoring stale device usage update");
  // An equal version is already stale: a report needs a higher one to be applied. The log
  // therefore shows the same number as incoming and current.
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(fields_of(stale[0])["incoming_version"], known);
  EXPECT_EQ(fields_of(stale[0])["current_version"], known);
  EXPECT_FALSE(record(kTablet)->running_experience);

  (void)result_of(sim, 2, cs::DeviceUsageStateUpdated{shared::DeviceUsageState{"exp", "Controller-test", "Controller-test", "room", known + 1}});
  // known + 1 is the first version to pass the fence, and it sets the running experience.
  EXPECT_EQ(record(kTablet)->running_experience, "exp");
  const auto reloads = [&] {
    std::lock_guard l(seen.m);
    return seen.reloads;
  };
  // The device is now running an experience, which gives no reason to reload.
  EXPECT_EQ(reloads(), 0);
  (void)result_of(sim, 3, cs::DeviceUsageStateUpdated{shared::DeviceUsageState{{}, {}, "Controller-test", "room", known + 2}});
  // Version known + 2 clears the experience, and the display becomes idle. The reload may start
  // after the reply has been sent, hence the wait.
  ASSERT_TRUE(eventually([&] { return reloads() == 1; }));
  (void)result_of(sim, 4, cs::DeviceUsageStateUpdated{shared::DeviceUsageState{{}, "x", "Controller-test", "room", known + 3}});
  (void)result_of(sim, 5, cs::DeviceUsageStateUpdated{shared::DeviceUsageState{{}, {}, "Other", "room", known + 4}});
  // The last two reports leave the display idle and change other members, "x" in one and "Other"
  // in the next. The pause gives a wrongly started reload time to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reloads(), 1);
}

TEST_F(ControllerServiceTest, InferenceResultsGoToRunningRunsAndFeedback) {
  auto& sim = ready(kBox, "RaspberryPi5");
  (void)add_run("e1", app::WorkflowRuntimeState::running);
  (void)add_run("e2", app::WorkflowRuntimeState::running);
  (void)add_run("e3", app::WorkflowRuntimeState::preparing);
  diagnostics::LogCapture capture("debug");
  shared::CameraInferenceResult result;
  result.frame_id = 12;
  result.frame_width = 640;
  result.frame_height = 480;
  // A repeated class, a lower one after a higher one, and 85 together exercise how the classes are
  // reduced for feedback.
  for (std::uint32_t id : {2u, 0u, 2u, 85u}) result.detections.push_back(shared::CameraInferenceDetection{id});
  (void)result_of(sim, 1, cs::CameraInferenceResult{result});
  // Both running runs get the full result, duplicates and 85 included, paired with the id of the
  // device it came from.
  for (const char* e : {"e1", "e2"}) {
    auto got = inference_receivers.at(e).try_recv();
    ASSERT_TRUE(got) << e;
    EXPECT_EQ(got->first, kBox);
    EXPECT_EQ(got->second, result);
  }
  // The run in preparation has a receiver too, so an empty queue means it was skipped and not that
  // nobody was listening.
  EXPECT_FALSE(inference_receivers.at("e3").try_recv());
  {
    std::lock_guard l(seen.m);
    // Ids 2, 0, 2, 85 become 0, 2: sorted, without repeats, and without 85.
    EXPECT_EQ(seen.feedback, (std::vector<std::vector<std::uint32_t>>{{0, 2}}));
  }
  auto logged = with_message(capture, "Received camera inference result");
  ASSERT_EQ(logged.size(), 1u);
  // The field frame_size holds the width; the height is logged separately.
  EXPECT_EQ(fields_of(logged[0])["frame_size"], 640);
  EXPECT_EQ(fields_of(logged[0])["frame_height"], 480);
  // Counts the detections as received, so the repeated 2 and the 85 are included.
  EXPECT_EQ(fields_of(logged[0])["detection_count"], 4);
}

TEST_F(ControllerServiceTest, CameraSignallingEmitsOneEventEach) {
  auto& sim = ready(kBox, "RaspberryPi5");
  clear_page_events();
  diagnostics::LogCapture capture("debug");
  (void)result_of(sim, 1, cs::CameraStreamOffer{"s9", {shared::WebRtcSdpType::offer, "v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 H264/90000\r\n"}});
  (void)result_of(sim, 2, cs::CameraStreamIceCandidate{"s9", {"candidate:1 1 udp 5 127.0.0.1 9 typ host", 0, "0"}});
  (void)result_of(sim, 3, cs::CameraStreamStateUpdated{"s9", {shared::CameraStreamStatus::failed, "gone"}});
  auto offer = shell.payloads("camera-stream-offer");
  auto ice = shell.payloads("camera-stream-ice-candidate");
  auto state = shell.payloads("camera-stream-state");
  ASSERT_EQ(offer.size(), 1u);
  ASSERT_EQ(ice.size(), 1u);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(offer[0]["deviceId"], kBox);
  EXPECT_EQ(offer[0]["sessionId"], "s9");
  EXPECT_EQ(ice[0]["candidate"]["candidate"], "candidate:1 1 udp 5 127.0.0.1 9 typ host");
  EXPECT_EQ(state[0]["state"]["status"], "failed");
  std::vector<std::string> sessions;
  // Diagnostic events cover other stages too, so they are filtered by stage. One session id is
  // then left for the offer, the candidate and the state.
  for (auto& r : capture.with_event("device.transport_diagnostic"))
    if (r.kv().value("stage", "") == "stream_event") sessions.push_back(r.kv()["stream_session_id"]);
  EXPECT_EQ(sessions, (std::vector<std::string>{"s9", "s9", "s9"}));
  // The text form used for a state that comes with a reason.
  EXPECT_EQ(describe_stream_state({shared::CameraStreamStatus::failed, "gone"}), "status=failed reason=gone");
}

}  // namespace
}  // namespace corvane::devices::test
