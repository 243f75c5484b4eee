/*
 * Decodes the manufacturer block that end devices broadcast over BLE, and the matching mDNS TXT
 * keys, into typed values, and renders those values and the refusals as text and JSON. A block
 * enters at parse_ble_advertisement, which strips an optional AD header, picks a layout from the
 * first payload byte and leaves the trailing SSID to read_ssid. The layout with a packed status
 * byte is rewritten into the shorter one, so parse_short decodes both. The helpers index bytes
 * without checking every bound themselves, so the length checks in their callers must come first.
 * Ids leave both the parser and validate_device_id in upper case, which is what makes plain string
 * comparison work.
 */
#include "discovery/discovery_payload.hpp"

#include <array>
#include <cstdio>

#include "foundation/text.hpp"

namespace corvane::discovery {

// These spellings differ from the snake_case ones in TXT records, so this text cannot be used to
// match a wifi_state value there. The return after the switch answers for a number outside the
// enumerators, which a cast can produce.
std::string_view to_string(WifiConnectState state) noexcept {
  switch (state) {
    case WifiConnectState::NotConnected: return "NotConnected";
    case WifiConnectState::Connecting: return "Connecting";
    case WifiConnectState::Connected: return "Connected";
    case WifiConnectState::Failed: return "Failed";
    case WifiConnectState::WrongPassword: return "WrongPassword";
  }
  return "NotConnected";
}

std::string_view to_string(WifiRadioState state) noexcept {
  switch (state) {
    case WifiRadioState::unknown: return "unknown";
    case WifiRadioState::disabled: return "disabled";
    case WifiRadioState::enabled: return "enabled";
  }
  return "unknown";
}

std::string_view to_string(EthernetState state) noexcept {
  switch (state) {
    case EthernetState::unavailable: return "unavailable";
    case EthernetState::disconnected: return "disconnected";
    case EthernetState::acquiring_address: return "acquiring_address";
    case EthernetState::ready: return "ready";
  }
  return "unavailable";
}

// network_status_from_txt compares this text with what a device announces under "network";
// changing a spelling here makes it discard statuses that are consistent.
std::string_view to_string(NetworkTransport transport) noexcept {
  switch (transport) {
    case NetworkTransport::none: return "none";
    case NetworkTransport::wifi: return "wifi";
    case NetworkTransport::ethernet: return "ethernet";
  }
  return "none";
}

std::string_view to_string(BleDeviceModel model) noexcept {
  switch (model) {
    case BleDeviceModel::Tablet: return "Tablet";
    case BleDeviceModel::UnsupportedRaspberryPi: return "UnsupportedRaspberryPi";
    case BleDeviceModel::RaspberryPiZeroW: return "RaspberryPiZeroW";
    case BleDeviceModel::RaspberryPiZero2W: return "RaspberryPiZero2W";
    case BleDeviceModel::RaspberryPi5: return "RaspberryPi5";
  }
  return "Tablet";
}

std::string_view to_string(BluetoothAdvertisementRejection::Reason reason) noexcept {
  using R = BluetoothAdvertisementRejection::Reason;
  switch (reason) {
    case R::empty_payload: return "empty_payload";
    case R::unsupported_format: return "unsupported_format";
    case R::manufacturer_length_mismatch: return "manufacturer_length_mismatch";
    case R::header_too_short: return "header_too_short";
    case R::invalid_wifi_state: return "invalid_wifi_state";
    case R::invalid_network_status: return "invalid_network_status";
    case R::payload_length_mismatch: return "payload_length_mismatch";
  }
  return "empty_payload";
}

Json to_json(const NetworkStatus& status) {
  Json out = Json::object();
  out["wifi_state"] = to_string(status.wifi_state);
  out["wifi_radio"] = to_string(status.wifi_radio);
  out["ethernet"] = to_string(status.ethernet);
  return out;
}

Json to_json(const std::optional<NetworkStatus>& status) { return status ? to_json(*status) : Json(nullptr); }

// An unknown radio does not rule Wi-Fi out: Connected with unknown gives wifi, Connected with
// disabled gives none, as long as Ethernet is not ready.
NetworkTransport network_transport(const NetworkStatus& status) noexcept {
  if (status.ethernet == EthernetState::ready) return NetworkTransport::ethernet;
  if (status.wifi_radio != WifiRadioState::disabled && status.wifi_state == WifiConnectState::Connected)
    return NetworkTransport::wifi;
  return NetworkTransport::none;
}

Json to_json(const BluetoothAdvertisementRejection& rejection) {
  using R = BluetoothAdvertisementRejection::Reason;
  Json out = Json::object();
  out["reason"] = to_string(rejection.reason);
  // Only the fields that belong to the reason are written, so an unused zero is not mistaken for a
  // measured length or a received byte.
  switch (rejection.reason) {
    case R::manufacturer_length_mismatch:
    case R::header_too_short:
    case R::payload_length_mismatch:
      out["expected_len"] = rejection.expected_len;
      out["actual_len"] = rejection.actual_len;
      break;
    case R::invalid_wifi_state:
    case R::invalid_network_status: out["value"] = rejection.value; break;
    default: break;
  }
  return out;
}

// --- UTF-8 ----------------------------------------------------------------------------------

namespace {

// Length of the well-formed sequence at `at`, or 0 with `bad` = the length of the maximal
// invalid subpart (at least 1) to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t at, std::size_t& bad) noexcept {
  // The caller guarantees that at is inside s; only the continuation bytes are checked against the
  // end.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(at);
  // Stands for a byte that cannot start a sequence, such as 0x80 or 0xFF: it is replaced on its
  // own.
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the first continuation byte only; later ones take the full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms. The narrowed bounds
  // refuse overlong forms after E0 and F0, surrogates after ED, and values above U+10FFFF after
  // F4.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) {
      // The text ended early, so what was there counts as one bad piece: E2 82 at the end gives k
      // = 2 and a single U+FFFD.
      bad = k;
      return 0;
    }
    const unsigned char n = b(at + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // The offending byte is not counted, so it is examined again as a possible start: in E2 41
      // only E2 is replaced and the "A" survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t bad = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, at, bad);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, at, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // bad is at least 1 after a failure, so the loop always moves forward.
      at += bad;
    } else {
      out.append(bytes.substr(at, n));
      at += n;
    }
  }
  return out;
}

// --- the advertisement block ----------------------------------------------------------------

namespace {

using Reason = BluetoothAdvertisementRejection::Reason;

// The inner braces fill BluetoothAdvertisementRejection by position, so its field order must stay
// reason, expected, actual, value. Callers that report a value pass zeros for the two lengths.
AdvertisementRejected reject(Reason reason, std::optional<std::uint8_t> format, std::uint32_t expected = 0,
                             std::uint32_t actual = 0, std::uint8_t value = 0) {
  return AdvertisementRejected{{reason, expected, actual, value}, format};
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// The SSID length byte sits at p - 1; the block must end right after the carried bytes.
std::expected<void, AdvertisementRejected> read_ssid(std::span<const std::uint8_t> payload, std::size_t p,
                                                     std::size_t cap, DeviceAdvertisement& out) {
  // Needs p bytes in payload, which the callers' header checks ensure. This is the length of the
  // whole name, which may exceed what the block has room for.
  const std::size_t n = payload[p - 1];
  // With p = 7 and cap = 17, a length of 5 demands a block of 12 bytes, while a length of 20
  // carries 17 and demands 24.
  const std::size_t carried = std::min(n, cap);
  if (payload.size() != p + carried)
    return std::unexpected(reject(Reason::payload_length_mismatch, payload[0], static_cast<std::uint32_t>(p + carried),
                                  static_cast<std::uint32_t>(payload.size())));
  // An empty name leaves ssid and ssid_preview unset instead of storing empty strings.
  if (n == 0) return {};
  const std::string_view raw(reinterpret_cast<const char*>(payload.data() + p), carried);
  // A cut at cap may split a multi-byte character; its remains become U+FFFD.
  std::string text = utf8_lossy(raw);
  if (n > cap) {
    // ssid stays unset here, so a shortened name cannot be taken for the real one.
    out.ssid_preview = std::move(text);
    out.ssid_truncated = true;
  } else {
    out.ssid = text;
    out.ssid_preview = std::move(text);
  }
  return {};
}

// Layout: format and model byte, Wi-Fi state, four id bytes, SSID length, SSID. The payload must
// not be empty, and the caller must already have limited the model nibble to 1 to 5, since the
// cast below does not check it.
std::expected<DeviceAdvertisement, AdvertisementRejected> parse_short(std::span<const std::uint8_t> payload) {
  const std::uint8_t f = payload[0];
  if (payload.size() < 7)
    return std::unexpected(reject(Reason::header_too_short, f, 7, static_cast<std::uint32_t>(payload.size())));
  if (payload[1] > 4) return std::unexpected(reject(Reason::invalid_wifi_state, f, 0, 0, payload[1]));
  DeviceAdvertisement out;
  out.model = static_cast<BleDeviceModel>(f >> 4);
  out.wifi_state = static_cast<WifiConnectState>(payload[1]);
  // Little-endian 32-bit value printed most significant byte first.
  const std::array<std::uint8_t, 4> id{payload[5], payload[4], payload[3], payload[2]};
  // Bytes 78 56 34 12 in the payload give "12345678".
  out.device_id = hex_upper(id);
  if (auto ssid = read_ssid(payload, 7, 17, out); !ssid) return std::unexpected(ssid.error());
  return out;
}

}  // namespace

std::expected<DeviceAdvertisement, AdvertisementRejected> parse_ble_advertisement(std::span<const std::uint8_t> bytes) {
  // The header is recognised by content: length, type 0xFF, then the company id low byte first. A
  // bare payload that would be accepted cannot look like this, because 0xFF in its second byte is
  // refused as a state in each layout.
  if (bytes.size() >= 4 && bytes[1] == 0xFF && bytes[2] == 0xD7 && bytes[3] == 0x4E) {
    // The length byte does not count itself, hence the extra one.
    const std::size_t expected = std::size_t{bytes[0]} + 1;
    if (bytes.size() != expected) {
      std::optional<std::uint8_t> format;
      // Reported even though the length is wrong; a header with nothing after it has no such byte.
      if (bytes.size() > 4) format = bytes[4];
      return std::unexpected(reject(Reason::manufacturer_length_mismatch, format, static_cast<std::uint32_t>(expected),
                                    static_cast<std::uint32_t>(bytes.size())));
    }
    bytes = bytes.subspan(4);
  }
  // Reached by empty input and also by a bare header, 03 FF D7 4E.
  if (bytes.empty()) return std::unexpected(reject(Reason::empty_payload, std::nullopt));

  const std::uint8_t f = bytes[0];
  const std::uint8_t model = f >> 4, format = f & 0x0F;
  // The packed status byte is accepted for models 3 and 5 only; 0x17, for instance, ends as
  // unsupported_format.
  if (f == 0x37 || f == 0x57) {
    if (bytes.size() < 7)
      return std::unexpected(reject(Reason::header_too_short, f, 7, static_cast<std::uint32_t>(bytes.size())));
    const std::uint8_t packed = bytes[1];
    // Bits 0 to 2 hold the Wi-Fi state, 3 and 4 the radio, 5 and 6 Ethernet, and bit 7 must be
    // clear. Ethernet needs no range check because all four of its values exist. 0x72 reads as
    // Connected, enabled, ready; 0x18 is refused because radio 3 has no meaning.
    if ((packed & 0x80) != 0 || (packed & 0x07) > 4 || ((packed >> 3) & 0x03) == 3)
      return std::unexpected(reject(Reason::invalid_network_status, f, 0, 0, packed));
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // parse_short refuses a state above 4, so the radio and Ethernet bits must go first: 0x72
    // becomes 2. The input span is read-only, hence the copy.
    copy[1] = packed & 0x07;
    auto parsed = parse_short(copy);
    if (!parsed) return parsed;
    parsed->network_status = NetworkStatus{static_cast<WifiConnectState>(packed & 0x07),
                                           static_cast<WifiRadioState>((packed >> 3) & 0x03),
                                           static_cast<EthernetState>((packed >> 5) & 0x03)};
    return parsed;
  }
  if (format == 6 && model == 1) {
    if (bytes.size() < 11)
      return std::unexpected(reject(Reason::header_too_short, f, 11, static_cast<std::uint32_t>(bytes.size())));
    // Must precede the cast, which would accept a number without an enumerator.
    if (bytes[1] >= 5) return std::unexpected(reject(Reason::invalid_wifi_state, f, 0, 0, bytes[1]));
    DeviceAdvertisement out;
    out.model = BleDeviceModel::Tablet;
    out.wifi_state = static_cast<WifiConnectState>(bytes[1]);
    // These eight id bytes are printed in the order sent, unlike the four reversed ones in
    // parse_short.
    out.device_id = hex_upper(bytes.subspan(2, 8));
    // Byte 10 is the SSID length. With 11 bytes ahead of it and a cap of 13, the longest block is
    // 24 bytes, the same as 7 plus 17 in the short layout.
    if (auto ssid = read_ssid(bytes, 11, 13, out); !ssid) return std::unexpected(ssid.error());
    return out;
  }
  // The model range check here is what keeps the cast in parse_short within the enumerators.
  if (format == 5 && model >= 1 && model <= 5) return parse_short(bytes);
  return std::unexpected(reject(Reason::unsupported_format, f));
}

bool advertisement_matches_device(std::span<const std::uint8_t> bytes, std::string_view device_id) {
  auto parsed = parse_ble_advertisement(bytes);
  return parsed && parsed->device_id == device_id;
}

std::expected<std::string, std::string> validate_device_id(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto invalid = [&] { return std::unexpected("Invalid device ID: " + std::string(text)); };
  // The two lengths match the ids the parsers produce from four and eight bytes. Size is counted
  // in bytes after trimming, so " 00ab12cd " passes and becomes "00AB12CD".
  if (trimmed.size() != 8 && trimmed.size() != 16) return invalid();
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'a' && c <= 'f') out += static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'F') out += c;
    else return invalid();
  }
  return out;
}

// --- TXT ------------------------------------------------------------------------------------

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The position in names becomes the enumerator's value, so each table must list its names in enum
// order starting at 0. The match is case-sensitive, unlike that of the keys.
template <class E, std::size_t N>
std::optional<E> index_of(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> txt_text(const TxtProperties& properties, std::string_view key) {
  for (const auto& p : properties) {
    if (!ascii_iequal(p.key, key)) continue;
    // The first matching key decides: if its value is unusable, a later duplicate is not
    // consulted.
    if (!p.value || !is_valid_utf8(*p.value)) return std::string();
    return *p.value;
  }
  return std::nullopt;
}

std::optional<NetworkStatus> network_status_from_txt(const TxtProperties& properties) {
  static constexpr std::array<std::string_view, 5> kWifi{"not_connected", "connecting", "connected", "failed",
                                                         "wrong_password"};
  static constexpr std::array<std::string_view, 3> kRadio{"unknown", "disabled", "enabled"};
  static constexpr std::array<std::string_view, 4> kEthernet{"unavailable", "disconnected", "acquiring_address",
                                                             "ready"};
  const auto wifi_text = txt_text(properties, "wifi_state");
  const auto radio_text = txt_text(properties, "wifi_radio");
  const auto ethernet_text = txt_text(properties, "ethernet");
  const auto network_text = txt_text(properties, "network");
  // Catches absent keys only. A key without a usable value reads as "", which is in none of the
  // tables and fails the lookups below.
  if (!wifi_text || !radio_text || !ethernet_text || !network_text) return std::nullopt;
  const auto wifi = index_of<WifiConnectState>(*wifi_text, kWifi);
  const auto radio = index_of<WifiRadioState>(*radio_text, kRadio);
  const auto ethernet = index_of<EthernetState>(*ethernet_text, kEthernet);
  if (!wifi || !radio || !ethernet) return std::nullopt;
  NetworkStatus status{*wifi, *radio, *ethernet};
  // The announced transport must agree with the one worked out from the other three: connected,
  // enabled and disconnected require "wifi", and any other text discards the whole status.
  if (*network_text != to_string(network_transport(status))) return std::nullopt;
  return status;
}

}  // namespace corvane::discovery
