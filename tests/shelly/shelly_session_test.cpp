// Shelly plug sessions run by the device connection task against a fake plug on loopback:
// setup, registration, requests and switching, status reports, every end and the clean-up.
#include "shelly_test_support.hpp"

#include "devices/connection_tasks.hpp"
#include "shelly/shelly_power_off.hpp"
#include "shelly/shelly_status.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

using Reply = test_peers::FakeShellyPlug::Reply;
// The id in the form sessions are registered under: upper case and unpadded. Handle lookups
// compare it exactly, so the lower-case or padded spellings tried further down find nothing.
constexpr const char* kSessionMac = "AABBCCDDEEFF";

TEST_F(ShellyTest, SetupRegistersAndReportsConnected) {
  diagnostics::LogCapture capture("debug");
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  // The notifications follow the registration within the same phase.
  auto completed = [&] {
    for (auto& d : capture.with_event("device.transport_diagnostic"))
      if (fields_of(d)["phase"] == "shelly_setup_completed") return true;
    return false;
  };
  // Registration alone is too early a point for the checks below: the lifecycle event and the list
  // of phases are complete only once the setup has logged its end.
  ASSERT_TRUE(eventually(completed));
  EXPECT_EQ(plug.targets(), std::vector<std::string>{"/rpc"});
  const auto methods = plug.methods();
  // Asserted rather than expected, because the next check forms begin() + 3, which must not run
  // past the end of a shorter list.
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 3),
            (std::vector<std::string>{"Shelly.GetDeviceInfo", "Shelly.ListMethods", "Shelly.GetStatus"}));
  const Json first = plug.requests()[0];
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of "params"
  // count too. The id is taken from the request itself, as the test assumes no starting value,
  // only that the next request's id is one higher.
  EXPECT_EQ(plug.request_texts()[0],
            R"({"id":)" + first["id"].dump() + R"(,"src":"tamberlo","method":"Shelly.GetDeviceInfo"})");
  EXPECT_EQ(plug.requests()[1]["id"], first["id"].get<std::uint64_t>() + 1);

  auto r = record(kSessionMac);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->reported_wifi);
  EXPECT_EQ(app::to_json(*r)["reported_wifi"],
            Json::parse(R"({"state":"got ip","ssid":"Venue","address":"10.0.0.23","rssi_dbm":-61})"));
  EXPECT_EQ(shell.lifecycle(kSessionMac), (std::vector<std::string>{"connected"}));
  auto handle = shelly_connection_handle(*app, kSessionMac);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->current_ui_namespace(), storage::ShellyUiNamespace::plugs_ui);
  // The lookup does not normalise its argument. Callers with ids from elsewhere have to do so
  // first, as the power-off pass does with " 0000000000bb ".
  EXPECT_FALSE(shelly_connection_handle(*app, "aabbccddeeff"));
  EXPECT_FALSE(shelly_connection_handle(*app, " AABBCCDDEEFF"));
  EXPECT_GE(room_display_refreshes.load(), 1);

  auto trying = with_message(capture, "Trying Shelly websocket connection");
  ASSERT_EQ(trying.size(), 1u);
  EXPECT_EQ(fields_of(trying[0])["addr"], "127.0.0.1:" + std::to_string(plug.port()));
  std::vector<std::string> phases;
  for (auto& d : capture.with_event("device.transport_diagnostic"))
    if (fields_of(d).contains("phase")) phases.push_back(fields_of(d)["phase"]);
  // Diagnostics without a phase were skipped above. The exact list means that a setup that goes
  // through logs these two phases and none for its single requests.
  EXPECT_EQ(phases, (std::vector<std::string>{"shelly_setup_start", "shelly_setup_completed"}));
}

TEST_F(ShellyTest, SwitchFramesAndOutcomes) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  EXPECT_TRUE(run(set_shelly_switch(*app, kSessionMac, true)));
  EXPECT_TRUE(run(set_shelly_switch(*app, kSessionMac, false)));
  auto texts = plug.request_texts();
  auto ons = sent(plug, "Switch.Set");
  ASSERT_EQ(ons.size(), 2u);
  // The two switches are the last two texts because the clock stands still here: no heartbeat poll
  // can add a request after or between them.
  EXPECT_EQ(texts[texts.size() - 2],
            R"({"id":)" + ons[0]["id"].dump() + R"(,"src":"tamberlo","method":"Switch.Set","params":{"id":0,"on":true}})");
  EXPECT_EQ(texts.back(),
            R"({"id":)" + ons[1]["id"].dump() + R"(,"src":"tamberlo","method":"Switch.Set","params":{"id":0,"on":false}})");

  struct Case {
    const char* name;
    Reply reply;
    // Empty when the switch is to succeed.
    std::optional<std::string> error;
  };
  // Codes 401 and 403 are both told as missing authentication; another code is shown in brackets,
  // and an error without a code has no brackets. A missing message gets the fallback text. An
  // empty object is a result, a null one is not. The raw reply carries %ID% in place of the
  // request's id, since an answer has to bear that id to be matched at all.
  const Case cases[] = {
      {"empty result", Reply::result(Json::object()), std::nullopt},
      {"401", Reply::error(Json{{"code", 401}, {"message", "Unauthorized"}}),
       "Shelly JSON-RPC requires authentication: Unauthorized"},
      {"403", Reply::error(Json{{"code", 403}}), "Shelly JSON-RPC requires authentication: Unknown Shelly RPC error"},
      {"-103", Reply::error(Json{{"code", -103}, {"message", "Invalid argument"}}),
       "Shelly RPC failed (-103): Invalid argument"},
      {"empty error", Reply::error(Json::object()), "Shelly RPC failed: Unknown Shelly RPC error"},
      {"null result", Reply::raw_text(R"({"id":%ID%,"result":null})"), "Shelly RPC response did not contain result data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted for one request, so that no case's reply is left over for the next.
    plug.answer_once("Switch.Set", c.reply);
    auto done = run(set_shelly_switch(*app, kSessionMac, true));
    if (c.error) {
      EXPECT_EQ(done.error(), *c.error);
    } else {
      EXPECT_TRUE(done);
    }
  }
  // The plug is connected under the upper-case id, so this lower-case one counts as not connected:
  // the error quotes the id as it was given, and the unchanged request count shows that nothing
  // went out.
  const auto before = plug.requests().size();
  EXPECT_EQ(run(set_shelly_switch(*app, "aabbccddeeff", true)).error(), "Shelly device 'aabbccddeeff' is not connected.");
  EXPECT_EQ(plug.requests().size(), before);
}

TEST_F(ShellyTest, ConcurrentRequestsMatchByIdInAnyOrder) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  plug.answer("Echo.A", Reply::held());
  plug.answer("Echo.B", Reply::held());
  plug.answer("Echo.C", Reply::held());
  auto conn = *shelly_connection_handle(*app, kSessionMac);
  std::vector<std::future<ShellyOutcome>> futures;
  // Spawned side by side, so that all three requests are open at the same time; waiting for each
  // in turn would stop at the first, whose answer is held.
  for (std::string m : {"Echo.A", "Echo.B", "Echo.C"})
    futures.push_back(boost::asio::co_spawn(runtime->executor(), send_shelly_request(conn, m, Json{{"m", m}}),
                                            boost::asio::use_future));
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 3; }));
  // The scripts are changed while the requests are held, and the held requests are answered by the
  // new ones. The release order 2, 0, 1 differs from the order of arrival, so a session that
  // paired answers with requests by position would give a future another method's letter.
  plug.answer("Echo.A", Reply::result("a"));
  plug.answer("Echo.B", Reply::result("b"));
  plug.answer("Echo.C", Reply::result("c"));
  plug.release_held({2, 0, 1});
  EXPECT_EQ(*futures[0].get(), "a");
  EXPECT_EQ(*futures[1].get(), "b");
  EXPECT_EQ(*futures[2].get(), "c");
  EXPECT_EQ(conn.pending_count(), 0u);
}

// The caller gives up while the plug still holds its answer. The request has to take its own entry
// out of the pending table, as neither an answer nor the deadline will come to do it.
TEST_F(ShellyTest, ACancelledRequestLeavesNoPendingEntry) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  plug.answer("Switch.Set", Reply::held());
  auto conn = *shelly_connection_handle(*app, kSessionMac);
  boost::asio::cancellation_signal cancel;
  auto f = boost::asio::co_spawn(runtime->executor(), send_shelly_request(conn, "Switch.Set", Json::object()),
                                 boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Both conditions matter: the plug has the request, so the write is over, and the entry is in
  // the table. The cancellation therefore meets the wait for the answer and not an earlier step.
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1 && conn.pending_count() == 1; }));
  // Posted to the executor the coroutine runs on, because a cancellation signal is not thread-safe
  // and must not be emitted from the test's thread while the coroutine uses its slot. The signal
  // is a local captured by reference, so it has to outlive the request.
  boost::asio::post(runtime->executor(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // It ends at once, whether with an error or as aborted, long before its response deadline.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The clock has not moved, so the entry cannot have gone by way of the response deadline.
  EXPECT_EQ(conn.pending_count(), 0u);
}

TEST_F(ShellyTest, SilentPlugTimesOutAndLateAnswerIsDropped) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  plug.answer("Switch.Set", Reply::held());
  auto conn = *shelly_connection_handle(*app, kSessionMac);
  auto f = boost::asio::co_spawn(runtime->executor(), set_shelly_switch(*app, kSessionMac, false), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  // The heartbeat and the response deadline, which starts once the write is done.
  ASSERT_TRUE(eventually([&] { return manual->sleeper_count() >= 2; }));
  // Nine seconds leave the request waiting; the further second makes 9000 + 1000 = 10000 ms, the
  // response deadline. The next heartbeat is 15 s away and does not come into it.
  advance(std::chrono::milliseconds(9000));
  // The 20 ms are real time, given to the runtime's threads to finish the request if it were going
  // to; the manual clock stands still meanwhile.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(f.get().error(), "Timed out waiting for Shelly RPC response: Switch.Set");
  EXPECT_EQ(conn.pending_count(), 0u);
  // Set before the release, so the held request now gets a good result, but under an id that is no
  // longer pending. The same script then answers the switch that follows, which has to get its own
  // answer and not the late one.
  plug.answer("Switch.Set", Reply::result(Json::object()));
  plug.release_held();
  // The late answer changes nothing; the session goes on.
  EXPECT_TRUE(run(set_shelly_switch(*app, kSessionMac, true)));
  EXPECT_TRUE(registered(kSessionMac));
}

TEST_F(ShellyTest, StatusReportsReachTheRecordOnlyWhenTheyChange) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  auto updates = [&] { return shell.payloads("devices-updated").size(); };
  auto wifi_of = [&] { return app::to_json(*record(kSessionMac))["reported_wifi"]; };
  // The setup's own status report can still be on its way to the page.
  clear_page_events();
  // Taken after the page events were cleared, so each check below counts only the updates caused
  // by the reports sent after it.
  std::size_t before = updates();
  plug.send_text(R"({"src":"x","method":"NotifyStatus","params":{"wifi":{"rssi":-70}}})");
  ASSERT_TRUE(eventually([&] { return updates() == before + 1; }));
  EXPECT_EQ(wifi_of()["rssi_dbm"], -70);
  before = updates();
  // None of these is to reach the page: a status without Wi-Fi, one without params, an event that
  // is not a status, a binary frame and a ping. The ping goes last because frames are read in
  // order: its pong shows that the session has got past the others and is still alive.
  plug.send_text(R"({"method":"NotifyStatus","params":{"switch:0":{"output":true}}})");
  plug.send_text(R"({"method":"NotifyStatus"})");
  plug.send_text(R"({"method":"NotifyEvent","params":{"wifi":{}}})");
  plug.send_binary("\x01\x02");
  plug.send_ping("hb");
  ASSERT_TRUE(eventually([&] { return plug.pongs() == std::vector<std::string>{"hb"}; }));
  // A full status describes the whole plug, so a missing "wifi" clears what was recorded, and that
  // is a change worth one update. A partial NotifyStatus names only some parts, as the rssi-only
  // one above does.
  plug.send_text(R"({"method":"NotifyFullStatus","params":{"sys":{}}})");
  ASSERT_TRUE(eventually([&] { return updates() == before + 1; }));
  EXPECT_TRUE(wifi_of().is_null());
  EXPECT_TRUE(registered(kSessionMac));
}

TEST_F(ShellyTest, EveryEndCleansUp) {
  struct Case {
    const char* name;
    std::function<void(ShellyTest&, test_peers::FakeShellyPlug&)> end;
    // The reason expected in the device.disconnected event that carries recovery_requested.
    std::string reason;
  };
  // The plug's own close is a clean end, while text that does not parse and a message one byte
  // over kShellyMessageLimit both end as "unknown". Only the last case is asked for from the
  // console's side, and the checks below branch on it.
  const Case cases[] = {
      {"plug closes", [](ShellyTest&, test_peers::FakeShellyPlug& p) { p.send_close(); }, "clean_eof"},
      {"malformed text", [](ShellyTest&, test_peers::FakeShellyPlug& p) { p.send_text("{nope"); }, "unknown"},
      {"oversized message",
       [](ShellyTest&, test_peers::FakeShellyPlug& p) { p.send_text(std::string(kShellyMessageLimit + 1, ' ')); },
       "unknown"},
      {"disconnect requested",
       [](ShellyTest& t, test_peers::FakeShellyPlug& p) {
         t.run_advancing(force_disconnect_device(t.app, p.mac(), "test", false));
       },
       "forced_disconnect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture capture("debug");
    auto& plug = add_plug(kSessionMac);
    connect_plug(plug);
    // Keeps a request open across the end. The clean-up has to fail it with the disconnect error;
    // otherwise its caller would wait on until the response deadline.
    plug.answer("Slow.Call", Reply::silent());
    auto conn = *shelly_connection_handle(*app, kSessionMac);
    auto waiting = boost::asio::co_spawn(runtime->executor(), send_shelly_request(conn, "Slow.Call", std::nullopt),
                                         boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return plug.count("Slow.Call") == 1; }));
    const auto updates = shell.payloads("devices-updated").size();
    plug.stop_listening();  // no reconnect to race with the checks
    c.end(*this, plug);
    auto outcome = waiting.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Shelly websocket disconnected");
    ASSERT_TRUE(eventually([&] { return !registered(kSessionMac); }));
    // Only a requested disconnect has to end the connection task as well. After the other ends the
    // task lives on to reconnect, so its presence is accepted.
    EXPECT_TRUE(eventually([&] { return !task_registered(kSessionMac) || c.reason != "forced_disconnect"; }));
    EXPECT_GT(shell.payloads("devices-updated").size(), updates);
    ASSERT_TRUE(eventually([&] {
      for (auto& d : capture.with_event("device.disconnected"))
        if (fields_of(d).contains("recovery_requested")) return true;
      return false;
    }));
    for (auto& d : capture.with_event("device.disconnected"))
      if (fields_of(d).contains("recovery_requested")) { EXPECT_EQ(fields_of(d)["reason"], c.reason); }
    // The session's own diagnostics know just two ends, "requested" and "error". Even the plug's
    // clean close counts as "error" there, although the disconnect event calls it "clean_eof".
    const bool forced = c.reason == "forced_disconnect";
    EXPECT_EQ(with_message(capture, forced ? "Shelly websocket disconnected by request" : "Shelly websocket ended").size(),
              1u);
    for (auto& d : capture.with_event("device.transport_diagnostic"))
      if (fields_of(d)["phase"] == "shelly_session_ended") {
        EXPECT_EQ(fields_of(d)["reason"], forced ? "requested" : "error");
      }
    EXPECT_TRUE(eventually([&] { return plug.open_connections() == 0 || !forced; }));
    // A non-forced end reconnects in Recovery mode; stop it before the next case.
    run_advancing(force_disconnect_device(app, kSessionMac, "test", false));
    // The next case uses the same MAC. A task still running would meet its new plug, and the fake
    // plug must not be destroyed while that task may be talking to it.
    ASSERT_TRUE(eventually([&] { return !task_registered(kSessionMac); }));
    plugs_.clear();
    shell.clear();
  }
}

// The plug goes on listening after its close, so the task finds it again. The second connection is
// announced as "reconnected" and not as a second "connected". The clock is not moved, so the first
// new attempt does not depend on a timed wait.
TEST_F(ShellyTest, RecoveryModeReportsReconnected) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  plug.send_close();
  ASSERT_TRUE(eventually([&] { return shell.lifecycle(kSessionMac).size() >= 3; }));
  EXPECT_EQ(shell.lifecycle(kSessionMac), (std::vector<std::string>{"connected", "reconnecting", "reconnected"}));
  EXPECT_TRUE(eventually([&] { return registered(kSessionMac); }));
}

TEST_F(ShellyTest, SetupFailures) {
  struct Case {
    const char* name;
    // Scripts the plug before the connection starts, since the setup sends its requests as soon as
    // the socket is open.
    std::function<void(test_peers::FakeShellyPlug&)> script;
    std::string error;  // the start of the connection failure's message
  };
  // The message names the phase that failed. A wrong or missing MAC fails in
  // shelly_verify_identity, because the request for it did succeed; a refused request fails in the
  // phase that sent it. The time reads 0ms because the manual clock stands still.
  const Case cases[] = {
      {"identity mismatch",
       [](test_peers::FakeShellyPlug& p) { p.answer("Shelly.GetDeviceInfo", Reply::result(Json{{"mac", "001122334455"}})); },
       "connection attempt failed during shelly_verify_identity after 0ms: Shelly identity mismatch: "
       "discovered=AABBCCDDEEFF reported=001122334455"},
      {"no mac",
       [](test_peers::FakeShellyPlug& p) { p.answer("Shelly.GetDeviceInfo", Reply::result(Json{{"id", "abc"}})); },
       "connection attempt failed during shelly_verify_identity after 0ms: Shelly.GetDeviceInfo did not report a device MAC"},
      {"authentication",
       [](test_peers::FakeShellyPlug& p) {
         p.answer("Shelly.GetDeviceInfo", Reply::error(Json{{"code", 401}, {"message", "Unauthorized"}}));
       },
       "connection attempt failed during shelly_get_device_info after 0ms: Shelly JSON-RPC requires authentication: "
       "Unauthorized"},
      {"status error",
       [](test_peers::FakeShellyPlug& p) { p.answer("Shelly.GetStatus", Reply::error(Json{{"code", -1}})); },
       "connection attempt failed during shelly_get_status after 0ms: Shelly RPC failed (-1): Unknown Shelly RPC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture capture("debug");
    auto& plug = add_plug(kSessionMac);
    c.script(plug);
    auto e = known_plug(plug);
    // True only means that the attempt was started. How the setup went is told by the log event
    // awaited next.
    ASSERT_TRUE(connect(e));
    ASSERT_TRUE(eventually([&] { return !capture.with_event("device.connection_failed").empty(); }));
    auto failed = capture.with_event("device.connection_failed");
    EXPECT_EQ(fields_of(failed[0])["error"]["message"], c.error);
    EXPECT_FALSE(registered(kSessionMac));
    EXPECT_TRUE(eventually([&] { return plug.open_connections() == 0; }));
    EXPECT_TRUE(eventually([&] { return !task_registered(kSessionMac); }));
    plugs_.clear();
  }
}

// Runs the connection directly, without the task around it, so the errors come bare, without the
// "connection attempt failed during" text. The plug is listening and has an address at first, so
// the first refusal can only come from the sign-in. No connection is opened in either case.
TEST_F(ShellyTest, SetupRefusedWithoutScopeOrAddress) {
  signed_in = false;
  auto& plug = add_plug(kSessionMac);
  ShellyAttempt attempt;
  attempt.app = app;
  attempt.record = known_plug(plug);
  attempt.attempt_start = clock->steady_now();
  EXPECT_EQ(run(run_shelly_connection(attempt)).error().message, "authentication_required");
  signed_in = true;
  attempt.record.addr.reset();
  EXPECT_EQ(run(run_shelly_connection(attempt)).error().message, "No address for device");
  EXPECT_EQ(plug.connections(), 0u);
}

// The first answer comes after 9 s, inside its own 10 s deadline, and the second request then goes
// unanswered. Its own deadline would be at 9 + 10 = 19 s, but the attempt ends at 9 + 6 = 15 s:
// the budget runs from the start of the attempt and is not renewed by each request.
TEST_F(ShellyTest, BudgetCoversTheWholeSetup) {
  diagnostics::LogCapture capture("debug");
  auto& plug = add_plug(kSessionMac);
  plug.answer_once("Shelly.GetDeviceInfo", Reply::held());
  plug.answer("Shelly.ListMethods", Reply::silent());
  auto e = known_plug(plug);
  ASSERT_TRUE(connect(e));
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  advance(std::chrono::milliseconds(9000));
  plug.release_held();
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.ListMethods") == 1; }));
  advance(std::chrono::milliseconds(6000), std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return !capture.with_event("device.connection_failed").empty(); }));
  EXPECT_EQ(fields_of(capture.with_event("device.connection_failed")[0])["error"]["message"],
            "connection attempt timed out during shelly_list_methods after 15000ms");
  EXPECT_FALSE(registered(kSessionMac));
}

TEST_F(ShellyTest, HeartbeatPollsEveryFifteenSecondsAndItsFailureEndsTheSession) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  // Time moves only once the console sleeps for what the step expects: the next poll 15 s on
  // (its answer handled), or the poll's 10 s response deadline. Moving it while an answer is
  // still on its way would run out the deadline instead.
  const auto sleeping_for = [&](std::chrono::seconds wait) {
    return eventually([&] { return manual->next_deadline() == manual->steady_now() + wait; });
  };
  ASSERT_TRUE(sleeping_for(kShellyHeartbeatPeriod));
  // The setup has asked for the status too, so polls are counted from here and not from zero.
  const auto base = plug.count("Shelly.GetStatus");
  advance(std::chrono::milliseconds(14500));
  EXPECT_EQ(plug.count("Shelly.GetStatus"), base);
  advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") == base + 1; }));
  // The wait for the next poll is a full period again, counted from when the last answer was
  // handled. Once this holds, no response deadline is left that the 15 s step could run out.
  ASSERT_TRUE(sleeping_for(kShellyHeartbeatPeriod));
  advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") == base + 2; }));
  ASSERT_TRUE(sleeping_for(kShellyHeartbeatPeriod));
  diagnostics::LogCapture capture("debug");
  // From here on polls go unanswered: the third goes out after 15 s, and 10 s later its response
  // deadline ends the session, which is logged as heartbeat_deadline.
  plug.answer("Shelly.GetStatus", Reply::silent());
  advance(std::chrono::milliseconds(15000));
  ASSERT_TRUE(eventually([&] { return plug.count("Shelly.GetStatus") == base + 3; }));
  ASSERT_TRUE(sleeping_for(kShellyResponseDeadline));
  advance(std::chrono::milliseconds(10000));
  ASSERT_TRUE(eventually([&] { return !capture.with_event("device.connection_cause").empty(); }));
  auto cause = capture.with_event("device.connection_cause")[0];
  EXPECT_EQ(fields_of(cause)["stage"], "heartbeat");
  EXPECT_EQ(fields_of(cause)["reason"], "heartbeat_deadline");
  // Recovery may already be under way when this looks, so a further lifecycle event counts as well
  // as the missing registration.
  EXPECT_TRUE(eventually([&] { return !registered(kSessionMac) || shell.lifecycle(kSessionMac).size() >= 2; }));
}

TEST_F(ShellyTest, RegistrationIsBySessionIdentity) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  auto registered_conn = *shelly_connection_handle(*app, kSessionMac);
  // A connection of no session at all, standing in for a session that lost its place to another
  // one under the same MAC.
  ShellyConnection other(nullptr, *clock);
  EXPECT_FALSE(registered_conn.same_session(other));
  EXPECT_EQ(mark_shelly_connected(*app, kSessionMac, other).error(), "Shelly connection was superseded during setup");
  // An old session's late clean-up must not remove the registration of the one that replaced it,
  // so removal needs the MAC and the session to match.
  unregister_shelly_session(*app, kSessionMac, other);
  EXPECT_TRUE(registered(kSessionMac));
  EXPECT_EQ(mark_shelly_connected(*app, "001122334455", other).error(), "Shelly device was removed during setup");
}

TEST_F(ShellyTest, DeviceRemovedDuringSetup) {
  diagnostics::LogCapture capture("debug");
  auto& plug = add_plug(kSessionMac);
  // Held at the last request before the session is registered, so the device can be removed
  // between a good setup and its registration.
  plug.answer_once("Shelly.GetStatus", Reply::held());
  auto e = known_plug(plug);
  ASSERT_TRUE(connect(e));
  ASSERT_TRUE(eventually([&] { return plug.held_count() == 1; }));
  // The state lock is a temporary and is gone at the end of this statement. Kept longer, it would
  // block the setup, which needs the state to register the session.
  app::lock_app_state(*app)->devices.erase(kSessionMac);
  plug.release_held();
  ASSERT_TRUE(eventually([&] { return !capture.with_event("device.connection_failed").empty(); }));
  const std::string message = fields_of(capture.with_event("device.connection_failed")[0])["error"]["message"];
  EXPECT_NE(message.find("failed during shelly_mark_connected"), std::string::npos) << message;
  EXPECT_NE(message.find("Shelly device was removed during setup"), std::string::npos) << message;
  EXPECT_FALSE(registered(kSessionMac));
}

// Aborting the task gives the session no chance of an orderly end. The waiting request, the
// registration, the socket and the pending table still have to be cleaned up as after a
// disconnect.
TEST_F(ShellyTest, ACancelledSessionLeavesNothingBehind) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  plug.answer("Slow.Call", Reply::silent());
  auto conn = *shelly_connection_handle(*app, kSessionMac);
  auto waiting = boost::asio::co_spawn(runtime->executor(), send_shelly_request(conn, "Slow.Call", std::nullopt),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return plug.count("Slow.Call") == 1; }));
  {
    // Scoped, so that the lock is released before the waits below: the clean-up needs the same
    // state to remove the registration.
    auto s = app::lock_app_state(*app);
    s->connection_tasks.at(kSessionMac).handle.abort();
  }
  EXPECT_EQ(waiting.get().error().display(), "Shelly websocket disconnected");
  EXPECT_TRUE(eventually([&] { return !registered(kSessionMac); }));
  EXPECT_TRUE(eventually([&] { return plug.open_connections() == 0; }));
  EXPECT_EQ(conn.pending_count(), 0u);
  EXPECT_FALSE(run(set_shelly_switch(*app, kSessionMac, false)));
}

// The plugs are asked all at once, so neither goes first.
TEST_F(ShellyTest, PowerOffSwitchesEachPlugOnce) {
  diagnostics::LogCapture capture("debug");
  auto& a = add_plug("0000000000AA");
  auto& b = add_plug("0000000000BB");
  connect_plug(b);
  connect_plug(a);
  b.answer("Switch.Set", Reply::error(Json{{"code", -103}, {"message", "busy"}}));
  ShellyPowerOff service;
  // Ids are trimmed, put in upper case and taken once: the five entries come to BB, AA and CC, and
  // "zz", not being an id, is dropped without a warning. CC is a valid id that is not connected,
  // so it gets one.
  run(service.power_off_devices(*app, {" 0000000000bb ", "0000000000BB", "0000000000AA", "0000000000cc", "zz"},
                                "workflow_stop"));
  EXPECT_EQ(sent(a, "Switch.Set").size(), 1u);
  ASSERT_EQ(sent(b, "Switch.Set").size(), 1u);
  EXPECT_EQ(sent(b, "Switch.Set")[0]["params"], Json::parse(R"({"id":0,"on":false})"));
  auto warnings = capture.with_event("lib.best_effort_power_off_shelly_devices");
  // BB fails only when its answer arrives, while CC has no connection to wait for, yet BB is
  // reported first: the warnings follow the order of the plugs, not that of the outcomes.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "Failed powering off Shelly Plug during");
  EXPECT_EQ(fields_of(warnings[0])["reason"], "workflow_stop");
  EXPECT_EQ(fields_of(warnings[0])["device_id"], "0000000000BB");
  EXPECT_EQ(fields_of(warnings[0])["error"], "Shelly RPC failed (-103): busy");
  EXPECT_EQ(fields_of(warnings[1])["device_id"], "0000000000CC");
  EXPECT_EQ(fields_of(warnings[1])["error"], "Shelly device '0000000000CC' is not connected.");

  capture.clear();
  run(service.power_off_devices(*app, {"xyz", ""}, "workflow_stop"));
  EXPECT_TRUE(capture.with_event("lib.best_effort_power_off_shelly_devices").empty());

  // The scope change: every recorded run's plugs, once.
  {
    // Two runs name the same plug, and it is switched once for both: its count goes from 1 to 2,
    // not to 3. BB is in neither run, so the scope change sends it nothing, although its
    // switch-off failed before.
    auto s = app::lock_app_state(*app);
    s->workflow_runtimes["e1"].plug_device_ids = {"0000000000AA"};
    s->workflow_runtimes["e2"].plug_device_ids = {"0000000000AA"};
  }
  run(service.power_off(*app, "authentication_scope_change"));
  EXPECT_EQ(sent(a, "Switch.Set").size(), 2u);
  EXPECT_EQ(sent(b, "Switch.Set").size(), 1u);
}

TEST_F(ShellyTest, PowerOffWaitsForTheOperationLock) {
  auto& plug = add_plug(kSessionMac);
  connect_plug(plug);
  // Held by the test in place of another operation on the plug. The pass has to queue behind it
  // and not send its switch in the middle.
  auto locks = run(app::acquire_device_operation_locks(*app, {kSessionMac}));
  ShellyPowerOff service;
  auto pass = boost::asio::co_spawn(runtime->executor(), service.power_off_devices(*app, {kSessionMac}, "workflow_stop"),
                                    boost::asio::use_future);
  // The 50 ms are real time for the pass to get as far as the lock; the empty list of sent
  // switches then shows that it takes the lock before it sends.
  EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(sent(plug, "Switch.Set").size(), 0u);
  { auto released = std::move(locks); }
  // The guard was moved into a block of its own, whose end released it, so the pass can now take
  // the lock and finish.
  pass.get();
  EXPECT_EQ(sent(plug, "Switch.Set").size(), 1u);
}

}  // namespace
}  // namespace corvane::devices::test
