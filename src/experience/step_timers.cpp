/*
 * Tracks the timers of a run and waits for their deadlines. Starting a timer makes its entry
 * Active and returns a registration, whose destruction marks the entry Finished; both steps raise
 * the revision and publish it. Times are given out as milliseconds since the registry was created,
 * while the waiting itself uses the clock's steady time. wait_for_deadline sleeps in slices,
 * racing each against the stop signal when there is one.
 */
#include "experience/step_timers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "diagnostics/log_line.hpp"
#include "experience/step_context.hpp"

namespace corvane::experience {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
const char* state_name(ExperienceTimerState s) {
  switch (s) {
    case ExperienceTimerState::Waiting: return "waiting";
    case ExperienceTimerState::Active: return "active";
    case ExperienceTimerState::Finished: return "finished";
  }
  // Reached only by a value outside the enumerators.
  return "waiting";
}
double to_ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

Json to_json(const ExperienceTimer& timer) {
  Json out = Json::object();
  out["stepId"] = timer.step_id;
  out["durationMs"] = timer.duration_ms;
  out["state"] = state_name(timer.state);
  // The execution id and deadline have meaning only while the timer counts down, so readers must
  // expect both keys to be absent in the other states.
  if (timer.state == ExperienceTimerState::Active) {
    out["executionId"] = timer.execution_id;
    out["deadlineMs"] = timer.deadline_ms;
  }
  return out;
}

Json to_json(const TimerSnapshot& snapshot) {
  Json out = Json::object();
  out["revision"] = snapshot.revision;
  out["sampledAtMs"] = snapshot.sampled_at_ms;
  Json timers = Json::array();
  for (const auto& t : snapshot.timers) timers.push_back(to_json(t));
  out["timers"] = std::move(timers);
  return out;
}

TimerRegistration::TimerRegistration(std::string step_id, std::string execution_id, SteadyTime deadline,
                                     std::shared_ptr<ExperienceTimerRegistry> registry)
    : step_id_(std::move(step_id)),
      execution_id_(std::move(execution_id)),
      deadline_(deadline),
      registry_(std::move(registry)) {}

// Moving empties the source's registry pointer, so only the final owner finishes the timer when
// destroyed.
TimerRegistration::TimerRegistration(TimerRegistration&& o) noexcept
    : step_id_(std::move(o.step_id_)),
      execution_id_(std::move(o.execution_id_)),
      deadline_(o.deadline_),
      registry_(std::move(o.registry_)) {}

TimerRegistration::~TimerRegistration() {
  if (registry_) registry_->finish_timer(*this);
}

// Must not be called on a moved-from registration, whose registry pointer is null.
Clock& TimerRegistration::clock() const { return registry_->clock(); }

ExperienceTimerRegistry::ExperienceTimerRegistry(Clock& clock) : clock_(clock), base_(clock.steady_now()) {}

std::shared_ptr<ExperienceTimerRegistry> ExperienceTimerRegistry::create(Clock& clock) {
  return std::make_shared<ExperienceTimerRegistry>(clock);
}

std::shared_ptr<ExperienceTimerRegistry> ExperienceTimerRegistry::for_nodes(Clock& clock, std::span<const Node> nodes) {
  auto registry = create(clock);
  for (const auto& node : nodes) {
    const auto* timer = std::get_if<NodeType::Timer>(&node.kind.value);
    if (!timer) continue;
    // The node's duration is in seconds: 90 becomes 90000 ms. No lock or publish is needed, as
    // nobody else holds the registry yet, and the revision stays 0. A repeated node id overwrites
    // the earlier entry.
    registry->timers_[node.id] =
        ExperienceTimer{node.id, ExperienceTimerState::Waiting, {}, 0, static_cast<double>(timer->duration) * 1000.0};
  }
  return registry;
}

double ExperienceTimerRegistry::ms_since_base(SteadyTime t) const {
  // Times at or before the base give 0, so no negative value gets out.
  if (t <= base_) return 0;
  return to_ms(t - base_);
}

// The caller holds m_ and has already changed the entry. A reader woken by the new revision then
// blocks in snapshot until the change is complete.
void ExperienceTimerRegistry::publish_locked() {
  ++revision_;
  // Under the lock, so published revisions only grow.
  revisions_.send(revision_);
}

TimerRegistration ExperienceTimerRegistry::start_timer(std::string step_id, Duration duration) {
  std::lock_guard l(m_);
  std::string execution_id = diagnostics::make_uuid_v4();
  const SteadyTime deadline = clock_.steady_now() + duration;
  // Creates the entry or overwrites an existing one. A restarted step gets a new execution id,
  // which cuts off the registration of its earlier run.
  timers_[step_id] =
      ExperienceTimer{step_id, ExperienceTimerState::Active, execution_id, ms_since_base(deadline), to_ms(duration)};
  publish_locked();
  return TimerRegistration(std::move(step_id), std::move(execution_id), deadline, shared_from_this());
}

void ExperienceTimerRegistry::finish_timer(const TimerRegistration& registration) {
  std::lock_guard l(m_);
  auto it = timers_.find(registration.step_id());
  if (it == timers_.end() || it->second.state != ExperienceTimerState::Active) return;
  // An older registration released after a restart ends here, leaving the newer countdown Active.
  if (it->second.execution_id != registration.execution_id()) return;
  it->second.state = ExperienceTimerState::Finished;
  it->second.execution_id.clear();
  it->second.deadline_ms = 0;
  publish_locked();
}

TimerSnapshot ExperienceTimerRegistry::snapshot() const {
  std::lock_guard l(m_);
  TimerSnapshot out;
  out.timers.reserve(timers_.size());
  for (const auto& [id, t] : timers_) out.timers.push_back(t);
  out.revision = revision_;
  // Same base as deadline_ms, so the two can be subtracted: a deadline of 5000 sampled at 3500
  // leaves 1500 ms.
  out.sampled_at_ms = ms_since_base(clock_.steady_now());
  return out;
}

std::uint64_t ExperienceTimerRegistry::revision() const {
  std::lock_guard l(m_);
  return revision_;
}

// Any error other than "empty" counts as a stop too, not just a received signal.
bool stop_signal_set(StopReceiver& stop) {
  auto r = stop.try_recv();
  return r || !r.error().is_empty();
}

Task<void> watch_stop_signal(StopReceiver& stop, bool& seen) {
  const auto received = co_await stop.recv_unless_cancelled();
  if (received) {
    seen = true;
    co_return;
  }
  // Lost the race: a stop that came in the same turn is taken all the same, so that the caller
  // ends on it; else the flag stays as it is.
  const auto late = stop.try_recv();
  if (late || !late.error().is_empty()) seen = true;
}

namespace {
// Drops the sleep's result, giving a plain void task to race against the stop watcher.
Task<void> sleep_quietly(Clock& clock, SteadyTime until) { (void)co_await clock.sleep_until_unless_cancelled(until); }
}  // namespace

Task<bool> wait_for_deadline(const TimerRegistration& registration, const StepContext& context, StopReceiver* stop) {
  Clock& clock = registration.clock();
  for (;;) {
    if (!is_run_active(context)) co_return false;
    const SteadyTime now = clock.steady_now();
    // With 600 ms left the slices are 250, 250 and 100 ms. A deadline already past is taken as it
    // is, so the loop ends after this pass.
    const SteadyTime next = std::min(registration.deadline(), now + std::chrono::milliseconds(250));
    if (stop) {
      bool stopped = false;
      // The || operator cancels the loser and waits for it to finish, so the reference to
      // `stopped` stays valid throughout.
      co_await (sleep_quietly(clock, next) || watch_stop_signal(*stop, stopped));
      // Checked before the deadline, so a stop arriving together with it wins.
      if (stopped) co_return false;
    } else {
      co_await clock.sleep_until(next);
    }
    if (clock.steady_now() >= registration.deadline()) co_return is_run_active(context);
  }
}

}  // namespace corvane::experience
