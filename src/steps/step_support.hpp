#pragma once
// What every step executor shares: the run's environment, log records, device look-ups in
// AppState, interruptible waits and races of a device call against the branch's stop signal.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "diagnostics/log.hpp"
#include "experience/step_context.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/rpc_call.hpp"
#include "steps/step_execution.hpp"

namespace corvane::steps {

using experience::Node;
using experience::NodeType;
using experience::StepContext;
using experience::StepOutcome;
using experience::StopReceiver;
using diagnostics::Level;

inline constexpr std::string_view kStepTarget = "tamberlo_lib::experience::step_execution";
inline constexpr std::chrono::milliseconds kPollSlice{250};
inline constexpr std::chrono::seconds kRetryInterval{1};

// One step execution's reach: the context, the application and the plug switch.
struct StepEnv {
  const StepContext& context;
  std::shared_ptr<app::Application> app;
  Clock& clock() const { return app->clock(); }
  // The program's plug switch (a required device-link slot: the start refuses without it).
  const devices::PlugSwitch& plug_switch() const { return devices::link_services(*app).switch_plug; }
};

// A record of the step: the run's base fields with `fields()` over them (built only when the
// record is written); the task's diagnostic context is merged in by the logger.
template <class F>
void step_log(Level level, std::string_view event, std::string_view message, const StepContext& context, F&& fields) {
  diagnostics::log_lazy(level, kStepTarget, event, message,
                        [&] { return experience::step_context_clone(context, fields()); });
}
// Without the run's fields: only the task's diagnostic context.
template <class F>
void plain_log(Level level, std::string_view event, std::string_view message, F&& fields) {
  diagnostics::log_lazy(level, kStepTarget, event, message, fields);
}

// The node's device text as the tables key it: normalised when it normalises, else as written.
std::string device_key(std::string_view text);

// The listed device's live client (none without a record or a live link).
std::optional<shared::DeviceServiceClient> device_client(app::Application& app, const std::string& device_id);
// The device's entry in the connection table, when its client still runs.
std::optional<app::DeviceConnectionHandle> connection_entry(app::Application& app, const std::string& device_id);

Task<app::DeviceOperationLocks> lock_device(app::Application& app, const std::string& device_id);

// A subscription to the run's trigger channel (a closed one when the context has none).
experience::TriggerSender::Receiver subscribe_triggers(const StepContext& context);

// Sleeps in slices of at most 250 ms while the run is active; true when cut short by the stop
// signal or when the run is no longer active at the end.
Task<bool> wait_while_run_active(Duration duration, const StepEnv& env, StopReceiver* stop);

// The call's display text.
std::string call_error_text(const shared::CallError& error);

// Puts the outcome of `work` into `slot`; a cancelled wait leaves it empty.
template <class T>
Task<void> fill_slot(Task<T> work, std::optional<T>& slot) {
  try {
    slot.emplace(co_await std::move(work));
  } catch (const boost::system::system_error&) {
  }
}

// `work` against one receive on the stop signal: none once the stop signal came, even when the
// work finished in the same turn; the signal is taken off the channel, so a caller that went on
// would wait for a stop that never comes again.
template <class T>
Task<std::optional<T>> unless_stopped(StopReceiver* stop, Task<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<T> slot;
  if (!stop) {
    slot.emplace(co_await std::move(work));
    co_return slot;
  }
  bool stopped = false;
  co_await (fill_slot(std::move(work), slot) || experience::watch_stop_signal(*stop, stopped));
  if (stopped) co_return std::nullopt;
  co_return slot;
}

inline Json jstr(std::string_view s) { return Json(std::string(s)); }

}  // namespace corvane::steps
