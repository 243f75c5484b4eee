#pragma once
// The GATT side of an end device taking Wi-Fi credentials: its own P-256 key (fixed in tests
// that check known answers), the console's key agreed by ECDH with the key SHA-256 of the
// shared x, and the two AES-256-GCM fields (ciphertext, tag, nonce) decrypted and checked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ble_central_fake.hpp"

namespace corvane::test_peers {

class SimEndDeviceGatt final : public platform::FakeGattServer {
 public:
  // `private_scalar_hex`: 64 hexadecimal digits; empty: a fresh random key.
  explicit SimEndDeviceGatt(const std::string& private_scalar_hex = {});
  ~SimEndDeviceGatt() override;

  std::expected<void, std::string> on_write(const platform::BleCharacteristic& c,
                                            const std::vector<std::uint8_t>& value) override;
  std::expected<std::vector<std::uint8_t>, std::string> on_read(const platform::BleCharacteristic& c) override;

  // What the device would use, once both fields arrived and decrypted with a valid tag and a
  // zero fill; the text up to the first zero byte.
  std::optional<std::string> ssid() const;
  std::optional<std::string> password() const;
  std::vector<std::uint8_t> client_public_key() const;
  std::vector<std::uint8_t> public_key() const;
  std::vector<std::vector<std::uint8_t>> raw_fields() const;
  // A value to answer instead of the device key (wrong lengths, forms, points).
  std::optional<std::vector<std::uint8_t>> key_override;
  std::optional<std::string> fail_password_write;

  // The four characteristics under one service.
  static std::vector<platform::BleCharacteristic> table(bool with_password = true);

 private:
  std::optional<std::string> decrypt(const std::vector<std::uint8_t>& field, std::size_t width) const;
  struct Key;
  std::unique_ptr<Key> key_;
  mutable std::mutex m_;
  std::vector<std::uint8_t> public_key_, client_key_, aes_key_;
  std::optional<std::string> ssid_, password_;
  std::vector<std::vector<std::uint8_t>> fields_;
};

}  // namespace corvane::test_peers
