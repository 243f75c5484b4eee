#pragma once
// What the window tests' builds of the program add to it; the program itself has none of this.
#include "app/app_settings.hpp"
#include "platform/shell.hpp"
#include "shell/shell_runner.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shell {
// shell_seams.cpp: a recording opener and boxes.
void install_test_seams(ShellOptions& options);
// core_stub.cpp: a stand-in core that signs a test user in at once and emits events.
platform::ShellHooks stub_hooks();
}  // namespace corvane::shell

namespace corvane::e2e {
// The harness's loopback peers.
app::AppSettings peer_test_settings();
// The hooks with a set-up that also lists the harness's devices.
platform::ShellHooks with_peer_test_devices(platform::ShellHooks hooks, app::Application& app);
// An open dialog that answers what the harness wrote for it.
void install_peer_test_dialogs(shell::ShellOptions& options);
}  // namespace corvane::e2e
