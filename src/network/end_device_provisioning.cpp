/*
 * Carries Wi-Fi credentials to a device over BLE, from locating the peripheral to the final
 * disconnect. Control runs from the attempt wrapper into the credential sender, which finds the
 * peripheral, drops any existing link, and runs one connected exchange before disconnecting again.
 * Inside that exchange the order is fixed: connect, discover services, resolve the
 * characteristics, agree a key, then encrypt and write the SSID followed by the password. Failures
 * travel back as error strings in std::expected. The context passed by reference through these
 * coroutines supplies the adapter, clock, random source and advertisement matching, so it must
 * outlive the task.
 */
#include "network/end_device_provisioning.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "discovery/discovery_payload.hpp"
#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "foundation/diagnostic_context.hpp"
#include "shelly/shelly_ble_rpc.hpp"

namespace corvane::network {

namespace {

using Level = diagnostics::Level;
using platform::BleCharacteristic;
using platform::BlePeripheral;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBleProvisioningTarget = "tamberlo_lib::ble_provisioning";
// An uncompressed P-256 point: one format byte, then 32 bytes of x and 32 of y.
constexpr std::size_t kPublicKeyBytes = 65;

// These deleters let unique_ptr own the OpenSSL objects, so the early co_return paths below
// release them without explicit cleanup.
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// Uses BN_clear_free rather than BN_free because the numbers held this way are the private scalar
// and the shared x coordinate, which should be zeroed before their memory is released.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OPENSSL_cleanse is used because a plain memset on a buffer that is about to die may be optimised
// away.
void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Disconnects and logs a failure instead of returning it, so a cleanup error can neither stop an
// attempt nor replace its result. The context string tells the two calls, before and after the
// exchange, apart in the log.
Task<void> reset_peripheral(BlePeripheral& peripheral, std::string_view context) {
  auto done = co_await peripheral.disconnect();
  if (!done)
    diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.reset_peripheral",
                          "BLE cleanup returned error", [&] {
                            return Json{{"context", context}, {"error", done.error()}};
                          });
}

}  // namespace

ProvisioningRandom system_provisioning_random() {
  return ProvisioningRandom{
      .scalar_bytes =
          [] {
            std::array<std::uint8_t, 32> out{};
            // A failed draw is reported as all zeros. perform_key_exchange refuses zero as a
            // scalar, so a source that keeps failing ends in an error there and not in a usable
            // key.
            if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) out.fill(0);
            return out;
          },
      .nonce =
          [] {
            std::array<std::uint8_t, 12> out{};
            if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) out.fill(0);
            return out;
          }};
}

// The output has a fixed size for a given width, so the plaintext's length does not show. With
// width 32, "home" becomes 4 bytes plus 28 zeros, and the result is 60 bytes: ciphertext at 0-31,
// tag at 32-47, nonce at 48-59. No length is sent, so trailing zero bytes in the plaintext cannot
// be told from padding.
std::expected<Bytes, std::string> encrypt_provisioning_field(std::string_view plaintext, const ExchangeKey& key,
                                                             std::size_t width, const ProvisioningRandom& random) {
  if (plaintext.size() > width)
    return std::unexpected("Plaintext too long: " + std::to_string(plaintext.size()) + " > " + std::to_string(width));
  Bytes buffer(width, 0);
  std::memcpy(buffer.data(), plaintext.data(), plaintext.size());
  const auto nonce = random.nonce();
  Bytes out(width + 16 + 12, 0);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order matters: the cipher is chosen first without a key, the IV length is set next, and
  // only then are key and nonce loaded. The tag can be read only after EVP_EncryptFinal_ex. GCM
  // does not pad, so the update call yields all width bytes, the final call adds none, and the tag
  // belongs at offset width.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &length, buffer.data(), static_cast<int>(width)) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + width) == 1;
  // Cleared before ok is tested, so the padded plaintext is erased whether or not encryption
  // succeeded.
  wipe(buffer.data(), buffer.size());
  if (!ok) return std::unexpected(std::string("Encryption failed"));
  std::memcpy(out.data() + width + 16, nonce.data(), nonce.size());
  return out;
}

std::optional<BleCharacteristic> find_characteristic(const std::vector<BleCharacteristic>& all, std::string_view uuid) {
  auto wanted = platform::BleUuid::parse(uuid);
  // A UUID string that does not parse gives the same empty result as a characteristic that is
  // absent.
  if (!wanted) return std::nullopt;
  std::optional<BleCharacteristic> best;
  for (const auto& c : all) {
    if (c.uuid != *wanted) continue;
    // When several services carry the same characteristic UUID, the lowest service UUID wins,
    // whatever order the peripheral listed them in. The strict comparison keeps the earlier entry
    // on a tie.
    if (!best || c.service_uuid < best->service_uuid) best = c;
  }
  return best;
}

// Polls the adapter's list until a peripheral's manufacturer data matches, and returns the first
// match in listing order. The identifier is validated before the radio is consulted; matching uses
// the normalised form, while log and error text keep the caller's spelling.
Task<std::expected<std::shared_ptr<BlePeripheral>, std::string>> find_peripheral_by_id(ProvisioningContext& context,
                                                                                       std::string device_id) {
  auto normalised = discovery::validate_device_id(device_id);
  if (!normalised) co_return std::unexpected(std::move(normalised.error()));
  // At most 20 listings with 100 ms between them, so 19 pauses or 1.9 s of waiting plus the time
  // the listings and reads take. An adapter error ends the search at once and is not retried.
  for (int listing = 1; listing <= 20; ++listing) {
    auto peripherals = co_await context.adapter.peripherals();
    if (!peripherals) co_return std::unexpected(std::move(peripherals.error()));
    for (auto& peripheral : *peripherals) {
      auto data = co_await context.manufacturer_data(*peripheral);
      // Missing manufacturer data only skips this peripheral for the current listing; the next
      // listing asks for it again.
      if (!data || !context.matches(*data, *normalised)) continue;
      diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.find_peripheral_by_id",
                            "Found matching peripheral for device ID", [&] {
                              return Json{{"device_id", device_id}};
                            });
      co_return peripheral;
    }
    if (listing < 20) co_await context.clock.sleep_for(std::chrono::milliseconds(100));
  }
  co_return std::unexpected("Device " + device_id + " not found in scan results");
}

// Returns the SHA-256 of the shared point's x coordinate as the AES key. The peripheral must
// already be connected with its services discovered. The client's public key is written last, so a
// failure in parsing, key generation or derivation leaves nothing sent to the device.
Task<std::expected<ExchangeKey, std::string>> perform_key_exchange(BlePeripheral& peripheral,
                                                                   const BleCharacteristic& device_key,
                                                                   const BleCharacteristic& client_key,
                                                                   const ProvisioningRandom& random) {
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Reading device public key");
  auto read = co_await peripheral.read(device_key);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (read->size() != kPublicKeyBytes)
    co_return std::unexpected("Invalid device public key length: " + std::to_string(read->size()));
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Device public key received", [&] {
                          return Json{{"device_pubkey_bytes_count", read->size()}};
                        });
  // The length check above makes index 0 valid. This test is still needed because the hybrid
  // encodings, which start with 0x06 or 0x07, are also 65 bytes long.
  if ((*read)[0] != 0x04) co_return std::unexpected(std::string("Failed to parse device public key"));

  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  // A failed group allocation leaves this pointer null too, so the single !device test below
  // covers both.
  std::unique_ptr<EC_POINT, PointFree> device(group ? EC_POINT_new(group.get()) : nullptr);
  // The device supplies these coordinates, so they must be shown to lie on the curve before the
  // private scalar is multiplied with them; a point off the curve could leak information about the
  // scalar.
  if (!device || EC_POINT_oct2point(group.get(), device.get(), read->data(), read->size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), device.get(), nullptr) != 1)
    co_return std::unexpected(std::string("Invalid device public key"));

  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Generating client keypair");
  std::unique_ptr<BIGNUM, BnFree> scalar(BN_new());
  // Borrowed from group, so it must not be freed and is valid only while group lives.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A valid scalar lies between 1 and order - 1. Values outside it are redrawn and not reduced
  // modulo the order, which keeps the distribution uniform. The order is just under 2^256, so a
  // good source rarely needs a second draw; the limit of 64 stops a broken or fixed source from
  // looping forever.
  for (int tries = 0; tries < 64; ++tries) {
    auto bytes = random.scalar_bytes();
    BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), scalar.get());
    wipe(bytes.data(), bytes.size());
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
    // Resets a rejected value, so that zero after the loop means no draw was accepted, including
    // when the last one was too large.
    BN_zero(scalar.get());
  }
  if (BN_is_zero(scalar.get())) co_return std::unexpected(std::string("Failed to generate client keypair"));
  std::unique_ptr<EC_POINT, PointFree> client(EC_POINT_new(group.get()));
  std::unique_ptr<EC_POINT, PointFree> shared(EC_POINT_new(group.get()));
  Bytes client_public(kPublicKeyBytes, 0);
  std::unique_ptr<BIGNUM, BnFree> x(BN_new());
  // Here the scalar is in the generator position of EC_POINT_mul, giving scalar times G, the
  // client's public key. The derivation below instead passes the device's point with the same
  // scalar.
  if (!client || !shared || EC_POINT_mul(group.get(), client.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), client.get(), POINT_CONVERSION_UNCOMPRESSED, client_public.data(),
                         client_public.size(), nullptr) != kPublicKeyBytes)
    co_return std::unexpected(std::string("Failed to generate client keypair"));
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Client public key generated", [&] {
                          return Json{{"client_pubkey_bytes_count", client_public.size()}};
                        });

  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Deriving shared secret");
  std::array<std::uint8_t, 32> z{};
  // The device reaches the same point by multiplying the client's public key by its own scalar.
  // BN_bn2binpad keeps leading zeros: an x that fits in 31 bytes is written as 00 followed by
  // those 31, and without that padding the hash input would be shorter and the key different.
  if (EC_POINT_mul(group.get(), shared.get(), nullptr, device.get(), scalar.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, nullptr) != 1 ||
      BN_bn2binpad(x.get(), z.data(), static_cast<int>(z.size())) != 32)
    co_return std::unexpected(std::string("Failed to derive shared secret"));
  ExchangeKey key{};
  SHA256(z.data(), z.size(), key.data());
  wipe(z.data(), z.size());
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Shared secret derived");

  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Sending client public key");
  auto written = co_await peripheral.write(client_key, std::move(client_public));
  if (!written) co_return std::unexpected(std::move(written.error()));
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.perform_key_exchange",
                        "Client public key sent");
  co_return key;
}

namespace {

// Runs the steps that need a live link. It returns early on any failure without disconnecting,
// because send_network_credentials disconnects after it in either case.
Task<std::expected<void, std::string>> connected_exchange(ProvisioningContext& context, BlePeripheral& peripheral,
                                                          const std::string& ssid, const std::string& password) {
  diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Opening Bluetooth provisioning connection");
  if (auto c = co_await peripheral.connect(); !c) co_return std::unexpected(std::move(c.error()));
  diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Bluetooth provisioning connection established");
  diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Discovering Bluetooth provisioning services");
  if (auto d = co_await peripheral.discover_services(); !d) co_return std::unexpected(std::move(d.error()));
  const auto all = peripheral.characteristics();
  // All four characteristics are resolved before the key exchange, so a peripheral lacking one of
  // them is refused before anything is written to it.
  auto device_key = find_characteristic(all, kDevicePublicKeyUuid);
  if (!device_key) co_return std::unexpected(std::string("Device public key characteristic not found"));
  auto client_key = find_characteristic(all, kClientPublicKeyUuid);
  if (!client_key) co_return std::unexpected(std::string("Client public key characteristic not found"));
  auto ssid_c = find_characteristic(all, kEncryptedSsidUuid);
  if (!ssid_c) co_return std::unexpected(std::string("Encrypted SSID characteristic not found"));
  auto password_c = find_characteristic(all, kEncryptedPasswordUuid);
  if (!password_c) co_return std::unexpected(std::string("Encrypted password characteristic not found"));

  auto key = co_await perform_key_exchange(peripheral, *device_key, *client_key, context.random);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Clears the key on every later exit, including the early returns. It holds a reference into
  // key, so it must be declared after key in order to be destroyed first.
  struct Wipe {
    ExchangeKey& k;
    ~Wipe() { wipe(k.data(), k.size()); }
  } wipe_key{*key};

  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Encrypting and sending SSID");
  auto ssid_field = encrypt_provisioning_field(ssid, *key, 32, context.random);
  if (!ssid_field) co_return std::unexpected(std::move(ssid_field.error()));
  // The SSID goes out before the password is encrypted, so a later failure can leave the device
  // holding only the SSID.
  if (auto w = co_await peripheral.write(*ssid_c, std::move(*ssid_field)); !w)
    co_return std::unexpected(std::move(w.error()));
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Encrypting and sending password");
  auto password_field = encrypt_provisioning_field(password, *key, 64, context.random);
  if (!password_field) co_return std::unexpected(std::move(password_field.error()));
  // Taken before the vector is moved into the write, since its size cannot be relied on
  // afterwards. A 64-byte field gives 92 here whatever the password's length.
  const std::size_t sent = password_field->size();
  if (auto w = co_await peripheral.write(*password_c, std::move(*password_field)); !w)
    co_return std::unexpected(std::move(w.error()));
  diagnostics::log_lazy(Level::debug, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Encrypted Wi-Fi credentials sent", [&] {
                          return Json{{"encrypted_password_count", sent}};
                        });
  co_return std::expected<void, std::string>{};
}

}  // namespace

Task<std::expected<void, std::string>> send_network_credentials(ProvisioningContext& context, std::string device_id,
                                                                std::string ssid, std::string password) {
  // The limits equal the field widths used in connected_exchange, so oversized input fails before
  // any scan or connection. They count bytes, not characters: an "é" in UTF-8 uses two. Empty
  // values pass.
  if (ssid.size() > 32) co_return std::unexpected(std::string("SSID too long (max 32 bytes)"));
  if (password.size() > 64) co_return std::unexpected(std::string("Password too long (max 64 bytes)"));
  diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Device Wi-Fi provisioning started", [&] {
                          return Json{{"device_id", device_id}};
                        });
  auto found = co_await find_peripheral_by_id(context, device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Refers to the object owned by the shared_ptr in found, which stays in scope until this
  // coroutine ends.
  BlePeripheral& peripheral = **found;
  if (diagnostics::enabled(Level::info, shelly::kProvisioningTarget))
    diagnostics::log_event(Level::info, shelly::kProvisioningTarget, "provisioning.peripheral_selected",
                           "Selected Bluetooth provisioning peripheral",
                           Json{{"device_id", device_id}, {"bluetooth_address", peripheral.address()}});
  // Drops a link that may remain from earlier use, then waits 200 ms before connecting afresh.
  co_await reset_peripheral(peripheral, "before network provisioning");
  co_await context.clock.sleep_for(std::chrono::milliseconds(200));
  auto result = co_await connected_exchange(context, peripheral, ssid, password);
  // The password is not needed once the exchange has returned, so it is cleared on success and
  // failure alike, before the remaining logging and disconnect.
  wipe(password.data(), password.size());
  if (!result)
    diagnostics::log_lazy(Level::warn, kBleProvisioningTarget, "provisioning.transfer_failed",
                          "Bluetooth provisioning transfer failed", [&] {
      // The log receives the classified error, while the caller gets the original text in result.
      return Json{{"device_id", device_id}, {"ssid", ssid}, {"error", diagnostics::classify_error(result.error())}};
    });
  // Comes before the result is examined, so the link is dropped after a failed transfer as well as
  // a completed one.
  co_await reset_peripheral(peripheral, "after network provisioning");
  if (!result) co_return result;
  diagnostics::log_lazy(Level::info, kBleProvisioningTarget, "ble_provisioning.send_network_credentials",
                        "Device Wi-Fi provisioning completed", [&] {
                          return Json{{"device_id", device_id}};
                        });
  co_return result;
}

// Makes a single attempt and does not retry. The attempt number affects only the diagnostic
// records, so counting and repeating belong to the caller.
Task<std::expected<void, std::string>> provision_device_over_ble(ProvisioningContext& context, std::string device_id,
                                                                 std::string ssid, std::string password,
                                                                 std::uint8_t attempt) {
  // The lambda captures nothing and takes its strings by value, so the coroutine frame owns them
  // across suspensions and does not depend on the closure object. Only context is held by
  // reference.
  auto body = [](ProvisioningContext& context, std::string device_id, std::string ssid,
                 std::string password) -> Task<std::expected<void, std::string>> {
    if (diagnostics::enabled(Level::info, shelly::kProvisioningTarget))
      diagnostics::log_event(Level::info, shelly::kProvisioningTarget, "provisioning.transfer_started",
                             "Bluetooth provisioning transfer started", Json::object());
    auto sent = co_await send_network_credentials(context, std::move(device_id), std::move(ssid), std::move(password));
    co_return sent;
  };
  // The transfer task is handed to the scope wrapper instead of being awaited directly, so that
  // records logged while it runs, including those of the nested coroutines, carry the attempt
  // field.
  auto scoped = with_diagnostic_scope(with_diagnostic_context(Json{{"attempt", attempt}}),
                                      body(context, std::move(device_id), std::move(ssid), std::move(password)));
  auto result = co_await std::move(scoped);
  co_return result;
}

}  // namespace corvane::network
