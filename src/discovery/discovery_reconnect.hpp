#pragma once
// The automatic reconnect: every 10 s, a connection to every remembered device that is in the
// device list, disconnected and reachable.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/application.hpp"
#include "app/device_entry.hpp"
#include "foundation/runtime.hpp"
#include "storage/remembered_devices.hpp"

namespace corvane::discovery {

inline constexpr std::chrono::seconds kAutoReconnectPeriod{10};
// A pass hands its candidates on one after another, evenly over the period but never further
// apart than this, so a handful of devices is attempted at once and hundreds a few at a time.
inline constexpr std::chrono::milliseconds kAutoReconnectMaxSpacing{50};

// The time between two candidates' attempts within one pass of `candidates`.
Duration reconnect_spacing(std::size_t candidates);

// Copies of the qualifying records, in the device list's iteration order.
std::vector<app::DeviceEntry> collect_reconnect_candidates(const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                                           const storage::RememberedDeviceMap& remembered);

// One pass: read the remembered devices of the active scope and hand each candidate to the
// device connection. Without a scope, or with nothing remembered, it does nothing.
void run_auto_reconnect_pass(const std::shared_ptr<app::Application>& app);
// The part after the read: hands every candidate among `remembered` to the device connection.
void reconnect_remembered_devices(const std::shared_ptr<app::Application>& app,
                                  const storage::RememberedDeviceMap& remembered);

// The first pass at once, then one per period, until the process ends.
Task<void> start_auto_reconnect_task(std::shared_ptr<app::Application> app);

}  // namespace corvane::discovery
