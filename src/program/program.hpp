#pragma once
// The whole program: the application core with every module's commands and set-up steps.
// Modules that work on the application handle sit above the core, so they are wired here.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app_settings.hpp"
#include "app/entry.hpp"
#include "devices/link_services.hpp"
#include "shell/entrance.hpp"

namespace corvane::program {

// Each module's fill of the device links' slots, by module, in the order they are made.
struct LinkFill {
  std::string_view module;
  void (*fill)(devices::DeviceLinkServices&);
};
using LinkFills = std::vector<LinkFill>;
const LinkFills& link_fills();
devices::DeviceLinkServices link_services(const LinkFills& fills = link_fills());

// The application with every module's commands and services; `fills` makes its device links'
// slots.
std::shared_ptr<app::Application> make_application(app::AppSettings settings, const LinkFills& fills = link_fills());

// The shell hooks' options with every module's set-up steps and the start's checks of the
// wiring.
app::ShellHookOptions hook_options();

// Test builds add to the hooks of the real core (the harness's devices).
using HookWrap = std::function<platform::ShellHooks(platform::ShellHooks, app::Application&)>;

// The way into the window for this program: the application from the settings (read on the
// context thread), its shell hooks, and the exit that ends the runtime before the statics go.
shell::Entrance entrance(std::function<app::AppSettings()> settings, HookWrap wrap = {});

}  // namespace corvane::program
