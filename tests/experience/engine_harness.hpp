/*
 * Lets a test run the engine on one thread with a clock moved by hand. Graphs written as short
 * strings become nodes and edges, then a plan; EngineRun starts that plan with a scripted step
 * executor and a fake host, which write to one shared trace. Nothing moves on its own: start(),
 * advance(), release(), stop_workflow() and jump() each let the run settle before they return, so
 * a test can check the state right after them. Runtime events are kept apart from the trace and
 * turned into texts. The helpers at the end cut the trace into executed steps and finish.
 */
#pragma once
// A run of the engine in virtual time on one thread: graphs written compactly, a scripted step
// executor, a fake run host, and the runtime events collected as short texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "diagnostics/log_capture.hpp"
#include "experience/run_task.hpp"
#include "experience/runtime_state.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"

namespace corvane::experience::test {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// --- graphs ---------------------------------------------------------------------------------
// Nodes: "id" or "id:kind" separated by spaces; kinds: start, end, join (all), any, story,
// timerN (N seconds), hint(a,b), plug; no kind: "start" for the id start, "end" for ids
// beginning with "end", else a trigger step. Edges: "a>b" ordinary; "id=a~b" repeat until the
// experience ends, "id=a~b*3" three times; a leading "id=" may be left out ("~" edges then have
// no id).
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// Turns one node token into its kind. The id counts only when no kind is given, so "end2" is an
// end step while "end2:story" is a story.
inline NodeType kind_from(std::string_view id, std::string_view kind) {
  if (kind.empty()) {
    if (id == "start") return NodeType{NodeType::Start{}};
    if (id.starts_with("end")) return NodeType{NodeType::End{}};
    // A switch stands for the trigger step; the scripted steps treat it like any other kind that
    // is not a timer or an end.
    return NodeType{NodeType::Switch{}};
  }
  if (kind == "start") return NodeType{NodeType::Start{}};
  if (kind == "end") return NodeType{NodeType::End{}};
  if (kind == "join") return NodeType{NodeType::Join{JoinMode::all}};
  if (kind == "any") return NodeType{NodeType::Join{JoinMode::any}};
  if (kind == "story") return NodeType{NodeType::Story{}};
  if (kind == "plug") return NodeType{NodeType::ShellyPlug{}};
  if (kind.starts_with("timer")) {
    NodeType::Timer t;
    // Skips the five letters of "timer", so "timer30" gives 30. A bare "timer" leaves nothing to
    // convert and makes std::stoul throw.
    t.duration = static_cast<std::uint32_t>(std::stoul(std::string(kind.substr(5))));
    return NodeType{t};
  }
  if (kind.starts_with("hint(")) {
    NodeType::Hint h;
    // Cuts off "hint(" and the closing bracket: "hint(a,b)" has 9 characters, so 9 - 6 = 3 are
    // kept, "a,b". There can be no space after the comma, as graph() splits its nodes at spaces.
    std::string refs(kind.substr(5, kind.size() - 6));
    std::stringstream in(refs);
    std::string r;
    while (std::getline(in, r, ',')) h.referenced_node_ids.push_back(r);
    return NodeType{h};
  }
  // The test is marked as failed but goes on with a switch, because the function has to return
  // some kind.
  ADD_FAILURE() << "unknown kind " << kind;
  return NodeType{NodeType::Switch{}};
}

// Parses the two lists without checking that edges name existing nodes, so a test can also write
// an odd graph; judging it is left to the plan's build.
inline Graph graph(std::string_view nodes, std::string_view edges) {
  Graph g;
  std::stringstream ns{std::string(nodes)};
  std::string token;
  while (ns >> token) {
    auto colon = token.find(':');
    // Without a colon find() gives npos, and substr(0, npos) is the whole token.
    std::string id = token.substr(0, colon);
    std::string kind = colon == std::string::npos ? "" : token.substr(colon + 1);
    g.nodes.push_back(Node{id, kind_from(id, kind)});
  }
  std::stringstream es{std::string(edges)};
  int n = 0;
  while (es >> token) {
    Edge e;
    auto eq = token.find('=');
    // The id is cut off first, so the rest is read the same way with or without one.
    if (eq != std::string::npos) {
      e.id = token.substr(0, eq);
      token = token.substr(eq + 1);
    }
    auto tilde = token.find('~');
    if (tilde != std::string::npos) {
      e.type = "repeat";
      e.source = token.substr(0, tilde);
      std::string rest = token.substr(tilde + 1);
      auto star = rest.find('*');
      // For "r=b~a*3" the source is b, the target a and the count 3. Without a star npos again
      // keeps the whole rest, and the edge gets no data, which means a repeat until the experience
      // ends.
      e.target = rest.substr(0, star);
      if (star != std::string::npos) {
        Json data = Json::object();
        data["mode"] = "number_of_times";
        data["repeat_count"] = std::stoul(rest.substr(star + 1));
        e.data = data;
      }
    } else {
      auto gt = token.find('>');
      e.source = token.substr(0, gt);
      e.target = token.substr(gt + 1);
      // The number is the edge's place in the whole list, repeat edges included: "a>b r=b~a b>c"
      // gives e0, r and e2.
      if (!e.id) e.id = "e" + std::to_string(n);
    }
    ++n;
    g.edges.push_back(std::move(e));
  }
  return g;
}

// Gives null after recording the failure, so callers have to check before they use the plan.
inline std::shared_ptr<const ExperienceEngine> plan_of(const Graph& g) {
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  if (!plan) {
    ADD_FAILURE() << "plan: " << plan.error();
    return nullptr;
  }
  return std::make_shared<const ExperienceEngine>(std::move(*plan));
}

// --- scripted steps ---------------------------------------------------------------------------
// Steps complete at once unless held: a held step waits until released or stopped. Timer steps
// run the real timer wait. Everything done is written to `trace`.
class ScriptedSteps : public StepExecutor {
 public:
  explicit ScriptedSteps(std::shared_ptr<std::vector<std::string>> trace) : trace_(std::move(trace)) {}

  // The value says whether the held step listens to the stop signal. The entry stays after a
  // release, so a repeated step is held again on its next execution.
  void hold(std::string id) { held_[std::move(id)] = true; }
  // Held, and deaf to the stop signal: it ends only when released.
  void hold_stubbornly(std::string id) { held_[std::move(id)] = false; }
  // Affects later executions only; one that is already waiting still needs release().
  void unhold(const std::string& id) { held_.erase(id); }
  // Completes the running execution of a held step.
  bool release(const std::string& id) {
    auto it = gates_.find(id);
    if (it == gates_.end()) return false;
    // A copy of the signal shares its state with the one the step waits on. The map entry goes
    // before the cancel, so the id already counts as not running when the step resumes.
    auto gate = it->second;
    gates_.erase(it);
    gate.cancel();
    return true;
  }
  // True only while a held step waits at its gate; executing() counts timer steps as well.
  bool running(const std::string& id) const { return gates_.contains(id); }
  std::size_t executing() const { return executing_; }

  // Picks the way a step ends: end steps report the end, timers run the real wait, held steps wait
  // at a gate, and the rest complete at once. Timers are tested before the held ids, so holding a
  // timer step has no effect.
  Task<StepOutcome> execute_step(StopReceiver* stop, const Node& step, const StepContext& context) override {
    // Counts down in its destructor, so the count is also right when the coroutine is cancelled or
    // destroyed in the middle of a wait.
    struct Count {
      std::size_t& n;
      explicit Count(std::size_t& c) : n(c) { ++n; }
      ~Count() { --n; }
    } counting(executing_);
    const std::string id = step.id;
    trace_->push_back(id);
    StepOutcome outcome = StepOutcome::completed;
    const auto kind = step_kind_of(step.kind);
    if (kind == StepKind::end) {
      outcome = StepOutcome::end_reached;
    } else if (std::holds_alternative<NodeType::Timer>(step.kind.value)) {
      outcome = co_await run_timer_step(stop, step, context);
    } else if (held_.contains(id)) {
      CancellationSignal gate;
      gates_[id] = gate;
      bool stopped = false;
      // Whichever side finishes first cancels the other, and the watcher sets stopped when it was
      // the signal. This path dereferences stop, so a listening held step needs a receiver.
      if (held_[id]) co_await (gate.cancelled() || watch_stop_signal(*stop, stopped));
      else co_await gate.cancelled();
      // After a release the entry is already gone and this does nothing; after a stop it is still
      // there and has to be removed, or running() would stay true.
      gates_.erase(id);
      if (stopped) outcome = StepOutcome::interrupted;
    }
    // Interrupted steps and end steps are not marked as completed.
    if (outcome == StepOutcome::completed) {
      // A single string seen as a span of one element, which saves building a vector.
      const std::string done = id;
      mark_completed_steps(context, std::span<const std::string>(&done, 1));
    }
    if (outcome == StepOutcome::interrupted) trace_->push_back(id + "!");
    co_return outcome;
  }
  Task<void> cleanup_branch_terminated_step(const Node& step, const StepContext&) override {
    trace_->push_back("clear " + step.id);
    co_return;
  }
  Json node_device_ids(const Node&) override { return Json::array(); }

 private:
  std::shared_ptr<std::vector<std::string>> trace_;
  std::map<std::string, bool> held_;
  std::map<std::string, CancellationSignal> gates_;
  std::size_t executing_ = 0;
};

// Steps that only report themselves: a timer step waits for its deadline, an end step ends the
// run, every other step completes at once and is marked completed.
class ReportingStepExecutor : public StepExecutor {
 public:
  // Unlike the scripted steps it keeps no trace and can't be held, so only timers make a run wait.
  Task<StepOutcome> execute_step(StopReceiver* stop, const Node& step, const StepContext& context) override {
    switch (step_kind_of(step.kind)) {
      case StepKind::end: co_return StepOutcome::end_reached;
      case StepKind::start:
      // Start and join steps complete without being marked, in contrast to the normal steps below.
      case StepKind::join: co_return StepOutcome::completed;
      case StepKind::normal: break;
    }
    if (std::holds_alternative<NodeType::Timer>(step.kind.value)) {
      auto outcome = co_await run_timer_step(stop, step, context);
      if (outcome == StepOutcome::completed) {
        const std::string id = step.id;
        mark_completed_steps(context, std::span<const std::string>(&id, 1));
      }
      co_return outcome;
    }
    const std::string id = step.id;
    mark_completed_steps(context, std::span<const std::string>(&id, 1));
    co_return StepOutcome::completed;
  }
  Task<void> cleanup_branch_terminated_step(const Node&, const StepContext&) override { co_return; }
  Json node_device_ids(const Node&) override { return Json::array(); }
};

// --- the host ------------------------------------------------------------------------------------
class FakeHost : public RunHost {
 public:
  FakeHost(std::shared_ptr<std::vector<std::string>> trace, Clock& clock) : trace_(std::move(trace)), clock_(clock) {}

  // Setting this to false alone imitates a stop whose signal got lost; stop_workflow() sets it and
  // sends the signal too.
  bool active = true;
  // The answer to the finish's claim; anything but Owned makes the record come back without nodes
  // or completed steps.
  RunRecordClaim::Kind record = RunRecordClaim::Kind::Owned;
  std::vector<Node> nodes;
  std::shared_ptr<CompletedStepSet> completed = std::make_shared<CompletedStepSet>();
  // Null until a test sets it or EngineRun::start() is called with a graph.
  std::shared_ptr<ExperienceTimerRegistry> timers;
  std::expected<void, std::string> unlock_result;
  std::vector<std::pair<std::string, Json>> emitted;
  // Guards now held: up when one is made, down when it is destroyed, so 0 after a run means that
  // none leaked.
  int sleep_guards = 0;

  bool is_run_active(std::string_view, std::string_view) override { return active; }
  std::shared_ptr<CompletedStepSet> completed_steps(std::string_view) override { return completed; }
  std::shared_ptr<ExperienceTimerRegistry> timer_registry(std::string_view, std::string_view) override {
    return timers;
  }
  struct Guard : SleepPreventionGuard {
    // A plain pointer, so the host has to outlive its guards.
    FakeHost* host;
    explicit Guard(FakeHost* h) : host(h) { ++host->sleep_guards; }
    ~Guard() override { --host->sleep_guards; }
  };
  std::unique_ptr<SleepPreventionGuard> acquire_sleep_prevention(std::string reason) override {
    trace_->push_back("awake: " + reason);
    return std::make_unique<Guard>(this);
  }
  RunRecordClaim claim_run_record(std::string_view, std::string_view) override {
    RunRecordClaim c;
    c.kind = record;
    if (record == RunRecordClaim::Kind::Owned) {
      c.nodes = nodes;
      c.completed_steps = completed;
    }
    return c;
  }
  Task<void> cleanup_camera_inference_after_run(std::string) override {
    // executed() and finish_lines() split the trace at this exact text, so a change here has to be
    // made there too.
    trace_->push_back("camera cleanup");
    co_return;
  }
  Task<void> cleanup_tracking_after_run(std::string) override {
    trace_->push_back("tracking cleanup");
    co_return;
  }
  // Gives node ids in place of device ids, so that the trace names the plugs as the graph does.
  std::vector<std::string> shelly_plug_device_ids(std::span<const Node> ns) override {
    std::vector<std::string> ids;
    for (const auto& n : ns)
      if (std::holds_alternative<NodeType::ShellyPlug>(n.kind.value)) ids.push_back(n.id);
    return ids;
  }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string> ids,
                                      std::string reason) override {
    // Reads "power off (workflow_stop): p1 p2"; with no plugs the line ends at the colon.
    std::string t = "power off (" + reason + "):";
    for (const auto& id : ids) t += " " + id;
    trace_->push_back(t);
    co_return;
  }
  Task<std::expected<void, std::string>> release_experience_locks(std::string, std::string) override {
    trace_->push_back("unlock");
    co_return unlock_result;
  }
  void run_stopping(std::string_view, std::string_view) override {}
  // Recorded as the page's event the program makes of it.
  void run_stopped(std::string_view experience_id, std::string_view run_id) override {
    // Written to both lists: the trace shows where it falls among the clean-up steps, emitted
    // keeps the ids it carries.
    trace_->push_back("workflow-stopped");
    emitted.emplace_back("workflow-stopped", Json{{"experienceId", experience_id}, {"runId", run_id}});
  }
  void reload_room_displays() override { trace_->push_back("reload rooms"); }

 private:
  std::shared_ptr<std::vector<std::string>> trace_;
  Clock& clock_;
};

// --- a run ----------------------------------------------------------------------------------------
inline std::string updates_text(const std::vector<RepeatCounterUpdate>& updates) {
  // Two counters, one without a limit, read as "[r:null q:2]".
  std::string out = "[";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    out += (i ? " " : "") + updates[i].edge_id + ":";
    out += updates[i].remaining_count ? std::to_string(*updates[i].remaining_count) : "null";
  }
  return out + "]";
}

// One short text per event: "+a" for a start, "-a" for a finish, and "repeat r 0 [r:0]" for the
// last firing of a counted repeat.
inline std::string event_text(const ExperienceRuntimeEvent& e) {
  if (const auto* s = std::get_if<runtime_event::StepStarted>(&e)) return "+" + s->step_id;
  if (const auto* s = std::get_if<runtime_event::StepFinished>(&e)) return "-" + s->step_id;
  if (const auto* s = std::get_if<runtime_event::RepeatFired>(&e))
    return "repeat " + s->edge_id + " " + (s->remaining_count ? std::to_string(*s->remaining_count) : "null") + " " +
           updates_text(s->counter_updates);
  // The one alternative left after the checks above; std::get would throw for an event type added
  // without a text here.
  const auto& s = std::get<runtime_event::RepeatCountersUpdated>(e);
  return "counters " + updates_text(s.counter_updates);
}

class EngineRun {
 public:
  // Members are initialised in the order they are declared, so the trace and the clock have to
  // stand before the steps and the host that take them.
  EngineRun()
      : trace(std::make_shared<std::vector<std::string>>()),
        steps(std::make_shared<ScriptedSteps>(trace)),
        host(std::make_shared<FakeHost>(trace, clock)),
        tracker(std::make_shared<BranchTaskTracker>()),
        triggers(kTriggerChannelCapacity),
        broadcast(kStepBroadcastCapacity) {
    // The channel ends sit in optionals so that start() can hand them to the run and leave nothing
    // usable behind.
    auto events = make_engine_event_channel();
    event_sender.emplace(std::move(events.first));
    event_receiver.emplace(std::move(events.second));
    auto jumps = make_bounded_queue<JumpRequest>(16);
    jump_sender.emplace(std::move(jumps.first));
    jump_receiver.emplace(std::move(jumps.second));
  }

  void start(const Graph& g) {
    host->nodes = g.nodes;
    // Keeps a registry the test has put in place, for example one made earlier to check its time
    // base.
    if (!host->timers) host->timers = ExperienceTimerRegistry::for_nodes(clock, g.nodes);
    auto plan = plan_of(g);
    // Ends only this function when the plan could not be built; the calling test goes on and finds
    // done() false.
    ASSERT_TRUE(plan);
    start(std::move(plan));
  }
  // Starts a plan directly, without filling in the host's nodes or timers. An EngineRun is good
  // for one start, because the event sender and the jump receiver are given away here.
  void start(std::shared_ptr<const ExperienceEngine> plan) {
    RunInputs in;
    in.host = host;
    in.steps = steps;
    in.clock = &clock;
    in.plan = std::move(plan);
    in.run_id = "run-1";
    in.experience_id = "exp-1";
    in.trigger_sender = triggers;
    in.step_broadcast_sender = broadcast;
    in.engine_events = std::move(event_sender);
    in.jump_requests = std::move(jump_receiver);
    in.tracker = tracker;
    // A moved-from optional still counts as filled, so both are emptied explicitly.
    event_sender.reset();
    jump_receiver.reset();
    auto done = finished;
    auto body = run_experience(std::move(in));
    // The run goes through watch() because a detached spawn tells nobody when it ends.
    asio::co_spawn(io, watch(std::move(body), done), asio::detached);
    settle();
  }

  // Runs everything that is ready, without moving the clock, until a poll finds no handler to run.
  // The restart is needed because a context that has run out of work stays stopped. The limit ends
  // the loop should each round keep making new work.
  void settle() {
    for (int i = 0; i < 100000; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
    drain();
  }
  // The clock jumps in one go and the run catches up afterwards. A step started while settling
  // therefore begins at the new time: advance(2s) doesn't carry a one-second timer through two
  // executions, but two calls with 1s do.
  void advance(Duration d) {
    clock.advance(d);
    settle();
  }
  // Fails the test when the step is not waiting, which catches a wrong id or a run that has not
  // come this far. Tests that need something else to happen before the run reacts call
  // steps->release() instead.
  void release(const std::string& id) {
    EXPECT_TRUE(steps->release(id)) << id << " is not waiting";
    settle();
  }
  // Both happen before the run gets a turn, so it finds the record inactive and the signal waiting
  // together.
  void stop_workflow() {
    host->active = false;
    triggers.send(WorkflowTrigger::termination());
    settle();
  }
  // Sends a jump; the answer is read with jump_answer().
  void jump(std::string id) {
    auto pair = make_oneshot<JumpReply>();
    // Kept in sending order, which is the number jump_answer() takes.
    replies.push_back(std::move(pair.second));
    auto sent = jump_sender->try_send(JumpRequest{std::move(id), std::move(pair.first)});
    EXPECT_TRUE(sent.has_value());
    settle();
  }
  // "pending", "ok" or the failure text of the n-th jump.
  std::string jump_answer(std::size_t n = 0) {
    // Three layers are told apart: no result yet is "pending", an empty one "dropped", meaning the
    // run let go of the request without a reply, and otherwise the reply holds success or an error
    // text.
    auto r = replies.at(n).try_recv();
    if (!r) return "pending";
    if (!*r) return "dropped";
    return **r ? "ok" : (*r)->error();
  }

  void drain() {
    while (auto e = event_receiver->try_recv()) events.push_back(event_text(*e));
  }
  std::vector<std::string> take_events() {
    drain();
    // Leaves the list empty, so the next call gives only what has happened since; tests use this
    // to separate the events before a stop from those it adds.
    return std::exchange(events, {});
  }
  bool done() const { return *finished; }

  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<std::vector<std::string>> trace;
  std::shared_ptr<ScriptedSteps> steps;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<BranchTaskTracker> tracker;
  TriggerSender triggers;
  StepBroadcastSender broadcast;
  std::optional<EngineEventSender> event_sender;
  std::optional<EngineEventReceiver> event_receiver;
  std::optional<JumpRequestSender> jump_sender;
  std::optional<JumpRequestReceiver> jump_receiver;
  std::vector<OneShot<JumpReply>::Receiver> replies;
  std::vector<std::string> events;
  // Shared with watch(), whose coroutine can then write to it without a reference to this object.
  std::shared_ptr<bool> finished = std::make_shared<bool>(false);

 private:
  // Static with arguments by value, so the coroutine owns what it needs. The flag is set only when
  // the body returns normally; after an exception done() stays false.
  static Task<void> watch(Task<void> body, std::shared_ptr<bool> done) {
    co_await std::move(body);
    *done = true;
  }
};

// --- reading a run's trace -------------------------------------------------------------------

using Lines = std::vector<std::string>;

inline std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " | ") + l;
  return out;
}

// The reason of the last "experience.execution_ended" record, "none" without one.
inline std::string end_reason(const diagnostics::LogCapture& capture) {
  auto ended = capture.with_event("experience.execution_ended");
  if (ended.empty()) return "none";
  // Throws if the record has no reason text, so a malformed record can't pass as a reason.
  return ended.back().kv()["reason"].get<std::string>();
}

// The steps executed, without the host's lines around them.
inline Lines executed(const Lines& trace) {
  Lines out;
  for (const auto& line : trace) {
    // The finish begins here. A run that was denied its record has no such line, and then the
    // whole trace is taken.
    if (line == "camera cleanup") break;
    if (!line.starts_with("awake")) out.push_back(line);
  }
  return out;
}

// The finish, from its first cleanup on.
inline Lines finish_lines(const Lines& trace) {
  // Without a clean-up the search gives end() and the result is empty, which the test for stale
  // and missing records relies on.
  auto it = std::find(trace.begin(), trace.end(), "camera cleanup");
  return Lines(it, trace.end());
}

}  // namespace corvane::experience::test
