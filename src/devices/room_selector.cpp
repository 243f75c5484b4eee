#include "devices/room_selector.hpp"

#include <utility>

#include "app/account_scope.hpp"
#include "app/experience_store_host.hpp"
#include "devices/connection_types.hpp"
#include "devices/device_records.hpp"
#include "devices/startability.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "shared/rpc_call.hpp"
#include "shared/types_json.hpp"
#include "storage/data_dir.hpp"

namespace corvane::devices {

using shared::kRpcTarget;

using diagnostics::Level;

namespace {

constexpr std::string_view kReloadEvent = "rpc.reload_room_selector_for_owner";

void warn_reload(std::string_view text, const std::string& device_id, const std::string& error) {
  log_lazy(Level::warn, kRpcTarget, kReloadEvent, text, [&] {
    Json f = Json::object();
    f["device_id"] = device_id;
    f["error"] = error;
    return f;
  });
}

// What the reload copies under the lock once the display still qualifies.
struct ReloadCopy {
  shared::DeviceServiceClient client;
  shared::Room room;
  std::optional<std::optional<std::string>> recorded_background;  // none: no entry
  MenuContext context;
};

std::optional<ReloadCopy> copy_for_reload(app::Application& app, const std::string& device_id,
                                          const std::string& owner_id) {
  auto state = app::lock_app_state(app);
  auto it = std::as_const(state->devices).find(device_id);
  if (it == state->devices.end()) return std::nullopt;
  const app::DeviceEntry& r = it->second;
  if (!r.room_display_owner || *r.room_display_owner != owner_id || r.running_experience || !r.device_client ||
      !r.room_display_room_id)
    return std::nullopt;
  auto room = state->rooms.find(*r.room_display_room_id);
  if (room == state->rooms.end()) return std::nullopt;
  auto read = shared::room_from_named_json(*room);
  // A room the rooms store could not turn into the device's record is not pushed.
  if (!read) return std::nullopt;
  ReloadCopy copy{*r.device_client, std::move(*read), std::nullopt, {}};
  copy.context.room_id = *r.room_display_room_id;
  for (const auto& [experience_id, run] : state->workflow_runtimes) {
    if (!copy.context.running_experience && run.source_device_id == device_id)
      copy.context.running_experience = experience_id;
    copy.context.experiences_with_runs.insert(experience_id);
  }
  copy.context.devices = state->devices;
  for (const auto& [id, entry] : std::as_const(state->devices))
    if (entry.room_display_room_id) copy.context.room_assigned.insert(id);
  if (auto bg = state->room_selector_screens.find(device_id); bg != state->room_selector_screens.end())
    copy.recorded_background = bg->second;
  return copy;
}

}  // namespace

void for_each_room_display(app::Application& app) {
  std::vector<std::string> displays;
  std::string controller_id;
  {
    auto state = app::lock_app_state(app);
    for (const auto& [id, r] : std::as_const(state->devices)) {
      if (!r.room_display_owner || *r.room_display_owner != state->controller_id) continue;
      if (!r.room_display_room_id || !state->rooms.contains(*r.room_display_room_id)) continue;
      if (r.running_experience) continue;
      displays.push_back(id);
    }
    controller_id = state->controller_id;
  }
  for (const auto& id : displays) spawn_device_task(app, id, controller_id);
}

void spawn_device_task(app::Application& app, const std::string& device_id, const std::string& owner_id) {
  auto scope = link_services(app).current_scope(app);
  if (!scope) return;
  auto shared_app = app.shared_from_this();
  spawn_detached(app.runtime().executor(),
                 reload_room_selector_for_owner(shared_app, std::move(*scope), device_id, owner_id));
}

std::optional<shared::SelectableExperience> build_selectable_experience(const std::string& experience_id,
                                                                        const ExperienceListing& experiences,
                                                                        const MenuContext& context) {
  auto it = experiences.find(experience_id);
  if (it == experiences.end()) return std::nullopt;
  const ExperienceContent& content = it->second;
  shared::SelectableExperience entry{content.name, content.start_message, content.label, experience_id, true};
  if (context.running_experience && *context.running_experience == experience_id) return entry;
  if (context.experiences_with_runs.contains(experience_id)) {
    entry.available = false;
    return entry;
  }
  auto reason = validate_experience_startable(experience_id, content.nodes, content.edges, context.devices,
                                              context.room_assigned, context.now, context.data_dir);
  if (reason) {
    entry.available = false;
    log_lazy(Level::debug, kRpcTarget, kReloadEvent, "Experience marked unavailable in room", [&] {
      Json f = Json::object();
      f["e_id"] = experience_id;
      f["room_id"] = context.room_id;
      f["reason"] = *reason;
      return f;
    });
  }
  return entry;
}

Task<std::expected<ExperienceListing, std::string>> list_stored_experiences(std::shared_ptr<app::Application> app,
                                                                           storage::StorageScope scope) {
  auto& store = app::stored_experiences(*app);
  auto listed = co_await store.list_experiences(app, std::move(scope));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  ExperienceListing out;
  for (auto& [id, record] : *listed) {
    auto& content = record.content;
    out.emplace(id, ExperienceContent{std::move(content.name), std::move(content.start_message), std::move(content.label),
                                      std::move(content.nodes), std::move(content.edges)});
  }
  co_return out;
}

Task<void> reload_room_selector_for_owner(std::shared_ptr<app::Application> app, storage::StorageScope scope,
                                          std::string device_id, std::string owner_id) {
  const DeviceLinkServices& services = link_services(*app);
  auto listing = services.list_experiences(app, scope);
  auto loaded = co_await std::move(listing);
  if (auto current = services.require_scope(*app, scope); !current) loaded = std::unexpected(current.error());
  if (!loaded) {
    warn_reload("Skipping room selector reload for : failed to load experiences", device_id, loaded.error());
    co_return;
  }
  auto copy = copy_for_reload(*app, device_id, owner_id);
  if (!copy) co_return;
  copy->context.now = app->clock().steady_now();
  if (auto dir = storage::resolve_app_data_dir(app::scope_storage_host(*app))) copy->context.data_dir = std::move(*dir);

  shared::screen::Room menu;
  menu.running_experience = copy->context.running_experience;
  // The entries' start checks open media files.
  auto build = [listing = std::move(*loaded), ids = copy->room.experience_ids, context = std::move(copy->context)] {
    std::vector<shared::SelectableExperience> entries;
    for (const auto& id : ids)
      if (auto entry = build_selectable_experience(id, listing, context)) entries.push_back(std::move(*entry));
    return entries;
  };
  menu.experiences = co_await app->runtime().spawn_blocking(std::move(build));

  const std::optional<std::string> to_record = copy->room.background_image_data;
  const bool changed = !copy->recorded_background || *copy->recorded_background != to_record;
  // The image can be large: it travels only when the display does not hold it yet.
  if (!changed) copy->room.background_image_data.reset();
  menu.room = std::move(copy->room);

  std::expected<storage::Preferences, std::string> preferences = std::unexpected(std::string());
  if (auto active = services.current_scope(*app))
    preferences = services.read_preferences(*app, *active);
  else
    preferences = std::unexpected(std::move(active.error()));
  if (!preferences) {
    warn_reload("Skipping room selector reload because preferences could not be read", device_id,
                preferences.error());
    co_return;
  }
  menu.show_unavailable_devices = preferences->show_unavailable_devices_room_menu;

  RoomSelectorPush push{std::move(scope), std::move(copy->client), std::move(menu), changed, to_record,
                        std::move(device_id)};
  spawn_detached(app->runtime().executor(), push_room_selector(app, std::move(push)));
}

Task<void> push_room_selector(std::shared_ptr<app::Application> app, RoomSelectorPush push) {
  if (!link_services(*app).require_scope(*app, push.scope)) co_return;
  auto context = shared::default_call_context(app->clock());
  const std::string screen_id = diagnostics::make_uuid_v4();
  shared::Screen screen = push.menu;
  auto sent = co_await push.client.change_screen(context, std::move(screen), screen_id);
  if (!sent) {
    // Nothing recorded, so the next reload sends the background again.
    warn_reload("Failed to push room selector", push.device_id, std::string(sent.error().message()));
    co_return;
  }
  if (!push.background_changed) co_return;
  auto state = app::lock_app_state(*app);
  state->room_selector_screens.insert_or_assign(push.device_id, push.background_to_record);
}

}  // namespace corvane::devices
