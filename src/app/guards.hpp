#pragma once
// Clean-up of AppState tied to the life of a task: whatever way the task ends (return, error,
// cancellation, exception) dropping the guard undoes what it guards.
#include <memory>
#include <string>

namespace corvane::app {

class Application;

// Removes the experience's run record when it still names this run and is still preparing.
class RunPreparationGuard {
 public:
  RunPreparationGuard(std::shared_ptr<Application> app, std::string experience_id, std::string run_id);
  RunPreparationGuard(RunPreparationGuard&& other) noexcept;
  RunPreparationGuard& operator=(RunPreparationGuard&&) = delete;
  RunPreparationGuard(const RunPreparationGuard&) = delete;
  ~RunPreparationGuard();

  // The run was handed over; the release then changes nothing.
  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }

 private:
  std::shared_ptr<Application> app_;
  std::string experience_id_;
  std::string run_id_;
  bool armed_ = true;
};

// Resets the device's provisioning flags and tells the front end.
class ProvisioningGuard {
 public:
  ProvisioningGuard(std::shared_ptr<Application> app, std::string device_id, bool clear_wifi_state);
  ProvisioningGuard(ProvisioningGuard&& other) noexcept;
  ProvisioningGuard& operator=(ProvisioningGuard&&) = delete;
  ProvisioningGuard(const ProvisioningGuard&) = delete;
  ~ProvisioningGuard();

 private:
  std::shared_ptr<Application> app_;  // null once moved from
  std::string device_id_;
  bool clear_wifi_state_ = false;
};

inline RunPreparationGuard run_preparation_guard(std::shared_ptr<Application> app, std::string experience_id,
                                                 std::string run_id) {
  return RunPreparationGuard(std::move(app), std::move(experience_id), std::move(run_id));
}

inline ProvisioningGuard provisioning_guard(std::shared_ptr<Application> app, std::string device_id,
                                            bool clear_wifi_state) {
  return ProvisioningGuard(std::move(app), std::move(device_id), clear_wifi_state);
}

}  // namespace corvane::app
