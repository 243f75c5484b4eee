/*
 * Turns a resolved service record into the device identity that discovery keeps, or into nothing
 * when the record does not qualify. The service type picks the path: a plug is identified from its
 * host or instance name, an end device from its TXT properties. Both paths fill the same
 * MdnsIdentity, and a missing or malformed required part gives nullopt rather than a partly filled
 * one. No state is kept between calls.
 */
#include <algorithm>
#include <charconv>

#include "app/frontend.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/mdns_message.hpp"
#include "shelly/shelly_status.hpp"
#include "foundation/text.hpp"

namespace corvane::discovery {

namespace {

// Trimmed, without trailing dots.
std::string_view bare_name(std::string_view name) {
  name = trim_unicode_whitespace(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The host name is tried first, the instance name only when that gives no id. The instance is cut
// at its first "._", so "plug-1._shelly._tcp.local." leaves "plug-1".
std::optional<std::string> shelly_id_from_names(const MdnsServiceRecord& record) {
  std::string_view host = bare_name(record.host_name);
  constexpr std::string_view kLocal = ".local";
  // bare_name has already dropped the trailing dot, so "Plug.LOCAL." matches and becomes "Plug";
  // the size test keeps the subtraction from wrapping on short names.
  if (host.size() >= kLocal.size() && mdns::same_name(host.substr(host.size() - kLocal.size()), kLocal))
    host.remove_suffix(kLocal.size());
  if (auto id = shelly::parse_shelly_device_id(host)) return id;
  std::string_view instance = bare_name(record.fullname);
  if (const auto cut = instance.find("._"); cut != std::string_view::npos) instance = instance.substr(0, cut);
  return shelly::parse_shelly_device_id(instance);
}

bool hex_id(std::string_view text) {
  if (text.size() != 8 && text.size() != 12 && text.size() != 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string shelly_display_name(std::string_view device_id) {
  if (auto mac = app::normalize_mac(device_id)) return "Shelly Plug " + *mac;
  return "Shelly Plug";
}

std::optional<MdnsIdentity> parse_mdns_identity(const MdnsServiceRecord& record) {
  if (record.service_type == kShellyServiceType) {
    auto mac = shelly_id_from_names(record);
    if (!mac) return std::nullopt;
    MdnsIdentity id;
    // Built before the move below, which leaves the string in mac unspecified.
    id.display_name = shelly_display_name(*mac);
    id.device_id = std::move(*mac);
    id.device_type = "Shelly Plug";
    id.is_shelly = true;
    return id;
  }
  if (record.service_type != kEndDeviceServiceType) return std::nullopt;
  auto name = txt_text(record.txt, "name");
  auto raw_id = txt_text(record.txt, "device_id");
  if (!name || !raw_id) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*raw_id);
  if (!hex_id(trimmed)) return std::nullopt;
  MdnsIdentity id;
  // Ids that differ only in case must give one key: "00aaBB11" is lowered, then a to f are raised,
  // giving "00AABB11".
  id.device_id = mdns::lower_name(trimmed);
  std::transform(id.device_id.begin(), id.device_id.end(), id.device_id.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  id.display_name = std::move(*name);
  auto type = txt_text(record.txt, "device_type");
  // Matched exactly, case included; a record without a type passes and gets "Unknown".
  if (type && (*type == "MicroDevice" || *type == "ESP32")) return std::nullopt;
  id.device_type = type ? std::move(*type) : std::string("Unknown");
  id.running_experience = txt_text(record.txt, "running_experience");
  id.room_display_owner = txt_text(record.txt, "room_display_owner");
  id.room_display_room_id = txt_text(record.txt, "room_display_room_id");
  id.network_status = network_status_from_txt(record.txt);
  return id;
}

std::optional<std::array<std::uint8_t, 4>> lowest_ipv4_address(std::span<const std::array<std::uint8_t, 4>> addresses) {
  if (addresses.empty()) return std::nullopt;
  // Arrays compare octet by octet as numbers, so a last octet of 9 comes before 10, and the order
  // of the input does not matter.
  return *std::min_element(addresses.begin(), addresses.end());
}

std::optional<std::uint32_t> advertised_protocol_version(const TxtProperties& txt) {
  auto text = txt_text(txt, "version");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be one number in range: "+7" gives 7, while "7a" and "4294967296" give
  // nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace corvane::discovery
