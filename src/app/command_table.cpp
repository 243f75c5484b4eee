// The fixed table of commands: names, argument keys, how each runs.
#include <algorithm>
#include <array>

#include "app/commands.hpp"

namespace corvane::app {
namespace {

// A row's argument keys, in the order its body takes them.
template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};
template <Key... Keys>
constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};

constexpr CommandRuns S = CommandRuns::sync;
constexpr CommandRuns A = CommandRuns::async;

const std::array<CommandSpec, 97> kTable{{
    {"get_controller_data_dir", S, {}},
    {"get_controller_id", S, {}},
    {"record_frontend_log", S, keys<"record">},
    {"get_settings", A, {}, true},
    {"update_preferences", A, keys<"requireDevice", "showUnavailableDevicesRoomMenu">},
    {"auth_go_online", A, keys<"password">},
    {"auth_initialize", A, {}},
    {"auth_login", A, keys<"email", "password", "staySignedIn">},
    {"auth_logout", A, {}},
    {"auth_poll", A, {}},
    // The sign-in page asks it to say "Offline: the cloud can't be reached." before anyone is
    // signed in, when no session's mode can tell.
    {"auth_cloud_reachable", A, {}},
    {"auth_request_password_recovery", A, keys<"email">},
    {"auth_resend_verification", A, {}},
    {"auth_retry_verification", A, {}},
    {"auth_remove_account", A, keys<"userId">},
    {"auth_select_account", A, keys<"userId", "password">},
    {"auth_switch_account", A, {}},
    {"validate_repeat_connection", S, keys<"nodes", "edges", "connection">},
    {"validate_repeat_edges", S, keys<"nodes", "edges">},
    {"ensure_all_raspberry_pis_connected", A, {}},
    {"ensure_raspberry_pi_connected", A, keys<"deviceId">},
    {"get_running_experiences", A, {}},
    {"get_workflow_runtime_statuses", A, {}},
    {"jump_to_step", A, keys<"stepId", "expectedRunId", "expectedExperienceId">},
    {"lock_experience_devices", A, keys<"experienceId", "sourceDeviceId", "nodes", "edges">},
    // A task, not run where the call arrives: the start first switches the run's plugs off, a
    // wait on the network that must not hold the window's thread.
    {"start_workflow", A, keys<"nodes", "edges", "experienceId", "runId">},
    {"stop_workflow", S, keys<"expectedRunId", "expectedExperienceId">},
    {"unlock_experience_devices", A, keys<"experienceId", "runId">},
    {"add_room", A, keys<"uuid", "room">},
    {"clear_room_device_map", A, {}},
    {"delete_room", A, keys<"uuid">},
    {"get_device_by_room", A, keys<"roomId">},
    {"get_room_assignment_state", A, {}},
    {"get_room_by_device", A, keys<"deviceId">},
    {"has_device", A, keys<"deviceId">},
    {"has_room", A, keys<"roomId">},
    {"link_room_device", A, keys<"roomId", "deviceId">},
    {"remove_by_device", A, keys<"deviceId">},
    {"remove_by_room", A, keys<"roomId">},
    {"room_device_map_size", A, {}},
    {"save_room_order", A, keys<"orderedIds">},
    {"update_room", A, keys<"uuid", "room">},
    {"connect_device", A, keys<"deviceId", "autoConnect">},
    {"forget_device", A, keys<"deviceId">},
    {"get_device_touch_sensor_state", A, keys<"deviceId">},
    {"get_hash", A, keys<"path">},
    {"identify_device", A, keys<"deviceId">},
    {"is_file_present", A, keys<"experienceId", "runId", "path", "deviceId">},
    {"remove_rfid_tag_name", A, keys<"uidHex">},
    {"set_device_default_screen_text", A, keys<"deviceId", "defaultScreenText">},
    {"set_device_name", A, keys<"deviceId", "newName">},
    {"set_device_orientation", A, keys<"deviceId", "orientation">},
    {"set_device_touch_sensor_point_calibration", A, keys<"deviceId", "sensorId", "pointIndex", "kind", "reading", "expectedTopologyVersion">},
    {"set_rfid_tag_name", A, keys<"uidHex", "name">},
    {"set_shelly_device_display_name", A, keys<"deviceId", "name">},
    {"upload_file", A, keys<"path", "deviceId", "experienceId", "runId">},
    {"add_manual_network", A, keys<"ssid", "password">},
    {"connect_bluetooth_to_network", A, keys<"deviceId", "requestSource">},
    {"get_available_networks", S, {}},
    {"get_current_network", A, {}},
    {"get_wifi_scan_snapshot", S, {}},
    {"remove_manual_network", A, keys<"ssid">},
    {"select_network", A, keys<"ssid">},
    {"select_network_with_password", A, keys<"ssid", "password">},
    {"add_device_camera_stream_ice_candidate", A, keys<"deviceId", "sessionId", "candidate">},
    {"capture_device_camera_template", A, keys<"deviceId", "sessionId", "selection">},
    {"get_media_preview_url", A, keys<"path">},
    {"poll_device_camera_stream_events", A, keys<"deviceId", "sessionId">},
    {"set_device_camera_focus", A, keys<"deviceId", "focus">},
    {"set_device_camera_inference_backend", A, keys<"deviceId", "backend">},
    {"start_camera_object_rule_feedback", A, keys<"deviceId", "nodeId", "rules", "minimumConfidence", "rulesVersion">},
    {"start_device_camera_stream", A, keys<"deviceId", "sessionId">},
    {"stop_camera_object_rule_feedback", A, keys<"consumerId">},
    {"stop_device_camera_stream", A, keys<"deviceId", "sessionId">},
    {"submit_device_camera_stream_answer", A, keys<"deviceId", "sessionId", "answer">},
    {"update_camera_object_rule_feedback", S, keys<"consumerId", "rules", "minimumConfidence", "rulesVersion">},
    {"create_experience", A, keys<"experienceId", "content">},
    {"save_experience", A, keys<"experienceId", "expectedContentHash", "patch", "reason", "initialized", "viewport">},
    {"save_experience_view", A, keys<"experienceId", "initialized", "viewport">},
    {"window_load", A, {}, true},
    {"continue_with_local_experience", A, keys<"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash">},
    {"get_experience_history", A, keys<"experienceId", "cursor", "lineageId">},
    {"get_experience_revision", A, keys<"experienceId", "revisionId">, true},
    {"load_local_experience", A, keys<"experienceId", "expectedContentHash", "scopeGeneration">, true},
    {"open_cloud_experience", A, keys<"experienceId", "expectedRevisionId">, true},
    {"refresh_experience_catalog", A, {}},
    {"restore_experience_revision", A, keys<"experienceId", "sourceRevisionId", "reviewedCloudRevisionId", "reviewedLocalPreconditionHash">, true},
    {"retry_experience_sync", A, {}},
    {"review_experience_versions", A, keys<"experienceId">},
    {"use_cloud_experience", A, keys<"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash">, true},
    {"change_account_role", A, keys<"accountId", "role">},
    {"change_own_password", A, keys<"currentPassword", "newPassword">},
    {"create_account", A, keys<"email", "firstName", "lastName", "password">},
    {"list_accounts", A, keys<"offset", "limit">},
    {"resend_account_verification", A, keys<"accountId">},
    {"retire_account", A, keys<"accountId">},
    {"set_account_password", A, keys<"accountId", "password">},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  auto it = std::find_if(kTable.begin(), kTable.end(), [&](const CommandSpec& s) { return s.name == name; });
  return it == kTable.end() ? nullptr : &*it;
}

bool is_ungated(std::string_view name) {
  return name.starts_with("auth_") || name == "record_frontend_log" || name == "get_controller_data_dir" ||
         name == "get_controller_id";
}

}  // namespace corvane::app
