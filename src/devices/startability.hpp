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
#include "media/media_files.hpp"

namespace corvane::devices {

using DeviceSnapshot = std::unordered_map<std::string, app::DeviceEntry>;
using RoomAssignedSet = std::unordered_set<std::string>;

inline constexpr std::uint64_t kMediaSizeLimit = 2'000'000'000;

// Where the console keeps its own files; no media path may lead there.
using DataDir = std::optional<std::filesystem::path>;

// Nothing when startable, else the first failure. Opens media files for their metadata only
// (a disk wait: call it off the runtime threads); `now` decides whether sensor readings are live.
std::optional<std::string> validate_experience_startable(std::string_view experience_id, const Json& nodes,
                                                         const Json& edges, const DeviceSnapshot& devices,
                                                         const RoomAssignedSet& room_assigned, SteadyTime now,
                                                         const DataDir& data_dir);

// The kind of a node's `type` text (aliases mapped, everything else unchanged).
std::string normalize_node_type(std::string_view type);

std::set<std::string> collect_end_step_ids(const Json& nodes);

// Size, fingerprint text ("{size}_{mtime ms}.{ext}") of a media file of one of `kinds`, through
// the checked open; none when it is none (or outside what a step may name) or unreadable.
struct FileFingerprint {
  std::uint64_t size = 0;
  std::string text;
};
std::optional<FileFingerprint> file_fingerprint(std::string_view path, media::MediaKinds kinds, const DataDir& data_dir);

// The size of the trimmed path's file, or "path is empty" / "file '{}' does not exist".
std::expected<std::uint64_t, std::string> media_file_size(std::string_view path, media::MediaKinds kinds,
                                                          const DataDir& data_dir);

// The kinds the steps of `nodes` that play on `device_id` (normalised) take the file at `path`
// as (given exactly as a step names it): a video or audio step's file, a puzzle's or a screen's
// background, a screen's pictures. Empty when no such step names it.
media::MediaKinds step_media_kinds(const Json& nodes, std::string_view path, std::string_view device_id);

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
