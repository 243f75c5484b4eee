#pragma once
// One attempt at putting an end device onto a Wi-Fi network over BLE: find its peripheral by
// the identifier it advertises, agree a key with it (P-256 ECDH, SHA-256 of the shared x) and
// write the SSID and password as AES-256-GCM fields (ciphertext, tag, then the nonce).
//
// The device is not authenticated: any peripheral advertising the identifier receives the
// credentials. The device firmware defines the exchange; it cannot change from this side.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "platform/ble_central.hpp"

namespace corvane::network {

inline constexpr std::string_view kDevicePublicKeyUuid = "12345678-9abc-def0-1234-567890abcdf0";
inline constexpr std::string_view kClientPublicKeyUuid = "379ac4b3-63a7-4f01-b7bc-b8e30d890927";
inline constexpr std::string_view kEncryptedSsidUuid = "65c2c32b-f8da-421c-aa23-c045241758f3";
inline constexpr std::string_view kEncryptedPasswordUuid = "d039c8af-d141-437d-ad0c-46e286d11de3";
inline constexpr std::uint16_t kDeviceCompanyId = 0x4ED7;

using ExchangeKey = std::array<std::uint8_t, 32>;

// The random draws of an exchange; tests fix them, the program uses the OS source.
struct ProvisioningRandom {
  std::function<std::array<std::uint8_t, 32>()> scalar_bytes;
  std::function<std::array<std::uint8_t, 12>()> nonce;
};
ProvisioningRandom system_provisioning_random();

// N + 28 bytes: the zero-filled plaintext encrypted, the tag, the nonce.
std::expected<std::vector<std::uint8_t>, std::string> encrypt_provisioning_field(std::string_view plaintext,
                                                                                 const ExchangeKey& key,
                                                                                 std::size_t width,
                                                                                 const ProvisioningRandom& random);

// The first characteristic with the UUID (their order: by UUID, then by service UUID).
std::optional<platform::BleCharacteristic> find_characteristic(const std::vector<platform::BleCharacteristic>& all,
                                                               std::string_view uuid);

// Matches a peripheral's manufacturer data under 0x4ED7 against a normalised identifier.
using AdvertisementMatcher = std::function<bool(const std::vector<std::uint8_t>&, const std::string&)>;
using ManufacturerData = std::function<Task<std::optional<std::vector<std::uint8_t>>>(platform::BlePeripheral&)>;

struct ProvisioningContext {
  platform::BleAdapter& adapter;
  Clock& clock;
  ProvisioningRandom random = system_provisioning_random();
  AdvertisementMatcher matches;
  // The peripheral's manufacturer data under 0x4ED7; none when absent or unreadable.
  ManufacturerData manufacturer_data;
};

Task<std::expected<std::shared_ptr<platform::BlePeripheral>, std::string>> find_peripheral_by_id(
    ProvisioningContext& context, std::string device_id);

Task<std::expected<ExchangeKey, std::string>> perform_key_exchange(platform::BlePeripheral& peripheral,
                                                                   const platform::BleCharacteristic& device_key,
                                                                   const platform::BleCharacteristic& client_key,
                                                                   const ProvisioningRandom& random);

Task<std::expected<void, std::string>> send_network_credentials(ProvisioningContext& context, std::string device_id,
                                                                std::string ssid, std::string password);

// One attempt, its records carrying the field `attempt`.
Task<std::expected<void, std::string>> provision_device_over_ble(ProvisioningContext& context, std::string device_id,
                                                                 std::string ssid, std::string password,
                                                                 std::uint8_t attempt);

}  // namespace corvane::network
