/*
 * Plays the plug's half of an RPC exchange over GATT, moved along only by the central's writes and
 * reads. A length written to kTx begins an exchange, writes to kShellyRpcData gather the request
 * until that many bytes are in, and the answer is then built at once. Reads of kRx tell its
 * length, and reads of kShellyRpcData hand it out in pieces. m_ guards this progress and the
 * records that the accessors copy.
 */
#include "peers/shelly_ble_peripheral.hpp"

namespace corvane::test_peers {
namespace {

// The vendor's identifiers, written out here on their own.
platform::BleUuid u(const char* text) { return *platform::BleUuid::parse(text); }
const platform::BleUuid kShellyRpcService = u("5f6d4f53-5f52-5043-5f53-56435f49445f");
const platform::BleUuid kShellyRpcData = u("5f6d4f53-5f52-5043-5f64-6174615f5f5f");
const platform::BleUuid kTx = u("5f6d4f53-5f52-5043-5f74-785f63746c5f");
const platform::BleUuid kRx = u("5f6d4f53-5f52-5043-5f72-785f63746c5f");

}  // namespace

std::vector<platform::BleCharacteristic> shelly_gatt_table() {
  using namespace platform::ble_property;
  return {{kShellyRpcData, kShellyRpcService, static_cast<std::uint8_t>(read | write)},
          {kTx, kShellyRpcService, write},
          {kRx, kShellyRpcService, read}};
}

std::expected<void, std::string> FakeShellyGatt::on_write(const platform::BleCharacteristic& c,
                                                          const std::vector<std::uint8_t>& value) {
  std::lock_guard l(m_);
  // The properties count as well as the UUID: kRx takes the length when its entry lacks read, as
  // where the two control characteristics have swapped properties. With shelly_gatt_table() only
  // kTx comes here.
  if (c.uuid == kTx || (c.uuid == kRx && !(c.properties & platform::ble_property::read))) {
    if (fail_write_ctl) return std::unexpected(*fail_write_ctl);
    tx_writes_.push_back(value);
    // Big-endian: 00 00 01 2C announces 300 bytes.
    if (value.size() == 4)
      request_length_ = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                        (std::uint32_t{value[2]} << 8) | value[3];
    incoming_.clear();
    response_.reset();
    polls_ = 0;
    return {};
  }
  if (c.uuid != kShellyRpcData) return std::unexpected(std::string("write not permitted"));
  if (fail_write_data) return std::unexpected(*fail_write_data);
  data_writes_.push_back(value.size());
  incoming_.append(value.begin(), value.end());
  if (request_length_ && incoming_.size() >= *request_length_) {
    requests_.push_back(incoming_);
    Json request = Json::parse(incoming_, nullptr, false);
    // answer runs with m_ held, so it must not call requests() or the other accessors, which lock
    // m_ too.
    if (answer) {
      response_ = answer(request);
    } else {
      Json out = Json::object();
      out["id"] = request.is_object() ? request["id"] : Json(nullptr);
      out["result"] = Json{{"ok", true}};
      response_ = out.dump();
    }
    response_at_ = 0;
    piece_index_ = 0;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> FakeShellyGatt::on_read(const platform::BleCharacteristic& c) {
  std::lock_guard l(m_);
  if (c.uuid == kRx || (c.uuid == kTx && (c.properties & platform::ble_property::read))) {
    if (fail_read_ctl) return std::unexpected(*fail_read_ctl);
    ++rx_reads_;
    if (rx_ctl_value) return *rx_ctl_value;
    // polls_ counts only once an answer exists: with zero_polls 2, the first two reads after that
    // give 0 and the third gives the length.
    if (!response_ || polls_++ < zero_polls) return std::vector<std::uint8_t>(4, 0);
    const std::uint32_t n = announced_length.value_or(static_cast<std::uint32_t>(response_->size()));
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  if (c.uuid != kShellyRpcData) return std::unexpected(std::string("read not permitted"));
  if (fail_read_data) return std::unexpected(*fail_read_data);
  if (!response_) return std::vector<std::uint8_t>{};
  // The index stops at the last entry, so {5, 0, 20} gives 5 bytes, none, then 20 each time; the
  // list needs at least one entry.
  const std::size_t size = piece_sizes[std::min(piece_index_++, piece_sizes.size() - 1)];
  std::vector<std::uint8_t> out;
  // A piece keeps its full size past the end of the answer: 30 bytes in pieces of 20 arrive as 20,
  // then 10 and 10 spaces.
  for (std::size_t i = 0; i < size; ++i)
    out.push_back(response_at_ < response_->size() ? static_cast<std::uint8_t>((*response_)[response_at_++]) : ' ');
  return out;
}

std::vector<std::vector<std::uint8_t>> FakeShellyGatt::tx_ctl_writes() const {
  std::lock_guard l(m_);
  return tx_writes_;
}
std::vector<std::size_t> FakeShellyGatt::data_write_sizes() const {
  std::lock_guard l(m_);
  return data_writes_;
}
std::vector<std::string> FakeShellyGatt::requests() const {
  std::lock_guard l(m_);
  return requests_;
}
std::size_t FakeShellyGatt::rx_ctl_reads() const {
  std::lock_guard l(m_);
  return rx_reads_;
}

}  // namespace corvane::test_peers
