/*
 * Picks the name shown for a BLE device and records where it came from. The advertised name is
 * first taken from the source that fits the model and trimmed; the caller then passes it with the
 * mDNS and cached names to be ranked, and the winner is reported as JSON beside the raw names. The
 * functions keep no state.
 */
#include "discovery/ble_names.hpp"

#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace corvane::discovery {

namespace {

std::optional<std::string> service_name(const BleNameSources& sources) {
  if (!sources.tablet_service_data) return std::nullopt;
  // The bytes are taken as they are; data that is not valid UTF-8 counts as no name.
  std::string text(sources.tablet_service_data->begin(), sources.tablet_service_data->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view to_string(DeviceNameSource source) noexcept {
  switch (source) {
    case DeviceNameSource::mdns: return "mdns";
    case DeviceNameSource::ble_local_name: return "ble_local_name";
    case DeviceNameSource::ble_service_data: return "ble_service_data";
    case DeviceNameSource::cached: return "cached";
    case DeviceNameSource::fallback: return "fallback";
  }
  // Reached only for a value outside the enumerators.
  return "fallback";
}

std::optional<std::string> advertised_ble_name(const BleNameSources& sources, BleDeviceModel model) {
  // There is no crossing over: a tablet without usable service data gets no name here, even when
  // it has a local name.
  const auto raw = model == BleDeviceModel::Tablet ? service_name(sources) : sources.local_name;
  if (!raw) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  // Copied, because the trimmed view points into the local raw string.
  return std::string(trimmed);
}

std::pair<std::string, DeviceNameSource> resolve_ble_display_name(BleDeviceModel model,
                                                                  const std::optional<std::string>& advertised,
                                                                  const std::optional<std::string>& mdns,
                                                                  const std::optional<std::string>& cached) {
  // Presence alone decides, so a name that is present but empty would still win.
  if (mdns) return {*mdns, DeviceNameSource::mdns};
  if (advertised)
    return {*advertised,
            model == BleDeviceModel::Tablet ? DeviceNameSource::ble_service_data : DeviceNameSource::ble_local_name};
  if (cached) return {*cached, DeviceNameSource::cached};
  return {"Unnamed " + std::string(to_string(model)), DeviceNameSource::fallback};
}

Json name_resolution_fields(const BleNameSources& sources, const std::pair<std::string, DeviceNameSource>& resolved) {
  Json fields = Json::object();
  fields["device_name"] = resolved.first;
  fields["device_name_source"] = to_string(resolved.second);
  fields["ble_local_name"] = sources.local_name ? Json(*sources.local_name) : Json(nullptr);
  // Decoded for every model, so the record shows this name even where the choice did not consider
  // it.
  const auto service = service_name(sources);
  fields["ble_service_name"] = service ? Json(*service) : Json(nullptr);
  return fields;
}

}  // namespace corvane::discovery
