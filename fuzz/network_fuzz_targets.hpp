#pragma once
// Fuzz entries for what the saved networks read back from disk (the password bundle, the
// backend record, the preferences in both forms) and for an end device's public key. None may
// crash, and a reader either gives a value or an error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "network/credentials.hpp"
#include "network/end_device_provisioning.hpp"
#include "platform/ble_central_fake.hpp"
#include "storage/settings_records.hpp"

namespace corvane::network::fuzz {

// A peripheral whose device key is the input.
class KeyServer final : public platform::FakeGattServer {
 public:
  explicit KeyServer(std::vector<std::uint8_t> key) : key_(std::move(key)) {}
  std::expected<void, std::string> on_write(const platform::BleCharacteristic&, const std::vector<std::uint8_t>&) override {
    return {};
  }
  std::expected<std::vector<std::uint8_t>, std::string> on_read(const platform::BleCharacteristic&) override {
    return key_;
  }

 private:
  std::vector<std::uint8_t> key_;
};

inline void fuzz_network_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bundle = parse_bundle(text)) (void)serialize_bundle(*bundle);
  if (auto parsed = parse_json(text)) {
    (void)storage::validate_credential_metadata(*parsed);
    (void)storage::validate_preferences_section(*parsed);
    if (parsed->is_object()) {
      if (storage::is_current_preferences_form(*parsed)) (void)read_value<storage::Preferences>(*parsed);
      else (void)read_value<storage::LegacyPreferences>(*parsed);
    }
  }
  // The device key as a peripheral would answer it.
  auto characteristic = platform::BleCharacteristic{*platform::BleUuid::parse(kDevicePublicKeyUuid), {}, 0x02};
  auto server = std::make_shared<KeyServer>(std::vector<std::uint8_t>(data, data + size));
  platform::FakeBlePeripheral peripheral("AA:BB:CC:DD:EE:FF", std::nullopt, {characteristic}, server);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, perform_key_exchange(peripheral, characteristic, characteristic, system_provisioning_random()),
                        [](std::exception_ptr, auto) {});
  io.run();
}

}  // namespace corvane::network::fuzz
