#pragma once
// The experience menu of every idle room display this console owns: selection, one reload
// task per display (listing, startability checks, preferences) and its push task.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::devices {

// Starts one reload per idle room display of this console; waits for none. Takes the lock.
void for_each_room_display(app::Application& app);

// Starts the reload of one display when a scope is active; otherwise does nothing.
void spawn_device_task(app::Application& app, const std::string& device_id, const std::string& owner_id);

// What the availability of one menu entry depends on, copied under the lock.
struct MenuContext {
  std::string room_id;
  std::optional<std::string> running_experience;  // the run this display asked for
  std::set<std::string> experiences_with_runs;
  std::unordered_map<std::string, app::DeviceEntry> devices;
  std::unordered_set<std::string> room_assigned;
  SteadyTime now{};
  std::optional<std::filesystem::path> data_dir;  // no media path may lead there
};

// One entry of the menu, or none when the experience is not stored. Opens media files: a disk
// wait, for the blocking pool.
std::optional<shared::SelectableExperience> build_selectable_experience(const std::string& experience_id,
                                                                        const ExperienceListing& experiences,
                                                                        const MenuContext& context);

// The stored experiences of the scope's location, through the experience store's listing.
Task<std::expected<ExperienceListing, std::string>> list_stored_experiences(std::shared_ptr<app::Application> app,
                                                                           storage::StorageScope scope);

// The reload task's body.
Task<void> reload_room_selector_for_owner(std::shared_ptr<app::Application> app, storage::StorageScope scope,
                                          std::string device_id, std::string owner_id);

// What the push task takes along.
struct RoomSelectorPush {
  storage::StorageScope scope;
  shared::DeviceServiceClient client;
  shared::screen::Room menu;
  bool background_changed = false;
  std::optional<std::string> background_to_record;
  std::string device_id;
};
Task<void> push_room_selector(std::shared_ptr<app::Application> app, RoomSelectorPush push);

}  // namespace corvane::devices
