// Sensor conditions on the console's sensor view: freshness, value tests, change-only tests
// against the step's baseline, and a property run over random states and node data.
#include <gtest/gtest.h>

#include <random>

#include "steps/step_execution.hpp"

namespace corvane::steps {
namespace {

using experience::NodeType;
using namespace std::chrono_literals;

// A fixed present for all tests, so that ages are exact and do not depend on the real clock. It
// lies 1000 s after the epoch, which leaves room for the ages subtracted from it, 39 s at most.
const SteadyTime kNow = SteadyTime{} + 1000s;

// A state that passes the freshness test, marked fresh and one second old. Cases that need a stale
// state change one of these two fields.
app::DeviceSensorState fresh_state() {
  app::DeviceSensorState s;
  s.fresh = true;
  s.applied_at = kNow - 1s;
  return s;
}

// Wraps a value as an available reading. T is deduced from the argument, so an RFID tag must be
// passed as an optional string, not as a bare one.
template <class T>
shared::SensorReading<T> ready(T v, std::uint64_t generation = 1) {
  return shared::SensorSample<T>{generation, v};
}

// Sets the change-only flag in the node alone; the baseline to compare with is a separate argument
// of the evaluation.
NodeType switch_node(bool activated, bool change_only = false) {
  NodeType::Switch s;
  s.switch_id = "sw";
  s.completion_mode =
      activated ? experience::SwitchCompletionMode::when_activated : experience::SwitchCompletionMode::when_deactivated;
  s.fire_on_change_only = change_only;
  return NodeType{s};
}

// The mask may have any length, and the cases use this to pass fewer or more entries than the six
// points a sensor has.
NodeType touch_node(std::vector<bool> points, bool on_touch) {
  NodeType::TouchSensor t;
  t.touch_sensor_id = "t";
  t.enabled_touch_points = std::move(points);
  t.completion_mode = on_touch ? experience::TouchCompletionMode::on_touch : experience::TouchCompletionMode::on_release;
  return NodeType{t};
}

NodeType rfid_node(std::vector<experience::RfidBinding> bindings, bool matching = true) {
  NodeType::ObjectSensorPuzzle r;
  r.rfid_bindings = std::move(bindings);
  r.completion_mode = matching ? experience::RfidCompletionMode::matching_tag_detection
                               : experience::RfidCompletionMode::non_matching_tag_detection;
  return NodeType{r};
}

// All rows are evaluated without a baseline, so only freshness and the present value decide the
// result.
TEST(SensorCondition, ValueTests) {
  auto with_switch = [](std::optional<bool> on) {
    auto s = fresh_state();
    // No value means that the switch is listed as disconnected, not that its entry is absent.
    if (on) s.current.switches["sw"] = ready(*on);
    else s.current.switches["sw"] = shared::SensorUnavailableReason::disconnected;
    return s;
  };
  auto with_touch = [](shared::TouchPoints p) {
    auto s = fresh_state();
    s.current.touch["t"] = ready(p);
    return s;
  };
  auto with_tags = [](std::map<std::string, std::optional<std::string>> tags) {
    auto s = fresh_state();
    // An optional without a value stands for a reader that reports no tag, which differs from a
    // reader missing from the map.
    for (auto& [reader, tag] : tags) s.current.rfid[reader] = ready(tag);
    return s;
  };
  auto stale = with_switch(true);
  // Exactly 30 s is already too old, while 29.999 s below still counts: the limit itself is
  // excluded.
  stale.applied_at = kNow - 30s;
  auto unmarked = with_switch(true);
  // The age is fine here, so this state shows that the flag alone can rule a snapshot out.
  unmarked.fresh = false;
  auto almost = with_switch(true);
  almost.applied_at = kNow - 29s - 999ms;
  const experience::RfidBinding a{"r1", "AA", true}, b{"r2", "BB", true}, off{"r3", "CC", false};

  struct Case {
    const char* name;
    NodeType node;
    app::DeviceSensorState state;
    bool expected;
  };
  // Example of the touch rule: the mask {true, false, true} with release wanted meets {false,
  // true, false, true, true, true}. Points 0 and 2 are released, point 1 is disabled and points 3
  // to 5 lie beyond the mask, so the result is true. For RFID, each enabled reader must satisfy
  // the mode: the required tag is trimmed, the reported one is not, and a reader without a tag
  // fails even the non-matching mode. With nothing enabled the result is false.
  const std::vector<Case> cases = {
      {"switch on, wanted on", switch_node(true), with_switch(true), true},
      {"switch on, wanted off", switch_node(false), with_switch(true), false},
      {"switch off, wanted off", switch_node(false), with_switch(false), true},
      {"switch not reported", switch_node(true), with_switch(std::nullopt), false},
      {"snapshot 30 s old", switch_node(true), stale, false},
      {"snapshot 29.999 s old", switch_node(true), almost, true},
      {"not fresh", switch_node(true), unmarked, false},
      {"no switch id", NodeType{NodeType::Switch{}}, with_switch(true), false},
      {"release 0 and 2, 1 ignored", touch_node({true, false, true}, false),
       with_touch({false, true, false, true, true, true}), true},
      {"release, point 2 still touched", touch_node({true, false, true}, false),
       with_touch({false, false, true, false, false, false}), false},
      {"no point enabled", touch_node(std::vector<bool>(6, false), false), with_touch({}), false},
      {"eight points, only six count", touch_node(std::vector<bool>(8, true), true), with_touch({true, true, true, true, true, true}), true},
      {"touch, one released", touch_node({true, true}, true), with_touch({true, false}), false},
      {"both readers on their tags", rfid_node({a, b}), with_tags({{"r1", "AA"}, {"r2", "BB"}}), true},
      {"one reader on another tag", rfid_node({a, b}), with_tags({{"r1", "AA"}, {"r2", "AA"}}), false},
      {"disabled binding ignored", rfid_node({a, off}), with_tags({{"r1", "AA"}}), true},
      {"required tag with spaces", rfid_node({{"r1", "  AA \t", true}}), with_tags({{"r1", "AA"}}), true},
      {"tag differing in case", rfid_node({a}), with_tags({{"r1", "aa"}}), false},
      {"reported tag not trimmed", rfid_node({a}), with_tags({{"r1", "AA "}}), false},
      {"blank required tag", rfid_node({{"r1", "   ", true}}), with_tags({{"r1", ""}}), false},
      {"binding without tag", rfid_node({{"r1", std::nullopt, true}}), with_tags({{"r1", "AA"}}), false},
      {"non-matching: other tags", rfid_node({a, b}, false), with_tags({{"r1", "XX"}, {"r2", "YY"}}), true},
      {"non-matching: a reader without tag", rfid_node({a, b}, false),
       with_tags({{"r1", "XX"}, {"r2", std::nullopt}}), false},
      {"non-matching: own tag", rfid_node({a}, false), with_tags({{"r1", "AA"}}), false},
      {"no enabled binding", rfid_node({off}), with_tags({{"r3", "CC"}}), false},
      {"timer kind", NodeType{NodeType::Timer{}}, with_switch(true), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_sensor_condition(c.node, c.state, nullptr, kNow), c.expected) << c.name;
}

// The switch stays on in every row, so the value test passes and only the sequence numbers decide.
// A change must be strictly newer than both the baseline's change, 4, and the last reset: 6 with
// reset 0 passes, 6 with reset 6 does not, and 7 with reset 6 does.
TEST(SensorCondition, ChangeOnlyNeedsAChangeAfterTheBaselineAndTheLastReset) {
  auto base = fresh_state();
  base.current.switches["sw"] = ready(true);
  base.changed_at["sw"] = 4;
  auto later = base;
  struct Case {
    const char* name;
    std::uint64_t changed, reset;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"repeated value: no newer change", 4, 0, false},
      {"changed after the baseline", 6, 0, true},
      {"changed, but reset since", 6, 6, false},
      {"changed after a reset", 7, 6, true},
  };
  for (const auto& c : cases) {
    later.changed_at["sw"] = c.changed;
    later.restarted_at["sw"] = c.reset;
    EXPECT_EQ(evaluate_sensor_condition(switch_node(true, true), later, &base, kNow), c.expected) << c.name;
  }

  // Touch: one changed enabled point suffices, a changed disabled point does not.
  auto touch = touch_node({true, false, true}, true);
  auto tb = fresh_state();
  // The three masked points are all touched, so the value test holds throughout and the results
  // below depend on the change numbers alone.
  tb.current.touch["t"] = ready(shared::TouchPoints{true, true, true, false, false, false});
  auto tl = tb;
  // Only point 1 has changed, and the mask disables it.
  tl.touch_changed_at["t"] = {0, 5, 0, 0, 0, 0};
  EXPECT_FALSE(evaluate_sensor_condition(touch, tl, &tb, kNow));
  // Point 2 is enabled and 5 is newer than the baseline, which has no entry for this sensor and so
  // counts as 0.
  tl.touch_changed_at["t"] = {0, 0, 5, 0, 0, 0};
  EXPECT_TRUE(evaluate_sensor_condition(touch, tl, &tb, kNow));
  // A reset with the same number as the change cancels it.
  tl.touch_restarted_at["t"] = {0, 0, 5, 0, 0, 0};
  EXPECT_FALSE(evaluate_sensor_condition(touch, tl, &tb, kNow));

  // RFID: each reader is compared with the largest reset of all enabled readers.
  auto rfid = rfid_node({{"r1", "AA", true}, {"r2", "BB", true}});
  // Both readers show their required tags, so again only the numbers matter.
  auto rb = fresh_state();
  rb.current.rfid["r1"] = ready(std::optional<std::string>("AA"));
  rb.current.rfid["r2"] = ready(std::optional<std::string>("BB"));
  auto rl = rb;
  rl.changed_at["r1"] = 5;
  // The reset belongs to r2, yet it also holds back r1, whose change 5 is below 6. Once r1 moves
  // to 7 the condition is met, although r2 has not changed at all: one changed reader is enough.
  rl.restarted_at["r2"] = 6;
  EXPECT_FALSE(evaluate_sensor_condition(rfid, rl, &rb, kNow));
  rl.changed_at["r1"] = 7;
  EXPECT_TRUE(evaluate_sensor_condition(rfid, rl, &rb, kNow));
}

// Over random states and node data: never true when stale; without a baseline the result
// equals the value test alone; with a baseline it implies the result without one.
TEST(SensorCondition, PropertiesOverRandomStates) {
  // The fixed seed gives the same sequence in each run, so a failing round can be reproduced.
  std::mt19937 rng(20261217);
  auto coin = [&] { return (rng() & 1) != 0; };
  // Returns 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // One small pool serves as sensor ids and as tag values, so that random nodes often refer to
  // something the state contains and tags often match.
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (int round = 0; round < 3000; ++round) {
    app::DeviceSensorState s;
    s.fresh = pick(5) != 0;
    // Ages run from 0 to 39 s, on both sides of the 30 s limit. With the flag set in 4 of 5 rounds
    // and a time in 5 of 6, about half of the states are live.
    if (pick(6) != 0) s.applied_at = kNow - std::chrono::seconds(pick(40));
    for (const auto& id : ids) {
      // Each switch is absent, unavailable or available, so all three ways of reading it occur.
      if (coin()) s.current.switches[id] = coin() ? shared::SensorReading<bool>(ready(coin())) : shared::SensorUnavailableReason::stalled;
      if (coin()) {
        shared::TouchPoints p{};
        for (auto& b : p) b = coin();
        s.current.touch[id] = ready(p);
      }
      if (coin()) s.current.rfid[id] = ready(coin() ? std::optional<std::string>(ids[pick(3)]) : std::nullopt);
      // The narrow range 0 to 7 makes equal change and reset numbers common, which is where a
      // strict comparison matters.
      if (coin()) s.changed_at[id] = pick(8);
      if (coin()) s.restarted_at[id] = pick(8);
      if (coin()) {
        std::array<std::uint64_t, 6> seq{};
        for (auto& v : seq) v = pick(8);
        s.touch_changed_at[id] = seq;
      }
    }
    auto baseline = s;
    // The baseline keeps the readings and gets its own change numbers, which may be older than,
    // equal to or newer than the current ones.
    for (auto& [id, v] : baseline.changed_at) v = pick(8);
    NodeType node;
    switch (pick(3)) {
      case 0: {
        NodeType::Switch w;
        if (coin()) w.switch_id = ids[pick(3)];
        w.completion_mode = coin() ? experience::SwitchCompletionMode::when_activated
                                   : experience::SwitchCompletionMode::when_deactivated;
        node = NodeType{w};
        break;
      }
      case 1: {
        NodeType::TouchSensor t;
        if (coin()) t.touch_sensor_id = ids[pick(3)];
        // Lengths 0 to 8 include an empty mask and masks longer than the six points.
        t.enabled_touch_points.assign(static_cast<std::size_t>(pick(9)), false);
        // Goes by index because the elements of a vector of bool are proxies, which a plain auto
        // reference cannot bind to.
        for (std::size_t i = 0; i < t.enabled_touch_points.size(); ++i) t.enabled_touch_points[i] = coin();
        t.completion_mode = coin() ? experience::TouchCompletionMode::on_touch : experience::TouchCompletionMode::on_release;
        node = NodeType{t};
        break;
      }
      default: {
        std::vector<experience::RfidBinding> bindings;
        // Zero to three bindings, possibly several for one reader, with missing readers and tags
        // and some tags with a leading space to be trimmed.
        for (int i = pick(4); i > 0; --i)
          bindings.push_back({coin() ? std::optional<std::string>(ids[pick(3)]) : std::nullopt,
                              coin() ? std::optional<std::string>(coin() ? ids[pick(3)] : " " + ids[pick(3)]) : std::nullopt,
                              coin()});
        node = rfid_node(bindings, coin());
      }
    }
    const bool plain = evaluate_sensor_condition(node, s, nullptr, kNow);
    const bool change_only = evaluate_sensor_condition(node, s, &baseline, kNow);
    // Works out freshness independently of the code under test. The time is checked before it is
    // read, since some states have none.
    const bool live = s.fresh && s.applied_at && kNow - *s.applied_at < 30s;
    if (!live) {
      EXPECT_FALSE(plain);
      EXPECT_FALSE(change_only);
    }
    // The implication goes one way only: a value that holds without a recent change gives true
    // without the baseline and false with it.
    if (change_only) { EXPECT_TRUE(plain); }
    // The condition reads nothing but the state: evaluating twice gives the same answer.
    EXPECT_EQ(plain, evaluate_sensor_condition(node, s, nullptr, kNow));
  }
}

}  // namespace
}  // namespace corvane::steps
