// The fixed table of commands: names, argument keys, how each runs.
#include <algorithm>
#include <array>

#include "app/commands.hpp"

namespace corvane::app {
namespace {

using K = std::string_view;
constexpr std::array<K, 1> a2{"record"};
constexpr std::array<K, 2> a4{"requireDevice", "showUnavailableDevicesRoomMenu"};
constexpr std::array<K, 1> a5{"password"};
constexpr std::array<K, 3> a7{"email", "password", "staySignedIn"};
constexpr std::array<K, 1> a10{"email"};
constexpr std::array<K, 1> a13{"userId"};
constexpr std::array<K, 2> a14{"userId", "password"};
constexpr std::array<K, 3> a16{"nodes", "edges", "connection"};
constexpr std::array<K, 2> a17{"nodes", "edges"};
constexpr std::array<K, 1> a19{"deviceId"};
constexpr std::array<K, 3> a22{"stepId", "expectedRunId", "expectedExperienceId"};
constexpr std::array<K, 4> a23{"experienceId", "sourceDeviceId", "nodes", "edges"};
constexpr std::array<K, 4> a24{"nodes", "edges", "experienceId", "runId"};
constexpr std::array<K, 2> a25{"expectedRunId", "expectedExperienceId"};
constexpr std::array<K, 2> a26{"experienceId", "runId"};
constexpr std::array<K, 2> a27{"uuid", "room"};
constexpr std::array<K, 1> a29{"uuid"};
constexpr std::array<K, 1> a30{"roomId"};
constexpr std::array<K, 1> a32{"deviceId"};
constexpr std::array<K, 1> a33{"deviceId"};
constexpr std::array<K, 1> a34{"roomId"};
constexpr std::array<K, 2> a35{"roomId", "deviceId"};
constexpr std::array<K, 1> a36{"deviceId"};
constexpr std::array<K, 1> a37{"roomId"};
constexpr std::array<K, 1> a39{"orderedIds"};
constexpr std::array<K, 2> a40{"uuid", "room"};
constexpr std::array<K, 2> a41{"deviceId", "autoConnect"};
constexpr std::array<K, 1> a42{"deviceId"};
constexpr std::array<K, 1> a43{"deviceId"};
constexpr std::array<K, 1> a44{"path"};
constexpr std::array<K, 1> a45{"deviceId"};
constexpr std::array<K, 4> a46{"experienceId", "runId", "path", "deviceId"};
constexpr std::array<K, 1> a47{"uidHex"};
constexpr std::array<K, 2> a48{"deviceId", "defaultScreenText"};
constexpr std::array<K, 2> a49{"deviceId", "newName"};
constexpr std::array<K, 2> a50{"deviceId", "orientation"};
constexpr std::array<K, 6> a51{"deviceId", "sensorId", "pointIndex", "kind", "reading", "expectedTopologyVersion"};
constexpr std::array<K, 2> a52{"uidHex", "name"};
constexpr std::array<K, 2> a53{"deviceId", "name"};
constexpr std::array<K, 4> a54{"path", "deviceId", "experienceId", "runId"};
constexpr std::array<K, 2> a55{"ssid", "password"};
constexpr std::array<K, 2> a56{"deviceId", "requestSource"};
constexpr std::array<K, 1> a60{"ssid"};
constexpr std::array<K, 1> a61{"ssid"};
constexpr std::array<K, 2> a62{"ssid", "password"};
constexpr std::array<K, 3> a63{"deviceId", "sessionId", "candidate"};
constexpr std::array<K, 3> a64{"deviceId", "sessionId", "selection"};
constexpr std::array<K, 1> a65{"path"};
constexpr std::array<K, 2> a66{"deviceId", "sessionId"};
constexpr std::array<K, 2> a67{"deviceId", "focus"};
constexpr std::array<K, 2> a68{"deviceId", "backend"};
constexpr std::array<K, 5> a69{"deviceId", "nodeId", "rules", "minimumConfidence", "rulesVersion"};
constexpr std::array<K, 2> a70{"deviceId", "sessionId"};
constexpr std::array<K, 1> a71{"consumerId"};
constexpr std::array<K, 2> a72{"deviceId", "sessionId"};
constexpr std::array<K, 3> a73{"deviceId", "sessionId", "answer"};
constexpr std::array<K, 4> a74{"consumerId", "rules", "minimumConfidence", "rulesVersion"};
constexpr std::array<K, 2> a75{"experienceId", "content"};
constexpr std::array<K, 6> a76{"experienceId", "expectedContentHash", "patch", "reason", "initialized", "viewport"};
constexpr std::array<K, 3> a77{"experienceId", "initialized", "viewport"};
constexpr std::array<K, 5> a79{"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash"};
constexpr std::array<K, 3> a80{"experienceId", "cursor", "lineageId"};
constexpr std::array<K, 2> a81{"experienceId", "revisionId"};
constexpr std::array<K, 3> a82{"experienceId", "expectedContentHash", "scopeGeneration"};
constexpr std::array<K, 2> a83{"experienceId", "expectedRevisionId"};
constexpr std::array<K, 4> a85{"experienceId", "sourceRevisionId", "reviewedCloudRevisionId", "reviewedLocalPreconditionHash"};
constexpr std::array<K, 1> a87{"experienceId"};
constexpr std::array<K, 5> a88{"experienceId", "reviewedCloudRevisionId", "reviewedCloudContentHash", "reviewedLocalContentHash", "reviewedLocalPreconditionHash"};
constexpr std::array<K, 2> a89{"accountId", "role"};
constexpr std::array<K, 2> a90{"currentPassword", "newPassword"};
constexpr std::array<K, 4> a91{"email", "firstName", "lastName", "password"};
constexpr std::array<K, 2> a92{"offset", "limit"};
constexpr std::array<K, 1> a93{"accountId"};
constexpr std::array<K, 1> a94{"accountId"};
constexpr std::array<K, 2> a95{"accountId", "password"};

constexpr CommandRuns S = CommandRuns::sync;
constexpr CommandRuns A = CommandRuns::async;

const std::array<CommandSpec, 96> kTable{{
    {"get_controller_data_dir", S, {}},
    {"get_controller_id", S, {}},
    {"record_frontend_log", S, a2},
    {"get_settings", A, {}, true},
    {"update_preferences", A, a4},
    {"auth_go_online", A, a5},
    {"auth_initialize", A, {}},
    {"auth_login", A, a7},
    {"auth_logout", A, {}},
    {"auth_poll", A, {}},
    {"auth_request_password_recovery", A, a10},
    {"auth_resend_verification", A, {}},
    {"auth_retry_verification", A, {}},
    {"auth_remove_account", A, a13},
    {"auth_select_account", A, a14},
    {"auth_switch_account", A, {}},
    {"validate_repeat_connection", S, a16},
    {"validate_repeat_edges", S, a17},
    {"ensure_all_raspberry_pis_connected", A, {}},
    {"ensure_raspberry_pi_connected", A, a19},
    {"get_running_experiences", A, {}},
    {"get_workflow_runtime_statuses", A, {}},
    {"jump_to_step", A, a22},
    {"lock_experience_devices", A, a23},
    {"start_workflow", A, a24},
    {"stop_workflow", S, a25},
    {"unlock_experience_devices", A, a26},
    {"add_room", A, a27},
    {"clear_room_device_map", A, {}},
    {"delete_room", A, a29},
    {"get_device_by_room", A, a30},
    {"get_room_assignment_state", A, {}},
    {"get_room_by_device", A, a32},
    {"has_device", A, a33},
    {"has_room", A, a34},
    {"link_room_device", A, a35},
    {"remove_by_device", A, a36},
    {"remove_by_room", A, a37},
    {"room_device_map_size", A, {}},
    {"save_room_order", A, a39},
    {"update_room", A, a40},
    {"connect_device", A, a41},
    {"forget_device", A, a42},
    {"get_device_touch_sensor_state", A, a43},
    {"get_hash", A, a44},
    {"identify_device", A, a45},
    {"is_file_present", A, a46},
    {"remove_rfid_tag_name", A, a47},
    {"set_device_default_screen_text", A, a48},
    {"set_device_name", A, a49},
    {"set_device_orientation", A, a50},
    {"set_device_touch_sensor_point_calibration", A, a51},
    {"set_rfid_tag_name", A, a52},
    {"set_shelly_device_display_name", A, a53},
    {"upload_file", A, a54},
    {"add_manual_network", A, a55},
    {"connect_bluetooth_to_network", A, a56},
    {"get_available_networks", S, {}},
    {"get_current_network", A, {}},
    {"get_wifi_scan_snapshot", S, {}},
    {"remove_manual_network", A, a60},
    {"select_network", A, a61},
    {"select_network_with_password", A, a62},
    {"add_device_camera_stream_ice_candidate", A, a63},
    {"capture_device_camera_template", A, a64},
    {"get_media_preview_url", A, a65},
    {"poll_device_camera_stream_events", A, a66},
    {"set_device_camera_focus", A, a67},
    {"set_device_camera_inference_backend", A, a68},
    {"start_camera_object_rule_feedback", A, a69},
    {"start_device_camera_stream", A, a70},
    {"stop_camera_object_rule_feedback", A, a71},
    {"stop_device_camera_stream", A, a72},
    {"submit_device_camera_stream_answer", A, a73},
    {"update_camera_object_rule_feedback", S, a74},
    {"create_experience", A, a75},
    {"save_experience", A, a76},
    {"save_experience_view", A, a77},
    {"window_load", A, {}, true},
    {"continue_with_local_experience", A, a79},
    {"get_experience_history", A, a80},
    {"get_experience_revision", A, a81, true},
    {"load_local_experience", A, a82, true},
    {"open_cloud_experience", A, a83, true},
    {"refresh_experience_catalog", A, {}},
    {"restore_experience_revision", A, a85, true},
    {"retry_experience_sync", A, {}},
    {"review_experience_versions", A, a87},
    {"use_cloud_experience", A, a88, true},
    {"change_account_role", A, a89},
    {"change_own_password", A, a90},
    {"create_account", A, a91},
    {"list_accounts", A, a92},
    {"resend_account_verification", A, a93},
    {"retire_account", A, a94},
    {"set_account_password", A, a95},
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
