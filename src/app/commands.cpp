/*
 * Carries a call from the page to its installed body and turns the outcome into a CommandAnswer. A
 * call enters at sign_in_gate, which may refuse it for want of an account scope, and goes on to
 * dispatch_command, which finds the row, fetches the handler, parses the argument text and runs
 * the body in place or as a task. Handlers must have been installed beforehand through
 * CommandBodies, whose maps are shared between threads under one mutex. Refused arguments and
 * exceptions from a body become error answers instead of leaving the dispatcher.
 */
#include "app/commands.hpp"

#include <exception>

#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "foundation/json.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

using platform::CommandAnswer;

void CommandBodies::install_sync(std::string_view name, SyncBody body) {
  const CommandSpec* spec = find_command(name);
  // Checking the kind here keeps a body out of the map that dispatch_command would not consult for
  // its row. The lines below dereference spec, so they rely on fatal_error not returning.
  if (!spec || spec->runs != CommandRuns::sync)
    fatal_error("install_sync: " + std::string(name) + " is not a synchronous command of the table");
  std::lock_guard lock(mutex_);
  // Installing a name again replaces the earlier body. A call that already fetched the old handler
  // keeps it alive through its own shared_ptr and finishes with it.
  sync_[spec->name] = std::make_shared<const SyncHandler>(std::move(body.run));
  shapes_[spec->name] = body.shape;
}

void CommandBodies::install_async(std::string_view name, AsyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->runs != CommandRuns::async)
    fatal_error("install_async: " + std::string(name) + " is not an asynchronous command of the table");
  std::lock_guard lock(mutex_);
  async_[spec->name] = std::make_shared<const AsyncHandler>(std::move(body.run));
  shapes_[spec->name] = body.shape;
}

// Compares each installed body with its row and collects the differences as text, so that one pass
// reports them all. Rows without a body are skipped; dispatch_command answers those with
// not_implemented.
std::vector<std::string> CommandBodies::mismatches() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const CommandSpec& spec : command_table()) {
    auto it = shapes_.find(spec.name);
    if (it == shapes_.end()) continue;
    const BodyShape& body = it->second;
    const std::string head = "command `" + std::string(spec.name) + "`: ";
    if (body.arity != spec.args.size()) {
      out.push_back(head + "its row names " + std::to_string(spec.args.size()) + " argument keys, its body takes " +
                    std::to_string(body.arity));
      // With differing counts the positions no longer correspond, so comparing key by key would
      // only add misleading lines.
      continue;
    }
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      // The index stays below 32 because KeyList refuses longer rows. If a row's mask is 6 and its
      // body's is 2, only i = 2 differs, and the report says the row lets that key be absent while
      // the body requires it.
      const bool body_optional = ((body.optional_args >> i) & 1u) != 0;
      if (body_optional == spec.may_be_absent(i)) continue;
      out.push_back(head + (body_optional ? "its row requires `" : "its row lets `") + std::string(spec.args[i]) +
                    (body_optional ? "`, its body lets it be absent" : "` be absent, its body requires it"));
    }
  }
  return out;
}

// The lock covers only the lookup and the copy of the pointer. The body runs after it is released,
// so a slow body does not block other calls or installs.
std::shared_ptr<const SyncHandler> CommandBodies::sync_handler(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = sync_.find(name);
  return it == sync_.end() ? nullptr : it->second;
}

std::shared_ptr<const AsyncHandler> CommandBodies::async_handler(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = async_.find(name);
  return it == async_.end() ? nullptr : it->second;
}

CommandAnswer json_answer(const Json& value) { return {CommandAnswer::Kind::json, dump_compact(value)}; }
// An error's text is JSON too: a plain message is sent as a quoted JSON string, not as bare text.
CommandAnswer error_answer(const Json& value) { return {CommandAnswer::Kind::error, dump_compact(value)}; }
CommandAnswer bytes_answer(std::string bytes) { return {CommandAnswer::Kind::bytes, std::move(bytes)}; }

CommandAnswer not_implemented_answer(std::string_view command) {
  return error_answer(Json("not_implemented: " + std::string(command)));
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

namespace detail {
// Guards the step from named keys to positional arguments: a body with another count would pair
// values with the wrong parameters.
void check_arity(const CommandSpec& spec, std::size_t count) {
  if (spec.args.size() != count)
    fatal_error("command " + std::string(spec.name) + " takes " + std::to_string(spec.args.size()) +
                " arguments, its body " + std::to_string(count));
}
}  // namespace detail

namespace {

CommandAnswer internal_error(std::string_view command, std::string_view what) {
  return error_answer(Json("internal_error: " + std::string(command) + ": " + std::string(what)));
}

// The argument a duplicate-key error belongs to: the key itself when an argument is named
// twice, else the first argument.
std::string_view argument_of(const CommandSpec& spec, const std::string& error) {
  constexpr std::string_view prefix = "duplicate field `";
  if (error.starts_with(prefix) && error.ends_with('`')) {
    // For "duplicate field `email`" the prefix is 17 characters and the whole text 23, so the key
    // is 23 - 17 - 1 = 5 characters long.
    const std::string_view key(error.data() + prefix.size(), error.size() - prefix.size() - 1);
    // Returns the table's own view, not `key`, which points into the error text and would not
    // outlive it.
    for (const auto& arg : spec.args)
      if (arg == key) return arg;
  }
  // Needs at least one key in the row; parse_args returns earlier for commands that take none.
  return spec.args.front();
}

// The page sends one JSON object; empty text counts as no arguments. A key given twice is
// refused as the record reader refuses it, never settled silently.
std::expected<Json, std::string> parse_args(const CommandSpec& spec, const std::string& text) {
  if (text.empty()) return Json::object();
  auto parsed = parse_json(text, {.refuse_duplicate_keys = true});
  if (!parsed) {
    // A command without keys has nothing to read from the text, so even text that fails to parse
    // counts as no arguments.
    if (spec.args.empty()) return Json::object();
    return std::unexpected(argument_error(spec.name, argument_of(spec, parsed.error()), parsed.error()));
  }
  return std::move(*parsed);
}

}  // namespace

// False means that `answer` was not called and the caller must do so. True means it has been
// called, or that the spawned task will call it later, possibly after this function has returned.
bool dispatch_command(Application& app, platform::CommandCall call, const platform::AnswerFn& answer) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;

  if (spec->runs == CommandRuns::sync) {
    auto handler = app.commands().sync_handler(spec->name);
    if (!handler) {
      answer(not_implemented_answer(spec->name));
      return true;
    }
    // Declared outside the try so that `answer` is called after it. An exception thrown by
    // `answer` itself is then not caught here and turned into a second answer.
    CommandAnswer out;
    try {
      auto args = parse_args(*spec, call.args_json);
      out = args ? (*handler)(app, *spec, *args) : error_answer(Json(args.error()));
    } catch (const std::exception& e) {
      out = internal_error(spec->name, e.what());
    } catch (...) {
      out = internal_error(spec->name, "unknown exception");
    }
    answer(std::move(out));
    return true;
  }

  auto handler = app.commands().async_handler(spec->name);
  if (!handler) {
    answer(not_implemented_answer(spec->name));
    return true;
  }
  // The shared pointer keeps the application alive until the task ends. The lambda captures
  // nothing on purpose: captures live in the lambda object, which may be gone when the coroutine
  // resumes, while parameters are moved into the coroutine's own frame. The raw spec pointer is
  // fine there because the table is static.
  auto self = app.shared_from_this();
  // The task owns everything it needs; the caller's thread returns at once.
  app.runtime().spawn([](std::shared_ptr<Application> app, const CommandSpec* spec, std::shared_ptr<const AsyncHandler> handler,
                         std::string args_json, platform::AnswerFn answer) -> Task<void> {
    CommandAnswer out;
    try {
      auto args = parse_args(*spec, args_json);
      if (!args) {
        out = error_answer(Json(args.error()));
      } else {
        // Both the call that creates the body's task and the await stand inside the try, so a
        // throw from either becomes an internal_error answer.
        auto body = (*handler)(app, *spec, std::move(*args));
        out = co_await std::move(body);
      }
    } catch (const std::exception& e) {
      out = internal_error(spec->name, e.what());
    } catch (...) {
      out = internal_error(spec->name, "unknown exception");
    }
    answer(std::move(out));
  }(std::move(self), spec, std::move(handler), std::move(call.args_json), answer));
  return true;
}

bool sign_in_gate(Application& app, platform::CommandCall call, platform::AnswerFn answer) {
  if (!is_ungated(call.name)) {
    // Read lock only for the test; a poisoned lock counts as no scope.
    if (!app.state<storage::StorageManager>().has_active_scope()) {
      // The gate comes before the table lookup, so a signed-out caller gets this answer for an
      // unknown name too, unless the name begins with "auth_".
      answer(error_answer(Json("authentication_required")));
      return true;
    }
  }
  // Copied first, because `call` is moved into the dispatcher and the not_found text still needs
  // the name.
  std::string name = call.name;
  if (dispatch_command(app, std::move(call), answer)) return true;
  answer(CommandAnswer{CommandAnswer::Kind::not_found, dump_compact(Json("command " + name + " not found"))});
  return false;
}

}  // namespace corvane::app
