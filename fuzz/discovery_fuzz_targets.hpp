#pragma once
// Fuzz entries for what discovery reads off the air and the network: the advertisement
// block, multicast DNS messages and the TXT records that name a device. None may crash or
// hang, and what they return stays within its bounds. Names and TXT records also go through
// the reader that tells which device a service names.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "discovery/discovery_payload.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/mdns_message.hpp"

namespace corvane::discovery::fuzz {

inline void fuzz_discovery_input(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto ad = parse_ble_advertisement(bytes)) {
    if (ad->device_id.size() != 8 && ad->device_id.size() != 16) std::abort();
    if (ad->ssid && !ad->ssid_preview) std::abort();
    if (!advertisement_matches_device(bytes, ad->device_id)) std::abort();
  } else {
    (void)to_json(ad.error().rejection);
  }
  if (auto message = mdns::decode_message(bytes)) {
    if (message->questions.size() + message->records.size() > mdns::kMaxRecords) std::abort();
    for (const auto& rec : message->records) {
      if (const auto* txt = std::get_if<TxtProperties>(&rec.data)) {
        if (txt->size() > mdns::kMaxTxtProperties) std::abort();
        (void)network_status_from_txt(*txt);
        (void)txt_text(*txt, "device_id");
        // The TXT-to-identity reader, under both service types and the record's own name.
        for (std::string_view type : {kEndDeviceServiceType, kShellyServiceType}) {
          const MdnsServiceRecord service{std::string(type), rec.name, rec.name, 0, {}, *txt};
          if (auto id = parse_mdns_identity(service); id && id->device_id.empty()) std::abort();
        }
        (void)advertised_protocol_version(*txt);
      }
    }
    // What was read can be written again.
    (void)mdns::encode_response(message->records);
  }
}

}  // namespace corvane::discovery::fuzz
