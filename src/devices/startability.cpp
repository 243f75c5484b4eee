/*
 * Decides whether an experience may start, and returns the first problem as text or nothing when
 * there is none. validate_experience_startable tests the end steps and their edges, maps node ids
 * to kinds, runs check_node on each node and finishes with the repeat validation. check_node
 * resolves the node's device in the snapshot, compares it with the requirement table and then
 * applies the rule for its kind. The helpers share one convention: an empty optional means passed,
 * a string is the message. The order of the checks decides which of several problems is told.
 */
#include "devices/startability.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "devices/connection_types.hpp"
#include "devices/device_records.hpp"
#include "devices/sensor_state.hpp"
#include "diagnostics/log.hpp"
#include "experience/camera_rules.hpp"
#include "experience/graph.hpp"
#include "experience/repeat_validation.hpp"
#include "foundation/text.hpp"
#include "shared/protocol_helpers.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using experience::NodeType;

namespace {

// Lower case and without the dot, the form file_extension returns; an entry written otherwise
// would never match.
constexpr std::array<std::string_view, 8> kAudioExtensions = {"mp3", "wav", "m4a", "aac", "ogg", "amr", "opus", "flac"};
constexpr std::array<std::string_view, 15> kBackgroundExtensions = {"png", "jpg", "jpeg", "gif", "bmp", "svg", "webp",
                                                                    "mp4", "mkv", "avi", "mov", "3gp", "m4v", "flv",
                                                                    "webm"};
// The kinds a clue_hint_display may refer to, under their canonical names, because the kinds map
// is filled with normalized types.
constexpr std::array<std::string_view, 4> kReferableKinds = {"rfid_reader", "touch_sensor", "tablet_puzzle",
                                                             "switch_sensor"};
// Serves twice: as the allowed types of the sensor steps, and to pick the devices that the USB
// audio rule applies to.
constexpr std::array<std::string_view, 3> kPiTypes = {"RaspberryPiZeroW", "RaspberryPiZero2W", "RaspberryPi5"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives null for a missing key and also for a value that is no object, so callers need not test
// first. A key that holds JSON null is found and yields a pointer to that null. The pointer leads
// into the document and is good only while that lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing: with "video" set to 5, the video rule says "missing
// video path" just as it does with no key.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The message of one node: "node '{id}' ({kind}) " and the detail.
struct NodeMessages {
  std::string id;
  std::string kind;
  std::string operator()(std::string_view detail) const {
    return "node '" + id + "' (" + kind + ") " + std::string(detail);
  }
  // Same prefix, but with a colon: node 'n1' (prop_activation): and then the detail.
  std::string with_colon(std::string_view detail) const {
    return "node '" + id + "' (" + kind + "): " + std::string(detail);
  }
};

using Check = std::optional<std::string>;

// For messages only; comparisons use the raw type.
std::string shown_type(std::string_view type) { return type == "AndroidTV" ? "Android TV" : std::string(type); }

// Looked up by canonical kind, so aliases must be normalized before. A kind without an entry needs
// no device, and a count left unset in an entry demands nothing. The map is built once, on first
// use.
const std::map<std::string_view, DeviceRequirements>& requirement_table() {
  static const std::map<std::string_view, DeviceRequirements> table = [] {
    std::map<std::string_view, DeviceRequirements> t;
    const std::vector<std::string_view> pi(kPiTypes.begin(), kPiTypes.end());
    const std::vector<std::string_view> displays = {"Tablet", "AndroidTV"};
    t["rfid_reader"] = DeviceRequirements{.rfid_readers = 1, .allowed_device_types = pi};
    t["touch_sensor"] = DeviceRequirements{.touch_sensors = 1, .allowed_device_types = pi};
    t["switch_sensor"] = DeviceRequirements{.switches = 1, .allowed_device_types = pi};
    t["camera_object_sensor"] = DeviceRequirements{.allowed_device_types = pi, .needs_connected_sensor_camera = true};
    t["story_screen"] = DeviceRequirements{.allowed_device_types = displays};
    t["clue_hint_display"] = DeviceRequirements{.allowed_device_types = displays};
    t["video_playback"] = DeviceRequirements{.allowed_device_types = displays};
    t["face_tracking_video"] = DeviceRequirements{.allowed_device_types = displays};
    t["tablet_puzzle"] = DeviceRequirements{.allowed_device_types = {"Tablet"}};
    // Tablets and Android TVs pass without USB audio: validate_device_requirements applies that
    // flag to the Raspberry Pi types alone.
    t["audio_playback"] = DeviceRequirements{
        .allowed_device_types = {"Tablet", "AndroidTV", "RaspberryPiZeroW", "RaspberryPiZero2W", "RaspberryPi5"},
        .needs_usb_audio_output = true};
    t["prop_activation"] = DeviceRequirements{.allowed_device_types = {"Shelly Plug"}};
    return t;
  }();
  return table;
}

// --- media -------------------------------------------------------------------------------------

// The size of a file with an extension rule: wraps each message after `wrap`.
Check media_with_extension(std::string_view path, std::string_view what, std::span<const std::string_view> allowed,
                           std::string_view wrap, media::MediaKinds kinds, const DataDir& data_dir) {
  // Tests in order that the file opens, its size and its extension, so a missing file is told
  // before a wrong extension. The path is trimmed first, and the messages show it trimmed.
  const std::string p = trimmed(path);
  auto size = media_file_size(p, kinds, data_dir);
  if (!size) return std::string(wrap) + size.error();
  const std::string named = std::string(what) + " file '" + p + "'";
  // A file of exactly the limit still passes.
  if (*size > kMediaSizeLimit) return std::string(wrap) + named + " exceeds 2GB limit";
  auto ext = file_extension(p);
  if (!ext) return std::string(wrap) + named + " has no extension";
  if (std::find(allowed.begin(), allowed.end(), *ext) == allowed.end())
    return std::string(wrap) + named + " has unsupported extension '" + *ext + "'";
  return std::nullopt;
}

// Used by the start check and by step_media_kinds, so both accept the same kinds for a background.
constexpr media::MediaKinds kBackgroundKinds{media::MediaKind::image, media::MediaKind::video};

// Rule f, then g when a background text is present.
Check background_and_scale(const Json& data, const NodeMessages& msg, const DataDir& data_dir) {
  const std::string* background = text_member(data, "background");
  if (!background) return std::nullopt;
  // A blank text means no background file, yet scale_background is still checked. With no text at
  // all the function has already returned.
  if (!trimmed(*background).empty()) {
    if (auto m = media_with_extension(*background, "background", kBackgroundExtensions, "invalid background: ",
                                      kBackgroundKinds, data_dir))
      return msg(*m);
  }
  const Json* scale = member(data, "scale_background");
  if (scale && !scale->is_boolean()) return msg("scale_background must be a boolean");
  return std::nullopt;
}

// A missing list and an empty one both pass. The first bad entry ends the check.
Check image_files(const Json& data, const NodeMessages& msg, const DataDir& data_dir) {
  const Json* images = member(data, "image_files");
  if (!images) return std::nullopt;
  if (!images->is_array()) return msg("image_files is not an array");
  for (const auto& entry : *images) {
    if (!entry.is_string()) return msg("has non-string image path entry");
    // Only the error side of the result matters here: the entry has to open as an image.
    auto size = media_file_size(entry.get_ref<const std::string&>(), {media::MediaKind::image}, data_dir);
    if (!size) return msg("invalid image file: " + size.error());
  }
  return std::nullopt;
}

// The video is mandatory, unlike a background, so a missing or non-text value fails.
Check video_rule(const Json& data, const NodeMessages& msg, const DataDir& data_dir) {
  const std::string* video = text_member(data, "video");
  if (!video) return msg("missing video path");
  auto size = media_file_size(*video, {media::MediaKind::video}, data_dir);
  if (!size) return msg("invalid video file: " + size.error());
  if (*size > kMediaSizeLimit) return msg("invalid video file: video file '" + trimmed(*video) + "' exceeds 2GB limit");
  return std::nullopt;
}

Check audio_rule(const Json& data, const NodeMessages& msg, const DataDir& data_dir) {
  const std::string* audio = text_member(data, "audio");
  if (!audio) return msg("missing audio path");
  if (auto m = media_with_extension(*audio, "audio", kAudioExtensions, "invalid audio file: ",
                                    {media::MediaKind::audio}, data_dir))
    return msg(*m);
  if (const Json* volume = member(data, "volume_percent")) {
    const bool tested = volume->is_number_unsigned() || (volume->is_number_integer() && volume->get<std::int64_t>() >= 0);
    if (tested) {
      // The JSON library keeps a non-negative integer in signed or unsigned form. Both are brought
      // to one type before the range test, so 1 and 200 pass while 0 and 201 are refused.
      const std::uint64_t v = volume->is_number_unsigned() ? volume->get<std::uint64_t>()
                                                           : static_cast<std::uint64_t>(volume->get<std::int64_t>());
      if (v < 1 || v > 200) return msg("volume_percent must be between 1 and 200");
    }
  }
  const Json* loop = member(data, "loop");
  if (loop && !loop->is_boolean()) return msg("loop must be a boolean");
  return std::nullopt;
}

// Compares plain ASCII ranges, so the locale has no influence and the bytes of an accented letter
// fail.
bool is_code_character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Check puzzle_rule(const Json& data, const NodeMessages& msg, const DataDir& data_dir) {
  const std::string* code = text_member(data, "code");
  // size() counts bytes, which equals characters here because just ASCII gets through. "AB12"
  // passes; "ab12", "AB 1" and a code of nine characters do not. The code is not trimmed.
  if (!code || code->empty() || code->size() > 8 || !std::all_of(code->begin(), code->end(), is_code_character))
    return msg("code must be 1-8 uppercase letters or digits");
  // A null font counts as no font.
  if (const Json* font = member(data, "font_id"); font && !font->is_null()) {
    if (!font->is_string()) return msg("font_id must be a string when present");
    const std::string& key = font->get_ref<const std::string&>();
    // An unknown font is played with the default one; it never blocks a start.
    if (!shared::is_known_display_font(key) && diagnostics::enabled(diagnostics::Level::warn, kRpcTarget)) {
      Json f = Json::object();
      f["node_id"] = msg.id;
      f["node_type"] = msg.kind;
      f["font_id"] = key;
      diagnostics::log_event(diagnostics::Level::warn, kRpcTarget, "rpc.validate_experience_startable",
                             "Node () requested unsupported puzzle font ; defaulting on playback", f);
    }
  }
  return background_and_scale(data, msg, data_dir);
}

// Checks the nodes a hint points to. No list passes; otherwise each entry must be text, not blank,
// not repeated, present in the experience and of a referable kind, tested in that order.
Check references_rule(const Json& data, const NodeMessages& msg, const std::map<std::string, std::string>& kinds) {
  const Json* refs = member(data, "referenced_node_ids");
  if (!refs) return std::nullopt;
  if (!refs->is_array()) return msg("referenced_node_ids is not an array");
  std::set<std::string> seen;
  for (const auto& entry : *refs) {
    if (!entry.is_string()) return msg("has non-string referenced node id");
    // Trimmed before the comparison, so "n1" and " n1" are one reference and the second is a
    // duplicate.
    const std::string id = trimmed(entry.get_ref<const std::string&>());
    if (id.empty()) return msg("has empty referenced node id");
    if (!seen.insert(id).second) return msg("cannot reference the same node more than once");
    // The map was filled from the whole node list before any node was checked, so a reference may
    // point to a node that comes later.
    auto kind = kinds.find(id);
    if (kind == kinds.end()) return msg("references missing node '" + id + "'");
    if (!listed(kReferableKinds, kind->second))
      return msg("references unsupported node '" + id + "' (" + kind->second + ")");
  }
  return std::nullopt;
}

// Rebuilds a node from the canonical kind and its data, so read_node_type sees "prop_activation"
// even when the stored node says "shelly_plug".
Json typed_node_value(const std::string& kind, const Json& data) {
  Json value = Json::object();
  value["type"] = kind;
  value["data"] = data;
  return value;
}

Check prop_rule(const Json& data, const NodeMessages& msg) {
  auto typed = experience::read_node_type(typed_node_value(msg.kind, data));
  if (!typed) return "node '" + msg.id + "' has invalid Prop Activation settings: " + typed.error();
  const auto* plug = std::get_if<NodeType::ShellyPlug>(&typed->value);
  // Settings of another alternative have nothing to check here.
  if (!plug) return std::nullopt;
  // The duration matters for power_on alone, and one that is not set passes.
  if (plug->mode == experience::ShellyPlugAction::power_on && plug->duration &&
      (*plug->duration < 1 || *plug->duration > 9999))
    return msg.with_colon("duration must be between 1 and 9999 seconds when set");
  if (plug->repeat_count > 9999) return msg.with_colon("repeat count must be between 0 and 9999");
  // Tested whatever the count is, so a delay of 0 is refused even with a repeat count of 0.
  if (plug->repeat_delay < 1 || plug->repeat_delay > 9999)
    return msg.with_colon("repeat delay must be between 1 and 9999 seconds");
  return std::nullopt;
}

Check camera_object_rule(const Json& data, const NodeMessages& msg) {
  std::vector<experience::CameraObjectRule> rules;
  if (const Json* value = member(data, "rules")) {
    auto read = experience::read_camera_object_rules(*value);
    if (!read) return msg("has malformed position rules: " + read.error());
    rules = std::move(*read);
  }
  // A node without "rules" gets here with an empty list, and validate_camera_object_rules decides
  // whether that is acceptable.
  if (auto valid = experience::validate_camera_object_rules(rules); !valid) return msg(valid.error());
  if (const Json* focus = member(data, "focus")) {
    if (!focus->is_number()) return msg("focus must be a number between 0.0 and 20.0");
    const double f = focus->get<double>();
    // The finiteness test is needed: both comparisons are false for NaN, which would otherwise
    // pass. The bounds 0.0 and 20.0 themselves are allowed.
    if (!std::isfinite(f) || f < 0.0 || f > 20.0) return msg("focus must be between 0.0 and 20.0");
  }
  const Json* set_focus = member(data, "set_device_focus");
  if (set_focus && !set_focus->is_boolean()) return msg("set_device_focus must be a boolean");
  return std::nullopt;
}

// Reads the typed settings first, then compares the selected sensors with what the device last
// reported. The time is handed in, so all nodes of one start check are judged at the same instant.
Check sensor_rule(const Json& data, const NodeMessages& msg, const app::DeviceEntry& record, SteadyTime now) {
  auto typed = experience::read_node_type(typed_node_value(msg.kind, data));
  if (!typed) return "node '" + msg.id + "' has invalid sensor settings: " + typed.error();
  if (auto problem = validate_sensor_assignment(*typed, record.sensors, now)) return "node '" + msg.id + "': " + *problem;
  return std::nullopt;
}

// A face_tracking_video names two devices: the display under "device", which check_node has
// already tested, and the tablet with a camera tested here.
Check tracking_rule(const Json& data, const NodeMessages& msg, const DeviceSnapshot& devices,
                    const RoomAssignedSet& room_assigned, std::string_view experience_id) {
  auto id = resolve_device_reference(data, "tracking_device", devices, room_assigned, experience_id);
  if (!id) return msg("invalid tracking_device: " + id.error());
  // at() cannot throw, because a resolved id was found in this same map.
  if (auto m = validate_device_requirements("tracking_device", devices.at(*id), tracking_device_requirements()))
    return msg("invalid tracking_device: " + *m);
  return std::nullopt;
}

// Made of references and views apart from the time, so it must not outlive the arguments of
// validate_experience_startable.
struct CheckInputs {
  std::string_view experience_id;
  const DeviceSnapshot& devices;
  const RoomAssignedSet& room_assigned;
  const std::map<std::string, std::string>& kinds;
  SteadyTime now;
  const DataDir& data_dir;
};

Check check_node(const Json& node, const CheckInputs& in) {
  const std::string* type = text_member(node, "type");
  if (!type) return std::string("node missing 'type'");
  const std::string* id_text = text_member(node, "id");
  // A missing id is no reason for refusal here; it shows as <unknown> in the messages.
  NodeMessages msg{id_text ? *id_text : std::string("<unknown>"), normalize_node_type(*type)};
  const Json* data = member(node, "data");
  if (!data || !data->is_object()) return "node '" + msg.id + "' missing object 'data'";
  // Refused outright, before any device is looked up.
  if (msg.kind == "camera_sensor") return std::string("Camera Sensor steps are editor-only for now");

  // Kinds in the table must name a device that fulfils their entry. For other kinds a device is
  // optional, but one that is present still has to resolve.
  const auto requirements = requirements_of(msg.kind);
  std::optional<std::string> device_id;
  if (requirements) {
    auto resolved = resolve_device_reference(*data, "device", in.devices, in.room_assigned, in.experience_id);
    if (!resolved) return msg("invalid device: " + resolved.error());
    device_id = *resolved;
    if (auto m = validate_device_requirements("device", in.devices.at(*device_id), *requirements))
      return msg("invalid device: " + *m);
  } else if (member(*data, "device")) {
    auto resolved = resolve_device_reference(*data, "device", in.devices, in.room_assigned, in.experience_id);
    if (!resolved) return msg("has malformed optional device: " + resolved.error());
  }

  const std::string& k = msg.kind;
  if (k == "tablet_puzzle") return puzzle_rule(*data, msg, in.data_dir);
  if (k == "story_screen") {
    if (auto m = background_and_scale(*data, msg, in.data_dir)) return m;
    return image_files(*data, msg, in.data_dir);
  }
  if (k == "clue_hint_display") {
    // The references come first, so a broken one is told before any media file is opened.
    if (auto m = references_rule(*data, msg, in.kinds)) return m;
    if (auto m = background_and_scale(*data, msg, in.data_dir)) return m;
    return image_files(*data, msg, in.data_dir);
  }
  if (k == "video_playback") return video_rule(*data, msg, in.data_dir);
  if (k == "face_tracking_video") {
    if (auto m = tracking_rule(*data, msg, in.devices, in.room_assigned, in.experience_id)) return m;
    return video_rule(*data, msg, in.data_dir);
  }
  if (k == "audio_playback") return audio_rule(*data, msg, in.data_dir);
  if (k == "prop_activation") return prop_rule(*data, msg);
  if (k == "camera_object_sensor") return camera_object_rule(*data, msg);
  // device_id is set for these three kinds because each has an entry in the requirement table.
  // Without its entry a kind would reach this line with an empty optional.
  if (k == "rfid_reader" || k == "touch_sensor" || k == "switch_sensor")
    return sensor_rule(*data, msg, in.devices.at(*device_id), in.now);
  // Kinds with no rule of their own, such as end_step or join_steps, pass with the common checks.
  return std::nullopt;
}

// Copies the entries, as the repeat validation is called with vectors. Anything but an array gives
// an empty list.
std::vector<Json> elements(const Json& list) {
  if (!list.is_array()) return {};
  return std::vector<Json>(list.begin(), list.end());
}

// An id the device did not report counts as not ready. Index 0 is the first alternative of a
// reading and is the one taken as ready, so the order of the alternatives in SensorReading matters
// here.
template <class T>
bool ready_under(const std::map<std::string, shared::SensorReading<T>>& readings, const std::string& id) {
  auto it = readings.find(id);
  return it != readings.end() && it->second.index() == 0;
}

}  // namespace

// Maps older or short names to the canonical kind: "story" becomes "story_screen". Other names
// come back unchanged, unknown ones too. No target is itself an alias, so normalizing twice gives
// the same result.
std::string normalize_node_type(std::string_view type) {
  static const std::map<std::string_view, std::string_view> aliases = {
      {"end", "end_step"},          {"hint", "clue_hint_display"},   {"join", "join_steps"},
      {"story", "story_screen"},    {"video", "video_playback"},     {"audio", "audio_playback"},
      {"switch", "switch_sensor"},  {"tracking", "face_tracking_video"}, {"shelly_plug", "prop_activation"},
      {"keypad_puzzle", "tablet_puzzle"}, {"object_sensor_puzzle", "rfid_reader"}};
  auto it = aliases.find(type);
  return std::string(it == aliases.end() ? type : it->second);
}

std::set<std::string> collect_end_step_ids(const Json& nodes) {
  std::set<std::string> out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    const std::string* type = text_member(node, "type");
    const std::string* id = text_member(node, "id");
    // An end step without a text id is left out, so it does not satisfy the demand for at least
    // one end step.
    if (type && id && normalize_node_type(*type) == "end_step") out.insert(*id);
  }
  return out;
}

std::optional<FileFingerprint> file_fingerprint(std::string_view path, media::MediaKinds kinds, const DataDir& data_dir) {
  // The same open a device's copy takes, so a start check tells no more about a path than the
  // copy would: a path no step may send is as absent as a missing file.
  auto file = media::open_media_file(path, data_dir, kinds);
  if (!file) return std::nullopt;
  // Size and hash come from the same open file, so they belong together even if the path is
  // replaced afterwards.
  return FileFingerprint{file->size(), file->hash().hash};
}

std::expected<std::uint64_t, std::string> media_file_size(std::string_view path, media::MediaKinds kinds,
                                                          const DataDir& data_dir) {
  // Trimmed here as well, so callers may pass the text as stored; one made of blanks alone is
  // reported as an empty path.
  const std::string p = trimmed(path);
  if (p.empty()) return std::unexpected(std::string("path is empty"));
  auto fingerprint = file_fingerprint(p, kinds, data_dir);
  if (!fingerprint) return std::unexpected("file '" + p + "' does not exist");
  return fingerprint->size;
}

// Collects the media kinds under which this device's own steps name the path; the result is empty
// when none does. If a path is the video of one step and a background of another, the result is
// image and video together. A node that is malformed or belongs to another device is skipped
// rather than refused.
media::MediaKinds step_media_kinds(const Json& nodes, std::string_view path, std::string_view device_id) {
  media::MediaKinds kinds{};
  if (!nodes.is_array()) return kinds;
  const auto names = [&](const Json& data, std::string_view key) {
    const std::string* text = text_member(data, key);
    return text && *text == path;
  };
  for (const auto& node : nodes) {
    const std::string* type = text_member(node, "type");
    const Json* data = member(node, "data");
    if (!type || !data || !data->is_object()) continue;
    const std::string* device = text_member(*data, "device");
    const auto normalized = device ? app::normalize_device_id(*device) : std::nullopt;
    // Only the node's side is normalized, so the caller must pass a canonical id.
    if (!normalized || *normalized != device_id) continue;
    const std::string kind = normalize_node_type(*type);
    const bool screen = kind == "story_screen" || kind == "clue_hint_display";
    if ((kind == "video_playback" || kind == "face_tracking_video") && names(*data, "video"))
      kinds |= {media::MediaKind::video};
    if (kind == "audio_playback" && names(*data, "audio")) kinds |= {media::MediaKind::audio};
    if ((screen || kind == "tablet_puzzle") && names(*data, "background")) kinds |= kBackgroundKinds;
    // The pointer is null for kinds other than the two screens, which skips the loop: a
    // tablet_puzzle may have a background but no image list.
    if (const Json* images = screen ? member(*data, "image_files") : nullptr; images && images->is_array()) {
      for (const auto& image : *images)
        if (image.is_string() && image.get_ref<const std::string&>() == path) kinds |= {media::MediaKind::image};
    }
  }
  return kinds;
}

std::optional<std::string> file_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // Cuts off the folders first, so a dot in a folder name does not count: "v1.2/clip" has no
  // extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name and not an extension, so ".hidden" has none. "a.tar.gz"
  // gives "gz", and "clip." gives an empty text, which is in neither list.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  // Lower-cases ASCII letters by hand, free of the locale: "Song.MP3" gives "mp3".
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<DeviceRequirements> requirements_of(std::string_view kind) {
  const auto& table = requirement_table();
  auto it = table.find(kind);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Kept outside the table because it belongs to the key "tracking_device" and not to a node kind.
const DeviceRequirements& tracking_device_requirements() {
  static const DeviceRequirements tracking{.allowed_device_types = {"Tablet"}, .needs_camera = true};
  return tracking;
}

std::expected<std::string, std::string> resolve_device_reference(const Json& data, std::string_view key,
                                                                 const DeviceSnapshot& devices,
                                                                 const RoomAssignedSet& room_assigned,
                                                                 std::string_view experience_id) {
  // Each step relies on the one before: present, text, not blank, a valid id, known, connected,
  // and for a display also free. The messages start with the quoted key, and callers put the node
  // in front.
  const std::string quoted = "'" + std::string(key) + "'";
  const Json* value = member(data, key);
  if (!value) return std::unexpected("missing " + quoted);
  if (!value->is_string()) return std::unexpected(quoted + " is not a string");
  const std::string text = trimmed(value->get_ref<const std::string&>());
  if (text.empty()) return std::unexpected(quoted + " is empty");
  auto id = app::normalize_device_id(text);
  if (!id) return std::unexpected(quoted + " is not a valid device ID");
  auto it = devices.find(*id);
  if (it == devices.end()) return std::unexpected(quoted + " references missing device");
  const app::DeviceEntry& r = it->second;
  if (r.connection_state != app::DeviceConnectionState::Connected)
    return std::unexpected(quoted + " references disconnected device");
  // The three tests inside concern displays; other devices skip them, whatever experience they are
  // running.
  if (is_display_device(r)) {
    // A display that already runs this same experience is accepted, so the experience does not
    // block itself.
    if (r.running_experience && *r.running_experience != experience_id)
      return std::unexpected(quoted + " references device running another experience");
    if (room_assigned.contains(*id)) return std::unexpected(quoted + " references room-assigned device");
    if (r.room_display_owner) return std::unexpected(quoted + " references device owned as a room display");
  }
  // The canonical id, which is certainly a key of devices; callers rely on that when they use
  // at().
  return *id;
}

std::optional<std::string> validate_device_requirements(std::string_view key, const app::DeviceEntry& r,
                                                        const DeviceRequirements& req) {
  const std::string quoted = "'" + std::string(key) + "'";
  const auto& allowed = req.allowed_device_types;
  // An empty list allows any type.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), r.device_type) == allowed.end()) {
    std::string types;
    // Joins the types for the message: for a story_screen it ends in "Tablet or Android TV".
    for (const auto& t : allowed) types += (types.empty() ? "" : " or ") + shown_type(t);
    return quoted + " requires device type " + types;
  }
  if (req.needs_camera && r.camera_availability == shared::CameraAvailability::None)
    return quoted + " requires a device with a camera";
  // Missing capabilities and an output count that was not reported both count as zero outputs.
  if (req.needs_usb_audio_output && listed(kPiTypes, r.device_type) &&
      (!r.capabilities || r.capabilities->audio_outputs.value_or(0) == 0))
    return quoted + " requires a connected USB audio output";
  // A device that reported no capabilities is treated as having no camera.
  if (req.needs_connected_sensor_camera && !(r.capabilities && r.capabilities->camera == true))
    return quoted + " requires a sensor device with a connected camera";
  struct Count {
    std::optional<std::uint32_t> needed;
    std::optional<std::uint32_t> have;
    const char* singular;
    const char* plural_ending;
  };
  const std::optional<std::uint32_t> none;
  const Count counts[] = {
      {req.rfid_readers, r.capabilities ? r.capabilities->rfid_readers : none, "RFID reader", "s"},
      {req.switches, r.capabilities ? r.capabilities->switches : none, "switch", "es"},
      {req.touch_sensors, r.capabilities ? r.capabilities->touch_sensors : none, "touch sensor", "s"},
  };
  // A count that was not reported is taken as 0. An rfid_reader step needs 1, so such a device
  // gives "at least 1 RFID reader"; a need of 2 would add the ending, "RFID readers" or
  // "switches". The order of the rows decides which shortage is told first.
  for (const auto& c : counts) {
    if (!c.needed || c.have.value_or(0) >= *c.needed) continue;
    return quoted + " requires a sensor device with at least " + std::to_string(*c.needed) + " " + c.singular +
           (*c.needed == 1 ? "" : c.plural_ending);
  }
  return std::nullopt;
}

// An unset or blank id is told before availability, as the remedy differs. After a pass the id is
// known to hold a value, and the reader check below builds on that.
std::optional<std::string> check_selected_sensor(const std::optional<std::string>& id, bool available) {
  if (!id || trim_unicode_whitespace(*id).empty()) return std::string("Reselect and save the sensor assignment");
  if (available) return std::nullopt;
  return "Selected sensor " + *id + " is unavailable";
}

std::optional<std::string> validate_sensor_assignment(const NodeType& node, const app::DeviceSensorState& sensors,
                                                      SteadyTime now) {
  // Once the state is no longer live, each selected sensor counts as unavailable, even if its last
  // reading was good. A snapshot accepted 30 whole seconds ago is already too old.
  const bool live = sensor_state_live(sensors, now);
  if (const auto* rfid = std::get_if<NodeType::ObjectSensorPuzzle>(&node.value)) {
    const auto& bindings = rfid->rfid_bindings;
    if (std::none_of(bindings.begin(), bindings.end(), [](const auto& b) { return b.enabled; }))
      return std::string("Select at least one enabled RFID reader");
    std::set<std::string> readers;
    std::set<std::string> tags;
    for (const auto& b : bindings) {
      // Disabled bindings are skipped entirely: they may lack a reader or a tag, or repeat one
      // that is in use.
      if (!b.enabled) continue;
      const bool available = live && b.reader_id && ready_under(sensors.current.rfid, *b.reader_id);
      if (auto m = check_selected_sensor(b.reader_id, available)) return m;
      // The dereference relies on the call above, which has refused an unset id.
      if (!readers.insert(*b.reader_id).second) return std::string("Duplicate RFID reader assignment");
      // Trimmed before the duplicate test, so "A1" and " A1" count as the same tag.
      const std::string tag = b.required_tag ? trimmed(*b.required_tag) : std::string();
      if (tag.empty()) return std::string("Assign a tag to every enabled RFID reader");
      if (!tags.insert(tag).second) return std::string("Duplicate RFID tag assignments");
    }
    return std::nullopt;
  }
  if (const auto* touch = std::get_if<NodeType::TouchSensor>(&node.value)) {
    const bool available =
        live && touch->touch_sensor_id && ready_under(sensors.current.touch, *touch->touch_sensor_id);
    if (auto m = check_selected_sensor(touch->touch_sensor_id, available)) return m;
    const auto& points = touch->enabled_touch_points;
    // The smaller of the size and 6 keeps the iterator inside a shorter list. With seven points of
    // which just the last is on, the selection message comes before the one about six points.
    const auto first_six = points.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(points.size(), 6));
    if (std::none_of(points.begin(), first_six, [](bool p) { return p; }))
      return std::string("Select at least one touch point");
    if (points.size() > 6) return std::string("Touch sensors support six points");
    return std::nullopt;
  }
  if (const auto* sw = std::get_if<NodeType::Switch>(&node.value)) {
    const bool available = live && sw->switch_id && ready_under(sensors.current.switches, *sw->switch_id);
    return check_selected_sensor(sw->switch_id, available);
  }
  // Other kinds have no sensor assignment to check.
  return std::nullopt;
}

std::optional<std::string> validate_experience_startable(std::string_view experience_id, const Json& nodes,
                                                         const Json& edges, const DeviceSnapshot& devices,
                                                         const RoomAssignedSet& room_assigned, SteadyTime now,
                                                         const DataDir& data_dir) {
  const auto end_ids = collect_end_step_ids(nodes);
  // The set is also empty when nodes is not an array, so past this line nodes is an array with at
  // least one usable end step.
  if (end_ids.empty()) return std::string("experience must have at least one end step");
  if (edges.is_array()) {
    for (const auto& edge : edges) {
      const std::string* type = text_member(edge, "type");
      const std::string* source_handle = text_member(edge, "sourceHandle");
      const std::string* target_handle = text_member(edge, "targetHandle");
      // A repeat edge may leave an end step, so it is exempt from the rule below. The type or
      // either of the handles is enough to mark it.
      if ((type && *type == "repeat") || (source_handle && *source_handle == "repeat") ||
          (target_handle && *target_handle == "repeat"))
        continue;
      const std::string* source = text_member(edge, "source");
      if (source && end_ids.contains(*source)) return "end node '" + *source + "' cannot have outgoing edges";
    }
  }
  // Filled completely before the first node is checked, because a hint may refer to any node in
  // the list. If an id occurs twice, the later node's kind stands.
  std::map<std::string, std::string> kinds;
  if (nodes.is_array()) {
    for (const auto& node : nodes) {
      const std::string* id = text_member(node, "id");
      const std::string* type = text_member(node, "type");
      if (id && type) kinds[*id] = normalize_node_type(*type);
    }
  }
  // Filled by position, so the order must match the fields of CheckInputs.
  const CheckInputs inputs{experience_id, devices, room_assigned, kinds, now, data_dir};
  if (nodes.is_array()) {
    for (const auto& node : nodes)
      if (auto m = check_node(node, inputs)) return m;
  }
  const auto node_list = elements(nodes);
  const auto edge_list = elements(edges);
  // Comes last, when each node is known to have a text type and an object as its data.
  if (auto repeats = experience::repeat_validation::validate_for_deployment(node_list, edge_list); !repeats)
    return repeats.error();
  return std::nullopt;
}

}  // namespace corvane::devices
