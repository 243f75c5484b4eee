#pragma once
// Named (JSON) forms of the shared records: what the console hands to its front end and the
// enumerations and records the front end sends back by name.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/types.hpp"

namespace corvane::shared {

using NamedJson = nlohmann::ordered_json;

// Text names of the field-less enumerations.
std::string_view to_name(PuzzleBackgroundKind v) noexcept;
std::string_view to_name(DeviceOrientation v) noexcept;
std::string_view to_name(CameraAvailability v) noexcept;
std::string_view to_name(CameraInferenceBackend v) noexcept;
std::string_view to_name(SensorUnavailableReason v) noexcept;
std::string_view to_name(TouchSensorCalibrationKind v) noexcept;
std::string_view to_name(WebRtcSdpType v) noexcept;
std::string_view to_name(CameraStreamStatus v) noexcept;
std::string_view to_name(CameraStreamSignalKind v) noexcept;

// Readers of the enumerations the front end sends as text: exactly the listed lower-case names,
// else "unknown variant `x`, expected ...".
template <class E>
std::expected<E, std::string> from_name(std::string_view text);

NamedJson to_named_json(PuzzleBackgroundKind v);
NamedJson to_named_json(DeviceOrientation v);
NamedJson to_named_json(const BatteryStatus& v);
NamedJson to_named_json(CameraAvailability v);
NamedJson to_named_json(const WifiSignal& v);
NamedJson to_named_json(CameraInferenceBackend v);
NamedJson to_named_json(const DeviceCapabilities& v);
NamedJson to_named_json(const DeviceUsageState& v);
NamedJson to_named_json(const SensorSnapshot& v);
NamedJson to_named_json(const TouchSensorPointState& v);
NamedJson to_named_json(const TouchSensorThresholds& v);
NamedJson to_named_json(const TouchSensorPointCalibration& v);
NamedJson to_named_json(const TouchSensorState& v);
NamedJson to_named_json(TouchSensorCalibrationKind v);
NamedJson to_named_json(const FaceData& v);
NamedJson to_named_json(WebRtcSdpType v);
NamedJson to_named_json(const WebRtcSessionDescription& v);
NamedJson to_named_json(const WebRtcIceCandidate& v);
NamedJson to_named_json(CameraStreamStatus v);
NamedJson to_named_json(const CameraStreamState& v);
NamedJson to_named_json(CameraStreamSignalKind v);
NamedJson to_named_json(const CameraStreamSignalEvent& v);
NamedJson to_named_json(const ImageBounds& v);
NamedJson to_named_json(const NormalizedPoint& v);
NamedJson to_named_json(const NormalizedPolygonSelection& v);
NamedJson to_named_json(const Room& v);

// Readers of named records; the error is the reader's message ("missing field `name`", ...).
std::expected<Room, std::string> room_from_named_json(const NamedJson& j);
// The same reader for the record reader (command arguments): object or ten-value array form.
std::expected<Room, std::string> read_record(const NamedJson& j, std::type_identity<Room>);
std::expected<WebRtcSessionDescription, std::string> session_description_from_named_json(const NamedJson& j);
std::expected<WebRtcIceCandidate, std::string> ice_candidate_from_named_json(const NamedJson& j);
std::expected<NormalizedPolygonSelection, std::string> polygon_selection_from_named_json(const NamedJson& j);

}  // namespace corvane::shared
