#pragma once
// Switch-offs the console owed a Shelly plug and could not deliver (the plug was away or did not
// answer): kept per plug for the console's life and in the data directory across a restart, and
// sent when the plug's session is back or its next status report arrives, unless a run has taken
// the plug over since.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::app {
class Application;
}

namespace corvane::shelly {

inline constexpr std::string_view kOwedSwitchOffsFileName = "shelly_owed_switch_offs.json";
inline constexpr std::string_view kOwedSwitchOffEvent = "lib.owed_shelly_switch_off";
// The reason a run's own switch-off (a pulse's end, a power-off step, the recovery) is owed under.
inline constexpr std::string_view kStepSwitchOffReason = "prop_activation_step";

// The file's form: {"owed_switch_offs":[{"device_id":..,"reason":..},..]}, in device id order.
std::string serialize_owed_switch_offs(const std::map<std::string, std::string>& owed);
// Entries without a valid device id are left out; a file that is not that object is an error.
std::expected<std::map<std::string, std::string>, std::string> parse_owed_switch_offs(std::string_view bytes);

class OwedSwitchOffs {
 public:
  // `file`: where the table lives across restarts; none keeps it in memory only.
  explicit OwedSwitchOffs(std::optional<std::filesystem::path> file);

  // Remembers that `device_id` is owed a switch-off; `reason` names the moment for the log.
  Task<void> owe(app::Application& app, std::string device_id, std::string reason);
  // Forgets what the plugs are owed: they were switched off, or a run has taken them over.
  Task<void> forget(app::Application& app, std::vector<std::string> device_ids);
  // The reason of what the plug is owed, or none.
  Task<std::optional<std::string>> owed(app::Application& app, std::string device_id);

  // What is held now, without loading (tests).
  std::map<std::string, std::string> snapshot() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  Task<void> load(app::Application& app);
  Task<void> store(app::Application& app);

  std::optional<std::filesystem::path> file_;
  AsyncMutex disk_;  // one load or write at a time, in order
  mutable std::mutex m_;
  bool loaded_ = false;
  std::map<std::string, std::string> owed_;
  std::uint64_t version_ = 0;
  std::uint64_t stored_version_ = 0;
};

// The application's table, made on first use: in the data directory when a storage host is
// registered, else in memory only.
OwedSwitchOffs& owed_switch_offs(app::Application& app);

// Sends what the plug is owed through its live session, under its operation lock; forgets it once
// the plug has answered. A plug taken over meanwhile is left alone.
Task<void> deliver_owed_switch_off(std::shared_ptr<app::Application> app, std::string device_id);

// A session's watch: delivers at once, then again after each complete status report of the plug.
// Runs until it is aborted with its session.
Task<void> owed_switch_off_task(std::shared_ptr<app::Application> app, std::string device_id,
                                WatchChannel<std::uint64_t>::Receiver status_reports);

// A run's own switch command (the Shelly plug steps): a switch-on takes the plug over, a
// switch-off that fails is owed until the plug is back. The answer is set_shelly_switch's.
Task<std::expected<void, std::string>> switch_plug_for_run(std::shared_ptr<app::Application> app,
                                                           std::string device_id, bool on);

}  // namespace corvane::shelly
