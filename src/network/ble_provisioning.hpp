#pragma once
// Putting one device in BLE range onto the selected network: the checks before a run, the one
// BLE operation slot, the device's provisioning mark, the attempts with one back-end restart
// before the last, the per-device cool-down after a success, and the operator's notices.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/application.hpp"
#include "discovery/ble_scanner.hpp"
#include "devices/link_services.hpp"
#include "shelly/shelly_rpc.hpp"
#include "diagnostics/operation_record.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "platform/ble_central.hpp"

namespace corvane::network {

inline constexpr std::chrono::seconds kProvisioningCooldown{15};
inline constexpr std::chrono::seconds kBleRestartTimeout{6};
inline constexpr std::chrono::milliseconds kBleRestartPoll{100};
inline constexpr std::chrono::milliseconds kRetryPause{500};

// The adapter the BLE scanner publishes, with the count of its publications (saturating).
class BleAdapterSlot final : public discovery::BleAdapterPublisher {
 public:
  void publish(std::shared_ptr<platform::BleAdapter> adapter) override;
  // Clears the adapter; the count stays.
  void withdraw() override;
  std::shared_ptr<platform::BleAdapter> current() const;
  std::uint64_t generation() const;

 private:
  mutable std::mutex m_;
  std::shared_ptr<platform::BleAdapter> adapter_;
  std::uint64_t generation_ = 0;
};

// What a Shelly plug reported about itself during its exchange.
struct ShellyCapabilities {
  std::optional<std::string> provision;
  std::optional<bool> auth_en, ble_enable, ble_rpc_enable;
};
struct ShellyProvisionResult {
  bool already_provisioned = false;
  ShellyCapabilities capabilities;
};

// One attempt of each exchange on an adapter (identifier normalised, attempt 1..3).
using EndDeviceExchange = std::function<Task<std::expected<void, std::string>>(
    std::shared_ptr<platform::BleAdapter>, std::string, std::string, std::string, std::uint8_t)>;
using ShellyExchange = std::function<Task<std::expected<ShellyProvisionResult, shelly::ShellyBleRpcError>>(
    std::shared_ptr<platform::BleAdapter>, std::string, std::string, std::string, std::uint8_t)>;

// One BLE operation at a time on the adapter; copies of `permit` share one lock.
struct BleOperationPermit {
  AsyncMutex permit;
};

struct BleProvisioningServices {
  EndDeviceExchange end_device;
  ShellyExchange shelly;
};

// --- cool-down (callers hold the AppState lock) ---
using CooldownMap = std::unordered_map<std::string, SteadyTime>;
std::optional<Duration> provisioning_cooldown_remaining(const CooldownMap& cooldowns, const std::string& id,
                                                        SteadyTime now);
// True when cooling down; the skip is then recorded and the record ended.
bool skip_if_provisioning_cooldown(const CooldownMap& cooldowns, const std::string& id, SteadyTime now,
                                   diagnostics::OperationRecord& record);
std::optional<SteadyTime> start_provisioning_cooldown(CooldownMap& cooldowns, const std::string& id, bool succeeded,
                                                      SteadyTime now);
bool clear_expired_provisioning_cooldown(CooldownMap& cooldowns, const std::string& id, SteadyTime deadline,
                                         SteadyTime now);
Task<void> expire_provisioning_cooldown(std::shared_ptr<app::Application> app, std::string id, SteadyTime deadline);

// Asks the scanner for a new adapter and waits for its publication.
Task<std::expected<std::shared_ptr<platform::BleAdapter>, std::string>> restart_ble_backend(
    std::shared_ptr<app::Application> app);

// --- classification ---
bool classify_ble_error(std::string_view text);
bool classify_shelly_ble_error(const shelly::ShellyBleRpcError& error);
bool is_shelly_rpc_unavailable(std::string_view message);
bool is_shelly_auth_error(std::optional<std::int64_t> code, std::string_view message);
// `Some("...")` with the value escaped, or `None`.
std::string debug_text(const std::optional<std::string>& value);

std::string bluetooth_device_display_name(app::Application& app, const std::string& id);

Task<std::expected<ShellyProvisionResult, shelly::ShellyBleRpcError>> provision_shelly_wifi_with_recovery(
    std::shared_ptr<app::Application> app, std::string id, std::string ssid, std::string password);
Task<std::expected<void, shelly::ShellyBleRpcError>> provision_tablet_wifi_with_recovery(
    std::shared_ptr<app::Application> app, std::string id, std::string ssid, std::string password);

// The command body; the record is the request's. Errors only when the network is unreadable.
Task<std::expected<void, std::string>> connect_bluetooth_to_network(std::shared_ptr<app::Application> app,
                                                                    diagnostics::OperationRecord& record,
                                                                    std::string device_id);
Task<std::expected<void, std::string>> run_connect_bluetooth_operation(std::shared_ptr<app::Application> app,
                                                                       std::string device_id,
                                                                       devices::RequestSource source);
std::optional<devices::RequestSource> parse_request_source(std::string_view text);

// Registers the adapter slot and the exchanges (empty members: the real ones), the command and
// the automatic checks' provisioning.
void install_ble_provisioning(app::Application& app, BleProvisioningServices services = {});

}  // namespace corvane::network
