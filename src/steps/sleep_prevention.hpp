#pragma once
// The guard that keeps the computer awake while a run lasts. Failures are logged and the guard
// simply holds less; nothing fails towards the run.
#include <memory>
#include <string>
#include <string_view>

#include "app/app_settings.hpp"
#include "experience/step_context.hpp"
#include "platform/power_requests.hpp"

namespace corvane::steps {

inline constexpr std::string_view kSleepTarget = "tamberlo_lib::experience::sleep_prevention";

class PowerRequestGuard final : public experience::SleepPreventionGuard {
 public:
  ~PowerRequestGuard() override { release(); }
  // The steps of acquire_sleep_prevention one at a time, so that the two requests (each a bus
  // call) can be made side by side: they touch nothing of each other.
  static std::unique_ptr<PowerRequestGuard> open(const platform::PowerBusSettings& settings, std::string reason);
  void request_system_required();
  void request_display_required();
  // "Windows sleep prevention enabled" once either request was set.
  void report_enabled() const;
  // Drops the bus connections without the clearing calls; that ends both requests too.
  void abandon() {
    if (request_) (void)request_->close();
    request_.reset();
  }
  // Clears display then system, then closes the request; a second call does nothing.
  void release();
  bool system_required() const { return system_required_; }
  bool display_required() const { return display_required_; }
  bool holds_request() const { return request_ != nullptr; }

 private:
  friend std::unique_ptr<PowerRequestGuard> acquire_sleep_prevention(const platform::PowerBusSettings&, std::string);
  std::unique_ptr<platform::PowerRequest> request_;
  std::string reason_;
  bool display_required_ = false;
  bool system_required_ = false;
};

// Sets system-required, then display-required.
std::unique_ptr<PowerRequestGuard> acquire_sleep_prevention(const platform::PowerBusSettings& settings,
                                                            std::string reason);

// What a run's host gives the engine: the guard over the buses of the application's settings.
inline std::unique_ptr<experience::SleepPreventionGuard> acquire_run_sleep_prevention(const app::AppSettings& settings,
                                                                                    std::string reason) {
  return acquire_sleep_prevention(platform::PowerBusSettings{settings.system_bus_address, settings.session_bus_address},
                                  std::move(reason));
}

}  // namespace corvane::steps
