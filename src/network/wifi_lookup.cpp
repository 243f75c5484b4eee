#include "network/wifi_lookup.hpp"

#include "foundation/text.hpp"

namespace corvane::network {

std::string decode_ssid(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, min = 0x10000;
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::uint32_t cp = length == 1 ? c : (c & (0xFF >> (length + 1)));
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
      const unsigned char n = byte(i + k);
      if ((n & 0xC0) != 0x80) break;
      cp = (cp << 6) | (n & 0x3F);
    }
    // A broken sequence is replaced as far as it is valid, maximal subpart at a time.
    if (k < length || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(1, k < length ? k : 1);
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> read_saved_wifi_password(platform::Wlan& wlan, std::string_view ssid) {
  auto client = wlan.open();
  if (!client) return std::nullopt;
  auto interfaces = (*client)->list_interfaces();
  if (!interfaces) return std::nullopt;
  for (auto key : *interfaces) {
    auto saved = (*client)->saved_key(key, ssid);
    if (saved && *saved) return *saved;
  }
  return std::nullopt;
}

bool is_open_network(platform::Wlan& wlan, std::string_view ssid) {
  auto client = wlan.open();
  if (!client) return false;
  auto interfaces = (*client)->list_interfaces();
  if (!interfaces) return false;
  bool seen = false;
  for (auto key : *interfaces) {
    auto networks = (*client)->available_networks(key);
    if (!networks) continue;
    for (const auto& network : *networks) {
      if (network.ssid != ssid) continue;
      if (!network.open) return false;
      seen = true;
    }
  }
  return seen;
}

std::optional<std::string> read_current_ssid(platform::Wlan& wlan) {
  auto client = wlan.open();
  if (!client) return std::nullopt;
  auto interfaces = (*client)->list_interfaces();
  if (!interfaces) return std::nullopt;
  for (auto key : *interfaces) {
    auto ssid = (*client)->connected_ssid(key);
    if (!ssid || ssid->empty() || ssid->size() > 32) continue;
    return decode_ssid(*ssid);
  }
  return std::nullopt;
}

}  // namespace corvane::network
