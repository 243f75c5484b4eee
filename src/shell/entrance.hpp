#pragma once
// The way into the window, shared by the program and its test builds: the single-instance guard
// first (a second start hands over to the running one and leaves), then the core and its hooks
// built on a thread with an 8 MiB stack, then the shell until it closes. No Qt type crosses here.
#include <functional>

#include "platform/shell.hpp"
#include "shell/shell_runner.hpp"

namespace corvane::shell {

struct Entrance {
  // Runs once the guard holds, before the shell starts (test builds record the opener, the boxes).
  std::function<void(ShellOptions&)> adjust_options;
  // Builds the core and its hooks on the context thread; a throw ends the start with 101.
  std::function<platform::ShellHooks()> build;
  // Gets the shell's exit status once the window closed; its answer is main's.
  std::function<int(int status)> finish;
};

int enter(int argc, char** argv, Entrance entrance);

}  // namespace corvane::shell
