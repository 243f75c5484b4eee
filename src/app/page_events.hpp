#pragma once
// Every event the back end sends to the page through the shell, by the name the page listens
// for; a name is written here and nowhere else. The page's table of the same events and their
// payloads is frontend/src/lib/service/events.ts: the window tests fail on an event, or a
// payload field, that it does not know.
// Each payload's one writer stays beside the record it writes; the comment above a name names it.
#include <string>
#include <string_view>

namespace corvane::page_events {

// Sign-in: the auth snapshot (AuthManager::emit_auth_snapshot, auth/auth_manager.cpp).
inline constexpr std::string_view kAuthStateChanged = "auth-state-changed";
// Device list and radio (app/frontend.cpp: send_devices_updated, send_bluetooth_devices_updated,
// update_ble_operation_busy, emit_device_lifecycle_notification, send_bluetooth_adapter_state).
inline constexpr std::string_view kDevicesUpdated = "devices-updated";
inline constexpr std::string_view kBluetoothDevicesUpdated = "bluetooth-devices-updated";
inline constexpr std::string_view kBleOperationBusyChanged = "ble-operation-busy-changed";
inline constexpr std::string_view kDeviceLifecycleNotify = "device-lifecycle-notify";
inline constexpr std::string_view kBluetoothAdapterState = "bluetooth-adapter-state";
// The remembered-device snapshot (storage::to_json of RememberedDevicesSnapshot, sent by
// app::publish_remembered_devices).
inline constexpr std::string_view kAutoconnectUpdated = "autoconnect-updated";
// Notices the page shows as toasts: one JSON string each, written by notice_payload.
inline constexpr std::string_view kErrorNotify = "error-notify";
inline constexpr std::string_view kConnectNotify = "connect-notify";
std::string notice_payload(std::string_view text);
// Experiences: the local store's status (experience_storage::to_json of its status, sent by
// AppExperienceStoreHost::emit_local_status), the cloud state (ExperienceSyncManager::emit_state)
// and a replaced record (sync::emit_record_replaced).
inline constexpr std::string_view kExperienceLocalStatus = "experience-local-status";
inline constexpr std::string_view kExperienceCloudState = "experience-cloud-state";
inline constexpr std::string_view kExperienceRecordReplaced = "experience-record-replaced";
// Rooms: every room's assignment state (rooms::emit_room_assignment_state).
inline constexpr std::string_view kRoomAssignmentStateUpdated = "room-assignment-state-updated";
// Network: the Wi-Fi scan snapshot (network::publish_wifi_scan_update) and the console's own
// connection (network::publish_current_network).
inline constexpr std::string_view kWifiScanUpdate = "wifi-scan-update";
inline constexpr std::string_view kCurrentNetworkUpdate = "current-network-update";
// What the console knows of the saved-network passwords changed ({scope_generation, revision},
// network/network_commands.cpp: register_network); the page reads the settings again.
inline constexpr std::string_view kNetworkCredentialsUpdated = "network-credentials-updated";
// Media upload progress (device_management::upload_file).
inline constexpr std::string_view kUpdateUploadPercentage = "update_upload_percentage";
// Cameras: rule feedback (cameras::publish_camera_object_rule_feedback) and a device's stream
// signalling (devices/controller_service.cpp: camera_stream_offer_payload and its two siblings).
inline constexpr std::string_view kCameraObjectRuleFeedback = "camera-object-rule-feedback";
inline constexpr std::string_view kCameraStreamOffer = "camera-stream-offer";
inline constexpr std::string_view kCameraStreamIceCandidate = "camera-stream-ice-candidate";
inline constexpr std::string_view kCameraStreamState = "camera-stream-state";
// Runs: a device asking for a start (devices/controller_service.cpp, start_workflow), the run's
// own events (runs/run_control.cpp: start_workflow_inner, forward_timer_state_changes;
// runs::emit_run_stopped) and those made of the engine's (runs::forward_engine_event).
inline constexpr std::string_view kStartWorkflow = "start-workflow";
inline constexpr std::string_view kWorkflowStarted = "workflow-started";
inline constexpr std::string_view kWorkflowStopped = "workflow-stopped";
inline constexpr std::string_view kTimerStateChanged = "timer-state-changed";
inline constexpr std::string_view kStepStarted = "step-started";
inline constexpr std::string_view kStepFinished = "step-finished";
inline constexpr std::string_view kRepeatFired = "repeat-fired";
inline constexpr std::string_view kRepeatCountersUpdated = "repeat-counters-updated";
// A run's start or stop waiting on Shelly plugs (shelly::plugs_waiting_payload), a plug still
// owed its switch-off at its end (shelly::persistent_notice_payload: the page keeps it until the
// operator closes it), and a prop step's plug confirming its switch
// (steps::prop_power_confirmed_payload).
inline constexpr std::string_view kShellyPlugsWaiting = "shelly-plugs-waiting";
inline constexpr std::string_view kPersistentNotice = "persistent-notice";
inline constexpr std::string_view kPropPowerConfirmed = "prop-power-confirmed";

// The events whose payload is the whole of a state the page replaces on receipt: of two still
// on their way to the page, the later one alone tells it everything.
constexpr bool is_state_snapshot(std::string_view event) {
  return event == kDevicesUpdated || event == kBluetoothDevicesUpdated || event == kRoomAssignmentStateUpdated;
}

}  // namespace corvane::page_events
