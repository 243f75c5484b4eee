#pragma once
// Steps run for real: an application with a manual clock, simulated devices on loopback
// connected through the device links, a run record in AppState, a test run host over it and
// the room step executor with a fake plug switch.
#include "devices/device_test_support.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <future>

#include "experience/step_context.hpp"
#include "steps/step_execution.hpp"

namespace corvane::steps::test {

using namespace corvane::devices::test;
using experience::Node;
using experience::NodeType;
using experience::StepOutcome;
namespace cs = shared::controller_service;
namespace ds = shared::device_service;

inline const std::string kRun = "run-1";
inline const std::string kExperience = "exp-1";
inline const std::string kTablet = "AABBCCDD";
inline const std::string kCamera = "11223344";
inline const std::string kPlug = "A1B2C3D4E5F6";

// A device's answer to a request of kind M, after `delay`.
template <class M>
test_peers::SimReply answer(typename M::Result r, std::chrono::nanoseconds delay = {}) {
  return test_peers::SimReply::value(shared::DeviceServiceResponse{shared::Reply<M>{std::move(r)}}, delay);
}

// A run host over the AppState run record: active while the record names the run and runs.
class AppStateHost : public experience::RunHost {
 public:
  explicit AppStateHost(std::shared_ptr<app::Application> a) : app(std::move(a)) {}
  std::shared_ptr<app::Application> app;
  std::atomic<int> sleep_guards{0};

  bool is_run_active(std::string_view experience_id, std::string_view run_id) override {
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(std::string(experience_id));
    return it != s->workflow_runtimes.end() && it->second.run_id == run_id &&
           it->second.state == app::WorkflowRuntimeState::running;
  }
  std::shared_ptr<experience::CompletedStepSet> completed_steps(std::string_view) override { return nullptr; }
  std::shared_ptr<experience::ExperienceTimerRegistry> timer_registry(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::shared_ptr<experience::AudioSessionRegistry> audio_sessions(std::string_view experience_id,
                                                                   std::string_view run_id) override {
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(std::string(experience_id));
    if (it == s->workflow_runtimes.end() || it->second.run_id != run_id) return nullptr;
    return it->second.audio_sessions;
  }
  struct Guard : experience::SleepPreventionGuard {
    AppStateHost* host;
    explicit Guard(AppStateHost* h) : host(h) { ++host->sleep_guards; }
    ~Guard() override { --host->sleep_guards; }
  };
  std::unique_ptr<experience::SleepPreventionGuard> acquire_sleep_prevention(std::string) override {
    return std::make_unique<Guard>(this);
  }
  experience::RunRecordClaim claim_run_record(std::string_view experience_id, std::string_view run_id) override {
    experience::RunRecordClaim c;
    auto s = app::lock_app_state(*app);
    auto it = s->workflow_runtimes.find(std::string(experience_id));
    if (it == s->workflow_runtimes.end()) return c;
    if (it->second.run_id != run_id) {
      c.kind = experience::RunRecordClaim::Kind::Stale;
      return c;
    }
    c.kind = experience::RunRecordClaim::Kind::Owned;
    it->second.state = app::WorkflowRuntimeState::stopping;
    it->second.trigger_sender.reset();
    it->second.camera_inference_sender.reset();
    return c;
  }
  Task<void> cleanup_camera_inference_after_run(std::string run_id) override {
    co_await steps::cleanup_camera_inference_after_run(app, std::move(run_id));
  }
  Task<void> cleanup_tracking_after_run(std::string run_id) override {
    co_await steps::cleanup_tracking_after_run(app, std::move(run_id));
  }
  std::vector<std::string> shelly_plug_device_ids(std::span<const Node>) override { return {}; }
  Task<void> power_off_shelly_devices(std::string, std::string, std::vector<std::string>, std::string) override {
    co_return;
  }
  Task<std::expected<void, std::string>> release_experience_locks(std::string experience_id, std::string) override {
    app::lock_app_state(*app)->workflow_runtimes.erase(experience_id);
    co_return std::expected<void, std::string>{};
  }
  void run_stopping(std::string_view, std::string_view) override {}
  void run_stopped(std::string_view, std::string_view) override {}
  void reload_room_displays() override {}
};

// A plug switch that records every command and answers as scripted. It takes the plug's
// operation lock for each command as the program's switch does, so a caller that holds that lock
// while it switches waits for ever here too.
struct FakePlugs {
  std::mutex m;
  std::vector<std::string> commands;  // "<id> on" / "<id> off"
  std::map<std::string, std::string> failing;  // device id -> error text
  // Fails only the n-th command (1-based) when set.
  std::optional<std::size_t> fail_at;

  Task<std::expected<void, std::string>> flip(std::shared_ptr<app::Application> app, std::string id, bool on) {
    auto locking = app::acquire_device_operation_locks(*app, {id});
    auto locks = co_await std::move(locking);
    std::lock_guard l(m);
    commands.push_back(id + (on ? " on" : " off"));
    if (fail_at && commands.size() == *fail_at) co_return std::unexpected(std::string("switch failed"));
    if (auto it = failing.find(id); it != failing.end()) co_return std::unexpected(it->second);
    co_return std::expected<void, std::string>{};
  }
  // The device links' plug switch over `plugs`, read when a step switches (so `plugs` may be
  // made after the links).
  static void fill_link(devices::DeviceLinkServices& s, FakePlugs* plugs) {
    s.switch_plug = [plugs](std::shared_ptr<app::Application> app, std::string id, bool on, std::string) {
      return plugs->flip(std::move(app), std::move(id), on);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return commands;
  }
};

class StepTest : public DeviceLinkTest {
 public:
  StepTest() : DeviceLinkTest([this](devices::DeviceLinkServices& s) { FakePlugs::fill_link(s, &plugs); }) {
    host = std::make_shared<AppStateHost>(app);
    executor = std::make_shared<RoomStepExecutor>(app);
    add_run();
  }
  ~StepTest() override {
    pending_.clear();
  }

  void add_run(const std::string& experience = kExperience, const std::string& run = kRun) {
    app::WorkflowRuntime record;
    record.experience_id = experience;
    record.run_id = run;
    record.state = app::WorkflowRuntimeState::running;
    record.trigger_sender.emplace(experience::kTriggerChannelCapacity);
    record.camera_inference_sender.emplace(experience::kStepBroadcastCapacity);
    triggers.emplace(*record.trigger_sender);
    inference.emplace(*record.camera_inference_sender);
    app::lock_app_state(*app)->workflow_runtimes[experience] = record;
    context.emplace(experience::build_step_context(host, executor, *clock, run, experience, triggers,
                                                   inference));
  }
  // The run stops: its record leaves the running state.
  void stop_run() {
    auto s = app::lock_app_state(*app);
    s->workflow_runtimes[kExperience].state = app::WorkflowRuntimeState::stopping;
  }

  // A simulated device connected through a real link (displays over TLS).
  test_peers::SimDevice& ready(const std::string& id, const std::string& type) {
    auto& sim = add_device(id, type == "Tablet" || type == "AndroidTV");
    EXPECT_TRUE(connect(known_device(id, type, sim)));
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
             handle_registered(id) && sim.ready_sessions() == 1 && r->usage_state_known;
    }));
    return sim;
  }

  // Starts a step; its outcome is read with outcome().
  struct Running {
    std::future<StepOutcome> result;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    // A cancellation signal is not thread-safe: a droppable step runs on its own strand and is
    // dropped from there.
    boost::asio::any_io_executor strand;
    bool done() { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
  };
  // Drops a running step as the engine does when it ends a branch task.
  void drop(Running& r) {
    auto signal = r.cancel;
    boost::asio::post(r.strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  }
  Running start(const Node& node, bool with_stop = true, bool droppable = false) {
    auto keep = std::make_shared<Node>(node);
    nodes_.push_back(keep);
    experience::StopReceiver* stop = nullptr;
    if (with_stop) stop = &stop_receivers_.emplace_back(stop_sender.subscribe());
    auto exec = executor;
    const experience::StepContext* ctx = &*context;
    auto task = [](std::shared_ptr<RoomStepExecutor> e, std::shared_ptr<Node> n, experience::StopReceiver* s,
                   const experience::StepContext* c) -> Task<StepOutcome> { co_return co_await e->execute_step(s, *n, *c); };
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    if (droppable) {
      boost::asio::any_io_executor strand = boost::asio::make_strand(runtime->executor());
      return Running{boost::asio::co_spawn(strand, task(exec, keep, stop, ctx),
                                           boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future)),
                     signal, strand};
    }
    return Running{boost::asio::co_spawn(runtime->executor(), task(exec, keep, stop, ctx), boost::asio::use_future),
                   signal, runtime->executor()};
  }
  // Waits (advancing virtual time by `step` while it waits) for the step's outcome.
  StepOutcome finish(Running& r, std::chrono::milliseconds step = std::chrono::milliseconds(250),
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (r.result.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "step did not end";
        return StepOutcome::end_reached;
      }
      manual->advance(step);
    }
    return r.result.get();
  }
  void cleanup(const Node& node) {
    auto exec = executor;
    auto keep = std::make_shared<Node>(node);
    const experience::StepContext* ctx = &*context;
    run([](std::shared_ptr<RoomStepExecutor> e, std::shared_ptr<Node> n,
           const experience::StepContext* c) -> Task<void> { co_await e->cleanup_branch_terminated_step(*n, *c); }(
        exec, keep, ctx));
  }

  // The requests of one method the device received, in order.
  template <class Method>
  static std::vector<Method> received(const test_peers::SimDevice& sim) {
    std::vector<Method> out;
    for (auto& c : sim.calls())
      if (auto* m = std::get_if<Method>(&c.request)) out.push_back(*m);
    return out;
  }
  template <class Method>
  static bool wait_received(const test_peers::SimDevice& sim, std::size_t n) {
    return eventually([&] { return received<Method>(sim).size() >= n; });
  }

  bool held(const std::string& device_id) {
    auto s = app::lock_app_state(*app);
    return s->device_operation_locks.held(device_id);
  }

  std::shared_ptr<AppStateHost> host;
  FakePlugs plugs;
  std::shared_ptr<RoomStepExecutor> executor;
  std::optional<experience::TriggerSender> triggers;
  std::optional<experience::StepBroadcastSender> inference;
  std::optional<experience::StepContext> context;
  experience::StopSender stop_sender{experience::kStopSignalCapacity};

 private:
  std::deque<experience::StopReceiver> stop_receivers_;
  std::vector<std::shared_ptr<Node>> nodes_;
  std::vector<Running> pending_;
};

inline Node node(std::string id, NodeType::Value kind) { return Node{std::move(id), NodeType{std::move(kind)}}; }

// Each node leads to the next.
inline std::vector<experience::Edge> chain_edges(const std::vector<Node>& nodes) {
  std::vector<experience::Edge> edges;
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    experience::Edge e;
    e.id = "e" + std::to_string(i);
    e.source = nodes[i].id;
    e.target = nodes[i + 1].id;
    edges.push_back(e);
  }
  return edges;
}

}  // namespace corvane::steps::test
