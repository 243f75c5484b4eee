// Runs through the command table: prepare, start, stop, jump and the statuses, with the real
// mutation worker, engine and step execution, and simulated tablets on loopback.
#include <gtest/gtest.h>

#include <random>

#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "app/mutation_queue.hpp"
#include "devices/device_test_support.hpp"
#include "runs/run_control.hpp"
#include "steps/step_execution.hpp"
#include "support/backend_fixture.hpp"

namespace corvane::runs {
namespace {

using namespace corvane::devices::test;
namespace ds = shared::device_service;
using Answer = platform::CommandAnswer;

// Device id in upper case. Some graphs below write it as "a1b2c3d4" and still expect this form in
// the locked set, so ids in node data are matched without regard to case.
const std::string kTablet = "A1B2C3D4";

// Puts the command table on top of the base fixture's app, runtime, shell and manual clock. A test
// acts through call() or dispatch() and then reads the result in three places: the run and device
// records, the shell's event payloads, and the calls that the simulated tablets recorded.
class RunControlTest : public DeviceLinkTest {
 public:
  RunControlTest() {
    // The two ends of one queue part ways here: the sender goes into the app's slot and the
    // receiver moves into the worker coroutine. Both must be in place before the first command,
    // because a command whose work goes through the queue is answered only once the worker has run
    // it.
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    install_run_control(*app);
  }
  ~RunControlTest() override {
    // A derived destructor runs before its base's, so the slot gives up its sender while the app
    // and the runtime of the base fixture still exist.
    app::install_mutation_sender_slot(*app).set(std::nullopt);
  }

  // Blocks the test thread until the command has answered. Nothing else moves the manual clock
  // meanwhile, so the loop adds 50 ms of virtual time for each 3 ms of real waiting. A pause of
  // 200 ms inside a command is thus over after four rounds. How many rounds are run depends on
  // real scheduling, so a test must not rely on the exact virtual time afterwards.
  Answer call(const std::string& name, const Json& args) {
    // The promise is shared because the callback may finish on a runtime thread while this frame
    // is already returning from get(). The callback's copy keeps it alive until set_value has
    // returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    while (future.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready) manual->advance(std::chrono::milliseconds(50));
    return future.get();
  }
  // A command answered without moving virtual time: what it samples of the clock is the fixture's.
  Answer call_at_rest(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    // Waits on the future alone, so this suits commands that answer without any timer. One that
    // sleeps on the manual clock would block here for good.
    return future.get();
  }
  // Both kinds of answer carry JSON text. An error's body is a JSON string, which is why tests can
  // compare body(a) directly with a plain message.
  static Json body(const Answer& a) { return Json::parse(a.body); }

  // Returns the new run's id, or an empty string after recording a failure, so callers check the
  // result before they go on. The edges are sent empty because the lock step does not judge the
  // graph's paths; a graph without an end node passes here and fails at the start.
  std::string prepare(const std::string& experience, const Json& nodes, const Json& source = nullptr) {
    auto a = call("lock_experience_devices",
                  Json{{"experienceId", experience}, {"sourceDeviceId", source}, {"nodes", nodes}, {"edges", Json::array()}});
    EXPECT_EQ(a.kind, Answer::Kind::json) << a.body;
    return a.kind == Answer::Kind::json ? body(a).get<std::string>() : "";
  }
  // A tablet connected through a real link, its first usage report applied.
  test_peers::SimDevice& tablet(const std::string& id) {
    auto& sim = add_device(id, true);
    EXPECT_TRUE(connect(known_device(id, "Tablet", sim)));
    // The link fills the record from its own coroutines, after connect() has returned. Without
    // this wait a test could begin before the client and the first usage state are stored, and a
    // lock would be refused for want of a client.
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
             r->usage_state_known;
    }));
    return sim;
  }
  template <class Method>
  static std::size_t count(const test_peers::SimDevice& sim) {
    // Counts requests as the tablet received them, so a release that is tried twice counts as two.
    // The simulator's list also holds the calls made while connecting, which the type test leaves
    // out unless they are of the same method.
    std::size_t n = 0;
    for (auto& c : sim.calls()) n += std::holds_alternative<Method>(c.request);
    return n;
  }
  std::optional<app::WorkflowRuntime> run_of(const std::string& experience) {
    // The record is copied out under the lock and the lock ends with this function, so a test can
    // compare fields at leisure. The copy does not follow later changes; call again to see them.
    // An empty result means that the experience has no run record.
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(experience);
    if (it == s->workflow_runtimes.end()) return std::nullopt;
    return it->second;
  }
  // A device record as the links leave it, without a link of its own.
  void known_record(const std::string& id, const std::string& type,
                    const std::function<void(app::DeviceEntry&)>& edit = {}) {
    auto e = app::make_device_entry(id, "Device " + id, type, boost::asio::ip::address_v4::loopback(), 1);
    e.connection_state = app::DeviceConnectionState::Connected;
    // The edit works on the local entry before it is put into the shared map, so running
    // coroutines never see a half-prepared record. An existing record with the same id is
    // replaced.
    if (edit) edit(e);
    app::lock_app_state(*app)->devices[id] = e;
  }
  // Runs a coroutine to its end while virtual time moves on.
  template <class T>
  T finish(Task<T> task) {
    // The future carries the coroutine's result or its exception, and get() rethrows the latter in
    // the test. The coroutine runs on the runtime's threads while this one moves the clock, so
    // pauses inside it end.
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
      manual->advance(std::chrono::milliseconds(50));
    return f.get();
  }
  // Starts a command and returns at once, without moving the clock. Two commands can so be under
  // way together, or the test can play the engine's part before it collects the answer with
  // wait().
  std::future<Answer> dispatch(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    return future;
  }
  // Collects an answer from dispatch(). Time moves for the whole app, so waiting for one command
  // also lets others that are still pending go on.
  Answer wait(std::future<Answer>& f) {
    while (f.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready)
      manual->advance(std::chrono::milliseconds(50));
    return f.get();
  }
  // Writes a run record straight into the state, past the prepare and start commands. This reaches
  // states such as stopping without an engine. The record has no locked devices, trigger sender or
  // engine command sender; tests that need one add it afterwards. An earlier record of the same
  // experience is replaced.
  void add_record(const std::string& experience, const std::string& run, app::WorkflowRuntimeState state,
                  const std::string& source = "") {
    app::WorkflowRuntime r;
    r.experience_id = experience;
    r.run_id = run;
    r.state = state;
    r.source_device_id = source;
    // The statuses include a snapshot of the timers, so a record made by hand needs a registry
    // too. It is built on the fixture's clock to keep its times virtual.
    r.timers = experience::ExperienceTimerRegistry::create(*clock);
    app::lock_app_state(*app)->workflow_runtimes[experience] = r;
  }
};

// A chain of start, t, t2 and e. The end node is needed because the engine refuses a graph whose
// end cannot be reached, and the second timer gives a jump a target beyond the first step.
Json timer_graph_nodes() {
  return Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                      Json{{"id", "t"}, {"type", "timer"}, {"data", Json{{"duration", 600}}}},
                      Json{{"id", "t2"}, {"type", "timer"}, {"data", Json{{"duration", 600}}}},
                      Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}}});
}
// Joins the nodes of timer_graph_nodes() by their ids, so the two functions have to be changed
// together. Leaving out edge 3, for example, would make e unreachable and the start would fail.
Json timer_graph_edges() {
  return Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t"}},
                      Json{{"id", "2"}, {"source", "t"}, {"target", "t2"}},
                      Json{{"id", "3"}, {"source", "t2"}, {"target", "e"}}});
}

TEST_F(RunControlTest, StatusesAreSortedByBytesAndCarryNullSourcesAndTimers) {
  EXPECT_EQ(body(call("get_workflow_runtime_statuses", Json::object())), Json::array());
  // The records go in as b, B, a1 and must come out as B, a1, b, since 'B' is 0x42, 'a' is 0x61
  // and 'b' is 0x62. An order that ignores case would put a1 first, so these ids tell the two
  // apart.
  add_record("b", "r-b", app::WorkflowRuntimeState::running);
  add_record("B", "r-B", app::WorkflowRuntimeState::preparing, kTablet);
  add_record("a1", "r-a1", app::WorkflowRuntimeState::stopping);
  auto list = body(call("get_workflow_runtime_statuses", Json::object()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["experienceId"], "B");
  EXPECT_EQ(list[0]["state"], "preparing");
  EXPECT_EQ(list[0]["sourceDeviceId"], kTablet);
  EXPECT_EQ(list[1]["experienceId"], "a1");
  EXPECT_EQ(list[1]["state"], "stopping");
  EXPECT_EQ(list[2]["experienceId"], "b");
  EXPECT_TRUE(list[2].contains("sourceDeviceId") && list[2]["sourceDeviceId"].is_null());
  EXPECT_TRUE(list[2]["timerSnapshot"].contains("revision"));
  // The keys are compared in the order in which they are written. Here state stands before
  // sourceDeviceId, which alphabetical order would reverse, so the check fails if the answer is
  // built with sorted keys.
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"experienceId", "runId", "state", "sourceDeviceId", "timerSnapshot"}));
  // Of the three records one is running. The preparing and the stopping one appear in the statuses
  // but not in this list.
  EXPECT_EQ(body(call("get_running_experiences", Json::object())), Json::array({"b"}));
}

// The statuses as the page's readers are tested against them
// (frontend/src/lib/service/contract/answers.test.ts).
TEST_F(RunControlTest, StatusAnswersAreWhatTheFixtureHolds) {
  // One record has a source tablet and the other has none, so the fixture holds both forms of
  // sourceDeviceId, the string and the null.
  add_record("exp-running", "run-1", app::WorkflowRuntimeState::running, kTablet);
  add_record("exp-preparing", "run-2", app::WorkflowRuntimeState::preparing);
  Json now = Json::object();
  // The snapshot depends on the clock. With call() the number of 50 ms steps would vary from one
  // test run to the next, and the answer could not be compared with a stored file.
  now["get_workflow_runtime_statuses"] = body(call_at_rest("get_workflow_runtime_statuses", Json::object()));
  test_support::expect_backend_fixture(std::string(CORVANE_RUNS_FIXTURES) + "/command_answers.json", now);
}

TEST_F(RunControlTest, RefusalsOfStopJumpStartAndUnlockLeaveRecordsAlone) {
  add_record("prep", "r-prep", app::WorkflowRuntimeState::preparing);
  add_record("stop", "r-stop", app::WorkflowRuntimeState::stopping);
  struct Case {
    std::string command;
    Json args;
    Answer::Kind kind;
    Json answer;
  };
  // This text is expected even where the run id matches the record. In the table below, r-prep and
  // r-stop are the right ids, but their runs are not in the running state, and the jump reports
  // that as a stale request. An experience with no record at all gets the other message.
  const auto stale_jump = [](const std::string& run, const std::string& exp) {
    return Json("Rejected stale jump request. expected_run_id=" + run + ", expected_experience_id=" + exp);
  };
  // A stop answers false for an unknown experience, a wrong run id and a run that is still
  // preparing, but true for one already stopping, so repeating a stop does no harm. A start with a
  // wrong run id hears about the id. An unlock that matches no current run answers null, the same
  // as a successful one.
  std::vector<Case> cases{
      {"stop_workflow", Json{{"expectedRunId", "x"}, {"expectedExperienceId", "none"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "old"}, {"expectedExperienceId", "prep"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "r-prep"}, {"expectedExperienceId", "prep"}}, Answer::Kind::json, false},
      {"stop_workflow", Json{{"expectedRunId", "r-stop"}, {"expectedExperienceId", "stop"}}, Answer::Kind::json, true},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "x"}, {"expectedExperienceId", "none"}},
       Answer::Kind::error, "Cannot jump while experience is not running."},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r-prep"}, {"expectedExperienceId", "prep"}},
       Answer::Kind::error, stale_jump("r-prep", "prep")},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r-stop"}, {"expectedExperienceId", "stop"}},
       Answer::Kind::error, stale_jump("r-stop", "stop")},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "none"}, {"runId", "x"}},
       Answer::Kind::error, "Devices must be locked before starting experience."},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "prep"}, {"runId", "old"}},
       Answer::Kind::error, "Rejected stale start request. experience_id=prep, expected_run_id=old, active_run_id=r-prep"},
      {"start_workflow",
       Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "stop"}, {"runId", "r-stop"}},
       Answer::Kind::error, "Cannot start experience while its runtime is stopping."},
      {"unlock_experience_devices", Json{{"experienceId", "none"}, {"runId", "x"}}, Answer::Kind::json, nullptr},
      {"unlock_experience_devices", Json{{"experienceId", "prep"}, {"runId", "old"}}, Answer::Kind::json, nullptr},
  };
  // The cases share the two records and run in turn. A command that changed or removed one would
  // alter the answers of later cases, and the states are compared once more after the loop.
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.kind, c.kind) << c.command << " " << c.args << " -> " << a.body;
    EXPECT_EQ(body(a), c.answer) << c.command << " " << c.args;
  }
  EXPECT_EQ(run_of("prep")->state, app::WorkflowRuntimeState::preparing);
  EXPECT_EQ(run_of("stop")->state, app::WorkflowRuntimeState::stopping);
}

TEST_F(RunControlTest, ArgumentErrorsAreAnsweredBeforeAnyRecord) {
  struct Case {
    std::string command;
    Json args;
  };
  // Two sorts of bad arguments: values of the wrong type, such as 3 for an experience id or "x"
  // for the nodes, and required keys left out, such as runId. The kind of the answer is checked
  // but not its text.
  std::vector<Case> cases{
      {"lock_experience_devices", Json{{"experienceId", 3}, {"nodes", Json::array()}, {"edges", Json::array()}}},
      {"lock_experience_devices", Json{{"experienceId", "e"}, {"nodes", "x"}, {"edges", Json::array()}}},
      {"start_workflow", Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"experienceId", "e"}}},
      {"stop_workflow", Json{{"expectedRunId", 1}, {"expectedExperienceId", "e"}}},
      {"jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "r"}}},
      {"unlock_experience_devices", Json{{"experienceId", "e"}}},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::error) << c.command << " " << c.args << " -> " << a.body;
  }
  // Lock is the command that creates records, so an empty map shows that its arguments were read
  // in full before one was inserted.
  EXPECT_TRUE(app::lock_app_state(*app)->workflow_runtimes.empty());
}

TEST_F(RunControlTest, ARunIsPreparedStartedJumpedAndStopped) {
  const auto run = prepare("exp", timer_graph_nodes());
  // An empty string from prepare() would fail this length check and end the test here, before the
  // commands below are sent with no run id.
  ASSERT_EQ(run.size(), 36u);
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::preparing);
  // A second prepare of the same experience is refused while the first is current.
  auto again = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                    {"nodes", timer_graph_nodes()}, {"edges", Json::array()}});
  EXPECT_EQ(body(again), "This experience is already preparing or running.");

  auto started = call("start_workflow", Json{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()},
                                             {"experienceId", "exp"}, {"runId", run}});
  ASSERT_EQ(started.kind, Answer::Kind::json) << started.body;
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::running);
  // Read without waiting, because the announcement has to be out by the time the start command
  // answers. The step and timer events come from the engine as it runs on, so those are polled
  // for.
  auto announced = shell.payloads("workflow-started");
  ASSERT_EQ(announced.size(), 1u);
  // A run without a source tablet announces an explicit null. Leaving the key out would not
  // compare equal.
  EXPECT_EQ(announced[0], (Json{{"experienceId", "exp"}, {"runId", run}, {"sourceDeviceId", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !shell.payloads("step-started").empty(); }));
  ASSERT_TRUE(eventually([&] { return !shell.payloads("timer-state-changed").empty(); }));
  auto timer_event = shell.payloads("timer-state-changed").front();
  EXPECT_EQ(timer_event["experienceId"], "exp");
  EXPECT_EQ(timer_event["runId"], run);
  EXPECT_TRUE(timer_event["revision"].is_number_unsigned());

  auto jumped = call("jump_to_step", Json{{"stepId", "t2"}, {"expectedRunId", run}, {"expectedExperienceId", "exp"}});
  EXPECT_EQ(jumped.kind, Answer::Kind::json) << jumped.body;
  // The list also holds steps that began before the jump, so it is searched for t2. The jump's
  // answer says that the engine took the request, and the event may still follow.
  ASSERT_TRUE(eventually([&] {
    for (auto& p : shell.payloads("step-started"))
      if (p["stepId"] == "t2") return true;
    return false;
  }));
  auto stale = call("jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", "old"}, {"expectedExperienceId", "exp"}});
  EXPECT_EQ(body(stale), "Rejected stale jump request. expected_run_id=old, expected_experience_id=exp");

  // True means that the running engine heard the stop. The run ends afterwards in its own time,
  // hence the waits for the event and the record below.
  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}})), true);
  ASSERT_TRUE(eventually([&] { return !shell.payloads("workflow-stopped").empty(); }));
  EXPECT_EQ(shell.payloads("workflow-stopped")[0], (Json{{"experienceId", "exp"}, {"runId", run}}));
  // The event and the removal of the record are separate steps, so seeing the first does not yet
  // mean that the record is gone.
  EXPECT_TRUE(eventually([&] { return !run_of("exp"); }));
  // Undelivered and duplicate stops after the end find no run.
  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}})), false);
}

TEST_F(RunControlTest, AFailedEngineBuildReleasesTheRunAndAnnouncesNothing) {
  // There is no end node, so the engine build must fail. Preparing accepts the same nodes, which
  // puts the failure in the start command, after the run already has a record.
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                            Json{{"id", "t"}, {"type", "timer"}, {"data", Json{{"duration", 1}}}}});
  const auto run = prepare("exp", nodes);
  auto started = call("start_workflow", Json{{"nodes", nodes}, {"edges", Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "t"}}})},
                                             {"experienceId", "exp"}, {"runId", run}});
  ASSERT_EQ(started.kind, Answer::Kind::error);
  EXPECT_EQ(body(started), "Cannot start experience: The ending point must be reachable.");
  // A failed build removes the record, so the experience has to be prepared again. This differs
  // from a start refused over its nodes or devices, which leaves the run preparing.
  EXPECT_FALSE(run_of("exp"));
  EXPECT_TRUE(shell.payloads("workflow-started").empty());
}

TEST_F(RunControlTest, TabletLocksAreTakenRecordedAndReleased) {
  auto& sim = add_device(kTablet, true);
  EXPECT_TRUE(connect(known_device(kTablet, "Tablet", sim)));
  ASSERT_TRUE(eventually([&] {
    auto r = record(kTablet);
    return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
           r->usage_state_known;
  }));
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                            Json{{"id", "v"}, {"type", "video"}, {"data", Json{{"device", "a1b2c3d4"}, {"hash", "h"}}}}});
  // The capture begins once the tablet is connected, so status changes from connecting do not mix
  // with those of the lock.
  diagnostics::LogCapture capture("debug");
  // The lock's mark and its release are device status changes, each with its line.
  const auto experience_change = [&] {
    Json last;
    for (auto& r : capture.with_event("device.status_changed"))
      if (r.kv()["device_id"] == kTablet && r.kv()["changes"].contains("experience_id"))
        last = r.kv()["changes"]["experience_id"];
    return last;
  };
  const auto run = prepare("exp", nodes, kTablet);
  ASSERT_FALSE(run.empty());
  // The tablet is named twice, as the source and in lower case in the video node, and still gives
  // one entry in upper case.
  EXPECT_EQ(run_of("exp")->locked_device_ids, (std::set<std::string>{kTablet}));
  EXPECT_EQ(record(kTablet)->running_experience, "exp");
  EXPECT_EQ(experience_change(), Json::parse(R"({"previous":null,"current":"exp"})"));
  // The same tablet cannot start a second experience.
  auto second = call("lock_experience_devices", Json{{"experienceId", "other"}, {"sourceDeviceId", kTablet},
                                                     {"nodes", Json::array()}, {"edges", Json::array()}});
  // This request has no nodes, so nothing in a graph can cause the refusal. It comes from the
  // source tablet, which already belongs to the active run.
  EXPECT_EQ(body(second), "This room tablet has already started an active experience.");

  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  EXPECT_FALSE(run_of("exp"));
  EXPECT_FALSE(record(kTablet)->running_experience);
  EXPECT_EQ(experience_change(), Json::parse(R"({"previous":"exp","current":null})"));
  // The tablet has to be told as well; clearing the record here would not free it. The loop keeps
  // the verdict of the last release request, which must name this experience.
  bool released = false;
  for (auto& c : sim.calls())
    if (auto* m = std::get_if<ds::ReleaseExperienceLock>(&c.request)) released = m->experience_id == "exp";
  EXPECT_TRUE(released);
}

TEST_F(RunControlTest, LockRefusalsEndTheAttemptWithTheirText) {
  auto& sim = add_device(kTablet, true);
  EXPECT_TRUE(connect(known_device(kTablet, "Tablet", sim)));
  ASSERT_TRUE(eventually([&] {
    auto r = record(kTablet);
    return r && r->device_client.has_value() && r->usage_state_known;
  }));
  struct Case {
    shared::ExperienceStartOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases{
      {shared::experience_start::RunningOtherExperience{"x"}, "Device 'Device A1B2C3D4' is running experience 'x'."},
      {shared::experience_start::RoomOwned{"c2"}, "Device 'Device A1B2C3D4' is room-owned by 'c2'."},
  };
  Json nodes = Json::array({Json{{"id", "v"}, {"type", "video"}, {"data", Json{{"device", kTablet}, {"hash", "h"}}}}});
  // Both cases use the same experience id. That works because a refused attempt removes its
  // record; one left behind would make the second case fail as already preparing.
  for (const auto& c : cases) {
    sim.on<ds::StartExperience>(
        test_peers::SimReply::value(shared::DeviceServiceResponse{shared::Reply<ds::StartExperience>{c.outcome}}));
    auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                  {"nodes", nodes}, {"edges", Json::array()}});
    EXPECT_EQ(body(a), c.text);
    EXPECT_FALSE(run_of("exp"));
  }
}

TEST_F(RunControlTest, TheUncertainLockAlertNamesDevicesInOrder) {
  std::unordered_map<std::string, app::DeviceEntry> devices;
  devices["AAAAAAAA"].display_name = "Lobby";
  // With no uncertain devices the function stays silent, so callers need not test for an empty
  // list first.
  emit_uncertain_lock_alert(*app, devices, {}, "e");
  EXPECT_TRUE(shell.payloads("error-notify").empty());
  // B has no entry in the map and appears by its id, while A appears by its display name. The
  // names keep the order of the list passed in: sorted ids would have given 'Lobby, BBBBBBBB'.
  emit_uncertain_lock_alert(*app, devices, {"BBBBBBBB", "AAAAAAAA"}, "e");
  auto toast = shell.payloads("error-notify");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0], "Critical: could not verify experience-lock rollback for 'BBBBBBBB, Lobby'. Manual lock "
                      "validation required.");
}

// The alert's mark goes through the device status update, so the change is in the log.
TEST_F(RunControlTest, TheUncertainLockMarkIsADeviceStatusChange) {
  diagnostics::LogCapture capture("debug");
  app::DeviceEntry entry;
  entry.device_id = "AAAAAAAA";
  entry.display_name = "Lobby";
  app::lock_app_state(*app)->devices["AAAAAAAA"] = entry;
  // The device is held twice: this map supplies the name for the text, while the mark is set on
  // the entry in the app state. The entry passed in is a copy and does not receive it.
  std::unordered_map<std::string, app::DeviceEntry> devices{{"AAAAAAAA", entry}};
  emit_uncertain_lock_alert(*app, devices, {"AAAAAAAA"}, "e");
  EXPECT_TRUE(app::lock_app_state(*app)->devices.at("AAAAAAAA").uncertain_lock);
  auto changed = capture.with_event("device.status_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].message, "Device status changed");
  EXPECT_EQ(changed[0].kv()["device_id"], "AAAAAAAA");
}

// A run's device that cannot be asked during the release: the alert speaks of the release.
TEST_F(RunControlTest, AnUnreachableDeviceAtReleaseIsAnUncertainRelease) {
  diagnostics::LogCapture capture("debug");
  add_record("exp", "r", app::WorkflowRuntimeState::stopping);
  // No device record exists for this id, so there is no client to ask and no display name, and the
  // alert falls back to the id.
  app::lock_app_state(*app)->workflow_runtimes.at("exp").locked_device_ids = {"CCCCCCCC"};
  // The release reports success although the device was never reached. An absent device would
  // otherwise block the end of a run, so the doubt goes into the alert and the log instead of the
  // result.
  EXPECT_EQ(finish(release_experience_locks_for_experience(*app, "exp", std::string("r"))), Outcome{});
  EXPECT_EQ(shell.payloads("error-notify"),
            std::vector<Json>{"Critical: could not verify experience-lock release for 'CCCCCCCC'. Manual lock "
                              "validation required."});
  auto alert = capture.with_event("lib.emit_uncertain_lock_alert");
  ASSERT_EQ(alert.size(), 1u);
  EXPECT_EQ(alert[0].message, "Could not verify experience-lock release");
  EXPECT_EQ(alert[0].kv()["device_ids"], "[\"CCCCCCCC\"]");
  EXPECT_EQ(alert[0].kv()["error"], "device not connected");
}

// Builds one video node for each id, with node ids such as vA1B2C3D4 that stay distinct. Video
// nodes make their device take an experience lock when it is a tablet, unlike the nodes of plugs.
Json videos_on(std::initializer_list<std::string> ids) {
  Json nodes = Json::array();
  for (const auto& id : ids)
    nodes.push_back(Json{{"id", "v" + id}, {"type", "video"}, {"data", Json{{"device", id}, {"hash", "h"}}}});
  return nodes;
}

TEST_F(RunControlTest, ARefusalRollsBackAndAlertsWhenTheRollbackIsNotConfirmed) {
  auto& first = tablet("A1B2C3D4");
  auto& second = tablet("B1B2C3D4");
  // The first tablet is locked before this one refuses, so the attempt has a lock to give back.
  // The refusal itself needs no release on the second tablet.
  second.on<ds::StartExperience>(test_peers::SimReply::value(shared::DeviceServiceResponse{
      shared::Reply<ds::StartExperience>{shared::experience_start::RunningOtherExperience{"x"}}}));
  first.on<ds::ReleaseExperienceLock>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
  // After two failed releases the usage state decides. It still names exp, so the rollback cannot
  // count as done; a report of no experience, or of another one, would have settled it.
  shared::DeviceUsageState usage;
  usage.running_experience = "exp";
  first.on<ds::GetUsageState>(
      test_peers::SimReply::value(shared::DeviceServiceResponse{shared::Reply<ds::GetUsageState>{usage}}));
  auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                {"nodes", videos_on({"A1B2C3D4", "B1B2C3D4"})}, {"edges", Json::array()}});
  EXPECT_EQ(body(a), "Device 'Device B1B2C3D4' is running experience 'x'. Rollback failed: Failed to roll back lock "
                     "on 'Device A1B2C3D4': device still reports running experience 'exp'");
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(first), 2u);  // the retry after 200 ms
  EXPECT_EQ(shell.payloads("error-notify"),
            std::vector<Json>{"Critical: could not verify experience-lock rollback for 'Device A1B2C3D4'. Manual lock "
                              "validation required."});
  EXPECT_TRUE(record("A1B2C3D4")->uncertain_lock);
  // The attempt ends and its record goes even though a lock may remain on the tablet. What stays
  // behind is the mark on the device record and the alert.
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(RunControlTest, ADeviceGoneAtReleaseCountsAsReleasedAndIsFlagged) {
  tablet(kTablet);
  const auto run = prepare("exp", videos_on({kTablet}));
  ASSERT_FALSE(run.empty());
  // Only the client is taken away. The run still lists the tablet as locked, so the unlock finds a
  // device that it must release but cannot call.
  app::lock_app_state(*app)->devices.at(kTablet).device_client.reset();
  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  EXPECT_FALSE(run_of("exp"));
  // Set against a release that the device denies, which keeps the run record for another try, a
  // device that cannot be called lets the run end and passes the doubt on as a mark.
  EXPECT_TRUE(record(kTablet)->uncertain_lock);
  EXPECT_EQ(shell.payloads("error-notify").size(), 1u);
}


// Every refusal the lock attempt makes before it calls a device, on records as the links keep them.
TEST_F(RunControlTest, LockRefusalsBeforeAnyDeviceCallLeaveNoRecord) {
  const std::string id = "C0FFEE01";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json nodes;
    std::string text;
  };
  // The inner lambda copies edit and id because it is run later, from the loop, when this call's
  // parameter no longer exists.
  const auto tablet_with = [&](std::function<void(app::DeviceEntry&)> edit) {
    return [=, this] { known_record(id, "Tablet", edit); };
  };
  // Each record passes the checks before the one it is meant to fail. The entry without a link is
  // otherwise in order and so reaches the last one, about the client. The camera case has no
  // device record at all and still hears about its rules, which shows that nodes are checked
  // before devices are looked up.
  const std::vector<Case> cases{
      {"unknown device", [] {}, videos_on({id}), "No device found: " + id},
      {"not connected",
       tablet_with([](app::DeviceEntry& e) { e.connection_state = app::DeviceConnectionState::Reconnecting; }),
       videos_on({id}), "Device 'Device " + id + "' is not connected."},
      {"a plug not connected",
       [&, this] {
         // A plug takes no lock, but its connection is required all the same, with the same text
         // as for a tablet.
         known_record(id, "Shelly Plug", [](app::DeviceEntry& e) {
           e.connection_state = app::DeviceConnectionState::Disconnected;
         });
       },
       Json::array({Json{{"id", "p"}, {"type", "prop_activation"}, {"data", Json{{"device", id}}}}}),
       "Device 'Device " + id + "' is not connected."},
      {"shows a room", tablet_with([](app::DeviceEntry& e) { e.room_display_room_id = "lobby"; }), videos_on({id}),
       "Device 'Device " + id + "' is currently assigned to a room display."},
      {"locked by another run",
       [&, this] {
         known_record(id, "Tablet");
         add_record("other", "r-other", app::WorkflowRuntimeState::running);
         app::lock_app_state(*app)->workflow_runtimes.at("other").locked_device_ids = {id};
       },
       videos_on({id}), "Device 'Device " + id + "' is locked by another preparing or running experience."},
      {"a room display of another console", tablet_with([](app::DeviceEntry& e) { e.room_display_owner = "c2"; }),
       videos_on({id}), "Device 'Device " + id + "' is currently in use as a room display by 'c2'."},
      {"running another experience", tablet_with([](app::DeviceEntry& e) { e.running_experience = "x"; }),
       videos_on({id}), "Device 'Device " + id + "' is running another experience."},
      {"no link", tablet_with({}), videos_on({id}),
       "Device 'Device " + id + "' is connected but has no RPC client for experience locking."},
      {"camera rules", [] {},
       Json::array({Json{{"id", "c"}, {"type", "camera_object_sensor"}, {"data", Json{{"device", id}}}}}),
       "node 'c' camera object sensor must have at least one object rule"},
  };
  for (const auto& c : cases) {
    {
      // Records of an earlier case would change the next one's refusal. The inner block ends the
      // state lock before arrange() and the command run, since both need to take it themselves.
      auto state = app::lock_app_state(*app);
      state->devices.clear();
      state->workflow_runtimes.clear();
    }
    c.arrange();
    auto a = call("lock_experience_devices",
                  Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr}, {"nodes", c.nodes}, {"edges", Json::array()}});
    EXPECT_EQ(a.kind, Answer::Kind::error) << c.name;
    EXPECT_EQ(body(a), c.text) << c.name;
    EXPECT_FALSE(run_of("exp")) << c.name;
    // A refusal must not leave the tablet marked with this experience. The mark "x" that one case
    // sets beforehand is allowed to stay.
    EXPECT_FALSE(record(id) && record(id)->running_experience == "exp") << c.name;
    if (c.name == "locked by another run") { EXPECT_TRUE(run_of("other")); }
  }
}

// Neither device has a client, and preparing succeeds, so no call to them is attempted. The run's
// locked set stays empty and its later release has nothing to ask of them.
TEST_F(RunControlTest, DevicesThatTakeNoLockOnlyHaveToBeConnected) {
  known_record("C0FFEE02", "Shelly Plug");
  known_record("C0FFEE03", "RaspberryPi5");
  Json nodes = Json::array({Json{{"id", "p"}, {"type", "prop_activation"}, {"data", Json{{"device", "c0ffee02"}}}},
                            Json{{"id", "r"}, {"type", "rfid_reader"}, {"data", Json{{"device", "C0FFEE03"}}}}});
  const auto run = prepare("exp", nodes);
  ASSERT_EQ(run.size(), 36u);
  EXPECT_TRUE(run_of("exp")->locked_device_ids.empty());
  // No device record was marked with the experience, so there is no change to announce.
  EXPECT_TRUE(shell.payloads("devices-updated").empty());
}

TEST_F(RunControlTest, AQueuedLockForARunNoLongerPreparingCallsNoDevice) {
  auto& sim = tablet(kTablet);
  // A queued request can go out of date in two ways: another run has taken the experience, or the
  // same run has moved on from preparing. The id and the state both have to match before a device
  // is called.
  for (auto [run, state] : {std::pair{"newer", app::WorkflowRuntimeState::preparing},
                            std::pair{"r", app::WorkflowRuntimeState::running}}) {
    add_record("exp", run, state);
    auto nodes = *experience::read_nodes(videos_on({kTablet}));
    // Called directly because the lock command would make its own record with a new run id, and
    // the request could then not be out of date.
    auto answer = finish(lock_experience_devices_internal(*app, "exp", "r", nodes));
    EXPECT_EQ(answer, std::unexpected(std::string("Queued lock request is no longer current. experience_id=exp, run_id=r")));
    EXPECT_EQ(run_of("exp")->run_id, run);
    EXPECT_EQ(run_of("exp")->state, state);
  }
  EXPECT_EQ(count<ds::StartExperience>(sim), 0u);
}

TEST_F(RunControlTest, AFailedLockCallRollsBackWhatWasLockedBeforeIt) {
  auto& first = tablet("A1B2C3D4");
  auto& second = tablet("B1B2C3D4");
  second.on<ds::StartExperience>(test_peers::SimReply::fail(shared::IoErrorKind::other, "gone"));
  // The command answers with this shared text. The simulator's own reason, "gone", does not reach
  // the caller.
  const std::string failure(shared::call_device_failure_text);
  auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                {"nodes", videos_on({"A1B2C3D4", "B1B2C3D4"})}, {"edges", Json::array()}});
  EXPECT_EQ(body(a), failure);
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(first), 1u);
  // The lock call to the second tablet failed, so it is not among the devices taken. Rolling back
  // covers those locked before it.
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(second), 0u);
  EXPECT_TRUE(shell.payloads("error-notify").empty());
  EXPECT_FALSE(record("A1B2C3D4")->running_experience);

  // The same with the rollback unconfirmed: both failures in one text, and the alert.
  first.on<ds::ReleaseExperienceLock>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
  first.on<ds::GetUsageState>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
  // The second tablet keeps its failing reply from above, so this attempt fails at the same point.
  // The first tablet now fails both release tries and the usage check, and nothing is left that
  // could confirm the rollback.
  a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                           {"nodes", videos_on({"A1B2C3D4", "B1B2C3D4"})}, {"edges", Json::array()}});
  EXPECT_EQ(body(a), failure + " (rollback failed: Failed to roll back lock on 'Device A1B2C3D4': release rpc failed (" +
                         failure + "), usage-state check failed (" + failure + "))");
  // The first attempt raised no alert, so this one belongs to the second.
  EXPECT_EQ(shell.payloads("error-notify").size(), 1u);
  EXPECT_TRUE(record("A1B2C3D4")->uncertain_lock);
  EXPECT_FALSE(run_of("exp"));
}

TEST_F(RunControlTest, ARunReplacedDuringTheLockGetsItsLocksBackAndKeepsTheNewerRecord) {
  auto& sim = tablet(kTablet);
  // The handler runs while the lock call is still out and gives the record another run id before
  // it replies. The tablet grants the lock, but the run that asked for it is no longer current
  // when the answer arrives.
  sim.respond(shared::device_method_index<ds::StartExperience>, [this](const shared::DeviceServiceRequest&) {
    app::lock_app_state(*app)->workflow_runtimes.at("exp").run_id = "newer";
    return test_peers::SimReply::value(
        shared::DeviceServiceResponse{shared::Reply<ds::StartExperience>{shared::experience_start::Locked{}}});
  });
  auto a = call("lock_experience_devices", Json{{"experienceId", "exp"}, {"sourceDeviceId", nullptr},
                                                {"nodes", videos_on({kTablet})}, {"edges", Json::array()}});
  ASSERT_EQ(a.kind, Answer::Kind::error);
  // The run id at the end of the text is newly made for this attempt and was never returned to the
  // test, so the beginning alone is compared.
  EXPECT_TRUE(body(a).get<std::string>().starts_with("Runtime state changed before lock completion. experience_id=exp, run_id="));
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(sim), 1u);
  EXPECT_EQ(run_of("exp")->run_id, "newer");
  // The lock went back to the tablet, and the newer run must not inherit the id of a device that
  // it does not hold.
  EXPECT_TRUE(run_of("exp")->locked_device_ids.empty());
}

// How one device's release is judged: a second try after 200 ms, then its usage state.
TEST_F(RunControlTest, AReleaseIsRetriedOnceThenJudgedByTheDevicesUsage) {
  using R = test_peers::SimReply;
  const std::string failure(shared::call_device_failure_text);
  const auto busy = R::fail(shared::IoErrorKind::other, "busy");
  const auto release = [](shared::ExperienceReleaseOutcome o) {
    return R::value(shared::DeviceServiceResponse{shared::Reply<ds::ReleaseExperienceLock>{std::move(o)}});
  };
  const auto usage = [](std::optional<std::string> running) {
    shared::DeviceUsageState u;
    u.running_experience = std::move(running);
    return R::value(shared::DeviceServiceResponse{shared::Reply<ds::GetUsageState>{u}});
  };
  struct Case {
    std::string name;
    std::vector<R> releases;
    R usage;
    std::string error;  // empty: released
    std::size_t release_calls, usage_calls;
  };
  // A reply that settles the matter ends the procedure, even a denial: one release and no usage
  // call. Where a failed reply could still be put right, the count is two. The usage reply is set
  // to fail in the cases that must not ask for it, so that relying on it would show.
  const std::vector<Case> cases{
      {"second try", {busy, release(shared::experience_release::Released{})}, busy, "", 2, 0},
      {"not held", {release(shared::experience_release::NotHeld{})}, busy, "", 1, 0},
      {"with a note", {release(shared::experience_release::ReleasedWithNote{"n"})}, busy, "", 1, 0},
      {"denied", {release(shared::experience_release::DeniedByOwner{"c2"})}, busy, "release denied by owner 'c2'", 1, 0},
      {"usage shows none", {busy}, usage(std::nullopt), "", 2, 1},
      {"usage shows another", {busy}, usage("other"), "", 2, 1},
      {"usage shows this one", {busy}, usage("exp"), "device still reports running experience 'exp'", 2, 1},
      {"usage unknown", {busy}, busy,
       "release rpc failed (" + failure + "), usage-state check failed (" + failure + ")", 2, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Starting at 10 keeps the number at two digits and the id at eight characters: D0000010,
    // D0000011 and so on. With a tablet of its own, a case starts without earlier replies or
    // marks.
    const std::string id = "D00000" + std::to_string(10 + n++);
    auto& sim = tablet(id);
    sim.on_sequence<ds::ReleaseExperienceLock>(c.releases);
    sim.on<ds::GetUsageState>(c.usage);
    // Calls made while the tablet was connecting lie before this index and stay out of the counts.
    const auto before = sim.calls().size();
    // With the first try failing at once, the last deadline lies about 10.2 s after this point:
    // the 200 ms pause and then 10 s. The limit of 12 s leaves room for the 50 ms steps of the
    // clock, yet would catch a longer deadline.
    const auto start = manual->steady_now();
    auto result = finish(verify_device_lock_release(*app, "exp", "Controller-test", *record(id)->device_client));
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.name;
    std::size_t releases = 0, usages = 0;
    auto calls = sim.calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      const bool is_release = std::holds_alternative<ds::ReleaseExperienceLock>(calls[i].request);
      // The link may make other calls of its own meanwhile, and these are neither counted nor
      // measured.
      if (!is_release && !std::holds_alternative<ds::GetUsageState>(calls[i].request)) continue;
      (is_release ? releases : usages) += 1;
      // Each call's deadline lies 10 s after it was made.
      EXPECT_LE(calls[i].context.deadline - start, std::chrono::seconds(12)) << c.name;
    }
    EXPECT_EQ(releases, c.release_calls) << c.name;
    EXPECT_EQ(usages, c.usage_calls) << c.name;
  }
}

TEST_F(RunControlTest, AReleaseWithFailuresKeepsTheUnreleasedDevicesForTheNextUnlock) {
  auto& first = tablet("A1B2C3D4");
  auto& second = tablet("B1B2C3D4");
  auto& third = tablet("C1B2C3D4");
  const auto run = prepare("exp", videos_on({"A1B2C3D4", "B1B2C3D4", "C1B2C3D4"}));
  ASSERT_FALSE(run.empty());
  // The outer two of three tablets refuse and the middle one keeps its normal reply. The second
  // failure in the answer shows that the loop goes on past the first one instead of stopping
  // there.
  for (auto* sim : {&first, &third}) {
    sim->on<ds::ReleaseExperienceLock>(test_peers::SimReply::value(shared::DeviceServiceResponse{
        shared::Reply<ds::ReleaseExperienceLock>{shared::experience_release::DeniedByOwner{"c2"}}}));
  }
  auto a = call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}});
  EXPECT_EQ(body(a), "Failed to release lock on 'Device A1B2C3D4': release denied by owner 'c2'\n"
                     "Failed to release lock on 'Device C1B2C3D4': release denied by owner 'c2'");
  // The released tablet leaves the set and the other two stay, so the record itself tells the next
  // unlock what is still to be done.
  EXPECT_EQ(run_of("exp")->locked_device_ids, (std::set<std::string>{"A1B2C3D4", "C1B2C3D4"}));
  EXPECT_FALSE(record("B1B2C3D4")->running_experience);
  EXPECT_EQ(record("A1B2C3D4")->running_experience, "exp");

  first.on<ds::ReleaseExperienceLock>(test_peers::SimReply::default_value());
  third.on<ds::ReleaseExperienceLock>(test_peers::SimReply::default_value());
  diagnostics::LogCapture capture;
  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  // Still one release from the first unlock. The second unlock asked the remaining two and left
  // this tablet alone.
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(second), 1u);
  EXPECT_FALSE(run_of("exp"));
  EXPECT_EQ(with_message(capture, "All devices released for experience; clearing runtime").size(), 1u);
}

TEST_F(RunControlTest, AnUnlockFencedOffByItsRunChangesNothing) {
  auto& first = tablet("A1B2C3D4");
  auto& second = tablet("B1B2C3D4");
  const auto run = prepare("exp", videos_on({"A1B2C3D4", "B1B2C3D4"}));
  ASSERT_FALSE(run.empty());
  {
    diagnostics::LogCapture capture;
    // Without a run id the release cannot tell whose locks it would free, so it does nothing. It
    // still reports success, and the log line is the trace that it leaves.
    EXPECT_EQ(finish(release_experience_locks_for_experience(*app, "exp", std::nullopt)), Outcome{});
    EXPECT_EQ(with_message(capture, "Rejected experience unlock without run identity").size(), 1u);
    EXPECT_EQ(run_of("exp")->locked_device_ids.size(), 2u);
  }
  // A newer run takes the record over while the first device is being released: the loop
  // stops before the next one and no device record is touched.
  first.respond(shared::device_method_index<ds::ReleaseExperienceLock>, [this](const shared::DeviceServiceRequest&) {
    app::lock_app_state(*app)->workflow_runtimes.at("exp").run_id = "newer";
    return test_peers::SimReply::default_value();
  });
  // The same handler on both tablets makes the test independent of which is asked first. Whichever
  // it is, the run id changes during that call and the sum of releases is one.
  second.respond(shared::device_method_index<ds::ReleaseExperienceLock>, [this](const shared::DeviceServiceRequest&) {
    app::lock_app_state(*app)->workflow_runtimes.at("exp").run_id = "newer";
    return test_peers::SimReply::default_value();
  });
  EXPECT_EQ(body(call("unlock_experience_devices", Json{{"experienceId", "exp"}, {"runId", run}})), nullptr);
  EXPECT_EQ(count<ds::ReleaseExperienceLock>(first) + count<ds::ReleaseExperienceLock>(second), 1u);
  EXPECT_EQ(run_of("exp")->run_id, "newer");
  EXPECT_EQ(run_of("exp")->locked_device_ids.size(), 2u);
  // Even the tablet that has just released keeps its mark. The marks are cleared for a run that is
  // still current, and after the takeover they count as the newer run's.
  EXPECT_EQ(record("A1B2C3D4")->running_experience, "exp");
  EXPECT_EQ(record("B1B2C3D4")->running_experience, "exp");
}

// The start's refusals of the graph and its devices; the record stays preparing.
TEST_F(RunControlTest, StartRefusalsOfNodesAndDevices) {
  // The four records differ in type or connection, and the cases below pick among them. Each is
  // connected except the last, which is still connecting.
  known_record("A0000001", "Tablet");
  known_record("A0000002", "RaspberryPi5");
  known_record("A0000003", "Camera Sensor");
  known_record("A0000004", "Tablet", [](app::DeviceEntry& e) { e.connection_state = app::DeviceConnectionState::Connecting; });
  const auto audio = [](const std::string& device, const std::string& hash, int volume) {
    return Json::array({Json{{"id", "a"}, {"type", "audio_playback"},
                             {"data", Json{{"device", device}, {"hash", hash}, {"volume_percent", volume}}}}});
  };
  struct Case {
    Json nodes;
    std::string text;
  };
  // DEADBEEF is a well-formed id without a record, so it counts as not connected, while zz is no
  // device id at all and is called invalid. The camera case uses zz too but fails on its rules,
  // which are therefore checked first. The volumes 0 and 201 lie just outside the permitted 1 to
  // 200.
  const std::vector<Case> cases{
      {videos_on({"DEADBEEF"}), "Device 'DEADBEEF' is not connected."},
      {videos_on({"A0000004"}), "Device 'A0000004' is not connected."},
      {Json::array({Json{{"id", "c"}, {"type", "camera_object_sensor"}, {"data", Json{{"device", "zz"}}}}}),
       "node 'c' camera object sensor must have at least one object rule"},
      {audio("zz", "h", 100), "node 'a' audio playback has invalid device"},
      {audio("A0000003", "h", 100), "node 'a' audio playback device is not audio capable"},
      {audio("A0000002", "h", 100), "node 'a' audio playback device has no USB audio output"},
      {audio("A0000001", "  ", 100), "node 'a' audio playback has no uploaded audio hash"},
      // No-break and ideographic spaces count as white space too.
      {audio("A0000001", "\u00a0\t\u3000", 100), "node 'a' audio playback has no uploaded audio hash"},
      {audio("A0000001", "h", 0), "node 'a' audio playback volume_percent must be between 1 and 200"},
      {audio("A0000001", "h", 201), "node 'a' audio playback volume_percent must be between 1 and 200"},
      {Json::array({Json{{"id", "r"}, {"type", "rfid_reader"}, {"data", Json{{"device", "zz"}}}}}),
       "node 'r' has invalid sensor device"},
  };
  // One record serves the whole table. That depends on a refusal leaving it preparing; if one
  // removed the record, the next case would hear that devices must be locked first.
  add_record("exp", "r", app::WorkflowRuntimeState::preparing);
  for (const auto& c : cases) {
    auto a = call("start_workflow", Json{{"nodes", c.nodes}, {"edges", Json::array()}, {"experienceId", "exp"}, {"runId", "r"}});
    EXPECT_EQ(a.kind, Answer::Kind::error) << c.text;
    EXPECT_EQ(body(a), c.text);
  }
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::preparing);
  EXPECT_TRUE(shell.payloads("workflow-started").empty());
}

TEST_F(RunControlTest, OfTwoStartsOfOneRunOneStartsIt) {
  const auto run = prepare("exp", timer_graph_nodes());
  const Json args{{"nodes", timer_graph_nodes()}, {"edges", timer_graph_edges()}, {"experienceId", "exp"}, {"runId", run}};
  // Both starts are sent before either is awaited, so they can overlap at any point. Sending the
  // second after the first had answered would test just the check for a running run.
  auto one = dispatch("start_workflow", args);
  auto two = dispatch("start_workflow", args);
  std::vector<Answer> answers{wait(one), wait(two)};
  std::size_t started = 0;
  for (const auto& a : answers) {
    if (a.kind == Answer::Kind::json) {
      ++started;
      continue;
    }
    const auto text = body(a).get<std::string>();
    // Which text the loser gets depends on how far the winner had come: the run changed before the
    // start, was already running, or changed just before it was entered as started. The test
    // accepts the three and fixes the number of winners.
    EXPECT_TRUE(text == "Experience runtime changed before start." ||
                text == "Cannot start experience while its runtime is running." ||
                text == "Runtime state changed before workflow start. experience_id=exp, run_id=" + run)
        << text;
  }
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(shell.payloads("workflow-started").size(), 1u);
  // The winner's engine is live, so the test stops it and waits for its record to go before the
  // fixture is taken down.
  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}})), true);
  EXPECT_TRUE(eventually([&] { return !run_of("exp"); }));
}

TEST_F(RunControlTest, AStopNobodyHearsPutsTheRunBackToRunning) {
  add_record("exp", "r", app::WorkflowRuntimeState::running);
  // The channel exists but nobody listens at its other end, as if the engine had gone. A sender
  // alone is therefore not enough for a stop to count as delivered.
  app::lock_app_state(*app)->workflow_runtimes.at("exp").trigger_sender.emplace(16);
  AppRunHost host(app);
  EXPECT_EQ(body(call("stop_workflow", Json{{"expectedRunId", "r"}, {"expectedExperienceId", "exp"}})), false);
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::running);
  // The request is withdrawn along with the state. A flag left set would make a run shown as
  // running look as if it had been asked to stop.
  EXPECT_FALSE(run_of("exp")->stop_requested);
  EXPECT_TRUE(host.is_run_active("exp", "r"));
}

// What a jump answers when the engine's end of the channel is missing, gone, or lets the
// request go unanswered (a run ending while the jump waits).
TEST_F(RunControlTest, AJumpTheEngineCannotAnswer) {
  const Json args{{"stepId", "t"}, {"expectedRunId", "r"}, {"expectedExperienceId", "exp"}};
  // The record is running and its ids match, so the jump gets past the stale check and fails on
  // the missing command sender.
  add_record("exp", "r", app::WorkflowRuntimeState::running);
  EXPECT_EQ(body(call("jump_to_step", args)), "Experience engine command channel unavailable.");
  {
    // The receiver dies with this block while the record keeps a copy of the sender. The next jump
    // so meets a channel that is present but closed.
    auto [sender, receiver] = make_bounded_queue<experience::JumpRequest>(experience::kUnbounded);
    app::lock_app_state(*app)->workflow_runtimes.at("exp").engine_command_sender = sender;
  }
  EXPECT_EQ(body(call("jump_to_step", args)), "Experience engine command channel closed.");
  auto [sender, receiver] = make_bounded_queue<experience::JumpRequest>(experience::kUnbounded);
  app::lock_app_state(*app)->workflow_runtimes.at("exp").engine_command_sender = sender;
  // Dispatched without waiting, because the jump cannot answer until the test has taken its
  // request from the queue. call() would block forever here.
  auto pending = dispatch("jump_to_step", args);
  auto request = run(receiver.recv());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->step_id, "t");
  // Destroying the request destroys its means of reply unused. The waiting jump notices that and
  // answers with an error rather than waiting on.
  request.reset();
  EXPECT_EQ(body(wait(pending)), "Experience engine dropped jump response.");
}
#include "../../fuzz/run_commands_fuzz_targets.hpp"

namespace corvane::runs {
namespace {

TEST_F(RunControlTest, ArbitraryArgumentsGetAValueOrAnError) {
  // The fixed seed makes the 60 generated inputs the same in each test run, so a failure can be
  // repeated.
  std::mt19937 random(21);
  const std::vector<Json> pieces{nullptr, 1, "x", "r", Json::array(), Json::object(), timer_graph_nodes(),
                                 timer_graph_edges(), true, -3.5};
  const std::vector<std::string> keys{"experienceId", "runId", "nodes", "edges", "sourceDeviceId", "stepId",
                                      "expectedRunId", "expectedExperienceId"};
  // Inputs that random objects do not produce: empty text, cut-off JSON, an array and a null in
  // place of an object, and a string holding a NUL character.
  std::vector<std::string> inputs{"", "{", "[]", "null", "{\"experienceId\":\"\\u0000\"}"};
  for (int i = 0; i < 60; ++i) {
    Json args = Json::object();
    // A key is left out about half the time and otherwise gets any piece, whether or not the type
    // fits. Valid node and edge lists are among the pieces, so some inputs get beyond the argument
    // checks.
    for (const auto& key : keys)
      if (random() % 2) args[key] = pieces[random() % pieces.size()];
    inputs.push_back(args.dump());
  }
  // The last argument lets the target move virtual time while it waits, in the same 50 ms steps as
  // call(), so that commands with pauses can finish.
  for (const auto& input : inputs)
    fuzz::fuzz_run_commands(*app, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                            [&] { manual->advance(std::chrono::milliseconds(50)); });
  // Whatever was prepared along the way can still be released.
  std::vector<std::pair<std::string, std::string>> runs;
  // The ids are copied first because releasing a run can erase its record, and erasing from the
  // map while walking it would break the loop.
  for (const auto& [id, run] : app::lock_app_state(*app)->workflow_runtimes) runs.emplace_back(id, run.run_id);
  for (const auto& [id, run] : runs) {
    (void)stop_workflow(*app, run, id);
    (void)call("unlock_experience_devices", Json{{"experienceId", id}, {"runId", run}});
  }
}

}  // namespace
}  // namespace corvane::runs

// A preparation whose command task is dropped while the device lock is still out.
TEST_F(RunControlTest, ACancelledPreparationLeavesNoRecordAndTheNextStartWorks) {
  auto& sim = tablet(kTablet);
  // The tablet receives the lock request and never answers, which holds the preparation inside the
  // device call until it is cancelled.
  sim.on<ds::StartExperience>(test_peers::SimReply::silence());
  auto nodes = *experience::read_nodes(videos_on({kTablet}));
  // A cancellation signal may not be emitted while its coroutine runs on another thread. The
  // coroutine runs on this strand and the emit is posted to it too, so the two cannot overlap.
  auto strand = boost::asio::make_strand(runtime->executor());
  boost::asio::cancellation_signal cancel;
  auto f = boost::asio::co_spawn(strand, prepare_experience_run(app, "exp", std::nullopt, nodes, videos_on({kTablet})),
                                 boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Cancelling earlier could end the task before it had made a record or called the tablet, and
  // the cleanup would then not be tested.
  ASSERT_TRUE(eventually([&] { return count<ds::StartExperience>(sim) == 1; }));
  ASSERT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::preparing);
  // The type is terminal because that is the one a coroutine started by co_spawn reacts to by
  // default. The posted lambda refers to the local signal, which outlives it because f.get() below
  // waits for the cancelled task to end.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(f.get(), boost::system::system_error);
  // Checked without polling: the record has to be gone by the time the cancelled task reports its
  // end.
  EXPECT_FALSE(run_of("exp"));

  sim.on<ds::StartExperience>(test_peers::SimReply::default_value());
  // The same experience and tablet are used again, so a record or a lock mark left by the
  // cancelled attempt would make this refuse.
  EXPECT_EQ(prepare("exp", videos_on({kTablet})).size(), 36u);
  EXPECT_EQ(run_of("exp")->state, app::WorkflowRuntimeState::preparing);
}

}  // namespace
}  // namespace corvane::runs
