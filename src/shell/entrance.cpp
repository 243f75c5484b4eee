// tamberlo: the console's executable. Single-instance guard first, then the shell.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/instance_guard.hpp"
#include "platform/paths.hpp"
#include "shell/shell_runner.hpp"

#ifdef CORVANE_SHELL_TEST_SEAMS
namespace corvane::shell {
void install_test_seams(ShellOptions& options);  // tests/e2e/shell_seams.cpp: recording opener and boxes
}
#endif

#ifdef CORVANE_BRIDGE_PROBE
namespace corvane::shell {
platform::ShellHooks stub_hooks();  // core_stub.cpp: emits an event before sign-in, for tests
}
#else
#include "app/app_settings.hpp"
#include "app/application.hpp"
#include "app/entry.hpp"
#include "diagnostics/log.hpp"
#include "foundation/runtime.hpp"
#include "program/program.hpp"
#endif
#ifdef CORVANE_PEER_TEST_BUILD
namespace corvane::e2e {
app::AppSettings peer_test_settings();  // test build only: the harness's loopback peers
// Test build only: the hooks with a set-up that also lists the harness's devices.
platform::ShellHooks with_peer_test_devices(platform::ShellHooks hooks, app::Application& app);
// Test build only: an open dialog that answers what the harness wrote for it.
void install_peer_test_dialogs(shell::ShellOptions& options);
}
#endif

namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

// Builds the application context on a thread with an 8 MiB stack and waits for it.
// False when the construction failed (the reason is already on stderr).
bool build_on_context_thread(const std::function<void()>& build) {
  struct Job {
    const std::function<void()>* build;
    bool ok = false;
  } job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          (*j->build)();
          j->ok = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "building the application context panicked: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "building the application context panicked\n");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return false;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return job.ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;

  // Nothing before this point may create the data directory or the log.
  platform::InstanceLock lock;
  shell::ShellOptions options;
#ifdef CORVANE_DEV_SERVER
  options.dev_server = true;
#endif
  if (auto runtime = platform::runtime_directory()) {
    if (auto guard = platform::acquire_instance_lock(*runtime)) {
      const auto socket = platform::instance_socket_path(*runtime);
      if (guard->state == platform::InstanceState::already_running) {
        platform::ask_running_instance_to_show(socket);
        return 0;
      }
      lock = std::move(guard->lock);
      options.instance_socket = socket;
    }
  }

#ifdef CORVANE_SHELL_TEST_SEAMS
  shell::install_test_seams(options);
#endif
#ifdef CORVANE_PEER_TEST_BUILD
  e2e::install_peer_test_dialogs(options);
#endif

  platform::ShellHooks hooks;
#ifdef CORVANE_BRIDGE_PROBE
  if (!build_on_context_thread([&] { hooks = shell::stub_hooks(); })) return 101;
  return shell::run_shell(argc, argv, options, std::move(hooks));
#else
  // Held until main returns: the hooks and the shell's threads reach the core through it.
  std::shared_ptr<app::Application> application;
  if (!build_on_context_thread([&] {
#ifdef CORVANE_PEER_TEST_BUILD
        application = program::make_application(e2e::peer_test_settings());
#else
        application = program::make_application(app::build_settings());
#endif
        hooks = app::shell_hooks(application, program::hook_options());
#ifdef CORVANE_PEER_TEST_BUILD
        hooks = e2e::with_peer_test_devices(std::move(hooks), *application);
#endif
      }))
    return 101;
  const int status = shell::run_shell(argc, argv, options, std::move(hooks));
  // Services keep the application alive past main; its runtime's threads must end before the
  // statics go, or a task logging at that moment reads destroyed state (and crashes the exit).
  application->runtime().stop();
  application->runtime().join();
  // Threads of the bus clients (BlueZ, NetworkManager) live as long as the application, which
  // is never destroyed; leave without running static destructors under them. The log is
  // flushed first, and every file the program writes was synced when it was written.
  diagnostics::flush_logger();
  std::fflush(nullptr);
  std::_Exit(status);
#endif
}
