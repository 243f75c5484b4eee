#pragma once
// Exit clean-up and lifecycle hooks: called by the shell hooks on the main thread. They never
// await; asynchronous work goes to tasks on the runtime.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "foundation/runtime.hpp"
#include "platform/shell.hpp"

namespace corvane::app {

class Application;

// Wakes less than this long after the last accepted one do nothing.
inline constexpr std::chrono::seconds kLifecycleWakeInterval{2};

// Set while a held exit is being cleaned up, so that the exit raised again afterwards passes.
// Registered at set-up, before the state record the hooks wait for.
struct ExitCleanupState {
  std::mutex mutex;
  bool started = false;
};

// Holds the first exit request while an account scope is active or an account save is under
// way, shuts the scope down on a task, waits for the saves and then re-raises the exit with the
// code first asked for.
void on_exit_requested(Application& app, const platform::RunEvent& event, bool& prevent_exit);

// Awaits the scope shutdown and the account saves, then asks the shell to exit with `exit_code`.
Task<void> exit_after_scope_shutdown(Application& app, std::int32_t exit_code);
// Awaits the account saves under way (bounded), then asks the shell to exit with `exit_code`.
Task<void> exit_after_account_saves(Application& app, std::int32_t exit_code);

// Resume and focus-gain events nudge the sign-in maintenance loop and the sync worker.
void on_auth_lifecycle_event(Application& app, const platform::RunEvent& event);

// At most once per kLifecycleWakeInterval: one wake signal to the maintenance loop and, when
// that loop runs, a wake request to the sync worker.
Task<void> auth_lifecycle_wake(Application& app);

}  // namespace corvane::app
