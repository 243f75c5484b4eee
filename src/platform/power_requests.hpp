#pragma once
// Keeping the computer awake on Linux: "system required" is a logind sleep/idle inhibitor whose
// descriptor is held while set; "display required" is the session's screensaver inhibit. A
// request is the two bus connections; its calls answer the D-Bus error text on failure.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform {

// Where the buses are; none: the machine's system bus and the user's session bus.
struct PowerBusSettings {
  std::optional<std::string> system_bus_address;
  std::optional<std::string> session_bus_address;
};

inline constexpr const char* kInhibitorWho = "Corvane Controller";

class PowerRequest {
 public:
  // Opens the bus connections; fails only when neither bus can be reached.
  static std::expected<std::unique_ptr<PowerRequest>, std::string> create(const PowerBusSettings& settings,
                                                                          std::string reason);
  ~PowerRequest();
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;

  std::expected<void, std::string> set_system_required();
  std::expected<void, std::string> set_display_required();
  std::expected<void, std::string> clear_display_required();
  std::expected<void, std::string> clear_system_required();
  // Drops the connections (and anything still held).
  std::expected<void, std::string> close();

  struct Impl;

 private:
  explicit PowerRequest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform
