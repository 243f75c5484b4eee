/*
 * Lets tests drive the application as its window would and read back what it sent to the shell.
 * AppFixture builds the application with the core commands; call passes a command through the
 * sign-in gate and waits for the answer, while RecordingShell keeps events, message boxes and exit
 * requests. A test that needs the full setup calls setup_or_fail first, and one that needs a
 * signed-in user's storage calls activate_scope. The free helpers wait in real time and give up
 * after a limit.
 */
#pragma once
// A recording shell and a fixture owning an application on a small runtime with a manual
// clock and a temporary data directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/commands.hpp"
#include "app/core_commands.hpp"
#include "app/entry.hpp"
#include "app/setup.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "platform/shell.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_manager.hpp"
#include "support/scope_stand_ins.hpp"

namespace corvane::app::core_test {

class RecordingShell final : public platform::Shell {
 public:
  struct Box {
    std::string caption, text;
    platform::MessageBoxIcon icon;
  };

  bool show_main_window() override {
    // Counted even when window_exists is false, so a test can tell a failed attempt from none.
    ++shown;
    return window_exists;
  }
  std::expected<void, std::string> emit_event(std::string_view event, std::string payload) override {
    std::lock_guard l(m);
    // A refused event is not recorded, so the list holds only what was delivered.
    if (emit_error) return std::unexpected(*emit_error);
    events.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  // With `hold_payloads`, as a window that writes the text later, on its own thread.
  std::expected<void, std::string> emit_event_payload(std::string_view event,
                                                      std::shared_ptr<const platform::EventPayload> payload) override {
    {
      std::lock_guard l(m);
      if (hold_payloads) {
        // Holding the shared pointer keeps the payload alive until the test lets go of it.
        held_payloads.emplace_back(std::string(event), std::move(payload));
        return {};
      }
    }
    // The lock is already released here, because emit_event takes the same non-recursive mutex and
    // would hang if the base class passed the payload on to it.
    return Shell::emit_event_payload(event, std::move(payload));
  }
  void request_exit(std::int32_t code) override {
    std::lock_guard l(m);
    exit_requests.push_back(code);
  }
  void message_box(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
    std::lock_guard l(m);
    boxes.push_back({std::string(caption), std::string(text), icon});
  }

  std::expected<void, std::string> allow_file_access(const std::filesystem::path& directory) override {
    std::lock_guard l(m);
    allowed_files.push_back(directory);
    return {};
  }

  std::string program_argument() const override { return argument; }

  // Returns copies in the order of emission, so the caller can look at them while more events
  // arrive.
  std::vector<std::pair<std::string, std::string>> events_named(std::string_view name) {
    std::lock_guard l(m);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }

  std::mutex m;
  // Atomic because show_main_window changes it without taking the mutex.
  std::atomic<int> shown{0};
  bool window_exists = true;
  std::optional<std::string> emit_error;
  std::vector<std::pair<std::string, std::string>> events;
  bool hold_payloads = false;
  std::vector<std::pair<std::string, std::shared_ptr<const platform::EventPayload>>> held_payloads;
  std::vector<std::int32_t> exit_requests;
  std::vector<Box> boxes;
  std::vector<std::filesystem::path> allowed_files;
  std::string argument = "/usr/lib/corvane/tamberlo";
};

inline constexpr const char* kTestControllerId = "Controller-0123456789ab";

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    // A writable array, since mkdtemp replaces the X characters in place with a unique suffix.
    char tmpl[] = "/tmp/corvane-app-test-XXXXXX";
    dir = mkdtemp(tmpl);
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1});
    clock = std::make_shared<ManualClock>();
    AppSettings settings;
    // Points cloud requests at the local machine, so tests do not depend on an outside service.
    settings.cloud_base_url = "http://127.0.0.1:1";
    app = std::make_shared<Application>(runtime, clock, settings, &shell);
    // Starts from the default host and replaces only the data directory; the other functions keep
    // their normal behaviour.
    storage::StorageHost host = storage::default_storage_host();
    auto data_home = dir / "data";
    host.data_home = [data_home]() -> std::expected<std::filesystem::path, std::string> { return data_home; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    install_core_commands(*app);
  }
  ~AppFixture() override {
    // The worker threads must end before the directory is deleted and the members they use are
    // destroyed.
    runtime->stop();
    runtime->join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  SetupEnvironment environment() { return test_support::stand_in_environment(kTestControllerId); }

  // The shell hooks over the core alone: what the modules would register, stand-ins give.
  platform::ShellHooks stand_in_hooks(std::function<void(int)> exit_process = {}) {
    // Registered before the hooks are built, so the services are in place when a hook runs.
    test_support::register_stand_in_scope_services(*app);
    return shell_hooks(app, ShellHookOptions{.environment = environment(), .exit_process = std::move(exit_process)});
  }

  // A failed ASSERT leaves this helper, not the calling test; a test that must not go on checks
  // HasFatalFailure.
  void setup_or_fail() {
    auto done = run_setup(*app, environment());
    ASSERT_TRUE(done.has_value()) << done.error().error;
  }

  std::filesystem::path data_dir() const { return dir / "data" / "Corvane Controller"; }

  void activate_scope() {
    auto r = app->state<storage::StorageManager>().activate_scope(app->state<storage::StorageHost>(), "user-1",
                                                                  "Ada Lovelace", "loc-1");
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Sends one call through the gate and waits for its answer.
  platform::CommandAnswer call(std::string name, std::string args = "{}") {
    // The promise is shared with the callback, so an answer that arrives after the timeout below
    // still has somewhere to go.
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    auto answers = std::make_shared<std::atomic<int>>(0);
    sign_in_gate(*app, platform::CommandCall{std::move(name), std::move(args)},
                 [promise, answers](platform::CommandAnswer a) {
                   // fetch_add returns the old value: 0 for the first answer, which is kept, and 1
                   // for a second, which is dropped because setting a promise twice throws.
                   if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
                 });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // The inner quotes make the text a JSON string, like the JSON text that the arguments use.
      return {platform::CommandAnswer::Kind::error, "\"no answer\""};
    }
    return future.get();
  }

  std::filesystem::path dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  RecordingShell shell;
  std::shared_ptr<Application> app;
};

// Runs `task` on the runtime and waits for it.
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  rt.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> {
    try {
      // A void promise takes no value, so that case needs its own branch.
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p.set_value();
      } else {
        p.set_value(co_await std::move(t));
      }
    } catch (...) {
      // Carries an exception from the worker to the caller, where get throws it again.
      p.set_exception(std::current_exception());
    }
  }(std::move(task), p));
  // Throws because there is no T to return when the task has not finished.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("task hung");
  return f.get();
}

// Waits until `done` holds, polling; false when it did not within `limit`. A loaded machine may
// leave the work on another thread unscheduled for seconds, so the limit is generous.
template <class F>
bool wait_for_state(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::app::core_test
