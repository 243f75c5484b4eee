/*
 * Implements the application handle's non-template parts: fatal termination, the attached shell
 * pointer, and event delivery through it. Readers and senders take the shell mutex shared, while
 * attaching and detaching take it exclusively. Both event forms go through one helper that turns a
 * missing shell or a thrown standard exception into an error value.
 */
#include "app/application.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/command_bodies.hpp"
#include "diagnostics/log.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::app {

using diagnostics::kLibTarget;

// The log is flushed explicitly because abort runs no destructors and no exit handlers.
void fatal_error(std::string_view message) {
  diagnostics::log_event(diagnostics::Level::error, kLibTarget, "lib.panic", message, Json::object());
  diagnostics::flush_logger();
  // The explicit length is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

Application::Application(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock, AppSettings settings,
                         platform::Shell* shell)
    : runtime_(std::move(runtime)), clock_(std::move(clock)), settings_(std::move(settings)),
      commands_(std::make_shared<CommandBodies>()),
      shell_(shell) {}

Application::~Application() = default;

platform::Shell& Application::shell() {
  std::shared_lock lock(shell_mutex_);
  // Callers that can run before the shell is attached should test has_shell() first, since this
  // path ends the process.
  if (!shell_) fatal_error("the shell is not attached to the application");
  return *shell_;
}

bool Application::has_shell() const {
  std::shared_lock lock(shell_mutex_);
  return shell_ != nullptr;
}

void Application::attach_shell(platform::Shell& shell) {
  std::unique_lock lock(shell_mutex_);
  shell_ = &shell;
}

void Application::detach_shell() {
  // The exclusive lock waits for events already being sent, so once this returns no emit still
  // uses the old pointer.
  std::unique_lock lock(shell_mutex_);
  shell_ = nullptr;
}

namespace {

// Shell failures, thrown ones included, come back as values.
template <class Send>
std::expected<void, std::string> send_through(platform::Shell* shell, Send&& send) {
  if (!shell) return std::unexpected(std::string("the shell is not attached"));
  try {
    return send(*shell);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<void, std::string> Application::emit(std::string_view event, std::string payload_json) {
  // Stays held throughout the send. A shell must therefore not attach or detach from inside its
  // event call, as that would wait on this same lock.
  std::shared_lock lock(shell_mutex_);
  return send_through(shell_, [&](platform::Shell& shell) { return shell.emit_event(event, std::move(payload_json)); });
}

std::expected<void, std::string> Application::emit(std::string_view event,
                                                   std::shared_ptr<const platform::EventPayload> payload) {
  std::shared_lock lock(shell_mutex_);
  return send_through(shell_,
                      [&](platform::Shell& shell) { return shell.emit_event_payload(event, std::move(payload)); });
}

}  // namespace corvane::app
