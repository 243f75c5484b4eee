#pragma once
// Fuzz entries for what a Shelly plug sends: WebSocket frames, BLE responses and their
// reassembly, status reports, device info and method lists. None may crash, hang or keep
// more than its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shelly/shelly_ble_rpc.hpp"
#include "shelly/shelly_rpc.hpp"
#include "shelly/shelly_session.hpp"
#include "shelly/shelly_status.hpp"

namespace corvane::shelly::fuzz {

inline void fuzz_shelly_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = parse_shelly_ws_frame(text);
  if (frame)
    if (auto* r = std::get_if<ShellyWsResponse>(&*frame); r && !r->outcome) (void)r->outcome.error().display();
  (void)parse_shelly_ble_response(text);

  auto parsed = parse_json(text, ParseOptions{.max_depth = kShellyFrameMaxDepth + 1});
  if (parsed) {
    std::optional<ShellyWifiStatus> slot;
    update_shelly_wifi_status(slot, *parsed, false);
    auto merged = slot;
    update_shelly_wifi_status(merged, *parsed, true);
    (void)reported_wifi_changed(slot, merged);
    (void)verify_shelly_identity("AABBCCDDEEFF", *parsed);
    (void)parse_list_methods(*parsed);
  }
  (void)parse_shelly_device_id(text);

  // Reassembly: the first 4 bytes announce a length (bounded as the transport bounds it), the
  // rest comes in pieces whose sizes the input gives.
  if (size < 5) return;
  std::uint32_t announced = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                            (std::uint32_t{data[2]} << 8) | data[3];
  if (announced > kShellyBleResponseLimit) return;
  ShellyBleResponseBuffer buffer(announced);
  std::size_t at = 4;
  while (!buffer.complete() && at < size) {
    const std::size_t n = std::min<std::size_t>(1 + data[at] % 64, size - at - 1);
    std::vector<std::uint8_t> piece(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    if (!buffer.append(piece)) break;
    if (buffer.received() > announced) std::abort();
  }
  if (buffer.complete()) (void)parse_shelly_ble_response(buffer.bytes());
}

}  // namespace corvane::shelly::fuzz
