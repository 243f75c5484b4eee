/*
 * Keeps the system and display awake through one platform power request owned by a guard.
 * acquire_sleep_prevention opens the guard, makes the two requests and then reports; release
 * undoes this and also runs from the destructor. A null request_ marks a guard that holds nothing
 * and turns the later steps into no-ops. Two flags record which requests succeeded, so that
 * release clears only those.
 */
#include "steps/sleep_prevention.hpp"

#include "diagnostics/log.hpp"

namespace corvane::steps {

constexpr std::string_view kAcquire = "sleep_prevention.acquire";

// Never returns null: if the request cannot be created, the caller gets a guard with an empty
// request_. The reason is stored first because create is given the guard's own copy.
std::unique_ptr<PowerRequestGuard> PowerRequestGuard::open(const platform::PowerBusSettings& settings,
                                                           std::string reason) {
  auto guard = std::make_unique<PowerRequestGuard>();
  guard->reason_ = std::move(reason);
  auto request = platform::PowerRequest::create(settings, guard->reason_);
  if (!request) {
    diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kAcquire, "Failed to create Windows power request",
                          [&] {
      return Json{{"error", request.error()}};
    });
    return guard;
  }
  guard->request_ = std::move(*request);
  return guard;
}

void PowerRequestGuard::request_system_required() {
  if (!request_) return;
  // The flag is set only on success; release and report_enabled both rely on it.
  if (auto r = request_->set_system_required(); r) system_required_ = true;
  else
    diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kAcquire,
                          "Failed to request Windows system-required power state", [&] {
                            return Json{{"error", r.error()}};
                          });
}

// Independent of the system request, so either may fail while the other stays in force.
void PowerRequestGuard::request_display_required() {
  if (!request_) return;
  if (auto r = request_->set_display_required(); r) display_required_ = true;
  else
    diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kAcquire,
                          "Failed to request Windows display-required power state", [&] {
                            return Json{{"error", r.error()}};
                          });
}

void PowerRequestGuard::report_enabled() const {
  if (system_required_ || display_required_)
    diagnostics::log_lazy(diagnostics::Level::info, kSleepTarget, kAcquire, "Windows sleep prevention enabled");
}

std::unique_ptr<PowerRequestGuard> acquire_sleep_prevention(const platform::PowerBusSettings& settings,
                                                            std::string reason) {
  auto guard = PowerRequestGuard::open(settings, std::move(reason));
  guard->request_system_required();
  guard->request_display_required();
  guard->report_enabled();
  return guard;
}

void PowerRequestGuard::release() {
  constexpr std::string_view kDrop = "sleep_prevention.drop";
  // Taking the request out of the member first is what makes a second call, such as the destructor
  // after an explicit release, return at the null check. The two flags are left as they were.
  auto request = std::move(request_);
  if (!request) return;
  if (display_required_)
    if (auto r = request->clear_display_required(); !r)
      diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kDrop,
                            "Failed to clear Windows display-required power state", [&] {
                              return Json{{"error", r.error()}};
                            });
  if (system_required_)
    if (auto r = request->clear_system_required(); !r)
      diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kDrop,
                            "Failed to clear Windows system-required power state", [&] {
                              return Json{{"error", r.error()}};
                            });
  // Reached even when a clearing call failed, since those failures are only logged.
  if (auto r = request->close(); !r)
    diagnostics::log_lazy(diagnostics::Level::warn, kSleepTarget, kDrop, "Failed to close Windows power request handle",
                          [&] {
      return Json{{"error", r.error()}};
    });
}

}  // namespace corvane::steps
