// Each fault a simulated device can cause ends the session with its disconnect reason; every
// such end is followed by a reconnect in Recovery mode no earlier than 10 s after the attempt.
#include "device_test_support.hpp"

#include "devices/device_records.hpp"

namespace corvane::devices::test {
namespace {

using shared::device_service::Ping;

class DisconnectReasonTest : public DeviceLinkTest {
 protected:
  bool pinged(test_peers::SimDevice& sim, std::size_t count = 1) {
    std::size_t n = 0;
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<Ping>) ++n;
    return n >= count;
  }
  // Connects and waits until the heartbeat is running.
  test_peers::SimDevice& connected_device(const std::string& id, bool tls = false) {
    auto& sim = add_device(id, tls);
    EXPECT_TRUE(connect(known_device(id, tls ? "Tablet" : "RaspberryPi5", sim)));
    EXPECT_TRUE(eventually([&] { return connected(id) && pinged(sim); }));
    return sim;
  }
  std::optional<Json> end_record(const diagnostics::LogCapture& capture) {
    for (auto& r : capture.with_event("device.disconnected"))
      if (r.message != "Device connection required local cleanup") return fields_of(r);
    return std::nullopt;
  }
};

struct FaultCase {
  const char* name;
  std::function<void(test_peers::SimDevice&, DisconnectReasonTest&)> cause;
  DisconnectReason expected;
};

TEST_F(DisconnectReasonTest, EachDeviceFaultGivesItsReason) {
  const FaultCase cases[] = {
      {"tcp reset", [](test_peers::SimDevice& s, DisconnectReasonTest&) { s.reset_connections(); },
       DisconnectReason::remote_reset},
      {"orderly session close", [](test_peers::SimDevice& s, DisconnectReasonTest&) { s.close_sessions(); },
       DisconnectReason::clean_eof},
      {"connection dropped between frames",
       [](test_peers::SimDevice& s, DisconnectReasonTest&) { s.drop_connections(); }, DisconnectReason::clean_eof},
      {"controller-server substream closed",
       [](test_peers::SimDevice& s, DisconnectReasonTest&) { s.close_console_stream(); },
       DisconnectReason::rpc_channel_closed},
      {"ping never answered",
       [](test_peers::SimDevice& s, DisconnectReasonTest& t) {
         s.on<Ping>(test_peers::SimReply::silence());
         t.advance(std::chrono::seconds(10));  // the next ping goes out and is not answered
         t.advance(std::chrono::seconds(16));
       },
       DisconnectReason::heartbeat_deadline},
      {"ping answered with a failure",
       [](test_peers::SimDevice& s, DisconnectReasonTest& t) {
         s.on<Ping>(test_peers::SimReply::fail(shared::IoErrorKind::other, "busy"));
         t.advance(std::chrono::seconds(10));
       },
       DisconnectReason::unknown},
      {"device-client substream reset",
       [](test_peers::SimDevice& s, DisconnectReasonTest& t) {
         s.on<Ping>(test_peers::SimReply::reset());
         t.advance(std::chrono::seconds(10));
       },
       DisconnectReason::rpc_channel_closed},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::LogCapture capture("debug");
    const std::string id = "ABCDEF0" + std::to_string(n++);
    auto& sim = connected_device(id);
    c.cause(sim, *this);
    ASSERT_TRUE(eventually([&] { return end_record(capture).has_value(); }));
    Json end = *end_record(capture);
    EXPECT_EQ(end["reason"], to_string(c.expected));
    EXPECT_EQ(end["recovery_requested"], true);
    EXPECT_EQ(end["mode"], "Normal");
    // The reconnect is requested and the front end told.
    ASSERT_TRUE(eventually([&] {
      auto kinds = shell.lifecycle(id);
      return std::find(kinds.begin(), kinds.end(), "reconnecting") != kinds.end();
    }));
    EXPECT_NE(state_of(id), app::DeviceConnectionState::Disconnected);
    // Stop this device's chain before the next case.
    sim.stop();
    run_advancing(force_disconnect_device(app, id, "test over", false));
  }
}

// A device that says go-away and then waits: the console ends the session itself, as after a
// clean end, and reconnects in Recovery mode.
TEST_F(DisconnectReasonTest, GoAwayFromTheDeviceEndsTheSessionCleanly) {
  diagnostics::LogCapture capture("debug");
  test_peers::SimDevice::Options o;
  o.close_timeout = std::chrono::hours(1);
  auto& sim = add_device("AABBCCDD", false, o);
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && pinged(sim); }));
  sim.close_sessions();
  ASSERT_TRUE(eventually([&] { return end_record(capture).has_value(); }));
  EXPECT_EQ((*end_record(capture))["reason"], "clean_eof");
  EXPECT_FALSE(with_message(capture, "Yamux connection ended cleanly").empty());
  ASSERT_TRUE(eventually([&] {
    auto kinds = shell.lifecycle("AABBCCDD");
    return std::find(kinds.begin(), kinds.end(), "reconnecting") != kinds.end();
  }));
  // The reconnect attempt waits out the recovery deadline, then comes back in Recovery mode.
  advance(std::chrono::seconds(11));
  ASSERT_TRUE(eventually([&] { return !capture.with_event("device.reconnected").empty(); }));
  EXPECT_EQ(fields_of(capture.with_event("device.connection_attempted").at(1))["mode"], "Recovery");
  sim.stop();
  run_advancing(force_disconnect_device(app, "AABBCCDD", "test over", false));
}

TEST_F(DisconnectReasonTest, ClosedFlagOfAHandleEndsTheSession) {
  diagnostics::LogCapture capture("debug");
  connected_device("AABBCCDD");
  ASSERT_TRUE(eventually([&] { return handle_registered("AABBCCDD"); }));
  std::optional<app::DeviceConnectionHandle> copy;
  {
    auto s = app::lock_app_state(*app);
    copy = s->device_connections.at("AABBCCDD");
  }
  EXPECT_FALSE(is_connection_closed(*copy));
  copy->closed_signal.send(true);
  ASSERT_TRUE(eventually([&] { return end_record(capture).has_value(); }));
  EXPECT_EQ((*end_record(capture))["reason"], "rpc_channel_closed");
  // The ended session's handle reads closed, although nobody else set it.
  EXPECT_TRUE(eventually([&] { return is_connection_closed(*copy); }));
  EXPECT_FALSE(handle_registered("AABBCCDD"));
}

TEST_F(DisconnectReasonTest, ReconnectWaitsForTheRecoveryDeadlineAndReconnects) {
  diagnostics::LogCapture capture("debug");
  auto& sim = connected_device("AABBCCDD");
  advance(std::chrono::seconds(3));
  sim.reset_connections();
  ASSERT_TRUE(eventually([&] { return end_record(capture).has_value(); }));
  ASSERT_TRUE(eventually([&] { return !capture.with_event("device.transport_diagnostic").empty(); }));
  Json start;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : capture.with_event("device.transport_diagnostic"))
      if (fields_of(r)["phase"] == "reconnect_attempt_start") {
        start = fields_of(r);
        return true;
      }
    return false;
  }));
  EXPECT_EQ(start["retry_delay_ms"], 7000);
  EXPECT_EQ(start["reason"], "requested");
  EXPECT_EQ(start["disconnect_reason"], "remote_reset");
  // Nothing happens before the deadline.
  const auto attempts = [&] { return capture.with_event("device.connection_attempted").size(); };
  EXPECT_EQ(attempts(), 1u);
  advance(std::chrono::milliseconds(6500));
  EXPECT_EQ(attempts(), 1u);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return attempts() == 2; }));
  EXPECT_EQ(fields_of(capture.with_event("device.connection_attempted")[1])["mode"], "Recovery");
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD"); }));
  EXPECT_TRUE(eventually([&] {
    auto kinds = shell.lifecycle("AABBCCDD");
    return kinds == std::vector<std::string>{"connected", "reconnecting", "reconnected"};
  }));
  // The record may follow the event the page hears.
  EXPECT_TRUE(eventually([&] { return !capture.with_event("device.reconnected").empty(); }));
}

TEST_F(DisconnectReasonTest, FailedRecoveryAttemptEndsTheChain) {
  diagnostics::LogCapture capture("debug");
  auto& sim = connected_device("AABBCCDD");
  sim.stop();  // gone for good: the reconnect is refused
  ASSERT_TRUE(eventually([&] { return end_record(capture).has_value(); }));
  advance(std::chrono::seconds(11));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  EXPECT_TRUE(eventually([&] { return !task_registered("AABBCCDD"); }));
  EXPECT_EQ(state_of("AABBCCDD"), app::DeviceConnectionState::Disconnected);
  EXPECT_TRUE(eventually([&] {
    auto kinds = shell.lifecycle("AABBCCDD");
    return !kinds.empty() && kinds.back() == "disconnected";
  }));
  bool reconnect_failed = false;
  for (auto& r : capture.with_event("device.transport_diagnostic"))
    if (fields_of(r)["phase"] == "connection_setup_failed") {
      reconnect_failed = fields_of(r)["disconnect_reason"] == "reconnect_failed" && fields_of(r)["reason"] == "error" &&
                         fields_of(r)["elapsed_ms"].is_string();
    }
  EXPECT_TRUE(reconnect_failed);
  // No further attempt.
  advance(std::chrono::seconds(30));
  EXPECT_EQ(capture.with_event("device.connection_attempted").size(), 2u);
}

}  // namespace
}  // namespace corvane::devices::test
