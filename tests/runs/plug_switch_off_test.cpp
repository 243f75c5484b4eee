// A plug that drops while a run holds it on and comes back with its output on (a plug that
// restores its last state): the console switches it off once it is back, also after a restart of
// the console, and leaves it alone when a run has taken it over in between. Real runs, real Shelly
// sessions, a simulated plug on loopback, the data directory in a temporary folder.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <tuple>

#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "app/mutation_queue.hpp"
#include "foundation/atomic_file.hpp"
#include "runs/run_control.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "shelly/shelly_test_support.hpp"
#include "steps/step_execution.hpp"

namespace corvane::runs {
namespace {

using namespace corvane::devices::test;
using Answer = platform::CommandAnswer;
using Reply = test_peers::FakeShellyPlug::Reply;
namespace fs = std::filesystem;

constexpr const char* kMac = "3C6105C0FFEE";

Json plug_nodes(const Json& plug_data) {
  Json data = plug_data;
  data["device"] = kMac;
  return Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
                      Json{{"id", "p"}, {"type", "prop_activation"}, {"data", data}},
                      Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}}});
}
Json plug_edges() {
  return Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "p"}},
                      Json{{"id", "2"}, {"source", "p"}, {"target", "e"}}});
}
// One switch-off step per plug, one after the other; without `reachable` the end step hangs
// alone, so that the start is refused after its plugs were switched off.
Json switch_off_nodes(const std::vector<std::string>& macs) {
  Json nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}}});
  for (std::size_t i = 0; i < macs.size(); ++i)
    nodes.push_back(Json{{"id", "p" + std::to_string(i)}, {"type", "prop_activation"},
                         {"data", Json{{"mode", "power_off"}, {"device", macs[i]}}}});
  nodes.push_back(Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}});
  return nodes;
}
Json switch_off_edges(std::size_t plugs, bool reachable) {
  Json edges = Json::array();
  std::string from = "start";
  for (std::size_t i = 0; i < plugs; ++i) {
    const std::string to = "p" + std::to_string(i);
    edges.push_back(Json{{"id", "s" + std::to_string(i)}, {"source", from}, {"target", to}});
    from = to;
  }
  if (reachable) edges.push_back(Json{{"id", "end"}, {"source", from}, {"target", "e"}});
  return edges;
}
const std::vector<std::string> kThreeMacs{"0000000000A1", "0000000000A2", "0000000000A3"};
using Owed = std::map<std::string, std::string>;
const Owed kThreeOwed{{"0000000000A1", "workflow_stop"}, {"0000000000A2", "workflow_stop"},
                      {"0000000000A3", "workflow_stop"}};

// On for 5 s, then off; on for the rest of the run.
const Json kPulse = Json{{"mode", "power_on"}, {"duration", 5}};
const Json kHold = Json{{"mode", "power_on"}, {"duration", nullptr}};

class PlugSwitchOffTest : public ShellyTest {
 public:
  PlugSwitchOffTest() {
    char tmpl[] = "/tmp/corvane-plug-off-XXXXXX";
    home = mkdtemp(tmpl);
    install_console();
  }
  ~PlugSwitchOffTest() override {
    end_sessions();
    app::install_mutation_sender_slot(*app).set(std::nullopt);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // What the program installs for runs on Shelly plugs, over the data directory in `home`.
  void install_console() {
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(host));
    shelly::install_owed_switch_offs(*app);
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
    steps::install_step_execution(*app);
    app::install_core_commands(*app);
    install_run_control(*app);
    shelly::install_shelly_power_off(*app);
  }
  void end_sessions() {
    auto s = app::lock_app_state(*app);
    for (auto& t : s->connection_tasks) t.second.handle.abort();
  }
  // The console exits and starts again: only the data directory is left of it.
  void restart_console() {
    end_sessions();
    app::install_mutation_sender_slot(*app).set(std::nullopt);
    app = std::make_shared<app::Application>(runtime, clock, app::AppSettings{}, &shell);
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
    devices::DeviceLinkServices services;
    services.for_each_room_display = [](app::Application&) {};
    services.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
    shelly::fill_shelly_link_services(services);
    services.current_scope = [](app::Application&) -> std::expected<storage::StorageScope, std::string> {
      storage::StorageScope scope;
      scope.user_id = "u";
      scope.location_id = "l";
      return scope;
    };
    devices::install_link_services(*app, std::move(services));
    shelly::install_shelly_sessions(*app);
    install_console();
  }

  // A command whose answer is waited for by the caller, so that virtual time can move meanwhile.
  std::future<Answer> call_async(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    return future;
  }
  std::string prepare(const std::string& experience, const Json& nodes, const Json& edges) {
    auto prepared = call("lock_experience_devices", Json{{"experienceId", experience}, {"sourceDeviceId", nullptr},
                                                         {"nodes", nodes}, {"edges", edges}});
    EXPECT_EQ(prepared.kind, Answer::Kind::json) << prepared.body;
    return prepared.kind == Answer::Kind::json ? Json::parse(prepared.body).get<std::string>() : "";
  }
  std::future<Answer> start_async(const std::string& experience, const std::string& run, const Json& nodes,
                                  const Json& edges) {
    return call_async("start_workflow",
                      Json{{"nodes", nodes}, {"edges", edges}, {"experienceId", experience}, {"runId", run}});
  }
  // A command answered without moving virtual time.
  Answer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(*app, platform::CommandCall{name, args.dump()},
                                      [promise](Answer a) { promise->set_value(std::move(a)); }));
    return future.get();
  }
  std::string start_run(const std::string& experience, const Json& plug_data) {
    auto prepared = call("lock_experience_devices", Json{{"experienceId", experience}, {"sourceDeviceId", nullptr},
                                                         {"nodes", plug_nodes(plug_data)}, {"edges", plug_edges()}});
    EXPECT_EQ(prepared.kind, Answer::Kind::json) << prepared.body;
    const std::string run = prepared.kind == Answer::Kind::json ? Json::parse(prepared.body).get<std::string>() : "";
    auto started = call("start_workflow", Json{{"nodes", plug_nodes(plug_data)}, {"edges", plug_edges()},
                                               {"experienceId", experience}, {"runId", run}});
    EXPECT_EQ(started.kind, Answer::Kind::json) << started.body;
    return run;
  }
  bool stopped(const std::string& run) {
    for (auto& p : shell.payloads("workflow-stopped"))
      if (p["runId"] == run) return true;
    return false;
  }
  // The Switch.Set requests' "on" values, in order.
  std::vector<bool> switched(const test_peers::FakeShellyPlug& plug) {
    std::vector<bool> out;
    for (auto& r : sent(plug, "Switch.Set")) out.push_back(r["params"]["on"].get<bool>());
    return out;
  }
  // The plug drops as when its power goes: its sessions end, it listens no more.
  std::uint16_t kill_plug() {
    const std::uint16_t port = plugs_.front()->port();
    plugs_.clear();
    EXPECT_TRUE(eventually([&] { return !registered(kMac); }));
    return port;
  }
  // The plug powered again at its address, its output on as it was when it dropped.
  test_peers::FakeShellyPlug& restart_plug(std::uint16_t port) {
    plugs_.push_back(std::make_unique<test_peers::FakeShellyPlug>(kMac, port));
    plugs_.back()->set_output(true);
    return *plugs_.back();
  }
  // Moves virtual time on until the plug's session is registered again, and no further. The
  // program's automatic reconnect is not here: once the link's own attempts have given up, the
  // plug is connected again as that reconnect does.
  bool reconnected(const test_peers::FakeShellyPlug& plug) {
    for (int i = 0; i < 600; ++i) {
      if (registered(kMac)) return true;
      if (!task_registered(kMac)) (void)connect(known_plug(plug));
      manual->advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return registered(kMac);
  }
  // The run on the plug's on-phase, the plug gone, the run over: the run's own switch-off, its
  // recovery and the end's power-off all failed, and the page heard of it once.
  void run_loses_its_plug() {
    auto& plug = add_plug(kMac);
    connect_plug(plug);
    const auto run = start_run("exp", kPulse);
    // The console has heard the plug's answer: a link lost before it would leave the switch-on's
    // outcome unknown, which the notices tell apart.
    ASSERT_TRUE(eventually([&] { return plug.output() && switch_on_confirmed(); }));
    plug_port = kill_plug();
    advance(std::chrono::seconds(6), std::chrono::milliseconds(250));
    ASSERT_TRUE(eventually([&] { return stopped(run); }));
    EXPECT_EQ(notices(), std::vector<Json>{notice(shelly::could_not_switch_off_text("Prop plug"))});
    EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot(),
              (std::map<std::string, std::string>{{kMac, "workflow_stop"}}));
  }
  // Back: the plug is switched off right after the session's set-up, before its first
  // heartbeat poll, and the debt is forgotten, on disk too.
  void switched_off_once_back(test_peers::FakeShellyPlug& plug) {
    ASSERT_TRUE(reconnected(plug));
    ASSERT_TRUE(eventually([&] { return !plug.output(); }));
    EXPECT_EQ(plug.methods(), (std::vector<std::string>{"Shelly.GetDeviceInfo", "Shelly.ListMethods",
                                                        "Shelly.GetStatus", "Switch.Set"}));
    EXPECT_EQ(switched(plug), std::vector<bool>{false});
    EXPECT_TRUE(eventually([&] { return shelly::owed_switch_offs(*app).snapshot().empty(); }));
    EXPECT_TRUE(eventually([&] {
      auto bytes = read_file(owed_file());
      return bytes && shelly::parse_owed_switch_offs(*bytes).value_or(std::map<std::string, std::string>{{"x", ""}}).empty();
    }));
  }
  bool switch_on_confirmed() {
    for (const auto& p : shell.payloads("prop-power-confirmed"))
      if (p.value("on", false)) return true;
    return false;
  }
  // The notices the page keeps until the operator closes them; no short-lived toast tells of a
  // plug as well.
  std::vector<Json> notices() {
    EXPECT_TRUE(shell.payloads("error-notify").empty());
    return shell.payloads("persistent-notice");
  }
  static Json notice(const std::string& text, const std::string& mac = kMac) {
    return Json{{"key", "shelly-owed:" + mac}, {"text", text}};
  }
  fs::path owed_file() const { return home / "Corvane Controller" / shelly::kOwedSwitchOffsFileName; }
  Owed on_disk() const {
    auto bytes = read_file(owed_file());
    if (!bytes) return {};
    return shelly::parse_owed_switch_offs(*bytes).value_or(Owed{});
  }
  // Three plugs connected and owed a switch-off from an earlier run, answering Switch.Set so.
  std::vector<test_peers::FakeShellyPlug*> three_owed_plugs(const Reply& switch_set) {
    std::vector<test_peers::FakeShellyPlug*> plugs;
    for (const auto& mac : kThreeMacs) {
      auto& plug = add_plug(mac);
      connect_plug(plug);
      plug.answer("Switch.Set", switch_set);
      plugs.push_back(&plug);
    }
    for (const auto& mac : kThreeMacs) run(shelly::owed_switch_offs(*app).owe(*app, mac, "workflow_stop"));
    EXPECT_EQ(on_disk(), kThreeOwed);
    return plugs;
  }

  fs::path home;
  std::uint16_t plug_port = 0;
};

TEST_F(PlugSwitchOffTest, APlugBackWithItsOutputOnIsSwitchedOffWithinOneStatusRound) {
  diagnostics::LogCapture capture("debug");
  run_loses_its_plug();
  auto& plug = restart_plug(plug_port);
  switched_off_once_back(plug);
  // Logged once the debt is forgotten.
  const std::string_view logged = "Switched off Shelly Plug that could not be switched off before";
  ASSERT_TRUE(eventually([&] { return !with_message(capture, logged).empty(); }));
  auto delivered = with_message(capture, logged);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(fields_of(delivered[0])["device_id"], kMac);
  EXPECT_EQ(fields_of(delivered[0])["reason"], "workflow_stop");
  // Later status rounds have nothing left to send.
  advance(std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") >= 3; }));
  EXPECT_EQ(switched(plug), std::vector<bool>{false});
}

// The switch-on reached the plug, which switched, and the link went before its answer came: the
// console cannot know the prop stayed off, so the page is not told it never went on.
TEST_F(PlugSwitchOffTest, ASwitchOnLostWithItsLinkAfterItWentOutIsNotSaidToHaveMissed) {
  auto& plug = add_plug(kMac);
  connect_plug(plug);
  plug.answer_once("Switch.Set", Reply::result(Json{{"was_on", false}}));  // the start's switch-off
  plug.answer_once("Switch.Set", Reply::held());
  const auto run = start_run("exp", kPulse);
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  plug.set_output(true);
  plug_port = kill_plug();
  advance(std::chrono::seconds(6), std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return stopped(run); }));
  EXPECT_EQ(notices(), (std::vector<Json>{Json{{"key", std::string("shelly-on:") + kMac},
                                               {"text", shelly::could_not_switch_on_text(
                                                            "Prop plug", shelly::ShellySwitchFailureKind::not_connected)}},
                                          notice(shelly::could_not_switch_off_text("Prop plug"))}));
  EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot(), (std::map<std::string, std::string>{{kMac, "workflow_stop"}}));
  auto& back = restart_plug(plug_port);
  switched_off_once_back(back);
}

TEST_F(PlugSwitchOffTest, WhatIsOwedOutlivesARestartOfTheConsole) {
  run_loses_its_plug();
  {
    auto bytes = read_file(owed_file());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(shelly::parse_owed_switch_offs(*bytes).value(),
              (std::map<std::string, std::string>{{kMac, "workflow_stop"}}));
  }
  restart_console();
  diagnostics::LogCapture capture("debug");
  auto& plug = restart_plug(plug_port);
  switched_off_once_back(plug);
  EXPECT_EQ(with_message(capture, "Shelly Plugs are owed a switch-off from before").size(), 1u);
}

// The end's switch-off goes unanswered while the plug stays connected; the plug's next status
// report brings it, unless a run has taken the plug over first.
class UnansweredSwitchOff : public PlugSwitchOffTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnansweredSwitchOff, ThePlugsNextStatusReportBringsItUnlessARunTookThePlugOver) {
  const bool taken_over = GetParam();
  auto& plug = add_plug(kMac);
  connect_plug(plug);
  // Virtual time moves only where this test moves it: the heartbeat polls 15 s after the set-up.
  const auto first = start_run("exp", kHold);
  ASSERT_TRUE(eventually([&] { return plug.output(); }));
  plug.answer_once("Switch.Set", Reply::silent());
  EXPECT_EQ(Json::parse(call("stop_workflow", Json{{"expectedRunId", first}, {"expectedExperienceId", "exp"}}).body), true);
  ASSERT_TRUE(eventually([&] { return switched(plug).size() == 3; }));  // the start's off, the step's on, the end's off
  // What a kill while the end waits would leave: the plug owed, as it has been since the start.
  EXPECT_EQ(on_disk(), (Owed{{kMac, "workflow_start"}}));
  advance(std::chrono::milliseconds(10500), std::chrono::milliseconds(250));  // the answer's deadline
  ASSERT_TRUE(eventually([&] { return stopped(first); }));
  EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot().count(kMac), 1u);
  EXPECT_EQ(plug.count("Shelly.GetStatus"), 1u);
  EXPECT_TRUE(plug.output());

  if (taken_over) {
    start_run("exp2", kHold);
    ASSERT_TRUE(eventually([&] { return switched(plug).size() == 5; }));  // its start's off, its step's on
    ASSERT_TRUE(eventually([&] { return plug.output(); }));
  }
  advance(std::chrono::seconds(5), std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") == 2; }));
  if (taken_over) {
    // A round later the plug is still the second run's, on.
    advance(std::chrono::seconds(15), std::chrono::milliseconds(250));
    ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") == 3; }));
    EXPECT_EQ(switched(plug), (std::vector<bool>{false, true, false, false, true}));
    EXPECT_TRUE(plug.output());
    // Owed for as long as the second run may have it on.
    EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot().count(kMac), 1u);
  } else {
    ASSERT_TRUE(eventually([&] { return switched(plug).size() == 4; }));
    EXPECT_TRUE(eventually([&] { return !plug.output(); }));
    EXPECT_EQ(switched(plug), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(eventually([&] { return shelly::owed_switch_offs(*app).snapshot().empty(); }));
  }
}

TEST_F(PlugSwitchOffTest, ARefusedStartKeepsWhatItsPlugsAreOwedAndAStartedRunSwitchesThemOff) {
  auto plugs = three_owed_plugs(Reply::error(Json{{"code", -103}, {"message", "busy"}}));
  const Json nodes = switch_off_nodes(kThreeMacs);
  const auto refused_run = prepare("exp", nodes, switch_off_edges(3, false));
  // What a scope's close switches off from the moment the run is prepared.
  EXPECT_EQ(app::lock_app_state(*app)->workflow_runtimes.at("exp").plug_device_ids, kThreeMacs);
  auto refused = start_async("exp", refused_run, nodes, switch_off_edges(3, false)).get();
  EXPECT_EQ(refused.kind, Answer::Kind::error);
  EXPECT_NE(refused.body.find("Cannot start experience: The ending point must be reachable."), std::string::npos)
      << refused.body;
  for (auto* plug : plugs) EXPECT_EQ(switched(*plug), std::vector<bool>{false});
  EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot(), kThreeOwed);
  EXPECT_EQ(on_disk(), kThreeOwed);

  // The ordinary day: the plugs answer, the run starts, and their switch-off is no longer owed.
  for (auto* plug : plugs) plug->clear_answer("Switch.Set");
  const auto run = prepare("exp", nodes, switch_off_edges(3, true));
  auto started = start_async("exp", run, nodes, switch_off_edges(3, true)).get();
  EXPECT_EQ(started.kind, Answer::Kind::json) << started.body;
  ASSERT_TRUE(eventually([&] { return stopped(run); }));
  // The refused start's, the start's, the step's and the end's.
  for (auto* plug : plugs) EXPECT_EQ(switched(*plug), (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(shelly::owed_switch_offs(*app).snapshot().empty());
  EXPECT_TRUE(eventually([&] { return on_disk().empty(); }));
  EXPECT_TRUE(shell.payloads("error-notify").empty());
}

TEST_F(PlugSwitchOffTest, ThreePlugsThatNeverAnswerHoldTheStartOneDeadlineAtMostAndStayOwed) {
  auto plugs = three_owed_plugs(Reply::silent());
  const Json nodes = switch_off_nodes(kThreeMacs);
  const auto run = prepare("exp", nodes, switch_off_edges(3, true));
  auto started = start_async("exp", run, nodes, switch_off_edges(3, true));
  // All three are asked at once: before the clock moves at all, none waiting on another's deadline.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(plugs, [&](auto* plug) { return !switched(*plug).empty(); });
  }));
  const auto step = std::chrono::milliseconds(250);
  auto waited = std::chrono::milliseconds(0);
  while (started.wait_for(std::chrono::milliseconds(3)) != std::future_status::ready && waited < std::chrono::seconds(45)) {
    ASSERT_EQ(on_disk(), kThreeOwed) << "after " << waited.count() << " ms";
    manual->advance(step);
    waited += step;
  }
  ASSERT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_LE(waited, shelly::kShellyResponseDeadline + 2 * step);
  EXPECT_EQ(started.get().kind, Answer::Kind::json);
  // None has answered, and all three are still owed. The started run's own steps may already
  // have asked them again, so only the start's switch-off, the first, is checked.
  for (auto* plug : plugs) EXPECT_EQ(switched(*plug).front(), false);
  EXPECT_EQ(on_disk(), kThreeOwed);
}

// A status report brings a plug its owed switch-off just before a run is started on it: the
// delivery's answer is held back. The start's switch-off and the step's switch-on do not wait for
// it, they go out after it in turn; the plug stays owed for the run, and later status rounds
// leave the run's prop alone.
TEST_F(PlugSwitchOffTest, ARunsSwitchOnDoesNotWaitForADeliveryInFlight) {
  auto& plug = add_plug(kMac);
  connect_plug(plug);
  // Held before the debt is made: the connection's own first report may still be on its way and
  // bring the delivery at once; else the first status poll brings it.
  plug.answer_once("Switch.Set", Reply::held());
  run(shelly::owed_switch_offs(*app).owe(*app, kMac, "workflow_stop"));
  ASSERT_TRUE(advance_until([&] { return plug.held_count() == 1; }, std::chrono::seconds(48)));
  const auto experience_run = prepare("exp", plug_nodes(kHold), plug_edges());
  auto started = start_async("exp", experience_run, plug_nodes(kHold), plug_edges());
  EXPECT_EQ(started.get().kind, Answer::Kind::json);
  ASSERT_TRUE(eventually([&] { return plug.output(); }));
  EXPECT_EQ(switched(plug), (std::vector<bool>{false, false, true}));
  plug.release_held();
  // The delivery's late answer forgets nothing: the run holds the plug.
  const auto polls = plug.count("Shelly.GetStatus");
  ASSERT_TRUE(advance_until([&] { return plug.count("Shelly.GetStatus") > polls + 1; }, std::chrono::seconds(48)));
  EXPECT_EQ(switched(plug), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot().count(kMac), 1u);
}

// The plug drops while the start's switch-off waits for its answer: its prop never goes on, and
// the run's end says so.
TEST_F(PlugSwitchOffTest, ThePageHearsThatAPropNeverWentOnWhenItsPlugWasAway) {
  auto& plug = add_plug(kMac);
  connect_plug(plug);
  plug.answer_once("Switch.Set", Reply::held());
  const auto experience_run = prepare("exp", plug_nodes(kPulse), plug_edges());
  auto started = start_async("exp", experience_run, plug_nodes(kPulse), plug_edges());
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  kill_plug();
  EXPECT_EQ(started.get().kind, Answer::Kind::json);
  ASSERT_TRUE(eventually([&] { return stopped(experience_run); }));
  // Named at the start's end, as not switched on by its step, and again at the run's end, which
  // knows its prop never went on.
  EXPECT_EQ(notices(),
            (std::vector<Json>{notice("Could not switch off 'Prop plug': it is not connected. It will be switched off "
                                      "when it is back."),
                               Json{{"key", std::string("shelly-on:") + kMac},
                                    {"text", "Could not switch on 'Prop plug': it is not connected."}},
                               notice("Could not switch off 'Prop plug': it is not connected. Its prop never went on: "
                                      "the plug was away when it was to go on. It will be switched off when it is back.")}));
  EXPECT_EQ(shelly::owed_switch_offs(*app).snapshot().count(kMac), 1u);
}

// The console dies while a step holds a prop on: killed, or the PC's power cut the moment the
// switch-on reached the plug (only what was on disk then is left). After the restart the plug is
// switched off at its session's first status report.
class ConsoleDiesDuringAnOnPhase : public PlugSwitchOffTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ConsoleDiesDuringAnOnPhase, ThePlugIsSwitchedOffWithinOneStatusRoundAfterTheRestart) {
  const bool power_cut = GetParam() == "PowerCut";
  auto& plug = add_plug(kMac);
  connect_plug(plug);
  plug.answer_once("Switch.Set", Reply::result(Json::object()));  // the start's switch-off
  plug.answer_once("Switch.Set", Reply::held());                   // the step's switch-on
  start_run("exp", kHold);
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  EXPECT_EQ(switched(plug), (std::vector<bool>{false, true}));
  std::optional<std::string> left_on_disk;
  if (power_cut) {
    // The plug has the switch-on; the console never hears its answer.
    auto bytes = read_file(owed_file());
    if (bytes) left_on_disk = *bytes;
    plug.set_output(true);
  } else {
    plug.release_held();
    ASSERT_TRUE(eventually([&] { return plug.output(); }));
  }
  restart_console();
  if (power_cut) {
    std::error_code ec;
    fs::remove(owed_file(), ec);
    if (left_on_disk) {
      ASSERT_TRUE(write_file_atomically(owed_file(), *left_on_disk));
    }
  }
  EXPECT_EQ(on_disk().count(kMac), 1u);
  ASSERT_TRUE(reconnected(plug));
  // At the set-up's status report, before any heartbeat poll.
  EXPECT_TRUE(eventually([&] { return !plug.output(); }));
  EXPECT_EQ(plug.count("Shelly.GetStatus"), 2u);  // one per session
  EXPECT_EQ(switched(plug), (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(eventually([&] { return on_disk().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Deaths, ConsoleDiesDuringAnOnPhase, ::testing::Values("Kill", "PowerCut"),
                         [](const auto& info) { return info.param; });

// Plugs that stay connected but never answer Switch.Set: a start and a stop each wait one response
// deadline at most, however many; the page hears which plugs they wait on while they wait, and
// is left a notice for each plug still owed once they are over.
class MutePlugs : public PlugSwitchOffTest, public ::testing::WithParamInterface<std::size_t> {
 public:
  // The plugs' steps one after the other: switch-offs of all but the first, then the first on for
  // the rest of the run.
  static Json nodes(const std::vector<std::string>& macs) {
    Json out = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}}});
    for (std::size_t i = 1; i < macs.size(); ++i)
      out.push_back(Json{{"id", "p" + std::to_string(i)}, {"type", "prop_activation"},
                         {"data", Json{{"mode", "power_off"}, {"device", macs[i]}}}});
    out.push_back(Json{{"id", "p0"}, {"type", "prop_activation"},
                       {"data", Json{{"mode", "power_on"}, {"duration", nullptr}, {"device", macs[0]}}}});
    out.push_back(Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}});
    return out;
  }
  static Json edges(const std::vector<std::string>& macs) {
    Json out = Json::array();
    std::string from = "start";
    for (std::size_t i = 1; i <= macs.size(); ++i) {
      const std::string to = i < macs.size() ? "p" + std::to_string(i) : "p0";
      out.push_back(Json{{"id", "s" + std::to_string(i)}, {"source", from}, {"target", to}});
      from = to;
    }
    out.push_back(Json{{"id", "end"}, {"source", "p0"}, {"target", "e"}});
    return out;
  }
  // Moves virtual time on by at most `within`, in 250 ms steps, then waits without moving it: true
  // when `done` came about without the clock going further.
  bool done_within(std::chrono::milliseconds within, const std::function<bool()>& done) {
    const auto step = std::chrono::milliseconds(250);
    for (auto moved = std::chrono::milliseconds(0); moved < within && !done(); moved += step) {
      manual->advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return eventually(done);
  }
  std::vector<Json> waiting(const std::string& phase) {
    std::vector<Json> out;
    for (auto& p : shell.payloads("shelly-plugs-waiting"))
      if (p["phase"] == phase) out.push_back(p);
    return out;
  }
  static Json named(const std::vector<std::string>& macs) {
    Json out = Json::array();
    for (const auto& mac : macs) out.push_back(Json{{"deviceId", mac}, {"name", "Prop plug"}});
    return out;
  }
};

TEST_P(MutePlugs, HoldAStartAndAStopOneDeadlineAtMostAndAreNamedWhileWaitedFor) {
  const std::vector<std::string> macs(kThreeMacs.begin(), kThreeMacs.begin() + GetParam());
  std::vector<test_peers::FakeShellyPlug*> plugs;
  for (const auto& mac : macs) {
    auto& plug = add_plug(mac);
    connect_plug(plug);
    plug.answer("Switch.Set", Reply::silent());
    plugs.push_back(&plug);
  }
  // Each plug has one more Switch.Set than `counts` says: the pass has asked them all.
  auto asked_all = [&](const std::vector<std::size_t>& counts) {
    for (std::size_t i = 0; i < plugs.size(); ++i)
      if (switched(*plugs[i]).size() <= counts[i]) return false;
    return true;
  };
  auto counts = [&] {
    std::vector<std::size_t> out;
    for (auto* plug : plugs) out.push_back(switched(*plug).size());
    return out;
  };
  const auto margin = std::chrono::milliseconds(500);
  const auto run = prepare("exp", nodes(macs), edges(macs));
  auto started = start_async("exp", run, nodes(macs), edges(macs));
  // The clock moves once the pass has asked every plug, all at once.
  ASSERT_TRUE(eventually([&] { return asked_all(std::vector<std::size_t>(plugs.size(), 0)); }));
  ASSERT_TRUE(done_within(shelly::kShellyResponseDeadline + margin, [&] {
    return started.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(started.get().kind, Answer::Kind::json);
  auto told = waiting("start");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (Json{{"experienceId", "exp"}, {"runId", run}, {"phase", "start"}, {"plugs", named(macs)}}));
  EXPECT_EQ(told[1]["plugs"], Json::array());
  std::vector<Json> expected_notices;
  for (const auto& mac : macs)
    expected_notices.push_back(
        notice(shelly::could_not_switch_off_text("Prop plug", shelly::ShellySwitchFailureKind::no_answer), mac));
  EXPECT_EQ(notices(), expected_notices);

  // The run's first step is out on its mute plug when the stop comes: it holds nothing up.
  auto* first_step_plug = plugs[macs.size() > 1 ? 1 : 0];
  ASSERT_TRUE(eventually([&] { return switched(*first_step_plug).size() == 2; }));
  const auto before_stop = counts();
  ASSERT_EQ(Json::parse(call("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}}).body),
            true);
  ASSERT_TRUE(eventually([&] { return asked_all(before_stop); }));
  ASSERT_TRUE(done_within(shelly::kShellyResponseDeadline + margin, [&] { return stopped(run); }));
  told = waiting("stop");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (Json{{"experienceId", "exp"}, {"runId", run}, {"phase", "stop"}, {"plugs", named(macs)}}));
  EXPECT_EQ(told[1]["plugs"], Json::array());
  EXPECT_EQ(notices().size(), 2 * macs.size());
  // Still owed, to be switched off when they answer.
  for (const auto& mac : macs) EXPECT_EQ(on_disk().count(mac), 1u);
}

INSTANTIATE_TEST_SUITE_P(Plugs, MutePlugs, ::testing::Values(1u, 3u),
                         [](const auto& info) { return std::to_string(info.param); });

// An owed switch-off is one ask at a time per plug: reports that come while it is out ask nothing
// more, the next one after it asks again. And a plug that a run holds is the run's.
TEST_F(PlugSwitchOffTest, AnOwedDeliveryIsOneAskAtATimeAndLeavesARunsPlugAlone) {
  constexpr const char* kReport = R"({"src":"shellyplug","method":"NotifyFullStatus","params":{"sys":{}}})";
  auto& plug = add_plug(kMac);
  plug.answer("Switch.Set", Reply::silent());
  run(shelly::owed_switch_offs(*app).owe(*app, kMac, "workflow_stop"));
  diagnostics::LogCapture capture("debug");
  connect_plug(plug);
  // How many status reports the console has taken in.
  auto reports = [&] { return with_message(capture, "Received Shelly notification").size(); };
  ASSERT_TRUE(eventually([&] { return switched(plug).size() == 1; }));
  const auto before = reports();
  for (int i = 0; i < 3; ++i) plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return reports() == before + 3; }));
  advance(std::chrono::milliseconds(10500), std::chrono::milliseconds(250));  // the ask's deadline
  EXPECT_EQ(switched(plug).size(), 1u);
  plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return switched(plug).size() == 2; }));
  advance(std::chrono::milliseconds(10500), std::chrono::milliseconds(250));

  // A run holds the plug on; a debt from before it is not sent against it.
  plug.clear_answer("Switch.Set");
  start_run("exp", kHold);
  ASSERT_TRUE(eventually([&] { return plug.output(); }));
  run(shelly::owed_switch_offs(*app).owe(*app, kMac, "workflow_stop"));
  const auto during_run = reports();
  plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return reports() == during_run + 1; }));
  const auto polls = plug.count("Shelly.GetStatus");
  ASSERT_TRUE(advance_until([&] { return plug.count("Shelly.GetStatus") > polls; }, std::chrono::seconds(32)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(switched(plug), (std::vector<bool>{false, false, false, true}));
  EXPECT_TRUE(plug.output());
}

// A run end's own switch-off, still out, is not doubled by a debt delivery that a status report
// starts meanwhile: the pass owes the plug before it asks, and the delivery sees the pass's ask.
TEST_F(PlugSwitchOffTest, AStatusReportDuringARunEndsSwitchOffAsksNothingMore) {
  constexpr const char* kReport = R"({"src":"shellyplug","method":"NotifyFullStatus","params":{"sys":{}}})";
  auto& plug = add_plug(kMac);
  diagnostics::LogCapture capture("debug");
  connect_plug(plug);
  auto reports = [&] { return with_message(capture, "Received Shelly notification").size(); };
  plug.answer("Switch.Set", Reply::held());
  shelly::ShellyPowerOff service;
  auto pass = boost::asio::co_spawn(runtime->executor(), service.power_off_devices(*app, {kMac}, "workflow_stop"),
                                    boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return switched(plug).size() == 1; }));
  const auto before = reports();
  for (int i = 0; i < 3; ++i) plug.send_text(kReport);
  ASSERT_TRUE(eventually([&] { return reports() == before + 3; }));
  EXPECT_TRUE(eventually([&] {
    return !with_message(capture, "Owed switch-off left to the pass that is switching the plug off").empty();
  }));
  EXPECT_EQ(switched(plug).size(), 1u);
  plug.release_held();
  pass.get();
  EXPECT_EQ(switched(plug), std::vector<bool>{false});
  EXPECT_TRUE(shelly::owed_switch_offs(*app).snapshot().empty());
}

// The ordinary evening: every plug answers. Each prop goes on and off exactly as its steps say,
// as the plug itself saw it; the page hears each confirmed switch and no word of waiting or of a
// plug still owed, and nothing is owed once the run is over.
TEST_F(PlugSwitchOffTest, AnOrdinaryEveningSwitchesEveryPropAsItsStepsSayAndNamesNoPlug) {
  auto& fog = add_plug("0000000000A1");
  auto& heater = add_plug("0000000000A2");
  connect_plug(fog);
  connect_plug(heater);
  const Json nodes = Json::array(
      {Json{{"id", "start"}, {"type", "start"}, {"data", Json::object()}},
       Json{{"id", "fog"}, {"type", "prop_activation"},
            {"data", Json{{"mode", "power_on"}, {"duration", 2}, {"device", "0000000000A1"}}}},
       Json{{"id", "heat"}, {"type", "prop_activation"},
            {"data", Json{{"mode", "power_on"}, {"duration", 1}, {"repeat", true}, {"repeat_count", 1},
                          {"repeat_delay", 1}, {"device", "0000000000A2"}}}},
       Json{{"id", "e"}, {"type", "end"}, {"data", Json::object()}}});
  const Json edges = Json::array({Json{{"id", "1"}, {"source", "start"}, {"target", "fog"}},
                                  Json{{"id", "2"}, {"source", "fog"}, {"target", "heat"}},
                                  Json{{"id", "3"}, {"source", "heat"}, {"target", "e"}}});
  const auto run = prepare("exp", nodes, edges);
  ASSERT_EQ(start_async("exp", run, nodes, edges).get().kind, Answer::Kind::json);
  // The clock moves only through the steps' own durations: a switch pass whose plugs are still
  // answering would otherwise see its half second for a word of waiting go by. The first step
  // starts once the start's pass is done, and the end's pass needs no time to pass.
  ASSERT_TRUE(eventually([&] { return switched(fog).size() == 2; }));
  ASSERT_TRUE(advance_until([&] { return shell.payloads("prop-power-confirmed").size() == 6; },
                            std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return stopped(run); }));
  // The start's off, the steps' switches, the end's off.
  EXPECT_EQ(switched(fog), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(switched(heater), (std::vector<bool>{false, true, false, true, false, false}));
  EXPECT_FALSE(fog.output());
  EXPECT_FALSE(heater.output());
  std::vector<std::tuple<std::string, std::string, bool>> confirmed;
  for (auto& p : shell.payloads("prop-power-confirmed")) {
    EXPECT_EQ(p["experienceId"], "exp");
    EXPECT_EQ(p["runId"], run);
    confirmed.emplace_back(p["nodeId"].get<std::string>(), p["deviceId"].get<std::string>(), p["on"].get<bool>());
  }
  using C = std::tuple<std::string, std::string, bool>;
  EXPECT_EQ(confirmed, (std::vector<C>{C{"fog", "0000000000A1", true}, C{"fog", "0000000000A1", false},
                                       C{"heat", "0000000000A2", true}, C{"heat", "0000000000A2", false},
                                       C{"heat", "0000000000A2", true}, C{"heat", "0000000000A2", false}}));
  EXPECT_TRUE(shell.payloads("shelly-plugs-waiting").empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(shelly::owed_switch_offs(*app).snapshot().empty());
  EXPECT_TRUE(eventually([&] { return on_disk().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Runs, UnansweredSwitchOff, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TakenOver" : "Alone"; });

// Every way a branch on a prop step can end leaves its props off (or owed, when the plug has gone
// mute) and lets the run end: the switch-off of a branch's clean-up goes through the plug switch,
// which takes the plug's operation lock itself.
enum class BranchEnd { own_end, stop, jump, any_join, repeat, sign_out };
struct BranchEndCase {
  BranchEnd end;
  std::size_t plugs;  // 1, or 2 on one branch: a pulse on the first, then the second held on
  bool mute;          // the plugs stop answering once the last prop is on
};
std::string branch_end_name(const ::testing::TestParamInfo<BranchEndCase>& info) {
  static const char* const names[] = {"OwnEnd", "Stop", "Jump", "AnyJoin", "Repeat", "SignOut"};
  return std::string(names[static_cast<int>(info.param.end)]) + std::to_string(info.param.plugs) +
         (info.param.mute ? "Mute" : "Answering");
}

class BranchEnds : public PlugSwitchOffTest, public ::testing::WithParamInterface<BranchEndCase> {
 public:
  static Json node(const std::string& id, const std::string& type, Json data = Json::object()) {
    return Json{{"id", id}, {"type", type}, {"data", std::move(data)}};
  }
  static Json edge(const std::string& from, const std::string& to) {
    return Json{{"id", from + "-" + to}, {"source", from}, {"target", to}};
  }
  // The prop branch: its last step holds its plug on (for 60 s when `limited`), or for 1 s at the
  // branch's own end.
  void add_props(Json& nodes, Json& edges, const std::string& from, const std::vector<std::string>& macs,
                 const Json& last) {
    std::string at = from;
    for (std::size_t i = 0; i < macs.size(); ++i) {
      Json data = i + 1 < macs.size() ? Json{{"mode", "power_on"}, {"duration", 1}} : last;
      data["device"] = macs[i];
      const std::string id = "p" + std::to_string(i);
      nodes.push_back(node(id, "prop_activation", data));
      edges.push_back(edge(at, id));
      at = id;
    }
    last_prop = at;
  }
  std::string last_prop;
};

TEST_P(BranchEnds, LeaveEveryPropOffAndTheRunEnds) {
  const BranchEndCase c = GetParam();
  const std::vector<std::string> macs(kThreeMacs.begin(), kThreeMacs.begin() + c.plugs);
  std::vector<test_peers::FakeShellyPlug*> plugs;
  for (const auto& mac : macs) {
    auto& plug = add_plug(mac);
    connect_plug(plug);
    plugs.push_back(&plug);
  }
  const Json hold = Json{{"mode", "power_on"}, {"duration", nullptr}};
  Json nodes = Json::array({node("start", "start")});
  Json edges = Json::array();
  switch (c.end) {
    case BranchEnd::own_end:
      add_props(nodes, edges, "start", macs, Json{{"mode", "power_on"}, {"duration", 2}});
      nodes.push_back(node("t", "timer", Json{{"duration", 1}}));
      edges.push_back(edge(last_prop, "t"));
      edges.push_back(edge("t", "e"));
      break;
    case BranchEnd::stop:
    case BranchEnd::sign_out:
      add_props(nodes, edges, "start", macs, hold);
      edges.push_back(edge(last_prop, "e"));
      break;
    case BranchEnd::jump:
      add_props(nodes, edges, "start", macs, hold);
      nodes.push_back(node("t", "timer", Json{{"duration", 1}}));
      edges.push_back(edge(last_prop, "t"));
      edges.push_back(edge("t", "e"));
      break;
    case BranchEnd::any_join:
      // "The fog runs until the code is solved": the timer stands for the puzzle.
      add_props(nodes, edges, "start", macs, Json{{"mode", "power_on"}, {"duration", 60}});
      nodes.push_back(node("t", "timer", Json{{"duration", 3}}));
      nodes.push_back(node("j", "join", Json{{"mode", {{"any", nullptr}}}}));
      edges.push_back(edge("start", "t"));
      edges.push_back(edge(last_prop, "j"));
      edges.push_back(edge("t", "j"));
      edges.push_back(edge("j", "e"));
      break;
    case BranchEnd::repeat:
      // The loop begins at a short timer that splits into the props and a timer; an any-join ends
      // the props, then the loop's last step repeats it once: the props go on again and end again.
      nodes.push_back(node("a", "timer", Json{{"duration", 1}}));
      edges.push_back(edge("start", "a"));
      add_props(nodes, edges, "a", macs, hold);
      nodes.push_back(node("w", "timer", Json{{"duration", 3}}));
      nodes.push_back(node("j", "join", Json{{"mode", {{"any", nullptr}}}}));
      nodes.push_back(node("t", "timer", Json{{"duration", 1}}));
      edges.push_back(edge("a", "w"));
      edges.push_back(edge(last_prop, "j"));
      edges.push_back(edge("w", "j"));
      edges.push_back(edge("j", "t"));
      edges.push_back(edge("t", "e"));
      edges.push_back(Json{{"id", "again"}, {"source", "t"}, {"target", "a"}, {"sourceHandle", "repeat"},
                           {"type", "repeat"}, {"data", Json{{"mode", "number_of_times"}, {"repeat_count", 1}}}});
      break;
  }
  nodes.push_back(node("e", "end"));
  const auto run = prepare("exp", nodes, edges);
  auto started = start_async("exp", run, nodes, edges);
  ASSERT_TRUE(advance_until([&] { return started.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                            std::chrono::seconds(5)));
  const Answer start_answer = started.get();
  ASSERT_EQ(start_answer.kind, Answer::Kind::json) << start_answer.body;
  // The last prop is on (the first, a 1 s pulse, has been and gone).
  ASSERT_TRUE(advance_until([&] { return plugs.back()->output(); }, std::chrono::seconds(5), std::chrono::milliseconds(50)));
  if (c.mute)
    for (auto* plug : plugs) plug->answer("Switch.Set", Reply::silent());
  std::optional<std::future<Answer>> asked;
  std::optional<std::future<void>> pass;
  switch (c.end) {
    case BranchEnd::stop:
      asked = call_async("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}});
      break;
    case BranchEnd::sign_out:
      // What a sign-out and the console's exit do to runs and plugs: every run is asked to stop and
      // every run's plugs are switched off at once.
      asked = call_async("stop_workflow", Json{{"expectedRunId", run}, {"expectedExperienceId", "exp"}});
      pass = boost::asio::co_spawn(runtime->executor(),
                                   app->state<app::ShellyPowerOffService>().power_off(*app, "auth_scope_change"),
                                   boost::asio::use_future);
      break;
    case BranchEnd::jump:
      asked = call_async("jump_to_step", Json{{"stepId", "t"}, {"expectedRunId", run}, {"expectedExperienceId", "exp"}});
      break;
    default:
      break;
  }
  // A mute plug holds each of its switch-offs one response deadline at most.
  ASSERT_TRUE(advance_until([&] { return stopped(run); }, std::chrono::seconds(60), std::chrono::milliseconds(100)))
      << "the run never ended";
  if (asked) {
    ASSERT_TRUE(eventually([&] { return asked->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(asked->get().kind, Answer::Kind::json);
  }
  if (pass) {
    ASSERT_TRUE(advance_until([&] { return pass->wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                              std::chrono::seconds(15)));
  }
  if (!c.mute) {
    for (auto* plug : plugs) EXPECT_FALSE(plug->output()) << plug->mac();
    EXPECT_TRUE(eventually([&] { return on_disk().empty(); }));
    EXPECT_TRUE(shelly::owed_switch_offs(*app).snapshot().empty());
    EXPECT_TRUE(notices().empty());
  } else {
    // Owed on disk, and named, until the plug answers.
    std::set<std::string> named;
    for (const auto& n : notices())
      if (n["key"].get<std::string>().starts_with("shelly-owed:")) named.insert(n["key"].get<std::string>().substr(12));
    for (const auto& mac : macs) {
      EXPECT_EQ(on_disk().count(mac), 1u) << mac;
      EXPECT_TRUE(named.contains(mac)) << mac;
    }
    // Back to answering, the next status report switches each one off, and the page hears so.
    constexpr const char* kReport = R"({"src":"shellyplug","method":"NotifyFullStatus","params":{"sys":{}}})";
    for (auto* plug : plugs) {
      plug->clear_answer("Switch.Set");
      plug->send_text(kReport);
    }
    ASSERT_TRUE(advance_until([&] { return on_disk().empty(); }, std::chrono::seconds(30)));
    for (auto* plug : plugs) EXPECT_FALSE(plug->output()) << plug->mac();
    for (const auto& mac : macs) {
      Json last;
      for (const auto& n : notices())
        if (n["key"] == "shelly-owed:" + mac) last = n;
      EXPECT_EQ(last, notice(shelly::switched_off_text("Prop plug"), mac));
    }
  }
  // The plugs are free for the next game: a second start on them is accepted.
  const auto again = prepare("exp", nodes, edges);
  EXPECT_FALSE(again.empty());
}

std::vector<BranchEndCase> branch_end_cases() {
  std::vector<BranchEndCase> out;
  for (BranchEnd end : {BranchEnd::own_end, BranchEnd::stop, BranchEnd::jump, BranchEnd::any_join, BranchEnd::repeat,
                        BranchEnd::sign_out})
    for (std::size_t plugs : {1u, 2u})
      for (bool mute : {false, true}) {
        // A branch that ends by itself switches its props off itself; a mute plug makes that a
        // step's failure, which the MutePlugs cases cover.
        if (end == BranchEnd::own_end && mute) continue;
        out.push_back(BranchEndCase{end, plugs, mute});
      }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Runs, BranchEnds, ::testing::ValuesIn(branch_end_cases()), branch_end_name);

}  // namespace
}  // namespace corvane::runs
