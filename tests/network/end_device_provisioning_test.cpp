// One provisioning attempt against a simulated end device on the in-process central, in
// virtual time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "diagnostics/log_capture.hpp"
#include "network/end_device_provisioning.hpp"
#include "peers/sim_end_device_ble.hpp"

namespace corvane::network {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Known answers computed apart from this code.
constexpr std::string_view kDeviceScalar = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kClientScalar = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kClientPublic =
    "04d65a93977caa3d1b081852ff57a79e465f1660577304baead505dd3a48589cf350185e895372df6221ea3a137557e473fddb6755f05bd507"
    "c3c533fce9c91285";
constexpr std::string_view kVenueField =
    "a94dce0ae236d1635fd2f702780a3e618cde762533337b2038832330e6ef826178cd529647e382aa748eb9f04fe66e6f0102030405060708090a0b0c";

constexpr const char* kId = "A1B2C3D4";

class EndDeviceProvisioning : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
  ManualClock clock;
  platform::FakeBleAdapter adapter;
  std::shared_ptr<test_peers::SimEndDeviceGatt> gatt = std::make_shared<test_peers::SimEndDeviceGatt>(std::string(kDeviceScalar));
  std::shared_ptr<platform::FakeBlePeripheral> device;
  std::map<std::string, Bytes> advertised;  // address to manufacturer data
  ProvisioningContext context{adapter, clock};
  diagnostics::LogCapture log{"debug"};

  void SetUp() override {
    device = std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:01", "room tablet",
                                                           test_peers::SimEndDeviceGatt::table(), gatt);
    adapter.add(std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:00", std::nullopt,
                                                             test_peers::SimEndDeviceGatt::table(), gatt));
    adapter.add(device);
    advertised[device->address()] = Bytes{'A', '1', 'B', '2', 'C', '3', 'D', '4'};
    context.matches = [](const Bytes& data, const std::string& id) { return std::string(data.begin(), data.end()) == id; };
    context.manufacturer_data = [this](platform::BlePeripheral& p) -> Task<std::optional<Bytes>> {
      auto it = advertised.find(p.address());
      co_return it == advertised.end() ? std::nullopt : std::optional<Bytes>(it->second);
    };
  }
  ~EndDeviceProvisioning() override {
    runtime->stop();
    runtime->join();
  }
  std::expected<void, std::string> provision(std::string id, std::string ssid, std::string password) {
    auto f = boost::asio::co_spawn(runtime->executor(),
                                   provision_device_over_ble(context, std::move(id), std::move(ssid), std::move(password), 1),
                                   boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advance(std::chrono::milliseconds(100));
    return f.get();
  }
};

TEST_F(EndDeviceProvisioning, KnownAnswerAndTheDeviceDecryptsBothFields) {
  context.random.scalar_bytes = [] { return fixed<32>(kClientScalar); };
  context.random.nonce = [] { return fixed<12>("0102030405060708090a0b0c"); };
  auto done = provision(" a1b2c3d4 ", "Venue", "");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(gatt->client_public_key(), from_hex(kClientPublic));
  ASSERT_EQ(gatt->raw_fields().size(), 2u);
  EXPECT_EQ(gatt->raw_fields()[0], from_hex(kVenueField));
  EXPECT_EQ(gatt->raw_fields()[1].size(), 92u);
  EXPECT_EQ(gatt->ssid(), "Venue");
  EXPECT_EQ(gatt->password(), "");
  EXPECT_EQ(device->calls().front(), "disconnect");
  EXPECT_FALSE(device->connected());
  for (const auto& r : log.records()) EXPECT_EQ(r.kv().value("attempt", -1), 1) << r.message;
}

TEST_F(EndDeviceProvisioning, FreshRandomnessStillDecrypts) {
  auto other = std::make_shared<test_peers::SimEndDeviceGatt>();
  auto peripheral = std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:02", std::nullopt,
                                                                  test_peers::SimEndDeviceGatt::table(), other);
  adapter.add(peripheral);
  advertised[peripheral->address()] = Bytes{'0', '0', '0', '0', '0', '0', '0', '2'};
  ASSERT_TRUE(provision("00000002", std::string(32, 's'), std::string(64, 'p')).has_value());
  EXPECT_EQ(other->ssid(), std::string(32, 's'));
  EXPECT_EQ(other->password(), std::string(64, 'p'));
}

TEST_F(EndDeviceProvisioning, RefusalsAndTheirTexts) {
  struct Case {
    std::string id, ssid, password;
    std::optional<Bytes> device_key;
    std::string error;
  };
  Bytes off_curve(65, 0x01);
  off_curve[0] = 0x04;
  Bytes compressed = gatt->public_key();
  compressed[0] = 0x02;
  const std::vector<Case> cases = {
      {kId, std::string(33, 's'), std::string(65, 'p'), {}, "SSID too long (max 32 bytes)"},
      {kId, "ok", std::string(65, 'p'), {}, "Password too long (max 64 bytes)"},
      {"xyz", "ok", "", {}, "Invalid device ID: xyz"},
      {"a1b2c3d5", "ok", "", {}, "Device a1b2c3d5 not found in scan results"},
      {kId, "ok", "", Bytes(64, 4), "Invalid device public key length: 64"},
      {kId, "ok", "", Bytes(66, 4), "Invalid device public key length: 66"},
      {kId, "ok", "", compressed, "Failed to parse device public key"},
      {kId, "ok", "", off_curve, "Invalid device public key"},
  };
  for (const auto& c : cases) {
    gatt->key_override = c.device_key;
    EXPECT_EQ(provision(c.id, c.ssid, c.password).error(), c.error) << c.error;
    EXPECT_FALSE(device->connected());
    EXPECT_TRUE(gatt->client_public_key().empty());  // nothing written
  }
  // The limits and a bad identifier touch nothing; the absent device costs 20 listings, the
  // four bad keys one each.
  EXPECT_EQ(adapter.listings(), 24u);
}

TEST_F(EndDeviceProvisioning, AFailedWriteIsLoggedAndDisconnected) {
  gatt->fail_password_write = "Not connected";
  EXPECT_EQ(provision(kId, "Venue", "secret-pw").error(), "Not connected");
  EXPECT_EQ(gatt->ssid(), "Venue");
  EXPECT_EQ(log.with_event("provisioning.transfer_failed").size(), 1u);
  EXPECT_EQ(device->calls().back(), "disconnect");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-pw"), std::string::npos);
}

TEST_F(EndDeviceProvisioning, AMissingCharacteristicEndsBeforeAnyRead) {
  auto bare = std::make_shared<test_peers::SimEndDeviceGatt>();
  auto peripheral = std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:03", std::nullopt,
                                                                  test_peers::SimEndDeviceGatt::table(false), bare);
  adapter.add(peripheral);
  advertised.clear();
  advertised[peripheral->address()] = Bytes{'0', '0', '0', '0', '0', '0', '0', '3'};
  EXPECT_EQ(provision("00000003", "ok", "").error(), "Encrypted password characteristic not found");
  for (const auto& call : peripheral->calls()) EXPECT_EQ(call.find("read"), std::string::npos);
}

}  // namespace
}  // namespace corvane::network
