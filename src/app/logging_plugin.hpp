#pragma once
// The "logging" plugin: the process's one logger, set up before the application's set-up hook
// (the log file in the data directory's "logs" folder, else standard error, then the panic
// hook), and the last records of a run at the shell's final exit.
#include <memory>

#include "platform/shell.hpp"

namespace corvane::app {

class Application;

inline constexpr const char* kLoggingPluginName = "logging";

platform::ShellPlugin logging_plugin(std::shared_ptr<Application> app);

}  // namespace corvane::app
