#include "steps/sleep_prevention.hpp"

#include "diagnostics/log.hpp"

namespace corvane::steps {

namespace {

constexpr std::string_view kSleepTarget = "tamberlo_lib::experience::sleep_prevention";

void sleep_log(diagnostics::Level level, std::string_view event, std::string_view message, const std::string* error) {
  if (!diagnostics::enabled(level, kSleepTarget)) return;
  Json f = Json::object();
  if (error) f["error"] = *error;
  diagnostics::log_event(level, kSleepTarget, event, message, f);
}

}  // namespace

std::unique_ptr<PowerRequestGuard> acquire_sleep_prevention(const platform::PowerBusSettings& settings,
                                                            std::string reason) {
  constexpr std::string_view kAcquire = "sleep_prevention.acquire";
  auto guard = std::make_unique<PowerRequestGuard>();
  guard->reason_ = std::move(reason);
  auto request = platform::PowerRequest::create(settings, guard->reason_);
  if (!request) {
    sleep_log(diagnostics::Level::warn, kAcquire, "Failed to create Windows power request", &request.error());
    return guard;
  }
  guard->request_ = std::move(*request);
  if (auto r = guard->request_->set_system_required(); r) guard->system_required_ = true;
  else sleep_log(diagnostics::Level::warn, kAcquire, "Failed to request Windows system-required power state", &r.error());
  if (auto r = guard->request_->set_display_required(); r) guard->display_required_ = true;
  else
    sleep_log(diagnostics::Level::warn, kAcquire, "Failed to request Windows display-required power state", &r.error());
  if (guard->system_required_ || guard->display_required_)
    sleep_log(diagnostics::Level::info, kAcquire, "Windows sleep prevention enabled", nullptr);
  return guard;
}

void PowerRequestGuard::release() {
  constexpr std::string_view kDrop = "sleep_prevention.drop";
  auto request = std::move(request_);
  if (!request) return;
  if (display_required_)
    if (auto r = request->clear_display_required(); !r)
      sleep_log(diagnostics::Level::warn, kDrop, "Failed to clear Windows display-required power state", &r.error());
  if (system_required_)
    if (auto r = request->clear_system_required(); !r)
      sleep_log(diagnostics::Level::warn, kDrop, "Failed to clear Windows system-required power state", &r.error());
  if (auto r = request->close(); !r)
    sleep_log(diagnostics::Level::warn, kDrop, "Failed to close Windows power request handle", &r.error());
}

}  // namespace corvane::steps
