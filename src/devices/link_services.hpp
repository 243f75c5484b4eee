#pragma once
// What the device links need of the subsystems around them, as replaceable services: each
// module that owns one fills its slots (the program calls every module's fill), and the start
// refuses while a slot stays empty. Tests fill theirs with stand-ins.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/disconnect_reasons.hpp"
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"
#include "shared/messages.hpp"
#include "storage/settings_records.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::devices {

// What the console's service handler of one link is given (its ControllerServer).
struct ControllerServer {
  std::shared_ptr<app::Application> app;
  app::DeviceEntry record;
  std::shared_ptr<app::CameraBackendState> camera_backend;
  std::uint64_t connection_number = 0;
  // Fired once the device's identity check has passed. Until then a request the device sends
  // waits: anything answering at the device's address could send one.
  CancellationSignal identity_passed;
};

struct ShellyAttempt {
  app::DeviceEntry record;
  std::optional<app::ForcedDisconnectReceiver>* forced_disconnect = nullptr;  // the task's receiver
  std::shared_ptr<app::Application> app;
  SteadyTime attempt_start{};
  DeviceConnectionMode mode = DeviceConnectionMode::Normal;
};

// A stored experience as the room selector reads it.
struct ExperienceContent {
  std::string name;
  std::string start_message;
  std::optional<std::string> label;
  Json nodes = Json::array();
  Json edges = Json::array();
};
// Experience identifier to content.
using ExperienceListing = std::map<std::string, ExperienceContent>;

enum class RequestSource : std::uint8_t { unknown, device_button, ensure_device, ensure_all_devices };
std::string_view to_string(RequestSource source) noexcept;

// The slots' types.
// The console's service: one call per device request, each in its own task.
using ControllerHandler = std::function<Task<shared::ControllerServiceResponse>(
    std::shared_ptr<ControllerServer>, shared::CallContext, shared::ControllerServiceRequest)>;
using RoomDisplayRefresh = std::function<void(app::Application&)>;
using RoomAssignmentReconcile =
    std::function<void(app::Application&, const std::string& device_id, const std::string& reason)>;
using DeviceChangeBroadcast = std::function<void(app::Application&, const std::string& device_id)>;
// Runs a Shelly plug's session; the Shelly module gives the WebSocket session.
using ShellySessionRunner = std::function<Task<std::expected<DisconnectReason, ConnectionError>>(ShellyAttempt)>;
// Switches output 0 of a Shelly plug (device id as a run's node writes it) on or off for the step
// of run `run_id`; the error is the text the step logs.
using PlugSwitch = std::function<Task<std::expected<void, std::string>>(
    std::shared_ptr<app::Application>, std::string device_id, bool on, std::string run_id)>;
// Called under the AppState lock for every run when a link is released.
using AudioSessionsFailure =
    std::function<void(app::AppState&, const std::string& device_id, std::uint64_t connection_number)>;
// Completes the waiting background-audio session of this device, connection and audio id in one
// of the runs; called under the AppState lock. True when one matched.
using AudioSessionCompletion =
    std::function<bool(app::AppState&, const std::string& device_id, std::uint64_t connection_number,
                       const std::string& audio_id, const shared::BackgroundAudioResult& result)>;
// The cameras' policy on a status report: waits for it (no lock held) and gives the capabilities
// to apply.
using CameraBackendPolicy = std::function<Task<std::optional<shared::DeviceCapabilities>>(
    std::shared_ptr<ControllerServer>, std::optional<shared::DeviceCapabilities>)>;
// A one-line summary of a text (an SDP, an ICE candidate line), for logs.
using TextSummary = std::function<std::string(std::string_view)>;
// Evaluates the live-feedback consumers of the device with the result and emits their events.
using CameraRuleFeedback =
    std::function<void(app::Application&, const std::string& device_id, const shared::CameraInferenceResult& result,
                       const std::vector<std::uint32_t>& detected_class_ids)>;
// The stored experiences of a scope's location (the storage worker's listing).
using ExperienceLister = std::function<Task<std::expected<ExperienceListing, std::string>>(
    std::shared_ptr<app::Application>, storage::StorageScope)>;
// The active scope ("authentication_required" without one), whether a captured scope is still
// the active one ("stale_scope"), and the scope's preferences.
using ScopeReader = std::function<std::expected<storage::StorageScope, std::string>(app::Application&)>;
using ScopeCheck = std::function<std::expected<void, std::string>(app::Application&, const storage::StorageScope&)>;
using PreferencesReader =
    std::function<std::expected<storage::Preferences, std::string>(app::Application&, const storage::StorageScope&)>;
// The SSID selected in Preferences, or the error text.
using NetworkSsidReader = std::function<Task<std::expected<std::string, std::string>>(std::shared_ptr<app::Application>)>;
using BluetoothConnectOperation = std::function<Task<std::expected<void, std::string>>(
    std::shared_ptr<app::Application>, std::string, RequestSource)>;

// Every slot a module fills, as (type, name), in declaration order. The struct's members and the
// start check are both made from this list, so a slot is checked as soon as it is declared.
#define CORVANE_DEVICE_LINK_SLOTS(SLOT)                               \
  SLOT(ControllerHandler, handle_controller_request)                  \
  SLOT(RoomDisplayRefresh, for_each_room_display)                     \
  SLOT(RoomAssignmentReconcile, schedule_room_assignment_reconcile)   \
  SLOT(DeviceChangeBroadcast, broadcast_device_change)                \
  SLOT(ShellySessionRunner, run_shelly_connection)                    \
  SLOT(PlugSwitch, switch_plug)                                       \
  SLOT(AudioSessionsFailure, fail_audio_sessions)                     \
  SLOT(AudioSessionCompletion, complete_audio_sessions)               \
  SLOT(CameraBackendPolicy, enforce_camera_inference_backend)         \
  SLOT(TextSummary, summarize_sdp)                                    \
  SLOT(TextSummary, summarize_ice_candidate)                          \
  SLOT(CameraRuleFeedback, publish_camera_object_rule_feedback)       \
  SLOT(ExperienceLister, list_experiences)                            \
  SLOT(ScopeReader, current_scope)                                    \
  SLOT(ScopeCheck, require_scope)                                     \
  SLOT(PreferencesReader, read_preferences)                           \
  SLOT(NetworkSsidReader, selected_network_ssid)                      \
  SLOT(BluetoothConnectOperation, run_connect_bluetooth_operation)

struct DeviceLinkServices {
  using ControllerHandler = devices::ControllerHandler;
  // The one certificate TLS devices must present (PEM). No slot of a module: a build without one
  // is told at start-up instead.
  std::string pinned_certificate_pem;
  // One connection at a time runs the records and the clean-up around its attempt. When every
  // device's link ends at once they queue here instead of taking every runtime thread ahead of
  // the page's commands.
  Semaphore connection_turns{1};
#define CORVANE_DEVICE_LINK_SLOT_MEMBER(type, name) type name;
  CORVANE_DEVICE_LINK_SLOTS(CORVANE_DEVICE_LINK_SLOT_MEMBER)
#undef CORVANE_DEVICE_LINK_SLOT_MEMBER
};

// The registered services (registered before any link runs: the start checks it).
const DeviceLinkServices& link_services(app::Application& app);

// The device links' own slots, where empty: the pinned certificate built into the program, the
// console's service, the room displays, the device records, the run records' audio sessions,
// the stored experiences and the scope.
void fill_device_link_services(DeviceLinkServices& services);
// The names of the slots no module filled, in declaration order.
std::vector<std::string_view> empty_link_service_slots(const DeviceLinkServices& services);

// Registers `services` as they are. The first registration stays.
void install_link_services(app::Application& app, DeviceLinkServices services);
// At the start: an error naming every empty slot ("no module filled the device-link slot
// run_shelly_connection"), or naming the record when none is registered.
std::expected<void, std::string> check_link_services(app::Application& app);

// What a TLS device's connection fails with when the build carries no pinned certificate.
inline constexpr std::string_view kNoDeviceCertificateText =
    "This console was built without the device certificate; TLS devices cannot connect.";
// At start-up: one warning when the links have no pinned certificate.
void warn_if_no_device_certificate(app::Application& app);
}  // namespace corvane::devices
