// The fixed table of commands: names, argument keys, how each runs.
#include <algorithm>
#include <array>

#include "app/commands.hpp"

namespace corvane::app {
namespace {

// One argument key as a row writes it; a trailing '?' marks a key the page may leave out.
template <std::size_t N>
struct Key {
  // The array is public and held by value because a class type can be a template parameter only if
  // its members are public; that is what lets a row write keys<"email"> with a plain literal.
  char text[N];
  // N counts the literal's closing NUL, which is copied too: "email" gives N = 6. The constructor
  // is deliberately implicit, so a literal converts to a Key inside a template argument list.
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  // The last visible character sits at N - 2, just before the NUL. The N > 1 test keeps an empty
  // literal from indexing before the array.
  constexpr bool optional() const { return N > 1 && text[N - 2] == '?'; }
  // Drops the NUL and, if present, the mark: "password?" has N = 10, so the view is 10 - 1 - 1 = 8
  // characters, "password". The view points into this object, which is sound for KeyList because a
  // template argument of class type has static storage.
  constexpr std::string_view view() const { return {text, N - 1 - (optional() ? 1 : 0)}; }
};

// A row's argument keys, in the order its body takes them.
template <Key... Keys>
struct KeyList {
  // The optional mask has 32 bits. With a 33rd key the shifted bit would have become 0 and that
  // key's '?' would be lost without notice.
  static_assert(sizeof...(Keys) <= 32, "a row names at most 32 keys");
  static constexpr std::array<std::string_view, sizeof...(Keys)> names{Keys.view()...};
  // Bit i belongs to names[i], since a comma fold runs left to right and shifts once per key. For
  // "experienceId", "cursor?", "lineageId?" the bits are 1, 2 and 4, and the mask becomes 2 | 4 =
  // 6. An empty list gives 0.
  static constexpr std::uint32_t optional = [] {
    std::uint32_t mask = 0, bit = 1;
    ((mask |= Keys.optional() ? bit : 0u, bit <<= 1), ...);
    return mask;
  }();
};
template <Key... Keys>
constexpr KeyList<Keys...> keys{};

// The KeyList argument is passed for its type alone. The span stored in the row refers to that
// type's static names array, so it stays valid as long as the program runs, even though the
// argument itself is gone after the call.
template <Key... Keys>
constexpr CommandSpec row(std::string_view name, CommandRuns runs, KeyList<Keys...>, bool binary = false) {
  return {name, runs, KeyList<Keys...>::names, binary, KeyList<Keys...>::optional};
}

// A sync body runs on the thread that calls dispatch_command and delays its return; an async body
// runs in a spawned task. The choice also decides which of install_sync and install_async accepts
// the name.
constexpr CommandRuns S = CommandRuns::sync;
constexpr CommandRuns A = CommandRuns::async;

// Keep the size equal to the number of rows: too many rows fail to compile, but too few would
// leave rows with an empty name that find_command("") would match. Key order matters as well,
// because bodies take their arguments by position and mismatches() compares them by index.
const std::array<CommandSpec, 97> kTable{{
    row("get_controller_data_dir", S, keys<>),
    row("get_controller_id", S, keys<>),
    row("record_frontend_log", S, keys<"record">),
    row("get_settings", A, keys<>, true),
    row("update_preferences", A, keys<"requireDevice", "showUnavailableDevicesRoomMenu">),
    row("auth_go_online", A, keys<"password?">),
    row("auth_initialize", A, keys<>),
    row("auth_login", A, keys<"email", "password", "staySignedIn">),
    row("auth_logout", A, keys<>),
    row("auth_poll", A, keys<>),
    // The sign-in page asks it to say "Offline: the cloud can't be reached." before anyone is
    // signed in, when no session's mode can tell.
    row("auth_cloud_reachable", A, keys<>),
    row("auth_request_password_recovery", A, keys<"email">),
    row("auth_resend_verification", A, keys<>),
    row("auth_retry_verification", A, keys<>),
    row("auth_remove_account", A, keys<"userId">),
    row("auth_select_account", A, keys<"userId", "password?">),
    row("auth_switch_account", A, keys<>),
    row("validate_repeat_connection", S, keys<"nodes", "edges", "connection">),
    row("validate_repeat_edges", S, keys<"nodes", "edges">),
    row("ensure_all_raspberry_pis_connected", A, keys<>),
    row("ensure_raspberry_pi_connected", A, keys<"deviceId">),
    row("get_running_experiences", A, keys<>),
    row("get_workflow_runtime_statuses", A, keys<>),
    row("jump_to_step", A, keys<"stepId", "expectedRunId", "expectedExperienceId">),
    row("lock_experience_devices", A, keys<"experienceId", "sourceDeviceId?", "nodes", "edges">),
    // A task, not run where the call arrives: the start first switches the run's plugs off, a
    // wait on the network that must not hold the window's thread.
    row("start_workflow", A, keys<"nodes", "edges", "experienceId", "runId">),
    row("stop_workflow", S, keys<"expectedRunId", "expectedExperienceId">),
    row("unlock_experience_devices", A, keys<"experienceId", "runId">),
    row("add_room", A, keys<"uuid", "room">),
    row("clear_room_device_map", A, keys<>),
    row("delete_room", A, keys<"uuid">),
    row("get_device_by_room", A, keys<"roomId">),
    row("get_room_assignment_state", A, keys<>),
    row("get_room_by_device", A, keys<"deviceId">),
    row("has_device", A, keys<"deviceId">),
    row("has_room", A, keys<"roomId">),
    row("link_room_device", A, keys<"roomId", "deviceId">),
    row("remove_by_device", A, keys<"deviceId">),
    row("remove_by_room", A, keys<"roomId">),
    row("room_device_map_size", A, keys<>),
    row("save_room_order", A, keys<"orderedIds">),
    row("update_room", A, keys<"uuid", "room">),
    row("connect_device", A, keys<"deviceId", "autoConnect">),
    row("forget_device", A, keys<"deviceId">),
    row("get_device_touch_sensor_state", A, keys<"deviceId">),
    row("get_hash", A, keys<"path">),
    row("identify_device", A, keys<"deviceId">),
    row("is_file_present", A, keys<"experienceId", "runId", "path", "deviceId">),
    row("remove_rfid_tag_name", A, keys<"uidHex">),
    row("set_device_default_screen_text", A, keys<"deviceId", "defaultScreenText">),
    row("set_device_name", A, keys<"deviceId", "newName">),
    row("set_device_orientation", A, keys<"deviceId", "orientation">),
    row("set_device_touch_sensor_point_calibration", A, keys<"deviceId", "sensorId", "pointIndex", "kind", "reading", "expectedTopologyVersion">),
    row("set_rfid_tag_name", A, keys<"uidHex", "name">),
    row("set_shelly_device_display_name", A, keys<"deviceId", "name">),
    row("upload_file", A, keys<"path", "deviceId", "experienceId", "runId">),
    row("add_manual_network", A, keys<"ssid", "password">),
    row("connect_bluetooth_to_network", A, keys<"deviceId", "requestSource?">),
    row("get_available_networks", S, keys<>),
    row("get_current_network", A, keys<>),
    row("get_wifi_scan_snapshot", S, keys<>),
    row("remove_manual_network", A, keys<"ssid">),
    row("select_network", A, keys<"ssid">),
    row("select_network_with_password", A, keys<"ssid", "password">),
    row("add_device_camera_stream_ice_candidate", A, keys<"deviceId", "sessionId", "candidate">),
    row("capture_device_camera_template", A, keys<"deviceId", "sessionId", "selection">),
    row("get_media_preview_url", A, keys<"path">),
    row("poll_device_camera_stream_events", A, keys<"deviceId", "sessionId">),
    row("set_device_camera_focus", A, keys<"deviceId", "focus">),
    row("set_device_camera_inference_backend", A, keys<"deviceId", "backend">),
    row("start_camera_object_rule_feedback", A, keys<"deviceId", "nodeId", "rules", "minimumConfidence", "rulesVersion">),
    row("start_device_camera_stream", A, keys<"deviceId", "sessionId">),
    row("stop_camera_object_rule_feedback", A, keys<"consumerId">),
    row("stop_device_camera_stream", A, keys<"deviceId", "sessionId">),
    row("submit_device_camera_stream_answer", A, keys<"deviceId", "sessionId", "answer">),
    row("update_camera_object_rule_feedback", S, keys<"consumerId", "rules", "minimumConfidence", "rulesVersion">),
    row("create_experience", A, keys<"experienceId", "content">),
    row("save_experience", A, keys<"experienceId", "expectedContentHash", "patch", "reason", "initialized", "viewport">),
    row("save_experience_view", A, keys<"experienceId", "initialized", "viewport">),
    row("window_load", A, keys<>, true),
    row("continue_with_local_experience", A, keys<"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash">),
    row("get_experience_history", A, keys<"experienceId", "cursor?", "lineageId?">),
    row("get_experience_revision", A, keys<"experienceId", "revisionId">, true),
    row("load_local_experience", A, keys<"experienceId", "expectedContentHash", "scopeGeneration">, true),
    row("open_cloud_experience", A, keys<"experienceId", "expectedRevisionId">, true),
    row("refresh_experience_catalog", A, keys<>),
    row("restore_experience_revision", A, keys<"experienceId", "sourceRevisionId", "reviewedCloudRevisionId", "reviewedLocalPreconditionHash">, true),
    row("retry_experience_sync", A, keys<>),
    row("review_experience_versions", A, keys<"experienceId">),
    row("use_cloud_experience", A, keys<"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash">, true),
    row("change_account_role", A, keys<"accountId", "role">),
    row("change_own_password", A, keys<"currentPassword", "newPassword">),
    row("create_account", A, keys<"email", "firstName", "lastName", "password">),
    row("list_accounts", A, keys<"offset", "limit">),
    row("resend_account_verification", A, keys<"accountId">),
    row("retire_account", A, keys<"accountId">),
    row("set_account_password", A, keys<"accountId", "password">),
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

// A linear scan in which the first match wins, so a second row with the same name would never be
// reached. The pointer refers to the static table; callers may keep it, as the asynchronous task
// in dispatch_command does.
const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kTable.begin(), kTable.end(), [&](const CommandSpec& s) { return s.name == name; });
  return it == kTable.end() ? nullptr : &*it;
}

// The prefix decides by name alone, without looking at the table, so naming a new command
// "auth_..." also opens it to signed-out callers. For example, "auth_resend_verification" passes,
// while "resend_account_verification" needs an account scope.
bool is_ungated(std::string_view name) {
  return name.starts_with("auth_") || name == "record_frontend_log" || name == "get_controller_data_dir" ||
         name == "get_controller_id";
}

}  // namespace corvane::app
