#pragma once
// A Shelly plug's RPC-over-GATT side: the request's length on tx_ctl, its bytes on data in
// pieces, then the answer's length on rx_ctl (0 while not ready) and its bytes on data.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "platform/ble_central_fake.hpp"

namespace corvane::test_peers {

class FakeShellyGatt final : public platform::FakeGattServer {
 public:
  // The answer text for a request (parsed); default: {"id":…,"result":{"ok":true}}.
  std::function<std::string(const Json& request)> answer;
  // rx_ctl reads that return 0 before the length is given.
  std::size_t zero_polls = 0;
  // Replaces the rx_ctl value (for malformed lengths) when set.
  std::optional<std::vector<std::uint8_t>> rx_ctl_value;
  // Announced length instead of the answer's own.
  std::optional<std::uint32_t> announced_length;
  // Sizes of the data pieces returned, in turn (the last repeats); 0 returns an empty piece.
  std::vector<std::size_t> piece_sizes = {20};
  std::optional<std::string> fail_write_data, fail_write_ctl, fail_read_ctl, fail_read_data;

  std::expected<void, std::string> on_write(const platform::BleCharacteristic& c,
                                            const std::vector<std::uint8_t>& value) override;
  std::expected<std::vector<std::uint8_t>, std::string> on_read(const platform::BleCharacteristic& c) override;

  std::vector<std::vector<std::uint8_t>> tx_ctl_writes() const;
  std::vector<std::size_t> data_write_sizes() const;
  std::vector<std::string> requests() const;  // reassembled request texts
  std::size_t rx_ctl_reads() const;

 private:
  mutable std::mutex m_;
  std::vector<std::vector<std::uint8_t>> tx_writes_;
  std::vector<std::size_t> data_writes_;
  std::vector<std::string> requests_;
  std::optional<std::uint32_t> request_length_;
  std::string incoming_;
  std::optional<std::string> response_;
  std::size_t response_at_ = 0;
  std::size_t piece_index_ = 0;
  std::size_t polls_ = 0;
  std::size_t rx_reads_ = 0;
};

// The GATT table of a plug: data (read, write), tx_ctl (write), rx_ctl (read), in the RPC service.
std::vector<platform::BleCharacteristic> shelly_gatt_table();

}  // namespace corvane::test_peers
