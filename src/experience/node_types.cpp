#include "experience/node_types.hpp"

#include <array>

#include "experience/value_readers.hpp"

namespace corvane::experience {

using detail::FieldDef;
using detail::ReadContext;
using detail::Status;

std::string_view name_of(JoinMode v) { return detail::kJoinModeNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(RepeatMode v) { return detail::kRepeatModeNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(PuzzleBackgroundKind v) { return detail::kBackgroundKindNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(ShellyPlugAction v) { return detail::kShellyPlugActionNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(RfidCompletionMode v) { return detail::kRfidCompletionNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(TouchCompletionMode v) { return detail::kTouchCompletionNames[static_cast<std::size_t>(v)]; }
std::string_view name_of(SwitchCompletionMode v) { return detail::kSwitchCompletionNames[static_cast<std::size_t>(v)]; }

namespace {

constexpr std::array<std::string_view, kNodeKindCount> kVariantNames{
    "Start", "End",          "Join",         "Story",
    "Hint",  "Video",        "Audio",        "Tracking",
    "KeypadPuzzle", "ObjectSensorPuzzle", "CameraObjectSensor", "TouchSensor",
    "Switch", "ShellyPlug", "Timer"};

constexpr std::array<std::string_view, 26> kKindNames{
    "start",        "end",          "end_step",          "join",          "join_steps",
    "story",        "story_screen", "clue_hint_display", "hint",          "video",
    "video_playback", "audio",      "audio_playback",    "face_tracking_video", "tracking",
    "keypad_puzzle", "tablet_puzzle", "object_sensor_puzzle", "rfid_reader", "camera_object_sensor",
    "touch_sensor", "switch",       "switch_sensor",     "prop_activation", "shelly_plug",
    "timer"};
constexpr std::array<std::uint8_t, 26> kKindOfName{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                                   7, 7, 8, 8, 9, 9, 10, 11, 12, 12, 13, 13, 14};

// --- field tables ---------------------------------------------------------------------------

#define CORVANE_FIELD(member, required)                                                               \
  FieldDef<Rec> {                                                                                     \
    #member, required, [](Rec& r, const Json& j, const ReadContext&) { return detail::assign(r.member, j); } \
  }
#define CORVANE_ENUM_FIELD(member, names)                                                              \
  FieldDef<Rec> {                                                                                      \
    #member, false, [](Rec& r, const Json& j, const ReadContext& c) { return detail::assign_enum(r.member, j, names, c); } \
  }

template <class Rec>
std::array<FieldDef<Rec>, 10> story_screen_fields() {
  return {{
      CORVANE_FIELD(story_html, true),
      CORVANE_FIELD(continue_button_text, true),
      CORVANE_FIELD(show_continue_button, true),
      CORVANE_FIELD(background_color, true),
      CORVANE_FIELD(background_hash, false),
      CORVANE_ENUM_FIELD(background_kind, detail::kBackgroundKindNames),
      CORVANE_FIELD(scale_background, false),
      CORVANE_FIELD(is_scroll, true),
      CORVANE_FIELD(duration, false),
      CORVANE_FIELD(device, true),
  }};
}

Status read_rfid_binding(RfidBinding& out, const Json& j, const ReadContext& ctx);

template <class T, class F>
Status read_list(std::vector<T>& out, const Json& j, F&& read_one) {
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& element : j) {
    T item{};
    if (auto r = read_one(item, element); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

const std::array<FieldDef<RfidBinding>, 3> kRfidBindingFields{{
    {"reader_id", false, [](RfidBinding& r, const Json& j, const ReadContext&) { return detail::assign(r.reader_id, j); }},
    {"required_tag", false,
     [](RfidBinding& r, const Json& j, const ReadContext&) { return detail::assign(r.required_tag, j); }},
    {"enabled", false, [](RfidBinding& r, const Json& j, const ReadContext&) { return detail::assign(r.enabled, j); }},
}};

Status read_rfid_binding(RfidBinding& out, const Json& j, const ReadContext& ctx) {
  if (j.is_object()) return detail::read_fields(j, out, kRfidBindingFields, ctx);
  if (j.is_array()) return detail::read_field_array(j, out, kRfidBindingFields, ctx);
  return std::unexpected(invalid_type(j, "struct RfidBinding"));
}

Status read_rule_list(std::vector<CameraObjectRule>& out, const Json& j) {
  return read_list(out, j, [](CameraObjectRule& rule, const Json& element) -> Status {
    auto r = read_camera_object_rule(element);
    if (!r) return std::unexpected(std::move(r.error()));
    rule = std::move(*r);
    return {};
  });
}

template <class Rec>
std::expected<NodeType, std::string> read_record(const Json& data, std::size_t kind, const ReadContext& ctx,
                                                 const auto& fields) {
  if (!data.is_object())
    return std::unexpected(invalid_type(data, "struct variant NodeType::" + std::string(kVariantNames[kind])));
  Rec rec{};
  if (auto r = detail::read_fields(data, rec, fields, ctx); !r) return std::unexpected(std::move(r.error()));
  return NodeType{NodeType::Value{std::move(rec)}};
}

std::expected<NodeType, std::string> read_empty_data(const Json& data, std::size_t kind, const ReadContext& ctx) {
  if (data.is_array() && !data.empty()) {
    if (ctx.buffered) return std::unexpected(invalid_length(data.size(), "0 elements in sequence"));
    return std::unexpected(invalid_length(data.size(), "fewer elements in array"));
  }
  if (!data.is_object() && !data.is_array()) return std::unexpected(invalid_type(data, "struct EmptyData"));
  if (kind == 0) return NodeType{NodeType::Start{}};
  return NodeType{NodeType::End{}};
}

}  // namespace

std::string_view variant_name(std::size_t kind_index) {
  return kind_index < kVariantNames.size() ? kVariantNames[kind_index] : std::string_view{};
}

std::span<const std::string_view> node_kind_names() { return kKindNames; }

std::optional<std::size_t> node_kind_of(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return kKindOfName[i];
  return std::nullopt;
}

std::expected<NodeType, std::string> read_node_data(std::size_t kind, const Json& data, NodeDataSource source) {
  const ReadContext ctx{.empty_map_is_unit = source == NodeDataSource::buffered,
                        .buffered = source == NodeDataSource::buffered};
  switch (kind) {
    case 0:
    case 1:
      return read_empty_data(data, kind, ctx);
    case 2: {
      using Rec = NodeType::Join;
      static const std::array<FieldDef<Rec>, 1> fields{{CORVANE_ENUM_FIELD(mode, detail::kJoinModeNames)}};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 3: {
      using Rec = NodeType::Story;
      static const auto fields = story_screen_fields<Rec>();
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 4: {
      using Rec = NodeType::Hint;
      static const auto fields = [] {
        auto screen = story_screen_fields<Rec>();
        std::array<FieldDef<Rec>, 11> all{};
        for (std::size_t i = 0; i < screen.size(); ++i) all[i] = screen[i];
        all[10] = CORVANE_FIELD(referenced_node_ids, false);
        return all;
      }();
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 5: {
      using Rec = NodeType::Video;
      static const std::array<FieldDef<Rec>, 2> fields{{CORVANE_FIELD(hash, true), CORVANE_FIELD(device, true)}};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 6: {
      using Rec = NodeType::Audio;
      static const std::array<FieldDef<Rec>, 4> fields{{CORVANE_FIELD(hash, true), CORVANE_FIELD(device, true),
                                                        CORVANE_FIELD(volume_percent, false),
                                                        CORVANE_FIELD(loop, false)}};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 7: {
      using Rec = NodeType::Tracking;
      static const std::array<FieldDef<Rec>, 6> fields{{
          CORVANE_FIELD(hash, true),
          CORVANE_FIELD(device, true),
          CORVANE_FIELD(tracking_device, true),
          CORVANE_FIELD(animation_speed, true),
          CORVANE_FIELD(animation_reverse, true),
          CORVANE_FIELD(use_front_camera, true),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 8: {
      using Rec = NodeType::KeypadPuzzle;
      static const std::array<FieldDef<Rec>, 6> fields{{
          CORVANE_FIELD(code, true),
          CORVANE_FIELD(device, true),
          CORVANE_FIELD(font_id, false),
          CORVANE_FIELD(background_hash, false),
          CORVANE_ENUM_FIELD(background_kind, detail::kBackgroundKindNames),
          CORVANE_FIELD(scale_background, false),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 9: {
      using Rec = NodeType::ObjectSensorPuzzle;
      static const std::array<FieldDef<Rec>, 4> fields{{
          CORVANE_FIELD(device, true),
          FieldDef<Rec>{"rfid_bindings", false,
                        [](Rec& r, const Json& j, const ReadContext& c) {
                          return read_list(r.rfid_bindings, j, [&c](RfidBinding& b, const Json& e) {
                            return read_rfid_binding(b, e, c);
                          });
                        }},
          CORVANE_ENUM_FIELD(completion_mode, detail::kRfidCompletionNames),
          CORVANE_FIELD(fire_on_change_only, false),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 10: {
      using Rec = NodeType::CameraObjectSensor;
      static const std::array<FieldDef<Rec>, 5> fields{{
          CORVANE_FIELD(device, true),
          CORVANE_FIELD(focus, false),
          CORVANE_FIELD(set_device_focus, false),
          CORVANE_FIELD(minimum_confidence, false),
          FieldDef<Rec>{"rules", false,
                        [](Rec& r, const Json& j, const ReadContext&) { return read_rule_list(r.rules, j); }},
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 11: {
      using Rec = NodeType::TouchSensor;
      static const std::array<FieldDef<Rec>, 5> fields{{
          CORVANE_FIELD(device, true),
          CORVANE_ENUM_FIELD(completion_mode, detail::kTouchCompletionNames),
          CORVANE_FIELD(touch_sensor_id, false),
          CORVANE_FIELD(enabled_touch_points, false),
          CORVANE_FIELD(fire_on_change_only, false),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 12: {
      using Rec = NodeType::Switch;
      static const std::array<FieldDef<Rec>, 4> fields{{
          CORVANE_FIELD(device, true),
          CORVANE_FIELD(switch_id, false),
          CORVANE_ENUM_FIELD(completion_mode, detail::kSwitchCompletionNames),
          CORVANE_FIELD(fire_on_change_only, false),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 13: {
      using Rec = NodeType::ShellyPlug;
      static const std::array<FieldDef<Rec>, 6> fields{{
          CORVANE_FIELD(device, true),
          CORVANE_ENUM_FIELD(mode, detail::kShellyPlugActionNames),
          CORVANE_FIELD(duration, false),
          CORVANE_FIELD(repeat, false),
          CORVANE_FIELD(repeat_count, false),
          CORVANE_FIELD(repeat_delay, false),
      }};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    case 14: {
      using Rec = NodeType::Timer;
      static const std::array<FieldDef<Rec>, 1> fields{{CORVANE_FIELD(duration, false)}};
      return read_record<Rec>(data, kind, ctx, fields);
    }
    default:
      return std::unexpected("invalid value: integer `" + std::to_string(kind) +
                             "`, expected variant index 0 <= i < 15");
  }
}

#undef CORVANE_FIELD
#undef CORVANE_ENUM_FIELD

}  // namespace corvane::experience
