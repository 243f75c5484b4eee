// Which device a resolved mDNS service names, from its TXT record or its host and instance
// names, and what else the service tells.
#include "discovery/mdns_browser.hpp"

#include <gtest/gtest.h>

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

// Host, instance name, port and address are fixed and carry no id, so the outcome depends on the
// TXT record alone.
MdnsServiceRecord end_device(TxtProperties txt) {
  return {std::string(kEndDeviceServiceType), "Lobby._corvane-sync._tcp.local.", "lobby.local.", 5000, {{10, 0, 0, 5}},
          std::move(txt)};
}

// Leaves the TXT record empty, so a plug can be recognised by its host or instance name and
// nothing else.
MdnsServiceRecord shelly(std::string host, std::string fullname) {
  return {std::string(kShellyServiceType), std::move(fullname), std::move(host), 80, {{10, 0, 0, 9}}, {}};
}

TEST(MdnsIdentity, EndDevicesFromTxt) {
  struct Case {
    const char* what;
    TxtProperties txt;
    // Empty means that the service names no device.
    std::optional<std::pair<std::string, std::string>> id_and_type;
  };
  // Ids of 8, 12 and 16 hexadecimal digits are taken, trimmed and raised to upper case; 5 digits
  // or a G are refused. Keys match in any case, but the refused types do not: "ESP32" is turned
  // away while "esp32" passes as an ordinary type. A missing name refuses the service, a name
  // without a value does not.
  const std::vector<Case> cases = {
      {"trimmed lower-case id", {{"name", "Lobby"}, {"device_id", "  0a1b2c3d "}, {"device_type", "RaspberryPi5"}},
       std::pair{"0A1B2C3D", "RaspberryPi5"}},
      {"keys in other case, 16 digits", {{"NAME", "Lobby"}, {"Device_ID", "0a1b2c3d4e5f6071"}}, std::pair{"0A1B2C3D4E5F6071", "Unknown"}},
      {"12 digits", {{"name", "Lobby"}, {"device_id", "aabbccddeeff"}, {"device_type", "Tablet"}}, std::pair{"AABBCCDDEEFF", "Tablet"}},
      {"no name", {{"device_id", "0A1B2C3D"}}, std::nullopt},
      {"five digits", {{"name", "Lobby"}, {"device_id", "0A1B2"}}, std::nullopt},
      {"not hexadecimal", {{"name", "Lobby"}, {"device_id", "0A1B2C3G"}}, std::nullopt},
      {"ESP32", {{"name", "Lobby"}, {"device_id", "0A1B2C3D"}, {"device_type", "ESP32"}}, std::nullopt},
      {"MicroDevice", {{"name", "Lobby"}, {"device_id", "0A1B2C3D"}, {"device_type", "MicroDevice"}}, std::nullopt},
      {"esp32 in other case is a type", {{"name", "Lobby"}, {"device_id", "0A1B2C3D"}, {"device_type", "esp32"}}, std::pair{"0A1B2C3D", "esp32"}},
      {"name without value reads empty", {{"name", std::nullopt}, {"device_id", "0A1B2C3D"}}, std::pair{"0A1B2C3D", "Unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = parse_mdns_identity(end_device(c.txt));
    // Compares presence first, so that past this point a missing identity is an expected one and
    // the loop can go on.
    ASSERT_EQ(id.has_value(), c.id_and_type.has_value());
    if (!id) continue;
    EXPECT_EQ(id->device_id, c.id_and_type->first);
    EXPECT_EQ(id->device_type, c.id_and_type->second);
    EXPECT_FALSE(id->is_shelly);
  }
}

TEST(MdnsIdentity, UsageAndNetworkFieldsFromTxt) {
  auto id = parse_mdns_identity(end_device({{"name", "Lobby"},
                                            {"device_id", "0A1B2C3D"},
                                            {"running_experience", "exp-1"},
                                            {"room_display_owner", "Controller-1"},
                                            {"room_display_room_id", "room-2"},
                                            {"wifi_state", "connected"},
                                            {"wifi_radio", "enabled"},
                                            {"ethernet", "unavailable"},
                                            {"network", "wifi"}}));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->display_name, "Lobby");
  EXPECT_EQ(id->running_experience, "exp-1");
  EXPECT_EQ(id->room_display_owner, "Controller-1");
  EXPECT_EQ(id->room_display_room_id, "room-2");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(id->network_status, (NetworkStatus{WifiConnectState::Connected, WifiRadioState::enabled, EthernetState::unavailable}));
}

TEST(MdnsIdentity, ShellyPlugsFromHostOrInstanceName) {
  struct Case {
    const char* what;
    MdnsServiceRecord record;
    std::optional<std::string> mac;
  };
  // The first host is padded, in mixed case and ends in ".LOCAL.", and its instance name holds no
  // id, so the host must be cleaned up before it matches. In the second the host says nothing and
  // the id comes from the instance name.
  const std::vector<Case> cases = {
      {"host in mixed case with .local and a dot",
       shelly(" ShellyPlugUSG4-aabbccddeeff.LOCAL. ", "living._shelly._tcp.local."), "AABBCCDDEEFF"},
      {"unrelated host, instance name", shelly("plug.local.", "shellypstripg4-001122334455._shelly._tcp.local."), "001122334455"},
      {"neither", shelly("plug.local.", "Kitchen._shelly._tcp.local."), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = parse_mdns_identity(c.record);
    ASSERT_EQ(id.has_value(), c.mac.has_value());
    if (!id) continue;
    EXPECT_EQ(id->device_id, *c.mac);
    // The name shown is built from the id, since a plug announces none of its own here.
    EXPECT_EQ(id->display_name, "Shelly Plug " + *c.mac);
    EXPECT_EQ(id->device_type, "Shelly Plug");
    EXPECT_TRUE(id->is_shelly);
  }
  auto other = shelly("x.local.", "x._http._tcp.local.");
  // A service of neither supported type names no device.
  other.service_type = "_http._tcp.local.";
  EXPECT_FALSE(parse_mdns_identity(other).has_value());
}

TEST(MdnsIdentity, DisplayNamesAddressesAndVersions) {
  // Twelve digits are put into the name in upper case; the eight-digit id is not, and the plain
  // name is left.
  EXPECT_EQ(shelly_display_name("aabbccddeeff"), "Shelly Plug AABBCCDDEEFF");
  EXPECT_EQ(shelly_display_name("0A1B2C3D"), "Shelly Plug");

  const std::vector<std::array<std::uint8_t, 4>> addresses{{192, 168, 1, 20}, {10, 0, 0, 5}, {10, 0, 0, 40}};
  EXPECT_EQ(lowest_ipv4_address(addresses), (std::array<std::uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(lowest_ipv4_address({}), std::nullopt);

  // One leading plus is accepted, a second one or a minus is not. 4294967296 is one more than 32
  // bits can hold and reads as no version instead of wrapping to 0.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> versions = {
      {"3", 3u}, {"2", 2u}, {"+3", 3u}, {"three", std::nullopt}, {"-3", std::nullopt}, {"++3", std::nullopt},
      {"", std::nullopt}, {"4294967296", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [text, expected] : versions) {
    TxtProperties txt;
    // An absent version adds no key at all, which is a different input from the empty text in the
    // list, though both give no version.
    if (text) txt.push_back({"version", *text});
    EXPECT_EQ(advertised_protocol_version(txt), expected) << (text ? *text : "absent");
  }
}

}  // namespace
}  // namespace corvane::devices::test
