#pragma once
// The command surface: the fixed table of commands, the sign-in gate in front of it and the
// dispatcher behind it. Bodies are installed by their owning modules (command_bodies.hpp).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace corvane::app {

class Application;

enum class CommandRuns : std::uint8_t { sync, async };

// One row of the table: name, argument keys in the order a body receives them, how it runs,
// whether it answers with the raw bytes of a JSON document, and which keys the page may leave
// out (or send as null): those its body takes as std::optional.
struct CommandSpec {
  std::string_view name;
  CommandRuns runs;
  std::span<const std::string_view> args;
  bool binary = false;
  std::uint32_t optional_args = 0;  // bit i: args[i] may be absent

  constexpr bool may_be_absent(std::size_t i) const { return i < 32 && ((optional_args >> i) & 1u) != 0; }
};

// Every command, in table order.
std::span<const CommandSpec> command_table();

// The row of `name` (byte-wise, case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

// Names that pass without an account scope: the "auth_" prefix and the three named commands.
bool is_ungated(std::string_view name);

// The shell's invoke handler. Rejects gated calls without an active account scope with
// "authentication_required" (arguments unread), otherwise forwards to `dispatch_command`.
// Returns whether the call was handled; an unhandled call has already been answered with
// Kind::not_found.
bool sign_in_gate(Application& app, platform::CommandCall call, platform::AnswerFn answer);

// Answers the call through its command's wrapper and returns true, or returns false for an
// unknown name (the caller answers not_found).
bool dispatch_command(Application& app, platform::CommandCall call, const platform::AnswerFn& answer);

}  // namespace corvane::app
