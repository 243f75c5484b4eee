// Applying sensor snapshots: refusals, stale and repeated snapshots, the incremental and
// restart bookkeeping, and a long random sequence that must never corrupt the state.
#include <gtest/gtest.h>

#include <random>

#include "app/device_entry.hpp"
#include "devices/sensor_state.hpp"
#include "foundation/clock.hpp"

namespace corvane::devices {
namespace {

using app::DeviceSensorState;
using shared::SensorSnapshot;
using std::chrono::seconds;
using Rfid = shared::SensorSample<std::optional<std::string>>;
using Switch = shared::SensorSample<bool>;
using Touch = shared::SensorSample<shared::TouchPoints>;

const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);

SensorSnapshot snap(std::uint64_t revision, bool s1 = false, std::uint64_t s1_generation = 1) {
  SensorSnapshot s;
  s.revision = revision;
  s.rfid["r1"] = Rfid{1, std::string("A")};
  s.switches["s1"] = Switch{s1_generation, s1};
  s.touch["t1"] = Touch{1, shared::TouchPoints{}};
  return s;
}

// A state bound to connection 4 that accepted `first` at t0.
DeviceSensorState accepted(const SensorSnapshot& first) {
  DeviceSensorState s;
  begin_sensor_connection(s, 4);
  auto r = apply_sensor_snapshot(s, 4, first, t0);
  EXPECT_TRUE(r.has_value());
  return s;
}

TEST(SensorSnapshotApply, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::uint64_t connection;
    SensorSnapshot snapshot;
    std::string error;
  };
  auto altered = snap(5);
  altered.rfid["r1"] = Rfid{1, std::nullopt};
  const std::vector<Case> cases = {
      {"another connection", 3, snap(6), "Sensor snapshot belongs to a retired connection"},
      {"same revision, other content", 4, altered, "Sensor snapshot changed without advancing its revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSensorState s = accepted(snap(5));
    const DeviceSensorState before = s;
    auto r = apply_sensor_snapshot(s, c.connection, c.snapshot, t0 + seconds(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(s, before);
  }
  DeviceSensorState unbound;
  EXPECT_EQ(apply_sensor_snapshot(unbound, 4, snap(1), t0).error(), "Sensor snapshot belongs to a retired connection");
  DeviceSensorState fresh_connection;
  begin_sensor_connection(fresh_connection, 4);
  EXPECT_EQ(apply_sensor_snapshot(fresh_connection, 4, snap(0), t0).error(), "Sensor snapshot revision must be positive");
}

TEST(SensorSnapshotApply, StaleAndRepeatedSnapshots) {
  // Older: answered with the stored revision, applied_at not refreshed.
  DeviceSensorState s = accepted(snap(5));
  auto older = apply_sensor_snapshot(s, 4, snap(4, true), t0 + seconds(10));
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, (SensorApplyOutcome{5, false}));
  EXPECT_EQ(s.applied_at, t0);
  EXPECT_FALSE(sensor_state_live(s, t0 + seconds(30)));
  // Revision 0 while a positive revision is stored counts as older, not as a refusal.
  EXPECT_EQ(*apply_sensor_snapshot(s, 4, snap(0), t0 + seconds(1)), (SensorApplyOutcome{5, false}));

  // Repeated within 30 s: no change, only the time moves.
  const auto sequences = s.input_sequence;
  auto again = apply_sensor_snapshot(s, 4, snap(5), t0 + seconds(20));
  EXPECT_EQ(*again, (SensorApplyOutcome{5, false}));
  EXPECT_EQ(s.applied_at, t0 + seconds(20));
  EXPECT_EQ(s.input_sequence, sequences);
}

TEST(SensorSnapshotApply, Bookkeeping) {
  // First snapshot of a connection: a restart at the current sequence, whatever the revision.
  DeviceSensorState s;
  s.input_sequence = 9;
  begin_sensor_connection(s, 4);
  auto first = apply_sensor_snapshot(s, 4, snap(5), t0);
  EXPECT_EQ(*first, (SensorApplyOutcome{5, true}));
  EXPECT_EQ(s.input_sequence, 9u);
  EXPECT_EQ(s.restarted_at, (std::map<std::string, std::uint64_t>{{"r1", 9}, {"s1", 9}}));
  EXPECT_EQ(s.touch_restarted_at.at("t1"), (std::array<std::uint64_t, 6>{9, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(s.changed_at.empty());

  // Incremental: a switch flip with the same generation is a change at S+1.
  auto flip = apply_sensor_snapshot(s, 4, snap(6, true), t0 + seconds(1));
  EXPECT_EQ(*flip, (SensorApplyOutcome{6, true}));
  EXPECT_EQ(s.input_sequence, 10u);
  EXPECT_EQ(s.changed_at.at("s1"), 10u);
  EXPECT_FALSE(s.changed_at.contains("r1"));

  // A new generation is a restart at S, not a change.
  (void)apply_sensor_snapshot(s, 4, snap(7, false, 2), t0 + seconds(2));
  EXPECT_EQ(s.input_sequence, 11u);
  EXPECT_EQ(s.restarted_at.at("s1"), 10u);
  EXPECT_EQ(s.changed_at.at("s1"), 10u);

  // RFID: a tag going away is a change; Unavailable to Ready a restart.
  auto next = snap(8, false, 2);
  next.rfid["r1"] = Rfid{1, std::nullopt};
  next.rfid["r2"] = shared::SensorUnavailableReason::starting;
  (void)apply_sensor_snapshot(s, 4, next, t0 + seconds(3));
  EXPECT_EQ(s.changed_at.at("r1"), 12u);
  EXPECT_EQ(s.restarted_at.at("r2"), 11u);
  next.revision = 9;
  next.rfid["r2"] = Rfid{1, std::string("B")};
  (void)apply_sensor_snapshot(s, 4, next, t0 + seconds(4));
  EXPECT_EQ(s.restarted_at.at("r2"), 12u);

  // Touch: only the flipped points take the new sequence.
  auto touched = next;
  touched.revision = 10;
  touched.touch["t1"] = Touch{1, shared::TouchPoints{false, true, false, false, true, false}};
  (void)apply_sensor_snapshot(s, 4, touched, t0 + seconds(5));
  EXPECT_EQ(s.touch_changed_at.at("t1"), (std::array<std::uint64_t, 6>{0, 14, 0, 0, 14, 0}));

  // 31 s later, still flagged fresh: a restart, not an increment.
  const auto before = s.input_sequence;
  auto late = touched;
  late.revision = 11;
  (void)apply_sensor_snapshot(s, 4, late, t0 + seconds(36));
  EXPECT_EQ(s.input_sequence, before);
  EXPECT_EQ(s.restarted_at.at("s1"), before);
}

TEST(SensorSnapshotApply, ExhaustedSequenceFailsOnlyThatCall) {
  DeviceSensorState s = accepted(snap(5));
  s.input_sequence = UINT64_MAX;
  const DeviceSensorState before = s;
  EXPECT_EQ(apply_sensor_snapshot(s, 4, snap(6, true), t0 + seconds(1)).error(), "sensor input sequence exhausted");
  EXPECT_EQ(s, before);
  // A repeat needs no sequence and still succeeds.
  EXPECT_TRUE(apply_sensor_snapshot(s, 4, snap(5), t0 + seconds(1)).has_value());
}

TEST(SensorSnapshotApply, UnavailableMarkingKeepsTheSensorsListed) {
  DeviceSensorState s = accepted(snap(5, true));
  mark_sensors_unavailable(s);
  EXPECT_FALSE(s.fresh);
  EXPECT_EQ(s.current.revision, 5u);
  EXPECT_EQ(std::get<shared::SensorUnavailableReason>(s.current.switches.at("s1")),
            shared::SensorUnavailableReason::disconnected);
  EXPECT_EQ(s.current.rfid.size(), 1u);
  EXPECT_EQ(s.connection_id, 4u);
}

// A random walk of snapshots, connections and expiries: refusals leave the state untouched and
// the stored revision never goes back within a connection.
TEST(SensorSnapshotApply, RandomSequencesKeepTheInvariants) {
  std::mt19937_64 rng(20261217);
  DeviceSensorState s;
  std::uint64_t connection = 1;
  begin_sensor_connection(s, connection);
  SteadyTime now = t0;
  for (int step = 0; step < 20000; ++step) {
    const int action = static_cast<int>(rng() % 20);
    now += std::chrono::milliseconds(rng() % 4000);
    if (action == 0) {
      begin_sensor_connection(s, ++connection);
      continue;
    }
    if (action == 1) {
      mark_sensors_unavailable(s);
      continue;
    }
    SensorSnapshot next;
    next.revision = s.current.revision + (rng() % 5) - 2 + (s.current.revision < 2 ? 2 : 0);
    if (rng() % 7 == 0) next.revision = 0;
    if (rng() % 2) next.switches["s1"] = Switch{rng() % 2, (rng() % 2) == 0};
    if (rng() % 2) next.rfid["r1"] = Rfid{1, rng() % 2 ? std::optional<std::string>("A") : std::nullopt};
    if (rng() % 3 == 0) next.touch["t1"] = shared::SensorUnavailableReason::stalled;
    const std::uint64_t via = rng() % 10 == 0 ? connection - 1 : connection;
    const DeviceSensorState before = s;
    auto r = apply_sensor_snapshot(s, via, next, now);
    if (!r) {
      ASSERT_EQ(s, before) << "step " << step;
      continue;
    }
    ASSERT_GE(s.current.revision, before.current.revision) << "step " << step;
    ASSERT_EQ(r->revision, s.current.revision);
    ASSERT_GE(s.input_sequence, before.input_sequence);
  }
}

}  // namespace
}  // namespace corvane::devices
