#pragma once
// Fuzz entry point of the run commands: one JSON document of arguments given to each of the
// seven commands through the dispatcher. Traps when a call is not answered with a value or an
// error. Shared by the bounded random-input test in test_runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/commands.hpp"
#include "foundation/json.hpp"

namespace corvane::fuzz {

inline constexpr std::string_view kRunCommands[] = {"lock_experience_devices", "start_workflow",
                                                    "stop_workflow",           "jump_to_step",
                                                    "unlock_experience_devices", "get_workflow_runtime_statuses",
                                                    "get_running_experiences"};

// `pump` lets the caller move time on while an answer is awaited.
template <class Pump>
int fuzz_run_commands(app::Application& app, const std::uint8_t* data, std::size_t size, Pump&& pump) {
  const std::string args(reinterpret_cast<const char*>(data), size);
  for (auto name : kRunCommands) {
    auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
    auto future = promise->get_future();
    bool handled = app::dispatch_command(app, platform::CommandCall{std::string(name), args},
                                         [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
    if (!handled) __builtin_trap();
    while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) pump();
    auto answer = future.get();
    if (answer.kind != platform::CommandAnswer::Kind::json && answer.kind != platform::CommandAnswer::Kind::error)
      __builtin_trap();
    if (!parse_json(answer.body)) __builtin_trap();
  }
  return 0;
}

}  // namespace corvane::fuzz
