#pragma once
// The BLE scanner: keeps the radio listening for end devices and Shelly plugs, turns their
// advertisements into the nearby BLE list, drops devices that went quiet, fills in names that
// arrive late, and owns the adapter that Wi-Fi provisioning borrows.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/application.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "platform/ble_central.hpp"

namespace corvane::discovery {

inline constexpr Duration kBleAdvertisementTimeout = std::chrono::seconds(60);
inline constexpr Duration kBleScannerTick = std::chrono::seconds(1);
inline constexpr Duration kBleScannerRestartDelay = std::chrono::seconds(1);

struct BleSighting {
  SteadyTime last_seen{};
  bool visible = false;
};

// Device identifier to its last sighting; lives as long as the supervisor.
struct BleSightings {
  Clock* clock = &system_clock();  // what "now" is for a touch
  AsyncMutex mutex;
  std::unordered_map<std::string, BleSighting> table;
};

// Peripheral identifier text to the device last read from it; one per scanner run.
struct BlePeripheralIds {
  AsyncMutex mutex;
  std::unordered_map<std::string, std::string> table;
};

inline constexpr Duration kBleCentralFirstRetry = std::chrono::seconds(1);
inline constexpr Duration kBleCentralMaxRetry = std::chrono::seconds(60);

// The host's central, installed by the platform layer; none: no adapter is found.
struct BleCentralSource {
  std::shared_ptr<platform::BleCentral> central;
  // Where the central comes from when it could not be had (its bus refused or failed): asked
  // again by the scanner runs, each wait twice the last, up to a minute. None: never.
  std::function<Task<std::shared_ptr<platform::BleCentral>>()> find;
  SteadyTime next_find{};
  Duration retry = kBleCentralFirstRetry;
};

// Where a scanner run offers the adapter it scans on to those that borrow it (provisioning).
class BleAdapterPublisher {
 public:
  virtual ~BleAdapterPublisher() = default;
  virtual void publish(std::shared_ptr<platform::BleAdapter> adapter) = 0;
  virtual void withdraw() = 0;
};

// Visible sightings older than the timeout, hidden now; in table order.
std::vector<std::string> collect_expired_ble_devices(std::unordered_map<std::string, BleSighting>& sightings,
                                                     SteadyTime now);

// The manufacturer data bytes of company 0x4ED7 of one advertisement.
Task<void> handle_ble_advertisement(std::shared_ptr<app::Application> app, std::string peripheral,
                                    platform::BlePeripheralProperties properties, std::vector<std::uint8_t> bytes,
                                    std::shared_ptr<BleSightings> sightings, std::shared_ptr<BlePeripheralIds> ids);

// True when the local name names a Shelly plug and the advertisement was taken.
Task<bool> handle_shelly_ble_advertisement(std::shared_ptr<app::Application> app, std::string bluetooth_address,
                                           std::optional<std::string> local_name, std::string peripheral,
                                           std::optional<std::int16_t> rssi, std::shared_ptr<BleSightings> sightings,
                                           std::shared_ptr<BlePeripheralIds> ids);

// Keeps the device last read at this peripheral from expiring; never makes it visible again.
Task<void> touch_ble_peripheral(const std::string& peripheral, std::shared_ptr<BlePeripheralIds> ids,
                                std::shared_ptr<BleSightings> sightings);

Task<void> expire_ble_devices(std::shared_ptr<app::Application> app, std::shared_ptr<BleSightings> sightings);

// One look at the devices still waiting for an advertised name.
Task<std::expected<void, std::string>> refresh_unresolved_ble_names(std::shared_ptr<platform::BleAdapter> central,
                                                                    std::shared_ptr<app::Application> app);

Task<std::expected<void, std::string>> handle_ble_central_event(std::shared_ptr<app::Application> app,
                                                                platform::BleCentralEvent event,
                                                                std::shared_ptr<platform::BleAdapter> central,
                                                                std::shared_ptr<BleSightings> sightings,
                                                                std::shared_ptr<BlePeripheralIds> ids);

// One scanner run: success when a restart was asked for, else why it ended.
Task<std::expected<void, std::string>> run_ble_scanner_inner(std::shared_ptr<app::Application> app,
                                                             std::shared_ptr<BleSightings> sightings);

// Runs scanner runs one after another, a second apart, for the life of the process.
Task<void> start_ble_scanner(std::shared_ptr<app::Application> app);

}  // namespace corvane::discovery
