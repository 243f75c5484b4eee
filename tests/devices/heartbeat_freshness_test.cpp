// Heartbeat schedule and sensor freshness in virtual time.
#include "device_test_support.hpp"

#include "devices/device_records.hpp"

namespace corvane::devices::test {
namespace {

using shared::device_service::Ping;

// Ping times are worked out from the deadlines the simulated device recorded, so the tests compare
// exact virtual instants instead of the moment a poll noticed a call.
class HeartbeatFreshnessTest : public DeviceLinkTest {
 protected:
  // Send instants of the pings, on the shared virtual clock (deadline minus 15 s).
  std::vector<SteadyTime> ping_times(test_peers::SimDevice& sim) {
    // This holds while pings carry a 15 s deadline. Another fixed deadline would shift all results
    // equally, so the differences between pings would still be right.
    std::vector<SteadyTime> out;
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<Ping>) out.push_back(c.context.deadline - std::chrono::seconds(15));
    return out;
  }
};

// With the first ping at t = 0 and its answer at 12 s, the second leaves at 12 s and the third at
// 20 s. A schedule counted from the late ping would give 22 s instead.
TEST_F(HeartbeatFreshnessTest, PingsAtOnceThenOnATenSecondGridThatNeverShifts) {
  auto& sim = add_device("AABBCCDD");
  // Set before connecting, because the first ping leaves at once. Twelve seconds overruns the 10 s
  // interval but stays inside the 15 s deadline, so the link survives.
  sim.on<Ping>(test_peers::SimReply::default_value(std::chrono::seconds(12)));  // the first answer is slow
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return ping_times(sim).size() == 1; }));
  const SteadyTime start = ping_times(sim)[0];
  sim.on<Ping>(test_peers::SimReply::default_value());
  advance(std::chrono::seconds(12), std::chrono::milliseconds(100));
  // The ping due at 10 s went out as soon as the slow one was answered.
  ASSERT_TRUE(eventually([&] { return ping_times(sim).size() == 2; }));
  auto times = ping_times(sim);
  EXPECT_EQ(times[1] - start, std::chrono::seconds(12));
  // 12 s have passed already, so 8 more reach exactly the next grid point.
  manual->advance(std::chrono::seconds(8));  // t = 20 s
  ASSERT_TRUE(eventually([&] { return ping_times(sim).size() == 3; }));
  times = ping_times(sim);
  EXPECT_EQ(times[2] - start, std::chrono::seconds(20));  // back on the grid
  EXPECT_TRUE(connected("AABBCCDD"));
}

// The first ping is answered, the one at 10 s is not, so its deadline falls at 25 s. The checks
// sit on both sides of it, at 24.8 s and 25.2 s.
TEST_F(HeartbeatFreshnessTest, SilentDeviceIsDetectedFifteenSecondsAfterTheUnansweredPing) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return ping_times(sim).size() == 1 && connected("AABBCCDD"); }));
  // Silence starts only after the first ping was seen and the device is connected, which leaves
  // the ping at 10 s as the one without an answer.
  sim.on<Ping>(test_peers::SimReply::silence());
  advance(std::chrono::seconds(10), std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return ping_times(sim).size() == 2; }));
  advance(std::chrono::milliseconds(14800), std::chrono::milliseconds(200));
  // At 24.8 s the deadline is still 0.2 s away, so a failure logged by now would be too early.
  EXPECT_TRUE(with_message(capture, "Device heartbeat failed").empty());
  advance(std::chrono::milliseconds(400), std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device heartbeat failed").empty(); }));
  auto failed = fields_of(with_message(capture, "Device heartbeat failed").front());
  EXPECT_EQ(failed["reason"], "heartbeat_deadline");
  EXPECT_EQ(failed["error"], "the request exceeded its deadline");
}

// The device pushes one snapshot and then nothing more. It must still be fresh after 29.5 s and
// expired after 31 s, and the switch count taken from it must go with it.
TEST_F(HeartbeatFreshnessTest, PushedSnapshotGoesStaleAfterThirtySeconds) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && sim.ready_sessions() == 1; }));
  shared::SensorSnapshot snapshot;
  snapshot.revision = 7;
  snapshot.switches["door"] = shared::SensorSample<bool>{1, true};
  ASSERT_TRUE(sim.send_console_request(1, shared::controller_service::SensorSnapshot{snapshot}));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  // A copy, which has to stay in scope because `accepted` below points into it.
  auto reply = sim.console_replies()[0];
  ASSERT_TRUE(reply.outcome.has_value());
  auto* accepted = std::get_if<shared::Reply<shared::controller_service::SensorSnapshot>>(&*reply.outcome);
  ASSERT_TRUE(accepted);
  // The console answers with the revision of the snapshot it was sent.
  EXPECT_EQ(accepted->value, shared::Outcome<std::uint64_t>(7u));
  auto r = record("AABBCCDD");
  ASSERT_TRUE(r->sensors.fresh);
  EXPECT_EQ(r->capabilities->switches, 1u);
  EXPECT_EQ(to_json(*r)["sensors"]["fresh"], true);

  advance(std::chrono::milliseconds(29500), std::chrono::milliseconds(250));
  EXPECT_TRUE(record("AABBCCDD")->sensors.fresh);
  EXPECT_TRUE(with_message(capture, "Sensor snapshot refresh expired").empty());
  // Brings the total to 31 s, past the 30 s limit.
  advance(std::chrono::milliseconds(1500), std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return !record("AABBCCDD")->sensors.fresh; }));
  auto expired = with_message(capture, "Sensor snapshot refresh expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(fields_of(expired[0])["device_id"], "AABBCCDD");
  EXPECT_TRUE(fields_of(expired[0])["connection_id"].is_number_unsigned());
  // The one switch came from the snapshot, so the capability count falls from 1 back to 0 when it
  // expires.
  EXPECT_EQ(record("AABBCCDD")->capabilities->switches, 0u);
  // Quiet afterwards: it expires once.
  advance(std::chrono::seconds(5));
  // The capture still holds the first record, so a count of 1 means that no second one was added.
  EXPECT_EQ(with_message(capture, "Sensor snapshot refresh expired").size(), 1u);
}

TEST(SensorStaleness, Rules) {
  ManualClock clock;
  // Starting five minutes ahead keeps the earlier apply times below from falling before the
  // clock's own present.
  const SteadyTime now = clock.steady_now() + std::chrono::minutes(5);
  auto e = app::make_device_entry("AABBCCDD", "x", "RaspberryPi5", std::nullopt, 0);
  e.sensors.connection_id = 4;
  e.sensors.fresh = true;
  EXPECT_TRUE(sensor_snapshot_stale(e, 4, now));  // fresh without a time
  e.sensors.applied_at = now - std::chrono::milliseconds(29900);
  EXPECT_FALSE(sensor_snapshot_stale(e, 4, now));
  e.sensors.applied_at = now - std::chrono::seconds(30);
  EXPECT_TRUE(sensor_snapshot_stale(e, 4, now));
  EXPECT_FALSE(sensor_snapshot_stale(e, 5, now));  // another connection's snapshot is not ours
  // A snapshot already marked not fresh is not stale, whatever its age, so it cannot expire a
  // second time.
  e.sensors.fresh = false;
  EXPECT_FALSE(sensor_snapshot_stale(e, 4, now));
}

}  // namespace
}  // namespace corvane::devices::test
