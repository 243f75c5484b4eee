#pragma once
// The sign-in maintenance loop's slot, start, stop and wake: the part of the sign-in manager
// that opening, closing and waking an account scope rely on. What the loop does on each round
// is the sign-in module's, handed in as `MaintenanceWork`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/strand.hpp>

#include "app/scope_services.hpp"
#include "foundation/async.hpp"

namespace corvane::app {

inline constexpr std::chrono::seconds kMaintenanceInterval{15};
inline constexpr std::size_t kMaintenanceWakeCapacity = 1;

// SHA-256 of the controller identifier (the empty text when AppState is poisoned), first eight
// bytes big-endian, modulo 15: the loop's start offset in whole seconds.
std::chrono::seconds maintenance_stagger(Application& app);
std::chrono::seconds maintenance_stagger_of(std::string_view controller_id);

// One round of maintenance; an error is logged as "Authentication maintenance failed".
using MaintenanceWork = std::function<Task<ScopeResult>(Application&)>;

struct MaintenanceWake {};

class MaintenanceSlot final : public MaintenanceService {
 public:
  // Without work the loop only keeps its rhythm until it is stopped.
  explicit MaintenanceSlot(MaintenanceWork work = {});

  Task<void> start_maintenance(Application& app) override;
  Task<void> stop_maintenance(Application& app) override;
  Task<bool> offer_wake(Application& app) override;
  LifecycleWakeInstant& last_wake() override { return last_wake_; }

  // Whether a loop handle is in the slot (tests and diagnostics).
  bool is_running() const noexcept { return running_.load(); }

 private:
  struct Handle {
    CancellationSignal cancel;
    BoundedQueue<MaintenanceWake>::Sender wake;
    TaskHandle task;
    // The loop runs inside this strand, so a stop can tell whether it runs on the loop itself.
    boost::asio::strand<Executor> strand;
  };

  MaintenanceWork work_;
  AsyncMutex lock_;
  std::optional<Handle> slot_;  // guarded by lock_
  std::atomic<bool> running_{false};
  LifecycleWakeInstant last_wake_;
};

}  // namespace corvane::app
