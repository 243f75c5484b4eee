#pragma once
// The mDNS browser task and its handling of browse events: the device list kept from the
// services found on the network, the removal grace, restarts on network changes.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/app_state.hpp"
#include "app/device_entry.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/mdns_daemon.hpp"
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"

namespace corvane::discovery {

inline constexpr std::chrono::seconds kMdnsRetryDelay{5};
inline constexpr std::chrono::seconds kMdnsRetirementPeriod{1};
inline constexpr std::chrono::seconds kMdnsShutdownSlow{5};
inline constexpr std::chrono::milliseconds kMdnsTryAgainDelay{100};
inline constexpr std::chrono::seconds kMdnsStatusLimit{5};

// The presence maps behind the asynchronous lock that the browser and the handler share.
struct SharedMdnsDiscovery {
  AsyncMutex mutex;
  MdnsDiscoveryState state;
};

// Where the browser gets its daemons; registered as managed state. Without it the browser
// uses our multicast querier.
struct MdnsDaemonSource {
  MdnsDaemonFactory create;
};

struct MdnsSession {
  std::shared_ptr<MdnsDaemon> daemon;
  std::vector<MdnsEventReceiver> receivers;  // end devices, then plugs
  std::uint64_t session_id = 0;
  SteadyTime started{};
};

// One event of either browse; never fails.
Task<void> handle_mdns_event(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery,
                             MdnsEvent event);

// Whether the device is on the remembered list of the active scope (after refreshing its
// stored name and type), or why that could not be told.
// Whether the device is remembered, when the store's held list already says so and the answer
// changes nothing there; none when the store must be asked.
std::optional<bool> remembered_unchanged(app::Application& app, const std::string& device_id,
                                         const std::string& display_name, const std::string& device_type);
std::expected<bool, std::string> remember_discovered_device(app::Application& app, const std::string& device_id,
                                                           const std::string& display_name,
                                                           const std::string& device_type);

void cache_discovered_name(app::AppState& state, const std::string& device_id, const std::string& display_name);

app::DeviceEntry new_device_record(const MdnsIdentity& identity, std::array<std::uint8_t, 4> address,
                                   std::uint16_t port);

// One pass of retirement at the clock's now; shared with the task.
Task<void> retire_stale_mdns_devices(std::shared_ptr<app::Application> app,
                                     std::shared_ptr<SharedMdnsDiscovery> discovery);

// Stops the session's daemon and returns once it confirmed its shutdown.
Task<void> wait_mdns_shutdown(app::Application& app, MdnsSession session);
Task<void> request_mdns_shutdown(app::Application& app, MdnsDaemon& daemon);

// The task body: sessions one after another until the process ends.
Task<void> run_mdns_browser(std::shared_ptr<app::Application> app);
// The same with the shared maps given, so that tests can look at them.
Task<void> run_mdns_browser(std::shared_ptr<app::Application> app, std::shared_ptr<SharedMdnsDiscovery> discovery);

}  // namespace corvane::discovery
