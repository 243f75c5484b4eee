#pragma once
// Every event the back end sends to the page through the shell, by the name the page listens
// for; a name is written here and nowhere else. The page's table of the same events and their
// payloads is frontend/src/lib/service/events.ts: the window tests fail on an event, or a
// payload field, that it does not know.
#include <string_view>

namespace corvane::page_events {

// Sign-in: the auth snapshot (auth/auth_manager.cpp).
inline constexpr std::string_view kAuthStateChanged = "auth-state-changed";
// Device list and radio (app/frontend.cpp).
inline constexpr std::string_view kDevicesUpdated = "devices-updated";
inline constexpr std::string_view kBluetoothDevicesUpdated = "bluetooth-devices-updated";
inline constexpr std::string_view kBleOperationBusyChanged = "ble-operation-busy-changed";
inline constexpr std::string_view kDeviceLifecycleNotify = "device-lifecycle-notify";
inline constexpr std::string_view kBluetoothAdapterState = "bluetooth-adapter-state";
// The remembered-device snapshot (storage::to_json of RememberedDevicesSnapshot).
inline constexpr std::string_view kAutoconnectUpdated = "autoconnect-updated";
// Notices the page shows as toasts: one JSON string each.
inline constexpr std::string_view kErrorNotify = "error-notify";
inline constexpr std::string_view kConnectNotify = "connect-notify";
// Experiences: the local store's status (experience_storage), the cloud state and a replaced
// record (sync/experience_sync.cpp).
inline constexpr std::string_view kExperienceLocalStatus = "experience-local-status";
inline constexpr std::string_view kExperienceCloudState = "experience-cloud-state";
inline constexpr std::string_view kExperienceRecordReplaced = "experience-record-replaced";
// Rooms: every room's assignment state (rooms/room_state.cpp).
inline constexpr std::string_view kRoomAssignmentStateUpdated = "room-assignment-state-updated";
// Network: the Wi-Fi scan snapshot and the console's own connection (network/).
inline constexpr std::string_view kWifiScanUpdate = "wifi-scan-update";
inline constexpr std::string_view kCurrentNetworkUpdate = "current-network-update";
// Media upload progress (device_management/media_transfer.cpp).
inline constexpr std::string_view kUpdateUploadPercentage = "update_upload_percentage";
// Cameras: rule feedback (cameras/camera_rule_feedback.cpp) and a device's stream signalling
// (devices/controller_service.cpp).
inline constexpr std::string_view kCameraObjectRuleFeedback = "camera-object-rule-feedback";
inline constexpr std::string_view kCameraStreamOffer = "camera-stream-offer";
inline constexpr std::string_view kCameraStreamIceCandidate = "camera-stream-ice-candidate";
inline constexpr std::string_view kCameraStreamState = "camera-stream-state";
// Runs: a device asking for a start (devices/controller_service.cpp), the run's own events
// (runs/run_control.cpp, experience/run_task.cpp) and the engine's (experience/engine_types.cpp).
inline constexpr std::string_view kStartWorkflow = "start-workflow";
inline constexpr std::string_view kWorkflowStarted = "workflow-started";
inline constexpr std::string_view kWorkflowStopped = "workflow-stopped";
inline constexpr std::string_view kTimerStateChanged = "timer-state-changed";
inline constexpr std::string_view kStepStarted = "step-started";
inline constexpr std::string_view kStepFinished = "step-finished";
inline constexpr std::string_view kRepeatFired = "repeat-fired";
inline constexpr std::string_view kRepeatCountersUpdated = "repeat-counters-updated";

}  // namespace corvane::page_events
