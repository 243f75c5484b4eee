/*
 * Carries one JSON-RPC call at a time to a Shelly plug over GATT characteristics.
 * open_shelly_ble_session finds the peripheral by the MAC in its advertised name, resets it,
 * connects and assigns the characteristic roles. shelly_ble_rpc_call then writes the frame's
 * length and its chunks, polls for the response length and reads until the buffer is full. Errors
 * travel back as values, and every co_await result is checked before the next step, except that a
 * failed cleanup is only logged.
 */
#include "shelly/shelly_ble_rpc.hpp"

#include "app/frontend.hpp"
#include "shelly/shelly_status.hpp"
#include "diagnostics/log.hpp"

namespace corvane::shelly {
namespace {

using diagnostics::Level;
using K = ShellyBleRpcError::Kind;
using platform::BleCharacteristic;

constexpr std::string_view kBleTarget = "tamberlo_lib::shelly_ble_rpc";
constexpr std::chrono::milliseconds kPollWait{100};
constexpr std::chrono::milliseconds kListingWait{100};
constexpr std::chrono::milliseconds kSettle{200};

// The parse result is dereferenced unchecked, so pass only well-formed literals.
platform::BleUuid uuid(std::string_view text) { return *platform::BleUuid::parse(text); }

// Either control UUID counts; find_shelly_rpc_characteristics tells the two roles apart by their
// properties.
bool is_control(const BleCharacteristic& c) {
  return c.uuid == shelly_rpc_tx_ctl_uuid() || c.uuid == shelly_rpc_rx_ctl_uuid();
}

// Most significant byte first: 300 becomes 00 00 01 2C. The response length is decoded in the same
// order.
std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

ShellyBleRpcError transport(std::string text) { return ShellyBleRpcError::of(K::Transport, std::move(text)); }
ShellyBleRpcError protocol(std::string text) { return ShellyBleRpcError::of(K::Protocol, std::move(text)); }

}  // namespace

const platform::BleUuid& shelly_rpc_service_uuid() {
  // A function-local static is parsed once, on first use, and the returned reference stays valid
  // until the program exits.
  static const auto u = uuid("5f6d4f53-5f52-5043-5f53-56435f49445f");
  return u;
}
const platform::BleUuid& shelly_rpc_data_uuid() {
  static const auto u = uuid("5f6d4f53-5f52-5043-5f64-6174615f5f5f");
  return u;
}
const platform::BleUuid& shelly_rpc_tx_ctl_uuid() {
  static const auto u = uuid("5f6d4f53-5f52-5043-5f74-785f63746c5f");
  return u;
}
const platform::BleUuid& shelly_rpc_rx_ctl_uuid() {
  static const auto u = uuid("5f6d4f53-5f52-5043-5f72-785f63746c5f");
  return u;
}

bool ShellyBleResponseBuffer::append(const std::vector<std::uint8_t>& piece) {
  if (piece.empty()) return complete();
  // The min keeps the unsigned subtraction from wrapping. With 10 bytes expected and 8 held, a
  // piece of 5 adds 2 bytes and the other 3 are dropped.
  const std::size_t wanted = expected_ - std::min<std::size_t>(expected_, bytes_.size());
  const std::size_t take = std::min(wanted, piece.size());
  bytes_.append(reinterpret_cast<const char*>(piece.data()), take);
  return true;
}

bool is_shelly_ble_rpc_unavailable(std::string_view text) {
  std::string lower(text);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view s : {"rpc service not found", "characteristic not found", "rpc disabled", "not supported"})
    if (lower.find(s) != std::string::npos) return true;
  return false;
}

std::expected<ShellyRpcCharacteristics, ShellyBleRpcError> find_shelly_rpc_characteristics(
    const std::vector<BleCharacteristic>& characteristics) {
  const BleCharacteristic* data = nullptr;
  const BleCharacteristic* tx = nullptr;
  const BleCharacteristic* rx = nullptr;
  const BleCharacteristic* any_control = nullptr;
  // The first match wins for each role, so the order of the list matters. One control
  // characteristic that is both readable and writable may take both roles.
  for (const auto& c : characteristics) {
    if (!data && c.uuid == shelly_rpc_data_uuid()) data = &c;
    if (!is_control(c)) continue;
    if (!any_control) any_control = &c;
    if (!tx && (c.properties & (platform::ble_property::write | platform::ble_property::write_without_response)))
      tx = &c;
    if (!rx && (c.properties & platform::ble_property::read)) rx = &c;
  }
  // When no control characteristic shows the wanted property, the first one in the list stands in.
  // The two errors below therefore arise only when the list has no control characteristic at all.
  if (!tx) tx = any_control;
  if (!rx) rx = any_control;
  if (!data) return std::unexpected(ShellyBleRpcError::of(K::RpcCharacteristicMissing, "data"));
  if (!tx) return std::unexpected(ShellyBleRpcError::of(K::RpcCharacteristicMissing, "tx_ctl"));
  if (!rx) return std::unexpected(ShellyBleRpcError::of(K::RpcCharacteristicMissing, "rx_ctl"));
  // Checked last, so an empty list is reported as a missing data characteristic, not as a missing
  // service. One characteristic belonging to the service is enough.
  bool service = false;
  for (const auto& c : characteristics) service = service || c.service_uuid == shelly_rpc_service_uuid();
  if (!service) return std::unexpected(ShellyBleRpcError::of(K::RpcServiceMissing));
  return ShellyRpcCharacteristics{*data, *tx, *rx};
}

Task<void> reset_peripheral(std::shared_ptr<platform::BlePeripheral> peripheral, std::string context) {
  auto disconnecting = peripheral->disconnect();
  auto done = co_await std::move(disconnecting);
  if (!done && diagnostics::enabled(Level::debug, kBleTarget)) {
    Json f = Json::object();
    f["context"] = context;
    f["error"] = done.error();
    diagnostics::log_event(Level::debug, kBleTarget, "shelly_ble_rpc.reset_peripheral", "Shelly BLE cleanup returned error",
                           f);
  }
}

Task<std::expected<std::shared_ptr<platform::BlePeripheral>, ShellyBleRpcError>> find_shelly_peripheral(
    std::shared_ptr<platform::BleAdapter> adapter, std::string mac, Clock& clock) {
  // At most 20 listings with 100 ms between them and none after the last, so the pauses add up to
  // 1.9 s before DeviceNotFound. A failed listing ends the search at once, while a peripheral
  // whose properties can't be read or that has no name is only skipped.
  for (std::size_t attempt = 1; attempt <= kShellyBleListings; ++attempt) {
    auto listing = adapter->peripherals();
    auto listed = co_await std::move(listing);
    if (!listed)
      co_return std::unexpected(
          transport("Failed to list BLE peripherals while locating Shelly device: " + listed.error()));
    for (const auto& peripheral : *listed) {
      auto reading = peripheral->properties();
      auto props = co_await std::move(reading);
      if (!props || !*props || !(*props)->local_name) continue;
      auto found = parse_shelly_device_id(*(*props)->local_name);
      // An exact comparison: `mac` must already be in the form parse_shelly_device_id returns.
      // open_shelly_ble_session normalizes it first.
      if (found && *found == mac) co_return peripheral;
    }
    if (attempt < kShellyBleListings) co_await clock.sleep_for(kListingWait);
  }
  co_return std::unexpected(ShellyBleRpcError::of(K::DeviceNotFound, mac));
}

Task<std::expected<ShellyBleSession, ShellyBleRpcError>> open_shelly_ble_session(
    std::shared_ptr<platform::BleAdapter> adapter, std::string device_id, Clock& clock) {
  auto mac = app::normalize_mac(device_id);
  if (!mac) co_return std::unexpected(ShellyBleRpcError::of(K::InvalidDeviceId, device_id));
  auto finding = find_shelly_peripheral(adapter, *mac, clock);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::shared_ptr<platform::BlePeripheral> peripheral = std::move(*found);
  if (diagnostics::enabled(Level::info, kProvisioningTarget)) {
    Json f = Json::object();
    f["device_id"] = device_id;
    f["bluetooth_address"] = peripheral->address();
    diagnostics::log_event(Level::info, kProvisioningTarget, "provisioning.peripheral_selected",
                           "Selected Bluetooth provisioning peripheral", f);
  }
  // Drops any connection left from earlier use before a new one is made, then gives the peripheral
  // 200 ms to settle. A failed disconnect does not stop the opening.
  co_await reset_peripheral(peripheral, "before Shelly BLE connection");
  co_await clock.sleep_for(kSettle);
  // Failures of connect, discovery and role lookup are collected here, so that a single place
  // below resets the peripheral before the error is returned.
  std::optional<ShellyBleRpcError> failure;
  ShellyBleSession session;
  auto connecting = peripheral->connect();
  auto connected = co_await std::move(connecting);
  if (!connected) {
    failure = transport("Failed to connect to Shelly over BLE: " + connected.error());
  } else {
    auto discovering = peripheral->discover_services();
    auto discovered = co_await std::move(discovering);
    if (!discovered) {
      failure = transport("Failed to discover Shelly BLE services: " + discovered.error());
    } else {
      auto roles = find_shelly_rpc_characteristics(peripheral->characteristics());
      // The session keeps a plain pointer to the clock, so the clock must outlive the session and
      // its copies.
      if (!roles)
        failure = std::move(roles.error());
      else
        session = ShellyBleSession{peripheral, std::move(*roles), &clock};
    }
  }
  if (failure) {
    co_await reset_peripheral(peripheral, "after Shelly BLE open failure");
    co_return std::unexpected(std::move(*failure));
  }
  co_return session;
}

Task<std::expected<Json, ShellyBleRpcError>> shelly_ble_rpc_call(ShellyBleSession session, std::string method,
                                                                 std::optional<Json> params) {
  auto frame = encode_shelly_ble_request(method, std::move(params));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // The session was taken by value, so the coroutine itself keeps the peripheral alive while these
  // references are used across suspensions. No error exit below disconnects; resetting the
  // peripheral is left to the caller.
  auto& p = *session.peripheral;
  const auto& roles = session.characteristics;
  // The length goes out before the payload. A 45-byte frame sends 00 00 00 2D, then chunks of 20,
  // 20 and 5 bytes.
  auto writing_length = p.write(roles.tx_ctl, be32(static_cast<std::uint32_t>(frame->size())));
  auto length_written = co_await std::move(writing_length);
  if (!length_written) co_return std::unexpected(transport("Failed to write Shelly RPC frame length: " + length_written.error()));
  for (std::size_t at = 0; at < frame->size(); at += kShellyBleChunk) {
    const std::size_t n = std::min(kShellyBleChunk, frame->size() - at);
    std::vector<std::uint8_t> piece(frame->begin() + static_cast<std::ptrdiff_t>(at),
                                    frame->begin() + static_cast<std::ptrdiff_t>(at + n));
    auto writing = p.write(roles.data, std::move(piece));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(transport("Failed to write Shelly RPC payload chunk: " + written.error()));
  }
  std::uint32_t expected = 0;
  // A length of zero means that no response is ready yet. Up to 30 reads are made with 100 ms
  // after each, so the call gives up after about 3 s plus the time of the reads.
  for (std::size_t poll = 1;; ++poll) {
    auto reading = p.read(roles.rx_ctl);
    auto value = co_await std::move(reading);
    if (!value) co_return std::unexpected(transport("Failed to read Shelly RPC response length: " + value.error()));
    if (value->size() != 4)
      co_return std::unexpected(
          protocol("Shelly RPC rx_ctl returned " + std::to_string(value->size()) + " bytes instead of 4"));
    const auto& b = *value;
    // Each byte is widened before its shift, because shifting a promoted int by 24 could reach the
    // sign bit.
    expected = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (expected != 0) break;
    co_await session.clock->sleep_for(kPollWait);
    if (poll >= kShellyBleLengthPolls) co_return std::unexpected(protocol("Timed out waiting for Shelly BLE RPC response"));
  }
  // Tested before any payload is read; exactly 1048576 bytes is still accepted.
  if (expected > kShellyBleResponseLimit)
    co_return std::unexpected(protocol("Shelly RPC response too large: " + std::to_string(expected) + " bytes"));
  ShellyBleResponseBuffer buffer(expected);
  // The length is non-zero here, so at least one read follows. An empty piece before the end makes
  // append return false, which keeps a silent plug from holding the loop forever.
  while (!buffer.complete()) {
    auto reading = p.read(roles.data);
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(transport("Failed to read Shelly RPC response chunk: " + piece.error()));
    if (!buffer.append(*piece))
      co_return std::unexpected(protocol("Shelly RPC data stream ended early after " + std::to_string(buffer.received()) +
                                         " of " + std::to_string(expected) + " bytes"));
  }
  co_return parse_shelly_ble_response(buffer.bytes());
}

}  // namespace corvane::shelly
