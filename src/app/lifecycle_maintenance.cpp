#include "app/lifecycle_maintenance.hpp"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/sha.h>

#include "app/application.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/repeated_diagnostics.hpp"

namespace corvane::app {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

Task<void> run_round(Application& app, const MaintenanceWork& work) {
  if (!work) co_return;
  auto done = co_await work(app);
  if (!done) {
    Json fields = Json::object();
    fields["error"] = done.error();
    diagnostics::record_background_diagnostic(diagnostics::Level::warn, "auth.start_maintenance",
                                              "Authentication maintenance failed", fields);
  }
}

// Rounds fall on a fixed 15-second schedule from the end of the start offset; ticks missed
// while a round runs are skipped, and a wake runs one extra round without moving the schedule.
Task<void> run_maintenance_loop(Application& app, CancellationSignal cancel,
                                BoundedQueue<MaintenanceWake>::Receiver wake, std::chrono::seconds offset,
                                MaintenanceWork work) {
  Clock& clock = app.clock();
  if (offset.count() > 0) {
    // Every wait of a race answers when it loses, rather than throwing.
    auto first = co_await (clock.sleep_until_unless_cancelled(clock.steady_now() + offset) ||
                           cancel.cancelled_unless_cancelled() || wake.recv_unless_cancelled());
    if (first.index() == 0 && !std::get<0>(first)) co_return;  // the loop itself was stopped
    if (first.index() == 1) co_return;
    // None: the loop itself was stopped; a closed channel: the slot let go of this loop.
    if (first.index() == 2 && (!std::get<2>(first) || !*std::get<2>(first))) co_return;
  }
  SteadyTime next_tick = clock.steady_now();
  while (!cancel.is_cancelled()) {
    const SteadyTime now = clock.steady_now();
    if (now >= next_tick) {
      co_await run_round(app, work);
      // Ticks that fell due while the round ran are skipped, not queued.
      const SteadyTime after = clock.steady_now();
      while (next_tick <= after) next_tick += kMaintenanceInterval;
      continue;
    }
    auto woke = co_await (clock.sleep_until_unless_cancelled(next_tick) || cancel.cancelled_unless_cancelled() ||
                          wake.recv_unless_cancelled());
    if (woke.index() == 0 && !std::get<0>(woke)) break;
    if (woke.index() == 1) break;
    if (woke.index() == 2) {
      if (!std::get<2>(woke) || !*std::get<2>(woke)) break;  // stopped, or the slot let go of this loop
      if (cancel.is_cancelled()) break;
      co_await run_round(app, work);
      const SteadyTime after = clock.steady_now();
      while (next_tick <= after) next_tick += kMaintenanceInterval;
    }
  }
}

}  // namespace

std::chrono::seconds maintenance_stagger_of(std::string_view controller_id) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(controller_id.data()), controller_id.size(), digest.data());
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[static_cast<std::size_t>(i)];
  return std::chrono::seconds(head % 15);
}

std::chrono::seconds maintenance_stagger(Application& app) {
  std::string controller_id;
  if (auto state = app.state<SharedAppState>().lock()) controller_id = (*state)->controller_id;
  return maintenance_stagger_of(controller_id);
}

MaintenanceSlot::MaintenanceSlot(MaintenanceWork work) : work_(std::move(work)) {}

Task<void> MaintenanceSlot::start_maintenance(Application& app) {
  auto guard = co_await lock_.lock();
  if (slot_) co_return;
  CancellationSignal cancel;
  // GCC 12 mishandles structured bindings in coroutine frames: keep the pair named.
  auto queue = make_bounded_queue<MaintenanceWake>(kMaintenanceWakeCapacity);
  auto sender = std::move(queue.first);
  auto receiver = std::move(queue.second);
  auto strand = boost::asio::make_strand(app.runtime().executor());
  TaskHandle task = spawn_task(
      strand, run_maintenance_loop(app, cancel.child(), std::move(receiver), maintenance_stagger(app), work_),
      [&app](std::exception_ptr error) {
        // An abort ends the loop with operation_aborted: that is its normal end.
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) return;
          app.runtime().report_exception(error);
        } catch (...) {
          app.runtime().report_exception(error);
        }
      });
  slot_.emplace(Handle{std::move(cancel), std::move(sender), std::move(task), std::move(strand)});
  running_.store(true);
}

Task<void> MaintenanceSlot::stop_maintenance(Application&) {
  std::optional<Handle> handle;
  {
    auto guard = co_await lock_.lock();
    handle = std::exchange(slot_, std::nullopt);
    running_.store(false);
  }
  if (!handle) co_return;
  handle->cancel.cancel();
  // On the loop's own task: told to stop, never awaited (it would wait for itself).
  if (handle->strand.running_in_this_thread()) co_return;
  handle->task.abort();
  co_await handle->task.join();
}

Task<bool> MaintenanceSlot::offer_wake(Application&) {
  auto guard = co_await lock_.lock();
  if (!slot_) co_return false;
  (void)slot_->wake.try_send(MaintenanceWake{});
  co_return true;
}

}  // namespace corvane::app
