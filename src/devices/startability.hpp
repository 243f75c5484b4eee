#pragma once
// Whether a stored experience could start now on the connected devices, and if not the first
// reason: graph rules, node fields, media files, device references and requirements.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/device_entry.hpp"
#include "devices/link_services.hpp"
#include "experience/node_types.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"

namespace corvane::devices {

using DeviceSnapshot = std::unordered_map<std::string, app::DeviceEntry>;
using RoomAssignedSet = std::unordered_set<std::string>;

inline constexpr std::uint64_t kMediaSizeLimit = 2'000'000'000;

// Nothing when startable, else the first failure. Reads file metadata only; `now` decides
// whether sensor readings are live.
std::optional<std::string> validate_experience_startable(std::string_view experience_id, const Json& nodes,
                                                         const Json& edges, const DeviceSnapshot& devices,
                                                         const RoomAssignedSet& room_assigned, SteadyTime now);

// The kind of a node's `type` text (aliases mapped, everything else unchanged).
std::string normalize_node_type(std::string_view type);

std::set<std::string> collect_end_step_ids(const Json& nodes);

// Size, fingerprint text ("{size}_{mtime ms}.{ext}") of a file; none when unreadable.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::string text;
};
std::optional<FileFingerprint> file_fingerprint(std::string_view path);

// The size of the trimmed path's file, or "path is empty" / "file '{}' does not exist".
std::expected<std::uint64_t, std::string> media_file_size(std::string_view path);

// The part after the last dot (none without a dot, or when the only dot leads), lower-cased.
std::optional<std::string> file_extension(std::string_view path);

struct DeviceRequirements {
  std::optional<std::uint32_t> rfid_readers;
  std::optional<std::uint32_t> switches;
  std::optional<std::uint32_t> touch_sensors;
  std::vector<std::string_view> allowed_device_types;
  bool needs_camera = false;
  bool needs_connected_sensor_camera = false;
  bool needs_usb_audio_output = false;
};

// The requirements of a kind whose `device` is required; none for the other kinds.
std::optional<DeviceRequirements> requirements_of(std::string_view kind);
// The tracking device of a face-tracking video.
const DeviceRequirements& tracking_device_requirements();

// The normalised identifier under `key`, or the inner message.
std::expected<std::string, std::string> resolve_device_reference(const Json& data, std::string_view key,
                                                                 const DeviceSnapshot& devices,
                                                                 const RoomAssignedSet& room_assigned,
                                                                 std::string_view experience_id);

std::optional<std::string> validate_device_requirements(std::string_view key, const app::DeviceEntry& record,
                                                        const DeviceRequirements& requirements);

// The sensor steps' assignment against what the device reports; other kinds pass.
std::optional<std::string> validate_sensor_assignment(const experience::NodeType& node,
                                                      const app::DeviceSensorState& sensors, SteadyTime now);
// One selected sensor: missing or blank, available, or unavailable.
std::optional<std::string> check_selected_sensor(const std::optional<std::string>& id, bool available);

}  // namespace corvane::devices
