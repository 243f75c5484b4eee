/*
 * Plays the device end of a credential handover over GATT: the peer reads the device's public key,
 * writes its own, then writes the encrypted fields. Writing the client key derives the AES key
 * used to decrypt later field writes, so that key has to come first. Decryption results are kept
 * for the getters rather than returned to the writer. A mutex guards what writes change, while the
 * device's own key is fixed at construction.
 */
#include "peers/sim_end_device_ble.hpp"

#include <algorithm>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace corvane::test_peers {

namespace {
constexpr const char* kDeviceKey = "12345678-9abc-def0-1234-567890abcdf0";
constexpr const char* kClientKey = "379ac4b3-63a7-4f01-b7bc-b8e30d890927";
constexpr const char* kSsid = "65c2c32b-f8da-421c-aa23-c045241758f3";
constexpr const char* kPassword = "d039c8af-d141-437d-ad0c-46e286d11de3";
constexpr const char* kEndDeviceService = "0000abcd-0000-1000-8000-00805f9b34fb";

platform::BleUuid uuid(const char* text) { return *platform::BleUuid::parse(text); }
}  // namespace

struct SimEndDeviceGatt::Key {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* scalar = BN_new();
  ~Key() {
    BN_clear_free(scalar);
    EC_GROUP_free(group);
  }
};

SimEndDeviceGatt::SimEndDeviceGatt(const std::string& private_scalar_hex) : key_(std::make_unique<Key>()) {
  if (private_scalar_hex.empty()) BN_rand_range(key_->scalar, EC_GROUP_get0_order(key_->group));
  else BN_hex2bn(&key_->scalar, private_scalar_hex.c_str());
  EC_POINT* point = EC_POINT_new(key_->group);
  // Only the generator term is given here, so the result is scalar * G, the public key.
  EC_POINT_mul(key_->group, point, key_->scalar, nullptr, nullptr, nullptr);
  // Uncompressed form: the byte 0x04, then x and y of 32 bytes each, 65 in all.
  public_key_.resize(65);
  EC_POINT_point2oct(key_->group, point, POINT_CONVERSION_UNCOMPRESSED, public_key_.data(), 65, nullptr);
  EC_POINT_free(point);
}

SimEndDeviceGatt::~SimEndDeviceGatt() = default;

std::vector<platform::BleCharacteristic> SimEndDeviceGatt::table(bool with_password) {
  namespace prop = platform::ble_property;
  std::vector<platform::BleCharacteristic> out = {{uuid(kClientKey), uuid(kEndDeviceService), prop::write},
                                                  {uuid(kSsid), uuid(kEndDeviceService), prop::write},
                                                  {uuid(kDeviceKey), uuid(kEndDeviceService), prop::read}};
  if (with_password) out.push_back({uuid(kPassword), uuid(kEndDeviceService), prop::write});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> SimEndDeviceGatt::on_read(const platform::BleCharacteristic& c) {
  if (c.uuid != uuid(kDeviceKey)) return std::unexpected(std::string("Read not permitted"));
  // The override changes only what is read: public_key() and the key agreement keep using the real
  // key.
  if (key_override) return *key_override;
  return public_key_;
}

std::expected<void, std::string> SimEndDeviceGatt::on_write(const platform::BleCharacteristic& c,
                                                            const std::vector<std::uint8_t>& value) {
  std::lock_guard l(m_);
  if (c.uuid == uuid(kClientKey)) {
    client_key_ = value;
    EC_POINT* client = EC_POINT_new(key_->group);
    EC_POINT* shared = EC_POINT_new(key_->group);
    BIGNUM* x = BN_new();
    // EC_POINT_oct2point refuses bytes that are no point of the curve. The multiplication then
    // uses the client's point instead of the generator, giving scalar * client.
    bool ok = EC_POINT_oct2point(key_->group, client, value.data(), value.size(), nullptr) == 1 &&
              EC_POINT_mul(key_->group, shared, nullptr, client, key_->scalar, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(key_->group, shared, x, nullptr, nullptr) == 1;
    // Padded to a fixed width: an x of 31 significant bytes gets a leading zero, without which the
    // hash would cover 31 bytes and give another key.
    std::vector<std::uint8_t> z(32);
    if (ok) BN_bn2binpad(x, z.data(), 32);
    BN_free(x);
    EC_POINT_free(shared);
    EC_POINT_free(client);
    if (!ok) return std::unexpected(std::string("Invalid client key"));
    aes_key_.resize(32);
    SHA256(z.data(), z.size(), aes_key_.data());
    return {};
  }
  if (c.uuid == uuid(kSsid)) {
    fields_.push_back(value);
    // A field that fails to decrypt still counts as a successful write; it shows as an empty
    // ssid().
    ssid_ = decrypt(value, 32);
    return {};
  }
  if (c.uuid == uuid(kPassword)) {
    if (fail_password_write) return std::unexpected(*fail_password_write);
    fields_.push_back(value);
    password_ = decrypt(value, 64);
    return {};
  }
  return std::unexpected(std::string("Write not permitted"));
}

// Takes no lock itself: on_write calls it with m_ held, and a std::mutex can't be locked twice by
// one thread.
std::optional<std::string> SimEndDeviceGatt::decrypt(const std::vector<std::uint8_t>& field, std::size_t width) const {
  // For width 32 a field has 60 bytes: ciphertext 0..31, tag 32..47, nonce 48..59. The key check
  // covers a field written before any valid client key.
  if (field.size() != width + 28 || aes_key_.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> plain(width);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  std::vector<std::uint8_t> tag(field.begin() + width, field.begin() + width + 16);
  // The nonce length is set before the nonce, and the tag before the final step, which is where it
  // is compared.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, aes_key_.data(), field.data() + width + 16) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, field.data(), static_cast<int>(width)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  auto end = std::find(plain.begin(), plain.end(), 0);
  // Text of full width has no zero byte and passes, as does "ab" followed by zeros; "a", a zero
  // byte, then "b" is refused.
  if (std::any_of(end, plain.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  return std::string(plain.begin(), end);
}

std::optional<std::string> SimEndDeviceGatt::ssid() const {
  std::lock_guard l(m_);
  return ssid_;
}
std::optional<std::string> SimEndDeviceGatt::password() const {
  std::lock_guard l(m_);
  return password_;
}
std::vector<std::uint8_t> SimEndDeviceGatt::client_public_key() const {
  std::lock_guard l(m_);
  return client_key_;
}
std::vector<std::uint8_t> SimEndDeviceGatt::public_key() const { return public_key_; }
std::vector<std::vector<std::uint8_t>> SimEndDeviceGatt::raw_fields() const {
  std::lock_guard l(m_);
  return fields_;
}

}  // namespace corvane::test_peers
