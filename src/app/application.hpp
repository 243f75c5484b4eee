#pragma once
// The application handle: the managed-state registry and the services every command and
// task reaches through it (runtime, clocks, shell, events).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/app_settings.hpp"
#include "platform/shell.hpp"

namespace corvane {
class Runtime;
class Clock;
}  // namespace corvane

namespace corvane::app {

// Readable name of a type for diagnostics ("corvane::storage::StorageManager").
template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  auto start = p.find(key);
  if (start == std::string_view::npos) return p;
  start += key.size();
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

// Ends the process: logs the message at critical level, writes it to stderr, aborts.
[[noreturn]] void fatal_error(std::string_view message);

class CommandBodies;

class Application : public std::enable_shared_from_this<Application> {
 public:
  // `shell` may be null until the shell attaches itself in its set-up hook.
  Application(std::shared_ptr<Runtime> runtime, std::shared_ptr<Clock> clock, AppSettings settings,
              platform::Shell* shell = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers the value of type T; a second registration keeps the first value.
  // Returns whether this value was the one kept.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(registry_mutex_);
    const bool kept =
        registry_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    if (kept) order_.emplace_back(type_name<T>());
    return kept;
  }

  // The registered value of type T; a missing registration is a programming error.
  template <class T>
  T& state() {
    if (T* v = try_state<T>()) return *v;
    fatal_error(std::string("state() called before manage() for ") + std::string(type_name<T>()));
  }

  template <class T>
  T* try_state() {
    return shared_state<T>().get();
  }

  // A shared handle, for tasks that outlive the caller's reference.
  template <class T>
  std::shared_ptr<T> shared_state() {
    std::shared_lock lock(registry_mutex_);
    auto it = registry_.find(std::type_index(typeid(T)));
    if (it == registry_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Names of the registered types, in registration order.
  std::vector<std::string> registration_order() const {
    std::shared_lock lock(registry_mutex_);
    return order_;
  }

  Runtime& runtime() { return *runtime_; }
  Clock& clock() { return *clock_; }
  // For a task that may outlive this handle and must not keep it alive.
  std::shared_ptr<Clock> shared_clock() const { return clock_; }
  const AppSettings& settings() const { return settings_; }

  // The installed command bodies (commands without one answer "not_implemented: <name>").
  CommandBodies& commands() { return *commands_; }

  // The shell; a programming error before it has been attached.
  platform::Shell& shell();
  bool has_shell() const;
  void attach_shell(platform::Shell& shell);
  // Before the shell goes: later events fail as with no shell, and none is sent while it goes.
  void detach_shell();

  // One event to the program's own page. Fails when no shell is attached or the shell
  // refuses; the events bridge logs and drops such failures.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json);
  // The same, with the text written where the shell delivers it.
  std::expected<void, std::string> emit(std::string_view event, std::shared_ptr<const platform::EventPayload> payload);

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Clock> clock_;
  AppSettings settings_;
  std::shared_ptr<CommandBodies> commands_;
  // Held shared while an event is handed to the shell, so that the shell outlives the hand-over.
  mutable std::shared_mutex shell_mutex_;
  platform::Shell* shell_ = nullptr;
  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> registry_;
  std::vector<std::string> order_;
};

}  // namespace corvane::app
