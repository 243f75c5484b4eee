#pragma once
// Entry into the Qt shell for main(); no Qt type crosses this header.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace corvane::shell {

struct ShellOptions {
  // Where to listen for second starts; none when the instance guard could not be set up.
  std::optional<std::filesystem::path> instance_socket;
  // Load the page from the development server and let the bridge answer it.
  bool dev_server = false;
  // The system's handler for the opener's addresses; empty: xdg-open. Test builds record.
  std::function<bool(const std::string& url)> open_url;
  // The native boxes; empty: Qt's. Test builds record.
  std::shared_ptr<platform::NativeDialogs> dialogs;
};

// Prepares the engine's environment, creates the application and the hidden main window,
// runs `hooks.setup`, loads the page and runs the event loop. Returns the exit status:
// the code finally asked for, or 101 when set-up failed.
int run_shell(int argc, char** argv, const ShellOptions& options, platform::ShellHooks hooks);

}  // namespace corvane::shell
