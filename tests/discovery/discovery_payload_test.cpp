// The end devices' advertisement block, the network status of TXT records and the device-id
// check, as tables of inputs and what comes out.
#include "discovery/discovery_payload.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::devices::test {
using namespace corvane::discovery;
namespace {

using Bytes = std::vector<std::uint8_t>;
using R = BluetoothAdvertisementRejection::Reason;

// The length byte and the number of bytes that follow are set separately, so a caller can build an
// SSID cut by the sender (20 announced, 17 carried) as well as a block whose length does not add
// up (2 announced, 3 carried).
Bytes with_ssid(Bytes head, std::size_t advertised, std::size_t carried, char fill = 'a') {
  head.push_back(static_cast<std::uint8_t>(advertised));
  for (std::size_t i = 0; i < carried; ++i) head.push_back(static_cast<std::uint8_t>(fill));
  return head;
}

// The defaults let a row name only the numbers its reason uses; the others are expected to be 0.
// An absent format means that the block ended before any format byte, as with an empty block or a
// bare prefix.
struct RejectionCase {
  const char* what;
  Bytes bytes;
  R reason;
  std::optional<std::uint8_t> format;
  std::uint32_t expected_len = 0;
  std::uint32_t actual_len = 0;
  std::uint8_t value = 0;
};

TEST(BleAdvertisementPayload, EveryRejectionWithItsFormatByte) {
  Bytes prefixed20{0x14, 0xFF, 0xD7, 0x4E};
  // The fill value doubles as the format byte right after the prefix, which is why the rejection
  // reports 0x15. The length byte 0x14 promises 20 bytes after itself, 21 in total, but the block
  // has 20.
  prefixed20.resize(20, 0x15);
  // The rows also fix the order of the checks. A bare prefix with length 9 is a length mismatch (9
  // + 1 = 10 against 4), and only with the right length 3 an empty payload. For the SSID rows the
  // expected length is the header plus the announced length, capped at 17 for format 5 and 13 for
  // format 6: 7 + min(20, 17) = 24, and 11 + min(14, 13) = 24. In format 7's status byte, 0x18
  // sets both radio bits, giving the invalid value 3.
  const std::vector<RejectionCase> cases = {
      {"empty block", {}, R::empty_payload, std::nullopt},
      {"prefix alone, length 3", {0x03, 0xFF, 0xD7, 0x4E}, R::empty_payload, std::nullopt},
      {"prefix alone, wrong length", {0x09, 0xFF, 0xD7, 0x4E}, R::manufacturer_length_mismatch, std::nullopt, 10, 4},
      {"prefixed, length byte off", prefixed20, R::manufacturer_length_mismatch, 0x15, 21, 20},
      {"3 bytes that look like a prefix", {0xFF, 0xD7, 0x4E}, R::unsupported_format, 0xFF},
      {"format 0x05", {0x05, 0, 0, 0, 0, 0, 0}, R::unsupported_format, 0x05},
      {"format 0x65", {0x65, 0, 0, 0, 0, 0, 0}, R::unsupported_format, 0x65},
      {"format 0x17", {0x17, 0, 0, 0, 0, 0, 0}, R::unsupported_format, 0x17},
      {"format 0x26", {0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, R::unsupported_format, 0x26},
      {"format 0x47", {0x47, 0, 0, 0, 0, 0, 0}, R::unsupported_format, 0x47},
      {"format 5 short", {0x15, 0, 0, 0, 0, 0}, R::header_too_short, 0x15, 7, 6},
      {"format 6 short", {0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0}, R::header_too_short, 0x16, 11, 10},
      {"format 7 short", {0x57, 0, 0, 0, 0, 0}, R::header_too_short, 0x57, 7, 6},
      {"format 5 wifi 5", {0x25, 5, 0, 0, 0, 0, 0}, R::invalid_wifi_state, 0x25, 0, 0, 5},
      {"format 6 wifi 9", {0x16, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, R::invalid_wifi_state, 0x16, 0, 0, 9},
      {"format 7 radio 3", {0x37, 0x18, 0, 0, 0, 0, 0}, R::invalid_network_status, 0x37, 0, 0, 0x18},
      {"format 7 bit 7", {0x37, 0x80, 0, 0, 0, 0, 0}, R::invalid_network_status, 0x37, 0, 0, 0x80},
      {"format 7 wifi 5", {0x57, 0x05, 0, 0, 0, 0, 0}, R::invalid_network_status, 0x57, 0, 0, 0x05},
      {"format 5 ssid 20 in 23 bytes", with_ssid({0x15, 0, 1, 2, 3, 4}, 20, 16), R::payload_length_mismatch, 0x15, 24, 23},
      {"format 5 ssid 20 in 25 bytes", with_ssid({0x15, 0, 1, 2, 3, 4}, 20, 18), R::payload_length_mismatch, 0x15, 24, 25},
      {"format 5 ssid 2 with 3", with_ssid({0x15, 0, 1, 2, 3, 4}, 2, 3), R::payload_length_mismatch, 0x15, 9, 10},
      {"format 6 ssid 14 in 23 bytes", with_ssid({0x16, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 14, 12), R::payload_length_mismatch, 0x16, 24, 23},
      {"format 7 trailing byte", {0x57, 0x72, 1, 2, 3, 4, 0, 9}, R::payload_length_mismatch, 0x57, 7, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_ble_advertisement(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    // Comparing the whole rejection also proves that fields which do not belong to the reason stay
    // at 0.
    EXPECT_EQ(parsed.error(), (AdvertisementRejected{{c.reason, c.expected_len, c.actual_len, c.value}, c.format}));
    // Several rejected rows do carry the id bytes 1, 2, 3, 4, which read as 04030201 in formats 5
    // and 7. A matching id must not count when the rest of the block is invalid.
    EXPECT_FALSE(advertisement_matches_device(c.bytes, "04030201"));
  }
}

// The expected value is filled by position: id, model, Wi-Fi state, full SSID, SSID preview,
// truncation flag, network status. A cut SSID has a preview but no full SSID.
struct AcceptCase {
  const char* what;
  Bytes bytes;
  DeviceAdvertisement expected;
};

TEST(BleAdvertisementPayload, Formats5To7) {
  const std::string a17(17, 'a'), a13(13, 'a');
  // The high half of the format byte picks the model and the low half the layout. Formats 5 and 7
  // store the id with its lowest byte first, so 78 56 34 12 becomes 12345678, while format 6 keeps
  // the order sent. The format 7 status 0x72 splits into Wi-Fi 2 (bits 0 to 2, Connected), radio 2
  // (bits 3 and 4, enabled) and ethernet 3 (bits 5 and 6, ready).
  const std::vector<AcceptCase> cases = {
      {"format 5, no SSID", {0x15, 0x02, 0x78, 0x56, 0x34, 0x12, 0x00},
       {"12345678", BleDeviceModel::Tablet, WifiConnectState::Connected, std::nullopt, std::nullopt, false, std::nullopt}},
      {"format 5 behind its prefix", {0x0A, 0xFF, 0xD7, 0x4E, 0x55, 0x04, 0xEF, 0xBE, 0xAD, 0xDE, 0x00},
       {"DEADBEEF", BleDeviceModel::RaspberryPi5, WifiConnectState::WrongPassword, std::nullopt, std::nullopt, false,
        std::nullopt}},
      {"format 5 SSID whole", {0x35, 0x01, 1, 0, 0, 0, 3, 'V', 'e', 'n'},
       {"00000001", BleDeviceModel::RaspberryPiZeroW, WifiConnectState::Connecting, "Ven", "Ven", false, std::nullopt}},
      {"format 5 SSID of exactly 17", with_ssid({0x45, 0x00, 1, 0, 0, 0}, 17, 17),
       {"00000001", BleDeviceModel::RaspberryPiZero2W, WifiConnectState::NotConnected, a17, a17, false, std::nullopt}},
      {"format 5 SSID of 20 cut at 17", with_ssid({0x25, 0x03, 1, 0, 0, 0}, 20, 17),
       {"00000001", BleDeviceModel::UnsupportedRaspberryPi, WifiConnectState::Failed, std::nullopt, a17, true,
        std::nullopt}},
      {"format 6 long id", with_ssid({0x16, 0x02, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}, 0, 0),
       {"0A1B2C3D4E5F6071", BleDeviceModel::Tablet, WifiConnectState::Connected, std::nullopt, std::nullopt, false,
        std::nullopt}},
      {"format 6 SSID of 30 cut at 13", with_ssid({0x16, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 30, 13),
       {"0102030405060708", BleDeviceModel::Tablet, WifiConnectState::NotConnected, std::nullopt, a13, true,
        std::nullopt}},
      {"format 7 with network status", {0x57, 0x72, 0x04, 0x03, 0x02, 0x01, 0x00},
       {"01020304", BleDeviceModel::RaspberryPi5, WifiConnectState::Connected, std::nullopt, std::nullopt, false,
        NetworkStatus{WifiConnectState::Connected, WifiRadioState::enabled, EthernetState::ready}}},
      {"format 7 Zero W, radio disabled", {0x37, 0x28, 0x04, 0x03, 0x02, 0x01, 0x01, 'x'},
       {"01020304", BleDeviceModel::RaspberryPiZeroW, WifiConnectState::NotConnected, "x", "x", false,
        NetworkStatus{WifiConnectState::NotConnected, WifiRadioState::disabled, EthernetState::disconnected}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_ble_advertisement(c.bytes);
    ASSERT_TRUE(parsed.has_value()) << dump_compact(to_json(parsed.error().rejection));
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_TRUE(advertisement_matches_device(c.bytes, c.expected.device_id));
    std::string lower = c.expected.device_id;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Matching is case-sensitive, so callers must pass the id in upper case. Ids made of digits
    // alone have no lower-case form and are skipped; DEADBEEF is one that takes this branch.
    if (lower != c.expected.device_id) {
      EXPECT_FALSE(advertisement_matches_device(c.bytes, lower));
    }
  }
}

TEST(BleAdvertisementPayload, SsidCutInsideUtf8EndsWithReplacement) {
  // 16 ASCII bytes then a 2-byte character: the cap of 17 keeps only its lead byte.
  Bytes bytes{0x15, 0, 1, 0, 0, 0, 18};
  for (int i = 0; i < 16; ++i) bytes.push_back('b');
  bytes.push_back(0xC3);
  auto parsed = parse_ble_advertisement(bytes);
  ASSERT_TRUE(parsed.has_value());
  // The cap counts raw bytes, before decoding: 17 bytes arrive, but the preview is 16 + 3 = 19
  // bytes long because the replacement character takes three.
  EXPECT_EQ(parsed->ssid_preview, std::string(16, 'b') + "\xEF\xBF\xBD");
  EXPECT_FALSE(parsed->ssid.has_value());
  EXPECT_TRUE(parsed->ssid_truncated);

  // Format 6: 11 ASCII bytes then a 4-byte character cut after two of its bytes.
  Bytes tablet{0x16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 15};
  for (int i = 0; i < 11; ++i) tablet.push_back('c');
  tablet.push_back(0xF0);
  tablet.push_back(0x9F);
  parsed = parse_ble_advertisement(tablet);
  ASSERT_TRUE(parsed.has_value());
  // The two leftover bytes 0xF0 0x9F are a valid start of one character, so they become one
  // replacement, not two. They also fill the cap exactly: 11 + 2 = 13.
  EXPECT_EQ(parsed->ssid_preview, std::string(11, 'c') + "\xEF\xBF\xBD");

  // A whole SSID with an invalid byte is still accepted, the byte replaced.
  parsed = parse_ble_advertisement(Bytes{0x15, 0, 1, 0, 0, 0, 3, 'o', 0xFF, 'k'});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ssid, "o\xEF\xBF\xBDk");
}

// Which numbers appear depends on the reason: lengths for a length mismatch, the value for a bad
// status, neither for an empty payload. The value is written in decimal, so 0x18 comes out as 24.
TEST(BleAdvertisementPayload, RejectionJsonForms) {
  EXPECT_EQ(dump_compact(to_json(BluetoothAdvertisementRejection{R::empty_payload})), R"({"reason":"empty_payload"})");
  EXPECT_EQ(dump_compact(to_json(BluetoothAdvertisementRejection{R::payload_length_mismatch, 24, 23})),
            R"({"reason":"payload_length_mismatch","expected_len":24,"actual_len":23})");
  EXPECT_EQ(dump_compact(to_json(BluetoothAdvertisementRejection{R::invalid_network_status, 0, 0, 0x18})),
            R"({"reason":"invalid_network_status","value":24})");
  EXPECT_EQ(dump_compact(to_json(NetworkStatus{WifiConnectState::Connected, WifiRadioState::enabled, EthernetState::ready})),
            R"({"wifi_state":"Connected","wifi_radio":"enabled","ethernet":"ready"})");
}

TEST(DeviceIdValidation, EightOrSixteenHexDigits) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" 0a1b2c3d ", "0A1B2C3D"},
      {"\u00a00a1b2c3d4e5f6071\t", "0A1B2C3D4E5F6071"},
      {"AABBCCDDEEFF", std::nullopt},
      {"0A1B2C3G", std::nullopt},
      {"", std::nullopt},
      {"0A1B 2C3D", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto result = validate_device_id(input);
    if (expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Invalid device ID: " + input);
    }
  }
}

// A null value stands for a key sent without one; the check keeps std::string from being built
// from a null pointer. Pairs keep their order and duplicates, which the first-match lookup test
// relies on.
TxtProperties txt(std::initializer_list<std::pair<const char*, const char*>> kv) {
  TxtProperties out;
  for (const auto& [k, v] : kv) out.push_back({k, v ? std::optional<std::string>(v) : std::nullopt});
  return out;
}

TEST(NetworkStatusFromTxt, ConsistentKeysOnly) {
  struct Case {
    const char* what;
    TxtProperties props;
    std::optional<NetworkStatus> expected;
  };
  // Keys match in any case but values do not: WIFI_STATE is accepted, the value Connected is not.
  // The network key must also agree with the other three, so wifi with a disabled radio is
  // refused. One bad or missing entry drops the whole status instead of yielding a partly filled
  // one.
  const std::vector<Case> cases = {
      {"ethernet ready", txt({{"wifi_state", "not_connected"}, {"wifi_radio", "unknown"}, {"ethernet", "ready"}, {"network", "ethernet"}}),
       NetworkStatus{WifiConnectState::NotConnected, WifiRadioState::unknown, EthernetState::ready}},
      {"wifi, keys in other case", txt({{"WIFI_STATE", "connected"}, {"Wifi_Radio", "enabled"}, {"ethernet", "unavailable"}, {"NETWORK", "wifi"}}),
       NetworkStatus{WifiConnectState::Connected, WifiRadioState::enabled, EthernetState::unavailable}},
      {"transport disagrees", txt({{"wifi_state", "connected"}, {"wifi_radio", "disabled"}, {"ethernet", "disconnected"}, {"network", "wifi"}}),
       std::nullopt},
      {"network missing", txt({{"wifi_state", "connected"}, {"wifi_radio", "enabled"}, {"ethernet", "ready"}}), std::nullopt},
      {"value in other case", txt({{"wifi_state", "Connected"}, {"wifi_radio", "enabled"}, {"ethernet", "ready"}, {"network", "ethernet"}}),
       std::nullopt},
      {"key without value", txt({{"wifi_state", nullptr}, {"wifi_radio", "enabled"}, {"ethernet", "ready"}, {"network", "ethernet"}}),
       std::nullopt},
      {"invalid UTF-8", txt({{"wifi_state", "connected\xFF"}, {"wifi_radio", "enabled"}, {"ethernet", "ready"}, {"network", "ethernet"}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(network_status_from_txt(c.props), c.expected);
  }
}

TEST(NetworkStatusFromTxt, TxtTextReadsFirstMatchingKey) {
  auto props = txt({{"Name", "Lobby"}, {"name", "Other"}, {"flag", nullptr}, {"bad", "\xC3"}});
  EXPECT_EQ(txt_text(props, "NAME"), "Lobby");
  // A key without a value and a value that is not valid UTF-8 both read as empty text. Only an
  // absent key gives nullopt, so callers can tell absence apart but not these two cases from each
  // other.
  EXPECT_EQ(txt_text(props, "flag"), "");
  EXPECT_EQ(txt_text(props, "bad"), "");
  EXPECT_EQ(txt_text(props, "missing"), std::nullopt);
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  // A sequence cut short counts as one error, but a byte that cannot follow its lead ends the
  // sequence at once. After 0xED, 0xA0 is not allowed, so the lead and the two stray bytes give
  // three replacements; 0xF4 0x90 would pass U+10FFFF and gives four in the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"a\xF4\x90\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // Ties the two functions together: text is valid exactly when lossy decoding leaves it
    // unchanged, so a change to the rules of one has to be made in the other.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

}  // namespace
}  // namespace corvane::devices::test
