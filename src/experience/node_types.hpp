#pragma once
// The fifteen node kinds of an experience graph with their data records, and the reader that
// turns a node's `data` into the record of its kind.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "experience/camera_rules.hpp"
#include "foundation/json_fwd.hpp"

namespace corvane::experience {

enum class JoinMode : std::uint8_t { all, any };
enum class RepeatMode : std::uint8_t { until_experience_ends, number_of_times };
enum class PuzzleBackgroundKind : std::uint8_t { image, video };
enum class ShellyPlugAction : std::uint8_t { power_on, power_off };
enum class RfidCompletionMode : std::uint8_t { matching_tag_detection, non_matching_tag_detection };
enum class TouchCompletionMode : std::uint8_t { on_touch, on_release };
enum class SwitchCompletionMode : std::uint8_t { when_activated, when_deactivated };

std::string_view name_of(JoinMode value);
std::string_view name_of(RepeatMode value);
std::string_view name_of(PuzzleBackgroundKind value);
std::string_view name_of(ShellyPlugAction value);
std::string_view name_of(RfidCompletionMode value);
std::string_view name_of(TouchCompletionMode value);
std::string_view name_of(SwitchCompletionMode value);

struct EmptyData {
  bool operator==(const EmptyData&) const = default;
};

struct RfidBinding {
  std::optional<std::string> reader_id;
  std::optional<std::string> required_tag;
  bool enabled = true;
  bool operator==(const RfidBinding&) const = default;
};

// The ten members that story and hint steps share, in declared order.
struct StoryScreenFields {
  std::string story_html;
  std::string continue_button_text;
  bool show_continue_button = false;
  std::string background_color;
  std::optional<std::string> background_hash;
  std::optional<PuzzleBackgroundKind> background_kind;
  bool scale_background = true;
  bool is_scroll = false;
  std::uint32_t duration = 5;
  std::string device;
  bool operator==(const StoryScreenFields&) const = default;
};

struct NodeType {
  struct Start {
    EmptyData data;
    bool operator==(const Start&) const = default;
  };
  struct End {
    EmptyData data;
    bool operator==(const End&) const = default;
  };
  struct Join {
    JoinMode mode = JoinMode::all;
    bool operator==(const Join&) const = default;
  };
  struct Story : StoryScreenFields {
    bool operator==(const Story&) const = default;
  };
  struct Hint : StoryScreenFields {
    std::vector<std::string> referenced_node_ids;
    bool operator==(const Hint&) const = default;
  };
  struct Video {
    std::string hash;
    std::string device;
    bool operator==(const Video&) const = default;
  };
  struct Audio {
    std::string hash;
    std::string device;
    std::uint32_t volume_percent = 100;
    bool loop = false;
    bool operator==(const Audio&) const = default;
  };
  struct Tracking {
    std::string hash;
    std::string device;
    std::string tracking_device;
    float animation_speed = 0;
    bool animation_reverse = false;
    bool use_front_camera = false;
    bool operator==(const Tracking&) const = default;
  };
  struct KeypadPuzzle {
    std::string code;
    std::string device;
    std::optional<std::string> font_id;
    std::optional<std::string> background_hash;
    std::optional<PuzzleBackgroundKind> background_kind;
    bool scale_background = true;
    bool operator==(const KeypadPuzzle&) const = default;
  };
  struct ObjectSensorPuzzle {
    std::string device;
    std::vector<RfidBinding> rfid_bindings;
    RfidCompletionMode completion_mode = RfidCompletionMode::matching_tag_detection;
    bool fire_on_change_only = false;
    bool operator==(const ObjectSensorPuzzle&) const = default;
  };
  struct CameraObjectSensor {
    std::string device;
    double focus = 10.0;
    bool set_device_focus = false;
    float minimum_confidence = 0.5f;
    std::vector<CameraObjectRule> rules;
    bool operator==(const CameraObjectSensor&) const = default;
  };
  struct TouchSensor {
    std::string device;
    TouchCompletionMode completion_mode = TouchCompletionMode::on_touch;
    std::optional<std::string> touch_sensor_id;
    std::vector<bool> enabled_touch_points = std::vector<bool>(6, false);
    bool fire_on_change_only = false;
    bool operator==(const TouchSensor&) const = default;
  };
  struct Switch {
    std::string device;
    std::optional<std::string> switch_id;
    SwitchCompletionMode completion_mode = SwitchCompletionMode::when_activated;
    bool fire_on_change_only = false;
    bool operator==(const Switch&) const = default;
  };
  struct ShellyPlug {
    std::string device;
    ShellyPlugAction mode = ShellyPlugAction::power_on;
    std::optional<std::uint32_t> duration = 60;  // null in the data: not set
    bool repeat = false;
    std::uint32_t repeat_count = 3;
    std::uint32_t repeat_delay = 10;
    bool operator==(const ShellyPlug&) const = default;
  };
  struct Timer {
    std::uint32_t duration = 5;
    bool operator==(const Timer&) const = default;
  };

  // The variant index is the kind's index (0 start .. 14 timer).
  using Value = std::variant<Start, End, Join, Story, Hint, Video, Audio, Tracking, KeypadPuzzle,
                             ObjectSensorPuzzle, CameraObjectSensor, TouchSensor, Switch, ShellyPlug, Timer>;
  Value value;

  std::size_t index() const { return value.index(); }
  bool operator==(const NodeType&) const = default;
};

inline constexpr std::size_t kNodeKindCount = 15;

// "Start", "End", "Join", ..., "Timer": the record's name after NodeType::.
std::string_view variant_name(std::size_t kind_index);

// The names accepted in a node's `type`, in the order the unknown-kind message lists them.
std::span<const std::string_view> node_kind_names();
// Kind index of an accepted name (aliases included), or none.
std::optional<std::size_t> node_kind_of(std::string_view name);

// The same reader serves two paths that word a few failures differently: a node's data handed
// over already buffered (every Node record, or data standing before `type`), and data read
// straight after its kind is known (a bare kind object whose `type` comes first).
enum class NodeDataSource : std::uint8_t { direct, buffered };

std::expected<NodeType, std::string> read_node_data(std::size_t kind_index, const Json& data,
                                                    NodeDataSource source = NodeDataSource::direct);
inline std::expected<NodeType, std::string> read_buffered_node_data(std::size_t kind_index, const Json& data) {
  return read_node_data(kind_index, data, NodeDataSource::buffered);
}

}  // namespace corvane::experience
