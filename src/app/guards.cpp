/*
 * Each guard does its work in its destructor: it takes the AppState lock, looks up an entry by the
 * stored id and undoes the mark the task left there. Moving a guard hands that duty to the new
 * object, so passing one along still gives a single clean-up.
 */
#include "app/guards.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/frontend.hpp"

namespace corvane::app {

RunPreparationGuard::RunPreparationGuard(std::shared_ptr<Application> app, std::string experience_id,
                                         std::string run_id)
    : app_(std::move(app)), experience_id_(std::move(experience_id)), run_id_(std::move(run_id)) {}

RunPreparationGuard::RunPreparationGuard(RunPreparationGuard&& other) noexcept
    : app_(std::move(other.app_)),
      experience_id_(std::move(other.experience_id_)),
      run_id_(std::move(other.run_id_)),
      armed_(std::exchange(other.armed_, false)) {}

RunPreparationGuard::~RunPreparationGuard() {
  if (!armed_ || !app_) return;
  auto state = lock_app_state(*app_);
  // The map is keyed by experience, so the run id has to match too: a guard for run "a" that finds
  // run "b" here leaves it alone.
  auto it = state->workflow_runtimes.find(experience_id_);
  // Only our own record, and only while it never got past preparing.
  if (it != state->workflow_runtimes.end() && it->second.run_id == run_id_ &&
      it->second.state == WorkflowRuntimeState::preparing)
    state->workflow_runtimes.erase(it);
}

ProvisioningGuard::ProvisioningGuard(std::shared_ptr<Application> app, std::string device_id, bool clear_wifi_state)
    : app_(std::move(app)), device_id_(std::move(device_id)), clear_wifi_state_(clear_wifi_state) {}

// No armed flag is needed: moving a shared_ptr leaves the source null, and the destructor returns
// early on that.
ProvisioningGuard::ProvisioningGuard(ProvisioningGuard&& other) noexcept
    : app_(std::move(other.app_)), device_id_(std::move(other.device_id_)), clear_wifi_state_(other.clear_wifi_state_) {}

ProvisioningGuard::~ProvisioningGuard() {
  if (!app_) return;
  {
    auto state = lock_app_state(*app_);
    if (auto it = state->bluetooth_devices.find(device_id_); it != state->bluetooth_devices.end()) {
      it->second.provisioning = false;
      if (clear_wifi_state_) it->second.wifi_state.reset();
    }
    // Erased even when the device has already left bluetooth_devices.
    state->provisioning_devices.erase(device_id_);
  }
  frontend::send_bluetooth_devices_updated(*app_);
}

}  // namespace corvane::app
