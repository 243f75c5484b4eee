/*
 * Gives the step executors their device look-ups, trigger subscriptions and interruptible waits.
 * The look-ups take the AppState lock only for their own duration and return copies, so no caller
 * holds it while awaiting a device. Waits are cut into slices, so that a run which ends without a
 * stop signal is noticed too.
 */
#include "steps/step_support.hpp"

#include <utility>

namespace corvane::steps {

using namespace boost::asio::experimental::awaitable_operators;

std::string device_key(std::string_view text) {
  if (auto id = app::normalize_device_id(text)) return std::move(*id);
  return std::string(text);
}

std::optional<shared::DeviceServiceClient> device_client(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  auto it = std::as_const(state->devices).find(device_id);
  // A client can still shut down once the lock is released, so a returned client means it was live
  // at the look-up, and calls on it may fail.
  if (it == state->devices.end() || !it->second.device_client || it->second.device_client->is_shut_down())
    return std::nullopt;
  return it->second.device_client;
}

std::optional<app::DeviceConnectionHandle> connection_entry(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  auto it = state->device_connections.find(device_id);
  if (it == state->device_connections.end() || it->second.client.is_shut_down()) return std::nullopt;
  return it->second;
}

Task<app::DeviceOperationLocks> lock_device(app::Application& app, const std::string& device_id) {
  std::vector<std::string> ids;
  ids.push_back(device_id);
  auto locks = co_await app::acquire_device_operation_locks(app, std::move(ids));
  co_return locks;
}

experience::TriggerSender::Receiver subscribe_triggers(const StepContext& context) {
  if (context.trigger_sender) return context.trigger_sender->subscribe();
  experience::TriggerSender closed(1);
  auto rx = closed.subscribe();
  // Closing after the subscription lets a receive find a closed channel instead of waiting for a
  // trigger that nobody can send.
  closed.close();
  return rx;
}

namespace {
Task<void> sleep_quietly(Clock& clock, Duration d) {
  (void)co_await clock.sleep_until_unless_cancelled(clock.steady_now() + d);
}
}  // namespace

// A wait of 600 ms runs as slices of 250, 250 and 100 ms, with the run checked before each. A zero
// or negative duration sleeps not at all and only reports whether the run has ended.
Task<bool> wait_while_run_active(Duration duration, const StepEnv& env, StopReceiver* stop) {
  Duration remaining = duration;
  while (remaining > Duration::zero()) {
    if (!experience::is_run_active(env.context)) co_return true;
    const Duration slice = remaining <= kPollSlice ? remaining : Duration(kPollSlice);
    if (stop) {
      bool stopped = false;
      // The race ends when either side finishes; the flag tells a stop signal from a slice that
      // simply elapsed.
      co_await (sleep_quietly(env.clock(), slice) || experience::watch_stop_signal(*stop, stopped));
      if (stopped) co_return true;
    } else {
      co_await sleep_quietly(env.clock(), slice);
    }
    remaining = remaining > slice ? remaining - slice : Duration::zero();
  }
  co_return !experience::is_run_active(env.context);
}

std::string call_error_text(const shared::CallError& error) {
  return std::string(error.message());
}

}  // namespace corvane::steps
