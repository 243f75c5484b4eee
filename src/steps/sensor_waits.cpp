// Sensor waits: the condition is evaluated on the sensor data the console already holds, under
// the AppState lock, each time the run's trigger channel says something may have changed.
#include "devices/sensor_state.hpp"
#include "foundation/text.hpp"
#include "steps/step_executors.hpp"

#include <utility>

namespace corvane::steps {

namespace {

// An id without an entry counts as sequence 0, so any recorded number above 0 is newer than "never
// seen".
template <class Map>
std::uint64_t seq_of(const Map& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

// The array has six slots and point is not checked, so callers must pass 0 to 5.
std::uint64_t touch_seq_of(const std::map<std::string, std::array<std::uint64_t, 6>>& map, const std::string& id,
                           std::size_t point) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second[point];
}

// Returns null both for an unknown id and for a reading that holds no sample. The pointer leads
// into the map itself, so it is good only while the state is unchanged, which here means under the
// AppState lock.
template <class T>
const T* ready_value(const std::map<std::string, shared::SensorReading<T>>& readings, const std::string& id) {
  auto it = readings.find(id);
  if (it == readings.end()) return nullptr;
  const auto* sample = std::get_if<shared::SensorSample<T>>(&it->second);
  return sample ? &sample->value : nullptr;
}

// Without a baseline the present position alone decides. With one, the switch must also have
// changed since the baseline was taken and since its last restart.
bool switch_condition(const NodeType::Switch& node, const app::DeviceSensorState& state,
                      const app::DeviceSensorState* baseline) {
  if (!node.switch_id) return false;
  const std::string& id = *node.switch_id;
  if (baseline) {
    const auto cur = seq_of(state.changed_at, id);
    // With a baseline change at 12 and a restart at 15, a current change at 14 is refused because
    // 14 <= 15, while 16 passes. A change from before the restart therefore never fires the step.
    if (cur <= std::max(seq_of(state.restarted_at, id), seq_of(baseline->changed_at, id))) return false;
  }
  const bool* on = ready_value(state.current.switches, id);
  if (!on) return false;
  return node.completion_mode == experience::SwitchCompletionMode::when_activated ? *on : !*on;
}

// The list of enabled points may be shorter than six; points beyond its end count as disabled
// instead of being read out of range.
bool touch_enabled(const NodeType::TouchSensor& node, std::size_t k) {
  return k < node.enabled_touch_points.size() && node.enabled_touch_points[k];
}

// Every enabled point must be in the wanted state, but with a baseline it is enough that one of
// them changed.
bool touch_condition(const NodeType::TouchSensor& node, const app::DeviceSensorState& state,
                     const app::DeviceSensorState* baseline) {
  if (!node.touch_sensor_id) return false;
  const std::string& id = *node.touch_sensor_id;
  if (baseline) {
    // Each point is measured against its own numbers: a change at 9 with a baseline of 7 and a
    // restart at 8 counts, since 9 > 8. Changes on disabled points are ignored.
    bool changed = false;
    for (std::size_t k = 0; k < 6 && !changed; ++k)
      if (touch_enabled(node, k))
        changed = touch_seq_of(state.touch_changed_at, id, k) >
                  std::max(touch_seq_of(baseline->touch_changed_at, id, k), touch_seq_of(state.touch_restarted_at, id, k));
    if (!changed) return false;
  }
  const shared::TouchPoints* points = ready_value(state.current.touch, id);
  if (!points) return false;
  const bool want_touched = node.completion_mode == experience::TouchCompletionMode::on_touch;
  // Stays false if no point is enabled, so an empty selection is never satisfied.
  bool any = false;
  for (std::size_t k = 0; k < 6; ++k) {
    if (!touch_enabled(node, k)) continue;
    if ((*points)[k] != want_touched) return false;
    any = true;
  }
  return any;
}

bool rfid_condition(const NodeType::ObjectSensorPuzzle& node, const app::DeviceSensorState& state,
                    const app::DeviceSensorState* baseline) {
  std::vector<const experience::RfidBinding*> enabled;
  for (const auto& b : node.rfid_bindings)
    if (b.enabled) enabled.push_back(&b);
  if (enabled.empty()) return false;
  // One floor serves all enabled readers, taken from the latest restart among them. If one reader
  // restarted at 20, a change at 18 on another does not count either.
  std::uint64_t floor = 0;
  for (const auto* b : enabled)
    if (b->reader_id)
      if (auto it = state.restarted_at.find(*b->reader_id); it != state.restarted_at.end())
        floor = std::max(floor, it->second);
  bool changed = false;
  for (const auto* b : enabled) {
    if (!b->reader_id) continue;
    // Without a baseline no change is required, but at least one enabled binding must name a
    // reader.
    if (!baseline) {
      changed = true;
      break;
    }
    if (seq_of(state.changed_at, *b->reader_id) > std::max(floor, seq_of(baseline->changed_at, *b->reader_id))) {
      changed = true;
      break;
    }
  }
  if (!changed) return false;
  const bool matching = node.completion_mode == experience::RfidCompletionMode::matching_tag_detection;
  for (const auto* b : enabled) {
    // One enabled binding lacking a reader or a required tag, or with a tag that is only
    // whitespace, keeps the whole condition false.
    if (!b->reader_id || !b->required_tag) return false;
    const std::string_view required = trim_unicode_whitespace(*b->required_tag);
    if (required.empty()) return false;
    const std::optional<std::string>* tag = ready_value(state.current.rfid, *b->reader_id);
    // A reader without a tag satisfies neither mode: the non-matching mode wants a tag that is
    // present and different.
    if (!tag || !*tag) return false;
    // Only the required tag is trimmed. Required " A1 " against a read "A1" holds in matching
    // mode; a read "B2" holds in the other. All enabled bindings must agree.
    if ((**tag == required) != matching) return false;
  }
  return true;
}

}  // namespace

// Old data never satisfies a condition: the state must be marked fresh and have been applied less
// than 30 whole seconds ago, so 29 passes and 30 does not. A null baseline asks for the present
// state only; node kinds other than the three sensor kinds give false.
bool evaluate_sensor_condition(const NodeType& node, const app::DeviceSensorState& state,
                               const app::DeviceSensorState* baseline, SteadyTime now) {
  if (!state.fresh || !state.applied_at || devices::whole_seconds_since(*state.applied_at, now) >= 30) return false;
  if (const auto* s = std::get_if<NodeType::Switch>(&node.value)) return switch_condition(*s, state, baseline);
  if (const auto* t = std::get_if<NodeType::TouchSensor>(&node.value)) return touch_condition(*t, state, baseline);
  if (const auto* r = std::get_if<NodeType::ObjectSensorPuzzle>(&node.value)) return rfid_condition(*r, state, baseline);
  return false;
}

namespace {

struct SensorNode {
  std::string device;
  bool fire_on_change_only = false;
};

// Must cover the same kinds as evaluate_sensor_condition. A kind known only here would wait
// without ever being satisfied, and one known only there would complete at once.
std::optional<SensorNode> sensor_node(const NodeType& node) {
  if (const auto* s = std::get_if<NodeType::Switch>(&node.value)) return SensorNode{s->device, s->fire_on_change_only};
  if (const auto* t = std::get_if<NodeType::TouchSensor>(&node.value))
    return SensorNode{t->device, t->fire_on_change_only};
  if (const auto* r = std::get_if<NodeType::ObjectSensorPuzzle>(&node.value))
    return SensorNode{r->device, r->fire_on_change_only};
  return std::nullopt;
}

Task<void> fill_sensor_trigger(experience::TriggerSender::Receiver& rx, std::optional<ReceivedTrigger>& slot) {
  slot = co_await rx.recv_unless_cancelled();
}

}  // namespace

Task<StepOutcome> wait_for_sensor_condition(const StepEnv& env, const Node& node, StopReceiver* stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const StepContext& ctx = env.context;
  const auto sensor = sensor_node(node.kind);
  if (!sensor) co_return StepOutcome::completed;
  const std::string device = device_key(sensor->device);
  // For a device not yet in the state the baseline stays empty and its sequences read as 0, so the
  // first numbered change counts as new.
  app::DeviceSensorState baseline;
  std::optional<experience::TriggerSender::Receiver> triggers;
  {
    auto state = app::lock_app_state(*env.app);
    // The subscription and the baseline copy share one lock, so no change made under that lock can
    // slip in between them.
    triggers.emplace(subscribe_triggers(ctx));
    if (auto it = std::as_const(state->devices).find(device); it != state->devices.end()) baseline = it->second.sensors;
  }
  // The condition is tested before the first wait, so one that already holds completes the step
  // without any trigger. The inner block gives up the lock before the task suspends.
  for (;;) {
    bool satisfied = false;
    {
      auto state = app::lock_app_state(*env.app);
      if (auto it = std::as_const(state->devices).find(device); it != state->devices.end())
        satisfied = evaluate_sensor_condition(node.kind, it->second.sensors,
                                              sensor->fire_on_change_only ? &baseline : nullptr,
                                              env.clock().steady_now());
    }
    if (satisfied) {
      step_log(Level::info, "experience.trigger_matched", "Sensor condition satisfied", ctx, [&] {
        Json f = Json::object();
        f["device_id"] = sensor->device;
        f["step_id"] = node.id;
        return f;
      });
      experience::mark_step_completed(ctx, node.id);
      co_return StepOutcome::completed;
    }
    std::optional<ReceivedTrigger> received;
    bool stopped = false;
    if (stop) co_await (fill_sensor_trigger(*triggers, received) || experience::watch_stop_signal(*stop, stopped));
    else co_await fill_sensor_trigger(*triggers, received);
    // An empty slot without a stop means the receive was cancelled, which also interrupts the
    // step.
    if (stopped || !received) co_return StepOutcome::interrupted;
    // Apart from termination, the content of a trigger does not matter, as it only prompts another
    // look at the state. For the same reason a receive error other than closed just leads to a new
    // evaluation.
    if (*received) {
      if ((*received)->is_termination()) co_return StepOutcome::interrupted;
    } else if (received->error().is_closed()) {
      co_return StepOutcome::interrupted;
    }
  }
}

}  // namespace corvane::steps
