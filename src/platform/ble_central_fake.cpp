#include "platform/ble_central_fake.hpp"

#include <algorithm>

namespace corvane::platform {

FakeBlePeripheral::FakeBlePeripheral(std::string address, std::optional<std::string> local_name,
                                     std::vector<BleCharacteristic> characteristics,
                                     std::shared_ptr<FakeGattServer> server)
    : address_(std::move(address)),
      local_name_(std::move(local_name)),
      characteristics_(std::move(characteristics)),
      server_(std::move(server)) {
  std::sort(characteristics_.begin(), characteristics_.end(),
            [](const BleCharacteristic& a, const BleCharacteristic& b) { return a.uuid < b.uuid; });
}

void FakeBlePeripheral::note(std::string call) {
  std::lock_guard l(m_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeBlePeripheral::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

bool FakeBlePeripheral::connected() const {
  std::lock_guard l(m_);
  return connected_;
}

Task<std::expected<std::optional<BlePeripheralProperties>, std::string>> FakeBlePeripheral::properties() {
  if (fail_properties) co_return std::unexpected(*fail_properties);
  if (no_properties) co_return std::optional<BlePeripheralProperties>{};
  {
    std::lock_guard l(m_);
    if (properties_) co_return std::optional<BlePeripheralProperties>(*properties_);
  }
  BlePeripheralProperties reported;
  reported.local_name = local_name_;
  reported.manufacturer_data = manufacturer_data;
  co_return std::optional<BlePeripheralProperties>(std::move(reported));
}

Task<std::expected<void, std::string>> FakeBlePeripheral::connect() {
  note("connect");
  if (fail_connect) co_return std::unexpected(*fail_connect);
  {
    std::lock_guard l(m_);
    connected_ = true;
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> FakeBlePeripheral::discover_services() {
  note("discover");
  if (fail_discover) co_return std::unexpected(*fail_discover);
  co_return std::expected<void, std::string>{};
}

std::vector<BleCharacteristic> FakeBlePeripheral::characteristics() const { return characteristics_; }

Task<std::expected<void, std::string>> FakeBlePeripheral::write(const BleCharacteristic& c,
                                                                std::vector<std::uint8_t> value) {
  note("write " + c.uuid.to_string() + " " + std::to_string(value.size()));
  if (!server_) co_return std::unexpected(std::string("no GATT server"));
  co_return server_->on_write(c, value);
}

Task<std::expected<std::vector<std::uint8_t>, std::string>> FakeBlePeripheral::read(const BleCharacteristic& c) {
  note("read " + c.uuid.to_string());
  if (!server_) co_return std::unexpected(std::string("no GATT server"));
  co_return server_->on_read(c);
}

Task<std::expected<void, std::string>> FakeBlePeripheral::disconnect() {
  note("disconnect");
  if (fail_disconnect) co_return std::unexpected(*fail_disconnect);
  {
    std::lock_guard l(m_);
    connected_ = false;
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> FakeBleAdapter::peripherals() {
  std::vector<std::shared_ptr<BlePeripheral>> out;
  {
    std::lock_guard l(m_);
    const std::size_t n = listings_++;
    if (fail_listing) co_return std::unexpected(*fail_listing);
    for (const auto& p : peripherals_)
      if (n >= p.second) out.push_back(p.first);
  }
  co_return out;
}

void FakeBleAdapter::add(std::shared_ptr<BlePeripheral> peripheral) { add_later(std::move(peripheral), 0); }

void FakeBleAdapter::add_later(std::shared_ptr<BlePeripheral> peripheral, std::size_t appear_from) {
  std::lock_guard l(m_);
  peripherals_.emplace_back(std::move(peripheral), appear_from);
}

std::size_t FakeBleAdapter::listings() const {
  std::lock_guard l(m_);
  return listings_;
}

void FakeBlePeripheral::set_properties(BlePeripheralProperties properties) {
  std::lock_guard l(m_);
  properties_ = std::move(properties);
}

Task<std::expected<BleEventStream, std::string>> FakeBleAdapter::events() {
  std::lock_guard l(m_);
  if (fail_events) co_return std::unexpected(*fail_events);
  auto [sender, receiver] = make_bounded_queue<BleCentralEvent>(1024);
  events_.emplace(std::move(sender));
  co_return std::move(receiver);
}

Task<std::expected<void, std::string>> FakeBleAdapter::start_scan(std::vector<BleUuid>) {
  std::lock_guard l(m_);
  if (fail_start_scan) co_return std::unexpected(*fail_start_scan);
  ++scans_started_;
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> FakeBleAdapter::stop_scan() {
  std::lock_guard l(m_);
  ++scans_stopped_;
  co_return std::expected<void, std::string>{};
}

bool FakeBleAdapter::emit(BleCentralEvent event) {
  std::lock_guard l(m_);
  return events_ && events_->try_send(std::move(event)).has_value();
}

void FakeBleAdapter::end_events() {
  std::optional<BoundedQueue<BleCentralEvent>::Sender> ended;
  std::lock_guard l(m_);
  ended = std::exchange(events_, std::nullopt);
}

std::size_t FakeBleAdapter::scans_started() const {
  std::lock_guard l(m_);
  return scans_started_;
}

std::size_t FakeBleAdapter::scans_stopped() const {
  std::lock_guard l(m_);
  return scans_stopped_;
}

bool FakeBleAdapter::scanning() const {
  std::lock_guard l(m_);
  return scans_started_ > scans_stopped_;
}

Task<std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string>> FakeBleCentral::adapters() {
  std::lock_guard l(m_);
  if (fail_listing) co_return std::unexpected(*fail_listing);
  co_return adapters_;
}

void FakeBleCentral::add(std::shared_ptr<BleAdapter> adapter) {
  std::lock_guard l(m_);
  adapters_.push_back(std::move(adapter));
}

void FakeBleCentral::clear() {
  std::lock_guard l(m_);
  adapters_.clear();
}

}  // namespace corvane::platform
