/*
 * Provides the device benches with a shell whose calls succeed or do nothing, a clock handle and a
 * ready application. The caller creates the runtime, clock and shell and passes them to the
 * builder, which adds the shared state. A separate helper lists the process's threads, so that two
 * snapshots can be compared.
 */
#pragma once
// What the device benches share: a shell that shows nothing and an application with its state.
#include <cstdlib>
#include <memory>
#include <set>

#include <dirent.h>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "platform/shell.hpp"

namespace corvane::bench {

class QuietShell final : public platform::Shell {
 public:
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view, std::string) override { return {}; }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
};

// The deleter does nothing because the clock belongs to the process and not to this pointer.
inline std::shared_ptr<Clock> real_clock() { return std::shared_ptr<Clock>(&system_clock(), [](Clock*) {}); }

inline std::shared_ptr<app::Application> make_bench_app(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock,
                                                         platform::Shell& shell, app::AppSettings settings = {}) {
  // The application gets the bare address of the shell, so the caller has to keep the shell alive
  // longer than the application.
  auto app = std::make_shared<app::Application>(std::move(runtime), std::move(clock), std::move(settings), &shell);
  app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-bench")));
  return app;
}

// The ids of this process's threads now.
inline std::set<long> thread_ids() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    // Skips "." and "..", since the other entries are numeric thread ids.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

}  // namespace corvane::bench
