/*
 * Converts BLE UUIDs and Bluetooth addresses to text and parses UUIDs back, and supplies the
 * default behaviour of an adapter that cannot scan. The default lookup of a peripheral rests on
 * the adapter's own peripherals() listing, so a concrete adapter has to supply only that listing.
 */
#include "platform/ble_central.hpp"

#include <cctype>

namespace corvane::platform {

std::optional<BleUuid> BleUuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  BleUuid out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Hyphens are accepted only at these four offsets. The digit runs between them have even
    // lengths, so text[i + 1] stays in range: the last pair sits at 34 and 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0 || byte >= 16) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (byte != 16) return std::nullopt;
  return out;
}

std::string BleUuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Four bytes make eight digits, so the first hyphen lands at offset 8, where parse() expects
    // it.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string bluetooth_address_text(const std::array<std::uint8_t, 6>& address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[address[i] >> 4]);
    out.push_back(kHex[address[i] & 0xF]);
  }
  return out;
}

Task<std::expected<BleEventStream, std::string>> BleAdapter::events() {
  co_return std::unexpected(std::string("This adapter cannot scan"));
}

Task<std::expected<void, std::string>> BleAdapter::start_scan(std::vector<BleUuid>) {
  co_return std::unexpected(std::string("This adapter cannot scan"));
}

// Succeeds because an adapter without scanning has nothing to stop.
Task<std::expected<void, std::string>> BleAdapter::stop_scan() { co_return std::expected<void, std::string>{}; }

// Both sides are upper-cased, so an identifier in lower case still matches. A failed listing
// passes its own error on.
Task<std::expected<std::shared_ptr<BlePeripheral>, std::string>> BleAdapter::peripheral(std::string identifier) {
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  auto listed = co_await peripherals();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const std::string wanted = upper(std::move(identifier));
  for (auto& p : *listed)
    if (upper(p->address()) == wanted) co_return std::move(p);
  co_return std::unexpected("Unknown peripheral " + wanted);
}

}  // namespace corvane::platform
