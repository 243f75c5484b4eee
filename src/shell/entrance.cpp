#include "shell/entrance.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/instance_guard.hpp"
#include "platform/paths.hpp"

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

namespace corvane::shell {

int enter(int argc, char** argv, Entrance entrance) {
  // Nothing before this point may create the data directory or the log. The guard's lock lives
  // in the data directory it guards (made private here), its socket in the runtime folder.
  InstanceLock lock;
  ShellOptions options;
  auto guard = start_instance_guard(platform::private_data_directory(), platform::runtime_directory());
  if (guard.kind == InstanceStart::Kind::refused) {
    // No log exists yet: it would be a file in the data directory.
    std::fprintf(stderr, "Corvane Controller does not start: no single-instance guard (%s)\n", guard.reason.c_str());
    return 1;
  }
  if (guard.kind == InstanceStart::Kind::second) {
    const auto lock_file = guard.lock_file;
    ask_running_instance_to_show([&] { return announced_instance_socket(lock_file); });
    return 0;
  }
  lock = std::move(guard.lock);
  options.instance_socket = guard.socket;
  if (entrance.adjust_options) entrance.adjust_options(options);

  platform::ShellHooks hooks;
  if (!build_on_context_thread([&] { hooks = entrance.build(); })) return 101;
  const int status = run_shell(argc, argv, options, std::move(hooks));
  return entrance.finish ? entrance.finish(status) : status;
}

}  // namespace corvane::shell
