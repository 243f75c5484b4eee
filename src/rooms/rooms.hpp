#pragma once
// Rooms and room displays: the room commands, the desired room-to-device map with its
// requests on the mutation worker, assigning and reconciling room displays on the devices,
// and the room assignment state the front end follows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "app/page_events.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::rooms {

using Outcome = std::expected<void, std::string>;

// --- assignment on the devices --------------------------------------------------------------

namespace outcome {
struct Applied {};
struct Skipped {};
struct Rejected {
  std::string text;
};
}  // namespace outcome
using RoomAssignmentOutcome = std::variant<outcome::Applied, outcome::Skipped, outcome::Rejected>;

inline constexpr std::string_view kExternalUnknownRoom = "External/Unknown room";

// Releases the device's room display after checking that `expected_owner` holds it.
Task<Outcome> check_device_lock_owner(app::Application& app, app::DeviceEntry record, std::string expected_owner);

// The first record that shows `room_id`.
std::optional<app::DeviceEntry> find_room_display_device(const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                                         std::string_view room_id);

// Removes the room's desired device while it is still `device_id`, then announces the state.
Task<Outcome> clear_desired_room_assignment(app::Application& app, storage::StorageScope scope, std::string room_id,
                                            std::string device_id);

// Makes the device show the room; runs only on the mutation worker.
Task<std::expected<RoomAssignmentOutcome, std::string>> apply_room_assignment(app::Application& app, std::string room_id,
                                                                              std::string device_id, std::string reason,
                                                                              storage::StorageScope scope);

// Applies every desired pair again (only the filter's device when given).
Task<Outcome> reconcile_desired_room_assignments(app::Application& app, storage::StorageScope scope, std::string reason,
                                                 std::optional<std::string> device_id);

// Queues a reconciliation on the worker without waiting; never fails towards the caller.
void schedule_room_assignment_reconcile(app::Application& app, std::optional<std::string> device_id,
                                        std::string_view reason);

// --- assignment state -----------------------------------------------------------------------

enum class LiveStateSource : std::uint8_t { rpc, mdns_bootstrap, none };
enum class RoomAssignmentStatus : std::uint8_t { unassigned, assigned_live, awaiting_device, in_use_conflict };
std::string_view to_string(LiveStateSource source) noexcept;
std::string_view to_string(RoomAssignmentStatus status) noexcept;

struct RoomAssignmentState {
  std::string room_id;
  std::optional<std::string> desired_device_id;
  std::optional<std::string> desired_device_label;
  std::optional<std::string> live_device_id;
  std::optional<std::string> live_owner_controller_id;
  std::optional<std::string> live_room_id;
  LiveStateSource live_state_source = LiveStateSource::none;
  RoomAssignmentStatus status = RoomAssignmentStatus::unassigned;
  bool operator==(const RoomAssignmentState&) const = default;
};
Json to_json(const RoomAssignmentState& state);
Json to_json(const std::vector<RoomAssignmentState>& states);

// What the list is built from, copied out of the application state and the stores.
struct AssignmentInputs {
  std::vector<std::string> room_ids;  // room order
  std::unordered_map<std::string, std::string> room_to_device;
  std::unordered_map<std::string, app::DeviceEntry> devices;
  std::unordered_map<std::string, app::BluetoothDevice> bluetooth;
  std::optional<storage::RememberedDeviceMap> remembered;  // none: not loaded
  std::unordered_map<std::string, std::string> aliases;    // Shelly names by MAC
};
std::vector<RoomAssignmentState> build_room_assignment_state(AssignmentInputs inputs);

// Reads the stores and the application state; never fails.
std::vector<RoomAssignmentState> room_assignment_state(app::Application& app);
// Sends `room-assignment-state-updated` with the list; a refused emission is ignored.
void emit_room_assignment_state(app::Application& app);

using page_events::kRoomAssignmentStateUpdated;

// --- wiring ---------------------------------------------------------------------------------

// The commands, the worker's room handlers, the state emitter and the reconcile scheduling.
void install_rooms(app::Application& app);

}  // namespace corvane::rooms
