#pragma once
// The shared, mutable picture of the running console, behind one poisonable mutex.
// Hold the lock only for short, non-waiting work: no await, no event, no I/O under it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/bluetooth_device.hpp"
#include "app/device_entry.hpp"
#include "app/device_table.hpp"
#include "app/devices_wire.hpp"
#include "app/mutation_queue.hpp"
#include "experience/camera_rules.hpp"
#include "experience/engine_types.hpp"
#include "experience/step_context.hpp"
#include "experience/step_registries.hpp"
#include "experience/step_timers.hpp"
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"
#include "foundation/clock.hpp"
#include "foundation/guarded.hpp"
#include "foundation/json.hpp"

namespace corvane::app {

class Application;

// Records owned by modules not built yet are kept as their JSON form until those modules
// bring their own types.
using Room = Json;

enum class WorkflowRuntimeState : std::uint8_t { preparing, running, stopping };

// "preparing", "running", "stopping".
std::string_view to_string(WorkflowRuntimeState state) noexcept;

// What a run's camera-object sensor steps read: (device identifier, result).
using CameraInferenceMessage = experience::CameraInferenceMessage;
using CameraInferenceSender = experience::StepBroadcastSender;  // copies share one channel

// The run's executing steps by the start step of their branch, as run control keeps them; the
// diagnostics read them through this.
class ActiveStepsView {
 public:
  virtual ~ActiveStepsView() = default;
  // Ascending by branch; takes the steps' own lock, never AppState's.
  virtual std::vector<std::pair<std::string, std::string>> by_branch() const = 0;
};

// One run record, keyed by experience identifier in `workflow_runtimes`.
struct WorkflowRuntime {
  std::string experience_id;
  std::string run_id;
  WorkflowRuntimeState state = WorkflowRuntimeState::preparing;
  std::string source_device_id;  // empty: the operator started the run
  Json nodes = Json::array();  // the run's graph nodes (media transfers read them)
  // The run's smart plugs, normalised, sorted and distinct; the plug switch-offs read them.
  std::vector<std::string> plug_device_ids;
  Json diagnostic_fields = Json::object();
  std::set<std::string> locked_device_ids;
  std::optional<experience::TriggerSender> trigger_sender;
  std::optional<CameraInferenceSender> camera_inference_sender;
  std::optional<experience::JumpRequestSender> engine_command_sender;
  bool stop_requested = false;
  // Shared with the run's tasks, each behind its own lock.
  std::shared_ptr<const ActiveStepsView> active_steps;  // null until the run starts
  std::shared_ptr<experience::CompletedStepSet> completed_steps = std::make_shared<experience::CompletedStepSet>();
  // The console's service and the device links reach the waiting audio steps through it.
  std::shared_ptr<experience::AudioSessionRegistry> audio_sessions = experience::AudioSessionRegistry::create();
  std::shared_ptr<experience::ExperienceTimerRegistry> timers;  // null only in hand-made records
};

// One step's use of a tracking device; the claim key is the run id, ":" and the step id.
struct FaceTrackingClaim {
  std::string run_id;
  std::string step_id;
  std::string output_device_id;
  std::shared_ptr<experience::PendingScreenRegistry> pending_screens;  // the claiming run's
  bool use_front_camera = false;
};

// The device-to-room map, kept in both directions; the two always agree.
struct RoomDeviceMap {
  std::unordered_map<std::string, std::string> device_to_room;
  std::unordered_map<std::string, std::set<std::string>> room_to_devices;
};

// One editor panel's live rule feedback: the rules under edit and one streak counter per rule.
// The counters sit in their own cell so that an evaluation in flight keeps the cell it began on.
struct CameraRuleProgress {
  std::mutex mutex;
  std::vector<std::uint8_t> counters;
};

struct CameraObjectRuleFeedbackConsumer {
  std::string node_id;
  std::string device_id;
  std::vector<experience::CameraObjectRule> rules;
  std::shared_ptr<CameraRuleProgress> rule_progress;
  std::uint64_t rules_version = 0;
  float minimum_confidence = 0;
};

struct CameraInferenceLease {
  std::string run_id;
  std::string step_id;
  std::string device_id;
};

// A notification without data on the BLE-restart and network-change channels.
struct Notice {};
using NoticeSender = BroadcastChannel<Notice>;  // copies share one channel

// One lock per device identifier, made when first asked for and kept for the next operation.
class DeviceOperationLockTable {
 public:
  AsyncMutex lock_for(const std::string& device_id);  // copies share one lock
  // Whether an operation holds the device's lock now.
  bool held(const std::string& device_id) const;
  std::size_t size() const { return locks_.size(); }

 private:
  std::unordered_map<std::string, AsyncMutex> locks_;
};

struct AppState {
  std::string controller_id;
  DeviceTable devices;
  std::uint64_t devices_snapshot_version = 0;
  // What a publisher takes of `devices` with its version: devices_wire.capture(devices).
  DeviceWireCache devices_wire;
  // Per-device tables of the device links.
  std::unordered_map<std::string, ConnectionTaskEntry> connection_tasks;
  std::unordered_map<std::string, ForcedDisconnectEntry> forced_disconnect_signals;
  std::unordered_map<std::string, DeviceConnectionHandle> device_connections;
  std::unordered_map<std::string, std::shared_ptr<CameraBackendState>> camera_backend_states;
  // Per room display: the background image data its last successful menu push carried.
  std::unordered_map<std::string, std::optional<std::string>> room_selector_screens;
  std::unordered_map<std::string, BluetoothDevice> bluetooth_devices;
  // The display name mDNS last announced per device; the first choice for a BLE entry's name.
  std::unordered_map<std::string, std::string> discovered_names;
  // Devices whose BLE name is still a placeholder, by the peripheral to ask again.
  std::unordered_map<std::string, std::string> unresolved_ble_names;
  std::unordered_set<std::string> provisioning_devices;
  std::unordered_map<std::string, SteadyTime> provisioning_cooldowns;
  DeviceOperationLockTable device_operation_locks;
  std::unordered_map<std::string, WorkflowRuntime> workflow_runtimes;
  Json rooms = Json::object();  // ordered: room identifier to Room, in saved order
  RoomDeviceMap room_device_map;
  std::unordered_map<std::string, CameraObjectRuleFeedbackConsumer> camera_object_rule_feedback_consumers;
  std::unordered_map<std::string, CameraInferenceLease> camera_inference_leases;  // by consumer
  // Tracking device (as the node names it) to its claims by claim key.
  std::unordered_map<std::string, std::map<std::string, FaceTrackingClaim>> face_tracking_claims;
  std::optional<NoticeSender> ble_restart_sender;
  std::optional<NoticeSender> network_change_sender;
};

using SharedAppState = corvane::Guarded<AppState>;

inline constexpr std::size_t kNetworkChangeCapacity = 10;
inline constexpr std::size_t kBleRestartCapacity = 2;

// The initial record of the set-up hook: empty tables, version 0 and the two notification
// senders (their first receivers dropped).
AppState make_initial_app_state(std::string controller_id);

// Locks the registered AppState; a missing registration or a poisoned lock is fatal.
SharedAppState::Guard lock_app_state(Application& app);

// The run record whose locked devices hold the device, or null: the device serves that run.
const WorkflowRuntime* run_holding_device(const AppState& state, std::string_view device_id);

// version + 1, staying at the maximum.
constexpr std::uint64_t saturating_increment(std::uint64_t v) noexcept {
  return v == UINT64_MAX ? v : v + 1;
}

// --- device identifiers ---------------------------------------------------------------------

// Trimmed of Unicode white space; exactly 8, 12 or 16 ASCII hexadecimal digits; upper-cased.
std::optional<std::string> normalize_device_id(std::string_view text);

// Normal forms of the valid texts, ascending by byte order, without duplicates.
std::vector<std::string> normalized_device_id_set(std::span<const std::string> texts);

// Held per-device operation locks, in ascending identifier order; released on destruction.
class DeviceOperationLocks {
 public:
  DeviceOperationLocks() = default;
  DeviceOperationLocks(DeviceOperationLocks&&) noexcept = default;
  DeviceOperationLocks& operator=(DeviceOperationLocks&&) noexcept = default;
  ~DeviceOperationLocks() = default;

  const std::vector<std::string>& device_ids() const { return ids_; }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  // Internal: appends one held lock.
  void add(std::string id, AsyncMutex::Guard lock);

 private:
  std::vector<std::string> ids_;
  std::vector<AsyncMutex::Guard> locks_;
};

// One lock per distinct valid identifier, created on first use, awaited in ascending order
// after the AppState mutex is released. Cancellation releases those already held.
Task<DeviceOperationLocks> acquire_device_operation_locks(Application& app, std::vector<std::string> device_ids);

}  // namespace corvane::app
