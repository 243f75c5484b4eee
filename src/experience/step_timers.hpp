#pragma once
// The timer registry of one run: each timer step still to come, counting down or over, with a
// revision that grows on every change and a watch channel that publishes it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "experience/graph.hpp"
#include "experience/stop_signal.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::experience {

struct StepContext;

enum class ExperienceTimerState : std::uint8_t { Waiting, Active, Finished };

struct ExperienceTimer {
  std::string step_id;
  ExperienceTimerState state = ExperienceTimerState::Waiting;
  std::string execution_id;  // Active only
  double deadline_ms = 0;    // Active only
  double duration_ms = 0;
  bool operator==(const ExperienceTimer&) const = default;
};

struct TimerSnapshot {
  std::vector<ExperienceTimer> timers;
  std::uint64_t revision = 0;
  double sampled_at_ms = 0;
};

Json to_json(const ExperienceTimer& timer);
Json to_json(const TimerSnapshot& snapshot);  // {"revision", "sampledAtMs", "timers"}

class ExperienceTimerRegistry;

// Owned by a running timer step; releasing it finishes the entry it started.
class TimerRegistration {
 public:
  TimerRegistration(TimerRegistration&& o) noexcept;
  TimerRegistration& operator=(TimerRegistration&&) = delete;
  TimerRegistration(const TimerRegistration&) = delete;
  ~TimerRegistration();

  const std::string& step_id() const { return step_id_; }
  const std::string& execution_id() const { return execution_id_; }
  SteadyTime deadline() const { return deadline_; }
  Clock& clock() const;

 private:
  friend class ExperienceTimerRegistry;
  TimerRegistration(std::string step_id, std::string execution_id, SteadyTime deadline,
                    std::shared_ptr<ExperienceTimerRegistry> registry);
  std::string step_id_;
  std::string execution_id_;
  SteadyTime deadline_;
  std::shared_ptr<ExperienceTimerRegistry> registry_;
};

class ExperienceTimerRegistry : public std::enable_shared_from_this<ExperienceTimerRegistry> {
 public:
  // `clock` must outlive the registry.
  static std::shared_ptr<ExperienceTimerRegistry> create(Clock& clock);
  // One waiting entry per timer node.
  static std::shared_ptr<ExperienceTimerRegistry> for_nodes(Clock& clock, std::span<const Node> nodes);

  TimerRegistration start_timer(std::string step_id, Duration duration);
  TimerSnapshot snapshot() const;
  WatchChannel<std::uint64_t>::Receiver subscribe() const { return revisions_.subscribe(); }
  std::uint64_t revision() const;
  Clock& clock() const { return clock_; }

  explicit ExperienceTimerRegistry(Clock& clock);

 private:
  friend class TimerRegistration;
  void finish_timer(const TimerRegistration& registration);
  double ms_since_base(SteadyTime t) const;
  void publish_locked();

  Clock& clock_;
  SteadyTime base_;
  mutable std::mutex m_;
  std::uint64_t revision_ = 0;
  std::map<std::string, ExperienceTimer> timers_;
  WatchChannel<std::uint64_t> revisions_{0};
};

// Waits for the registration's deadline in slices of at most 250 ms, checking between slices
// that the run is still active; true when the deadline passed with the run active. Anything on
// the stop-signal receiver ends the wait at once with false.
Task<bool> wait_for_deadline(const TimerRegistration& registration, const StepContext& context, StopReceiver* stop);

}  // namespace corvane::experience
