#pragma once
// Device signal strengths and discovery sightings: the latest observation per device and
// source, with an event only when the picture changes in a way that matters.

#include <cstdint>
#include <optional>
#include <string_view>

#include "diagnostics/diagnostic_event.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::diagnostics {

inline constexpr std::int32_t kSignalChangeDb = 10;
inline constexpr std::uint64_t kSignalChangeIntervalMs = 30'000;

// One reading of a device's signal ("wifi", "bluetooth"); none when the report carried none.
// Logs "device.signal_changed" when a reading comes or goes, or moves 10 dB from the logged
// one at least 30 s after the last logged change.
void record_device_signal(std::string_view device_id, std::string_view signal_source,
                          std::optional<std::int16_t> rssi_dbm);

// One sighting with the complete metadata as this source sees it.
void record_discovery_seen(std::string_view device_id, std::string_view discovery_source, const Json& metadata);
// Merges members into the metadata of a present device without counting as a sighting.
void record_discovery_patch(std::string_view device_id, std::string_view discovery_source, const Json& patch);
// The source no longer sees the device.
void record_discovery_removed(std::string_view device_id, std::string_view discovery_source, std::string_view reason);

// The change rule shared by sightings and patches; caller holds the lock.
std::optional<DiagnosticEvent> record_discovery_change(DiagnosticsRuntimeState& state, std::string_view device_id,
                                                       std::string_view discovery_source, const Json& metadata,
                                                       std::uint64_t now_ms);

// The "signals" and "discovery" arrays of the diagnostics snapshot; caller holds the lock.
Json signal_entries(const DiagnosticsRuntimeState& state, std::uint64_t now_ms);
Json discovery_entries(const DiagnosticsRuntimeState& state, std::uint64_t now_ms);
// The "signals" entries of one device, as signal_entries lists them; caller holds the lock.
Json device_signal_entries(const DiagnosticsRuntimeState& state, std::string_view device_id, std::uint64_t now_ms);

}  // namespace corvane::diagnostics
