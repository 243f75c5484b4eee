#pragma once
// The remembered devices of the active scope, as the scope activation and the device commands
// publish them: the store's snapshot with the display aliases, announced when it changed.
#include <expected>
#include <string>

#include "app/page_events.hpp"
#include "storage/remembered_devices.hpp"

namespace corvane::app {

class Application;

using page_events::kAutoconnectUpdated;

// Runs `operation` on the store; applies the aliases; emits `autoconnect-updated` when the
// stored list changed. A failed alias load or emission is logged only.
std::expected<storage::RememberedDevicesSnapshot, std::string> publish_remembered_devices(
    Application& app, const storage::StorageScope& scope, storage::RememberedDeviceOperation operation);

// Registers the real store's scope step (the activation's "initialize").
void install_remembered_devices(Application& app);

}  // namespace corvane::app
