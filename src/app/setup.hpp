#pragma once
// The application's own start-up: data directory, version guard, managed state in its fixed
// order, the mutation worker and the start record.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvane::app {

class Application;

// What start-up reaches outside the process, so tests can give their own.
struct SetupEnvironment {
  // "Controller-" + the first 12 characters of the machine identifier.
  std::function<std::expected<std::string, std::string>()> read_controller_id;
  // Builds and registers the sign-in manager (the sign-in module, wired above this one);
  // without it the start fails, as it does for the two below.
  std::function<std::expected<void, std::string>(Application&)> register_auth_manager;
  // Builds and registers the experience sync manager (the sync module, wired above this one).
  std::function<std::expected<void, std::string>(Application&)> register_experience_sync;
  // Builds and registers the network credential manager and the Wi-Fi scanner (the network
  // module, wired above this one).
  std::function<std::expected<void, std::string>(Application&)> register_network;
};

// The real machine identifier (platform layer).
SetupEnvironment default_setup_environment();

// How start-up failed: an error the shell treats as fatal, or a deliberate exit status (the
// "Update required" refusal ends the process with 1 after the box is closed).
struct SetupFailure {
  std::string error;
  std::optional<int> exit_status;
};

inline constexpr std::string_view kMachineIdFailure = "Failed retrieving the machine ID";

// Runs the set-up hook once. The application's StorageHost (managed state, the default host
// when missing) says where the data directory is. The shell must be attached.
std::expected<void, SetupFailure> run_setup(Application& app, const SetupEnvironment& env);

}  // namespace corvane::app
