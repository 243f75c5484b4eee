#pragma once
// An in-process BLE central for tests: peripherals whose GATT side is a handler the test (or a
// simulated device) supplies, and an adapter that lists them. Every call is recorded.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/ble_central.hpp"

namespace corvane::platform {

// What a simulated device does with the central's requests.
class FakeGattServer {
 public:
  virtual ~FakeGattServer() = default;
  virtual std::expected<void, std::string> on_write(const BleCharacteristic& c, const std::vector<std::uint8_t>& value) = 0;
  virtual std::expected<std::vector<std::uint8_t>, std::string> on_read(const BleCharacteristic& c) = 0;
};

class FakeBlePeripheral final : public BlePeripheral {
 public:
  FakeBlePeripheral(std::string address, std::optional<std::string> local_name,
                    std::vector<BleCharacteristic> characteristics, std::shared_ptr<FakeGattServer> server);

  std::string address() const override { return address_; }
  Task<std::expected<std::optional<BlePeripheralProperties>, std::string>> properties() override;
  Task<std::expected<void, std::string>> connect() override;
  Task<std::expected<void, std::string>> discover_services() override;
  std::vector<BleCharacteristic> characteristics() const override;
  Task<std::expected<void, std::string>> write(const BleCharacteristic& c, std::vector<std::uint8_t> value) override;
  Task<std::expected<std::vector<std::uint8_t>, std::string>> read(const BleCharacteristic& c) override;
  Task<std::expected<void, std::string>> disconnect() override;

  // Failures to inject (empty: succeeds).
  std::optional<std::string> fail_properties, fail_connect, fail_discover, fail_disconnect;
  bool no_properties = false;
  // What properties() reports as advertised manufacturer data.
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  // Replaces what properties() reports (the name given at construction is dropped).
  void set_properties(BlePeripheralProperties properties);
  // "connect", "discover", "disconnect", "write <uuid> <n>", "read <uuid>" in call order.
  std::vector<std::string> calls() const;
  bool connected() const;

 private:
  void note(std::string call);
  std::string address_;
  std::optional<std::string> local_name_;
  std::optional<BlePeripheralProperties> properties_;
  std::vector<BleCharacteristic> characteristics_;
  std::shared_ptr<FakeGattServer> server_;
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  bool connected_ = false;
};

class FakeBleAdapter final : public BleAdapter {
 public:
  Task<std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> peripherals() override;
  void add(std::shared_ptr<BlePeripheral> peripheral);
  // Listings from the n-th on (0-based) include the peripherals added with `appear_from`.
  void add_later(std::shared_ptr<BlePeripheral> peripheral, std::size_t appear_from);
  std::optional<std::string> fail_listing;
  std::size_t listings() const;

  Task<std::expected<BleEventStream, std::string>> events() override;
  Task<std::expected<void, std::string>> start_scan(std::vector<BleUuid> service_filter) override;
  Task<std::expected<void, std::string>> stop_scan() override;
  // Delivers to the stream of the latest events() call; false when there is none or it is full.
  bool emit(BleCentralEvent event);
  // Ends the current event stream.
  void end_events();
  std::optional<std::string> fail_events, fail_start_scan;
  std::size_t scans_started() const;
  std::size_t scans_stopped() const;
  bool scanning() const;

 private:
  mutable std::mutex m_;
  std::optional<BoundedQueue<BleCentralEvent>::Sender> events_;
  std::size_t scans_started_ = 0;
  std::size_t scans_stopped_ = 0;
  std::vector<std::pair<std::shared_ptr<BlePeripheral>, std::size_t>> peripherals_;
  std::size_t listings_ = 0;
};

class FakeBleCentral final : public BleCentral {
 public:
  Task<std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string>> adapters() override;
  void add(std::shared_ptr<BleAdapter> adapter);
  void clear();
  std::optional<std::string> fail_listing;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<BleAdapter>> adapters_;
};

}  // namespace corvane::platform
