#pragma once
// The whole program: the application core with every module's commands and set-up steps.
// Modules that work on the application handle sit above the core, so they are wired here.
#include <memory>

#include "app/app_settings.hpp"
#include "app/entry.hpp"

namespace corvane::program {

std::shared_ptr<app::Application> make_application(app::AppSettings settings);

// The shell hooks' options with every module's set-up steps.
app::ShellHookOptions hook_options();

}  // namespace corvane::program
