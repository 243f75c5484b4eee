/*
 * Converts shared records and enumerations to JSON and reads a few of them back. Enumerations go
 * through the Names tables both ways: name_of turns a value into text, from_name turns text into a
 * value. Writers fill an ordered_json object key by key, so the order of assignments is the order
 * of keys in the output, and nested records go through their own writers. Readers return
 * std::expected: the read overloads convert by target type, Fields looks up keys, and the first
 * error message travels up unchanged. Room instead uses corvane::FieldReader. The tables are
 * constant, so calls share no mutable state.
 */
#include "shared/types_json.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "foundation/record_reader.hpp"

namespace corvane::shared {

namespace {

// Only declared, so using an enumeration without a table below fails to compile. In each table the
// position of a name is the numeric value of its enumerator: reordering either side alone changes
// the meaning of the text.
template <class E>
struct Names;
template <>
struct Names<PuzzleBackgroundKind> {
  static constexpr std::array<std::string_view, 2> v{"image", "video"};
};
template <>
struct Names<DeviceOrientation> {
  static constexpr std::array<std::string_view, 4> v{"default", "rotate_left90", "rotate_right90", "rotate180"};
};
// These names are capitalised, unlike the other tables, and from_name compares exactly, so "both"
// does not match "Both".
template <>
struct Names<CameraAvailability> {
  static constexpr std::array<std::string_view, 4> v{"None", "FrontOnly", "BackOnly", "Both"};
};
template <>
struct Names<CameraInferenceBackend> {
  static constexpr std::array<std::string_view, 2> v{"hailo", "ncnn"};
};
template <>
struct Names<SensorUnavailableReason> {
  static constexpr std::array<std::string_view, 4> v{"disconnected", "starting", "worker_failed", "stalled"};
};
template <>
struct Names<TouchSensorCalibrationKind> {
  static constexpr std::array<std::string_view, 2> v{"released", "touched"};
};
template <>
struct Names<WebRtcSdpType> {
  static constexpr std::array<std::string_view, 4> v{"offer", "pranswer", "answer", "rollback"};
};
template <>
struct Names<CameraStreamStatus> {
  static constexpr std::array<std::string_view, 6> v{"starting", "waiting_for_answer", "streaming",
                                                     "waiting_for_frames", "closed", "failed"};
};
template <>
struct Names<CameraStreamSignalKind> {
  static constexpr std::array<std::string_view, 3> v{"offer", "ice_candidate", "state"};
};

// The returned view points into the constexpr table, so it stays valid for the life of the
// program.
template <class E>
std::string_view name_of(E e) noexcept {
  // A negative enumerator would turn into a huge index here, so one bounds test covers both ends;
  // a value outside the table yields an empty view.
  const auto i = static_cast<std::size_t>(e);
  return i < Names<E>::v.size() ? Names<E>::v[i] : std::string_view{};
}

// Builds the tail of the unknown-variant message, with wording chosen by count. Two names give
// "expected `hailo` or `ncnn`"; three give "expected one of `offer`, `ice_candidate`, `state`".
std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2) return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Names the offending value for error messages. Scalars include their value, while arrays and
// objects give only their kind, which keeps large input out of the message.
std::string describe(const NamedJson& j) {
  switch (j.type()) {
    case NamedJson::value_t::null: return "null";
    case NamedJson::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case NamedJson::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case NamedJson::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case NamedJson::value_t::number_float: return "floating point `" + j.dump() + "`";
    // dump() adds the quotes and escapes, so the text a appears as string "a".
    case NamedJson::value_t::string: return "string " + j.dump();
    case NamedJson::value_t::array: return "sequence";
    case NamedJson::value_t::object: return "map";
    // Covers the remaining nlohmann kinds, binary and discarded.
    default: return "value";
  }
}

std::string invalid_type(const NamedJson& j, std::string_view expected) {
  return "invalid type: " + describe(j) + ", expected " + std::string(expected);
}

// An empty optional becomes an explicit null, so its key stays in the output. Enumerations need
// their own branch because nlohmann would by default write them as integers instead of names.
template <class T>
NamedJson opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_enum_v<T>) return std::string(name_of(*v));
  else return *v;
}

// ---- reading -----------------------------------------------------------------------------

using FieldReadResult = std::expected<void, std::string>;

// Declared ahead of the templates because the vector overload calls read on its elements. Ordinary
// lookup inside a template sees only earlier declarations, and argument-dependent lookup does not
// search this unnamed namespace, so without this line a vector of points would not compile.
FieldReadResult read(const NamedJson& j, NormalizedPoint& out);

FieldReadResult read(const NamedJson& j, std::string& out) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  out = j.get<std::string>();
  return {};
}
// Integers are accepted too, so 1 is read as 1.0.
FieldReadResult read(const NamedJson& j, double& out) {
  if (!j.is_number()) return std::unexpected(invalid_type(j, "f64"));
  out = j.get<double>();
  return {};
}
FieldReadResult read(const NamedJson& j, std::uint32_t& out) {
  // The parser stores non-negative integers as unsigned, and the 64-bit value is compared before
  // narrowing so that it cannot wrap. 4294967295 passes; 4294967296 goes on to the error below.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 0xFFFF'FFFFu) {
    out = static_cast<std::uint32_t>(j.get<std::uint64_t>());
    return {};
  }
  // A whole number that was not accepted is reported as a bad value, anything else as a bad type:
  // -1 gives "invalid value: integer `-1`, expected u32", while 1.5 gives "invalid type: floating
  // point `1.5`, expected u32".
  if (j.is_number_integer() || j.is_number_unsigned())
    return std::unexpected("invalid value: " + describe(j) + ", expected u32");
  return std::unexpected(invalid_type(j, "u32"));
}
// The constraint keeps this overload away from strings, numbers and records, which have their own.
// The message of from_name is passed on as it is.
template <class E>
  requires std::is_enum_v<E>
FieldReadResult read(const NamedJson& j, E& out) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  auto e = from_name<E>(j.get_ref<const std::string&>());
  if (!e) return std::unexpected(e.error());
  out = *e;
  return {};
}
template <class T>
FieldReadResult read(const NamedJson& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // Reads into a local first, so a failed read leaves out as it was.
  T v{};
  if (auto r = read(j, v); !r) return r;
  out = std::move(v);
  return {};
}
// One bad element fails the whole array, and out is replaced only after the last element has been
// read. An empty array gives an empty vector.
template <class T>
FieldReadResult read(const NamedJson& j, std::vector<T>& out) {
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T x{};
    if (auto r = read(e, x); !r) return r;
    v.push_back(std::move(x));
  }
  out = std::move(v);
  return {};
}

// Reads named fields of one object; unknown keys are ignored.
class Fields {
 public:
  // Keeps a reference, so the JSON value must outlive this object. Callers check is_object()
  // first: on a non-object find() returns end(), and a required field would be reported as missing
  // instead of the type being wrong.
  explicit Fields(const NamedJson& j) : j_(j) {}
  template <class T>
  FieldReadResult required(const char* key, T& out) {
    auto it = j_.find(key);
    if (it == j_.end()) return std::unexpected(std::string("missing field `") + key + "`");
    return read(*it, out);
  }
  template <class T>
  FieldReadResult optional(const char* key, std::optional<T>& out) {
    auto it = j_.find(key);
    if (it == j_.end()) {
      out.reset();
      return {};
    }
    return read(*it, out);
  }
  template <class T>
  FieldReadResult defaulted(const char* key, T& out, T fallback) {
    auto it = j_.find(key);
    if (it == j_.end()) {
      out = std::move(fallback);
      return {};
    }
    return read(*it, out);
  }

 private:
  const NamedJson& j_;
};

// Leaves the enclosing function with the error when expr fails, evaluating expr once. It works in
// functions returning any std::expected with a string error, since std::unexpected converts to
// each of them. The do/while wrapper makes it a single statement.
#define CORVANE_JSON_TRY(expr)                      \
  do {                                              \
    if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error()); \
  } while (0)

// A point is {"x", "y"} or the two-element array [x, y].
FieldReadResult read(const NamedJson& j, NormalizedPoint& out) {
  if (j.is_array()) {
    // The length must be settled before j[0] and j[1], because indexing a const JSON array does no
    // bounds check. Three numbers give "invalid length 3, expected struct NormalizedPoint with 2
    // elements".
    if (j.size() != 2) return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected struct NormalizedPoint with 2 elements");
    CORVANE_JSON_TRY(read(j[0], out.x));
    CORVANE_JSON_TRY(read(j[1], out.y));
    return {};
  }
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct NormalizedPoint"));
  Fields f(j);
  CORVANE_JSON_TRY(f.required("x", out.x));
  CORVANE_JSON_TRY(f.required("y", out.y));
  return {};
}

}  // namespace

// Scans the table and casts the matching index back to the enumeration, the inverse of name_of:
// "rotate180" is at index 3 and gives the enumerator with value 3. The text "cpu" for
// CameraInferenceBackend gives "unknown variant `cpu`, expected `hailo` or `ncnn`".
template <class E>
std::expected<E, std::string> from_name(std::string_view text) {
  const auto& names = Names<E>::v;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::unexpected("unknown variant `" + std::string(text) + "`, " + expected_list(names));
}

// The header only declares from_name, so other source files link against these instantiations. A
// new enumeration needs a Names table above and a line here.
template std::expected<PuzzleBackgroundKind, std::string> from_name<PuzzleBackgroundKind>(std::string_view);
template std::expected<DeviceOrientation, std::string> from_name<DeviceOrientation>(std::string_view);
template std::expected<CameraAvailability, std::string> from_name<CameraAvailability>(std::string_view);
template std::expected<CameraInferenceBackend, std::string> from_name<CameraInferenceBackend>(std::string_view);
template std::expected<SensorUnavailableReason, std::string> from_name<SensorUnavailableReason>(std::string_view);
template std::expected<TouchSensorCalibrationKind, std::string> from_name<TouchSensorCalibrationKind>(
    std::string_view);
template std::expected<WebRtcSdpType, std::string> from_name<WebRtcSdpType>(std::string_view);
template std::expected<CameraStreamStatus, std::string> from_name<CameraStreamStatus>(std::string_view);
template std::expected<CameraStreamSignalKind, std::string> from_name<CameraStreamSignalKind>(std::string_view);

std::string_view to_name(PuzzleBackgroundKind v) noexcept { return name_of(v); }
std::string_view to_name(DeviceOrientation v) noexcept { return name_of(v); }
std::string_view to_name(CameraAvailability v) noexcept { return name_of(v); }
std::string_view to_name(CameraInferenceBackend v) noexcept { return name_of(v); }
std::string_view to_name(SensorUnavailableReason v) noexcept { return name_of(v); }
std::string_view to_name(TouchSensorCalibrationKind v) noexcept { return name_of(v); }
std::string_view to_name(WebRtcSdpType v) noexcept { return name_of(v); }
std::string_view to_name(CameraStreamStatus v) noexcept { return name_of(v); }
std::string_view to_name(CameraStreamSignalKind v) noexcept { return name_of(v); }

// The name is copied into the JSON value, and a value outside its table is written as an empty
// string. SensorUnavailableReason has no overload here; reading_json writes its name directly.
NamedJson to_named_json(PuzzleBackgroundKind v) { return std::string(name_of(v)); }
NamedJson to_named_json(DeviceOrientation v) { return std::string(name_of(v)); }
NamedJson to_named_json(CameraAvailability v) { return std::string(name_of(v)); }
NamedJson to_named_json(CameraInferenceBackend v) { return std::string(name_of(v)); }
NamedJson to_named_json(TouchSensorCalibrationKind v) { return std::string(name_of(v)); }
NamedJson to_named_json(WebRtcSdpType v) { return std::string(name_of(v)); }
NamedJson to_named_json(CameraStreamStatus v) { return std::string(name_of(v)); }
NamedJson to_named_json(CameraStreamSignalKind v) { return std::string(name_of(v)); }

// The first two states are bare strings, while a battery is an object tagged with its name: a
// percent of 80 gives {"Battery": {"percent": 80}}. Consumers therefore have to test for a string
// before looking for a key.
NamedJson to_named_json(const BatteryStatus& v) {
  if (std::holds_alternative<battery_status::Unknown>(v)) return "Unknown";
  if (std::holds_alternative<battery_status::NoBattery>(v)) return "NoBattery";
  NamedJson inner = NamedJson::object();
  // std::get throws if the variant holds something else, so a new alternative needs its own branch
  // before this line.
  inner["percent"] = std::get<battery_status::Battery>(v).percent;
  NamedJson out = NamedJson::object();
  out["Battery"] = std::move(inner);
  return out;
}

NamedJson to_named_json(const WifiSignal& v) {
  NamedJson out = NamedJson::object();
  out["dbm"] = v.dbm;
  return out;
}

// Unset capabilities appear as null rather than being left out, so the set of keys is the same for
// each device.
NamedJson to_named_json(const DeviceCapabilities& v) {
  NamedJson out = NamedJson::object();
  out["rfid_readers"] = opt_json(v.rfid_readers);
  out["switches"] = opt_json(v.switches);
  out["touch_sensors"] = opt_json(v.touch_sensors);
  out["camera"] = opt_json(v.camera);
  out["camera_inference_backend"] = opt_json(v.camera_inference_backend);
  out["audio_outputs"] = opt_json(v.audio_outputs);
  return out;
}

NamedJson to_named_json(const DeviceUsageState& v) {
  NamedJson out = NamedJson::object();
  out["running_experience"] = opt_json(v.running_experience);
  out["running_experience_owner"] = opt_json(v.running_experience_owner);
  out["room_display_owner"] = opt_json(v.room_display_owner);
  out["room_display_room_id"] = opt_json(v.room_display_room_id);
  out["usage_version"] = v.usage_version;
  return out;
}

namespace {

// These overloads let reading_json stay generic over the sample type; a new sample type needs one
// here, ahead of that template.
NamedJson sample_value(const std::optional<std::string>& v) { return opt_json(v); }
NamedJson sample_value(bool v) { return v; }
NamedJson sample_value(const TouchPoints& v) {
  NamedJson out = NamedJson::array();
  for (bool b : v) out.push_back(b);
  return out;
}

// Writes exactly one key, which tells the two cases apart: {"ready": {"generation": 7, "value":
// true}} or {"unavailable": "stalled"}. An empty optional string in a sample gives a ready reading
// with a null value, which is distinct from unavailable.
template <class T>
NamedJson reading_json(const SensorReading<T>& r) {
  NamedJson out = NamedJson::object();
  if (const auto* s = std::get_if<SensorSample<T>>(&r)) {
    NamedJson ready = NamedJson::object();
    ready["generation"] = s->generation;
    ready["value"] = sample_value(s->value);
    out["ready"] = std::move(ready);
  } else {
    out["unavailable"] = std::string(name_of(std::get<SensorUnavailableReason>(r)));
  }
  return out;
}

// std::map iterates in key order and ordered_json keeps it, so the ids come out sorted. An empty
// map gives {} rather than null.
template <class T>
NamedJson readings_json(const std::map<std::string, SensorReading<T>>& m) {
  NamedJson out = NamedJson::object();
  for (const auto& [id, r] : m) out[id] = reading_json(r);
  return out;
}

}  // namespace

NamedJson to_named_json(const SensorSnapshot& v) {
  NamedJson out = NamedJson::object();
  out["revision"] = v.revision;
  out["rfid"] = readings_json(v.rfid);
  out["switches"] = readings_json(v.switches);
  out["touch"] = readings_json(v.touch);
  return out;
}

NamedJson to_named_json(const TouchSensorPointState& v) {
  NamedJson out = NamedJson::object();
  out["filtered"] = v.filtered;
  out["touched"] = v.touched;
  return out;
}

NamedJson to_named_json(const TouchSensorThresholds& v) {
  NamedJson out = NamedJson::object();
  out["touch"] = v.touch;
  out["release"] = v.release;
  return out;
}

NamedJson to_named_json(const TouchSensorPointCalibration& v) {
  NamedJson out = NamedJson::object();
  out["released"] = v.released;
  out["touched"] = v.touched;
  out["thresholds"] = to_named_json(v.thresholds);
  return out;
}

NamedJson to_named_json(const TouchSensorState& v) {
  NamedJson out = NamedJson::object();
  out["sensor_id"] = v.sensor_id;
  out["topology_version"] = v.topology_version;
  out["sample_id"] = v.sample_id;
  // Starting from array() matters: a default-constructed value is null, so an empty list would
  // otherwise be written as null instead of []. Elements keep their stored order.
  NamedJson points = NamedJson::array();
  for (const auto& p : v.points) points.push_back(to_named_json(p));
  out["points"] = std::move(points);
  NamedJson cals = NamedJson::array();
  for (const auto& c : v.calibrations) cals.push_back(to_named_json(c));
  out["calibrations"] = std::move(cals);
  return out;
}

NamedJson to_named_json(const FaceData& v) {
  NamedJson out = NamedJson::object();
  out["x"] = v.x;
  out["y"] = v.y;
  out["distance"] = v.distance;
  // This key is camel case, unlike the others here; consumers look it up by this exact spelling.
  out["trackingId"] = opt_json(v.trackingId);
  return out;
}

NamedJson to_named_json(const WebRtcSessionDescription& v) {
  NamedJson out = NamedJson::object();
  out["sdp_type"] = std::string(name_of(v.sdp_type));
  out["sdp"] = v.sdp;
  return out;
}

NamedJson to_named_json(const WebRtcIceCandidate& v) {
  NamedJson out = NamedJson::object();
  out["candidate"] = v.candidate;
  out["sdp_m_line_index"] = v.sdp_m_line_index;
  out["sdp_mid"] = opt_json(v.sdp_mid);
  return out;
}

NamedJson to_named_json(const CameraStreamState& v) {
  NamedJson out = NamedJson::object();
  out["status"] = std::string(name_of(v.status));
  out["reason"] = opt_json(v.reason);
  return out;
}

// All three payload keys are written each time, with null for the unset ones. Which of them are
// filled depends on the optionals alone, not on kind.
NamedJson to_named_json(const CameraStreamSignalEvent& v) {
  NamedJson out = NamedJson::object();
  out["kind"] = std::string(name_of(v.kind));
  // The explicit NamedJson(nullptr) gives both arms of the conditional the same type.
  out["offer"] = v.offer ? to_named_json(*v.offer) : NamedJson(nullptr);
  out["candidate"] = v.candidate ? to_named_json(*v.candidate) : NamedJson(nullptr);
  out["state"] = v.state ? to_named_json(*v.state) : NamedJson(nullptr);
  return out;
}

NamedJson to_named_json(const ImageBounds& v) {
  NamedJson out = NamedJson::object();
  out["x"] = v.x;
  out["y"] = v.y;
  out["width"] = v.width;
  out["height"] = v.height;
  return out;
}

// Writes only the object form, although the matching read also accepts [x, y].
NamedJson to_named_json(const NormalizedPoint& v) {
  NamedJson out = NamedJson::object();
  out["x"] = v.x;
  out["y"] = v.y;
  return out;
}

NamedJson to_named_json(const NormalizedPolygonSelection& v) {
  NamedJson points = NamedJson::array();
  for (const auto& p : v.points) points.push_back(to_named_json(p));
  NamedJson out = NamedJson::object();
  out["points"] = std::move(points);
  return out;
}

NamedJson to_named_json(const Room& v) {
  NamedJson out = NamedJson::object();
  out["name"] = v.name;
  out["experience_ids"] = v.experience_ids;
  out["archived"] = v.archived;
  out["background_image_data"] = opt_json(v.background_image_data);
  out["background_image_name"] = opt_json(v.background_image_name);
  out["background_color"] = v.background_color;
  out["experience_color"] = v.experience_color;
  out["room_text_color"] = v.room_text_color;
  out["experience_text_color"] = v.experience_text_color;
  out["scale_background"] = v.scale_background;
  return out;
}

// Requests the ten fields in the order in which to_named_json writes them. Keep the two in step,
// since values in the array form have no keys to identify them.
std::expected<Room, std::string> read_record(const Json& j, std::type_identity<Room>) {
  corvane::FieldReader r(j, "Room");
  Room room;
  room.name = r.required<std::string>("name");
  room.experience_ids = r.required<std::vector<std::string>>("experience_ids");
  room.archived = r.required<bool>("archived");
  room.background_image_data = r.optional<std::string>("background_image_data");
  room.background_image_name = r.optional<std::string>("background_image_name");
  room.background_color = r.required<std::string>("background_color");
  room.experience_color = r.required<std::string>("experience_color");
  // The two text colours may be absent and then become "#dedede"; the other two colours are
  // required.
  room.room_text_color = r.with_default<std::string>("room_text_color", "#dedede");
  room.experience_text_color = r.with_default<std::string>("experience_text_color", "#dedede");
  room.scale_background = r.required<bool>("scale_background");
  // The calls above test no result themselves; finish() yields either the completed room or the
  // error.
  return r.finish(std::move(room));
}

std::expected<Room, std::string> room_from_named_json(const NamedJson& j) {
  // The empty type_identity argument only selects the overload, because functions cannot be
  // overloaded on return type alone.
  return read_record(j, std::type_identity<Room>{});
}

// Reads back what the matching to_named_json writes. sdp_type is read first, so when both fields
// are bad its message is the one returned.
std::expected<WebRtcSessionDescription, std::string> session_description_from_named_json(const NamedJson& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct WebRtcSessionDescription"));
  WebRtcSessionDescription d;
  Fields f(j);
  CORVANE_JSON_TRY(f.required("sdp_type", d.sdp_type));
  CORVANE_JSON_TRY(f.required("sdp", d.sdp));
  return d;
}

std::expected<WebRtcIceCandidate, std::string> ice_candidate_from_named_json(const NamedJson& j) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct WebRtcIceCandidate"));
  WebRtcIceCandidate c;
  Fields f(j);
  CORVANE_JSON_TRY(f.required("candidate", c.candidate));
  CORVANE_JSON_TRY(f.required("sdp_m_line_index", c.sdp_m_line_index));
  // Null and a missing key both read as empty, which matches the null written for an unset
  // sdp_mid.
  CORVANE_JSON_TRY(f.optional("sdp_mid", c.sdp_mid));
  return c;
}

std::expected<NormalizedPolygonSelection, std::string> polygon_selection_from_named_json(const NamedJson& j) {
  NormalizedPolygonSelection s;
  // The one-element array form carries the points array alone.
  if (j.is_array()) {
    // The outer array wraps the list of points: [[[0,0],[1,0],[1,1]]] has size 1 and gives three
    // points. A bare list such as [[0,0],[1,0]] has size 2 and is refused with "invalid length 2".
    if (j.size() != 1)
      return std::unexpected("invalid length " + std::to_string(j.size()) +
                             ", expected struct NormalizedPolygonSelection with 1 element");
    CORVANE_JSON_TRY(read(j[0], s.points));
    return s;
  }
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct NormalizedPolygonSelection"));
  Fields f(j);
  CORVANE_JSON_TRY(f.required("points", s.points));
  return s;
}

}  // namespace corvane::shared
