// A nearby BLE end device's display name: which source wins, trimming, and what the
// diagnostics are told.
#include "discovery/ble_names.hpp"

#include <gtest/gtest.h>

#include "foundation/json.hpp"

namespace corvane::discovery {
namespace {

// Copies the text byte for byte, so that blanks around a name reach the code under test.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BleDisplayName, FirstAvailableSourceWins) {
  using S = DeviceNameSource;
  using M = BleDeviceModel;
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    M model;
    BleNameSources sources;
    std::optional<std::string> mdns, cached;
    std::string name;
    S source;
  };
  // An mDNS name beats everything. After it comes the advertised name, which a tablet gives in its
  // service data and the other models in their local name; the source that does not fit the model
  // is ignored. A cached name counts only when nothing usable was advertised, and the fallback is
  // "Unnamed " with the model's name.
  const std::vector<Case> cases = {
      {"mdns first", M::Tablet, {std::nullopt, bytes("Lobby")}, "From mDNS", "Old", "From mDNS", S::mdns},
      {"tablet service data", M::Tablet, {"ignored", bytes("  Lobby\t")}, none, "Old", "Lobby", S::ble_service_data},
      {"tablet ignores local name", M::Tablet, {"Local", std::nullopt}, none, none, "Unnamed Tablet", S::fallback},
      {"tablet invalid UTF-8", M::Tablet, {std::nullopt, std::vector<std::uint8_t>{0xff, 0xfe}}, none, none,
       "Unnamed Tablet", S::fallback},
      {"pi local name", M::RaspberryPi5, {" Vault ", bytes("x")}, none, none, "Vault", S::ble_local_name},
      {"pi blank name, cached", M::RaspberryPi5, {"   ", std::nullopt}, none, "Cached", "Cached", S::cached},
      {"pi fallback", M::RaspberryPi5, {}, none, none, "Unnamed RaspberryPi5", S::fallback},
      {"no-break space trimmed", M::RaspberryPiZeroW, {"\xC2\xA0" "Box\xC2\xA0", std::nullopt}, none, none, "Box",
       S::ble_local_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two raw BLE sources are first reduced to one candidate for the model, which is then
    // ranked between the mDNS name and the cached one.
    const auto resolved = resolve_ble_display_name(c.model, advertised_ble_name(c.sources, c.model), c.mdns, c.cached);
    EXPECT_EQ(resolved.first, c.name);
    EXPECT_EQ(resolved.second, c.source);
  }
}

// The blanks stay in the source fields while device_name is trimmed, so a log shows what was
// really received.
TEST(BleDisplayName, DiagnosticFieldsCarryTheRawSources) {
  const BleNameSources sources{" Local ", bytes(" Svc ")};
  const auto fields = name_resolution_fields(sources, {"Svc", DeviceNameSource::ble_service_data});
  EXPECT_EQ(fields, Json::parse(R"({"device_name":"Svc","device_name_source":"ble_service_data",
                                    "ble_local_name":" Local ","ble_service_name":" Svc "})"));
  // A lone 0xc3 starts a two-byte UTF-8 sequence that never ends, so the name is reported as null
  // instead of as a broken string.
  const auto bare = name_resolution_fields({std::nullopt, std::vector<std::uint8_t>{0xc3}}, {"Unnamed Tablet", DeviceNameSource::fallback});
  EXPECT_TRUE(bare["ble_local_name"].is_null());
  EXPECT_TRUE(bare["ble_service_name"].is_null());
}

}  // namespace
}  // namespace corvane::discovery
