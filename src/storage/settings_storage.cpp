#include "storage/settings_storage.hpp"

#include <exception>
#include <unordered_set>

#include "diagnostics/log.hpp"
#include "shared/types_json.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

Json settings_scope_fields(SettingsStoreKind store, std::string_view operation, const StorageScope& scope) {
  Json fields = Json::object();
  fields["store"] = file_name(store);
  fields["operation"] = operation;
  fields["user_id"] = scope.user_id;
  fields["location_id"] = scope.location_id;
  fields["scope_generation"] = scope.generation;
  return fields;
}

std::unexpected<std::string> settings_failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::expected<RoomMap, std::string> read_room_map(const Json& section) {
  if (!section.is_object()) return std::unexpected(invalid_type(section, "a map"));
  RoomMap rooms;
  rooms.reserve(section.size());
  for (auto it = section.begin(); it != section.end(); ++it) {
    auto room = shared::room_from_named_json(it.value());
    if (!room) return std::unexpected(std::move(room.error()));
    rooms.emplace_back(it.key(), std::move(*room));
  }
  return rooms;
}

Json to_json(const RoomMap& rooms) {
  Json out = Json::object();
  for (const auto& [id, room] : rooms) out[id] = shared::to_named_json(room);
  return out;
}

fs::path SettingsStorage::store_path(const StorageScope& scope, SettingsStoreKind store) {
  const fs::path& dir = lives_in_user_dir(store) ? scope.user_dir : scope.location_dir;
  return dir / std::string(file_name(store));
}

std::size_t SettingsStorage::registry_size() {
  auto guard = registry_.lock_ignoring_poison();
  return guard->size();
}

std::expected<Json, std::string> SettingsStorage::run_operation(const StorageManager& manager,
                                                                SettingsPublisher* publisher,
                                                                const StorageScope& scope, SettingsStoreKind store,
                                                                std::string_view operation, bool create_if_missing,
                                                                ApplyStep apply) {
  const fs::path path = store_path(scope, store);

  auto run = [&]() -> std::expected<Json, std::string> {
    std::shared_ptr<TransactionLock> lock;
    {
      auto registry = registry_.lock();
      if (!registry) return settings_failure(kRegistryPoisoned);
      auto& slot = (**registry)[path.string()];
      if (!slot) slot = std::make_shared<TransactionLock>();
      lock = slot;
    }
    std::unique_lock held(lock->mutex);
    if (lock->poisoned.load()) return settings_failure(kTransactionLockPoisoned);
    // Marks the lock when an exception leaves the transaction, before the mutex is released.
    struct PoisonOnUnwind {
      TransactionLock& lock;
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) lock.poisoned.store(true);
      }
    } poison_guard{*lock};
    return transact(manager, scope, path, store, create_if_missing, publisher, operation, apply);
  };

  auto result = run();
  if (!result && diagnostics::enabled(Level::warn, kSettingsTarget)) {
    Json fields = settings_scope_fields(store, operation, scope);
    fields["error"] = result.error();
    diagnostics::log_event(Level::warn, kSettingsTarget, "settings.failed", "Settings operation failed", fields);
  }
  return result;
}

std::expected<Json, std::string> SettingsStorage::transact(const StorageManager& manager, const StorageScope& scope,
                                                           const fs::path& path, SettingsStoreKind store,
                                                           bool create_if_missing, SettingsPublisher* publisher,
                                                           std::string_view operation, ApplyStep& apply) {
  FileOps& files = *files_;
  auto publish = [&](const Json& section) -> std::expected<void, std::string> {
    if (!publisher) return {};
    return publisher->publish_settings_section(store, section);
  };

  const auto opened = fs::file_time_type::clock::now();

  // The scope lock is held shared for the whole body; the store lock lives inside it, so it
  // is closed before the scope lock is released.
  return manager.with_current_scope(scope, [&]() -> std::expected<Json, std::string> {
    auto store_lock = lock_store_file(path, files);
    if (!store_lock) return std::unexpected(std::move(store_lock.error()));
    // Opening the store at scope activation clears what interrupted writes left behind.
    if (operation == "initialize") remove_stale_replacements(path, opened, files);

    auto read = read_store_file(path, files);
    if (!read) return std::unexpected(std::move(read.error()));
    Json document = read->missing ? default_document(store) : std::move(read->document);

    auto taken = store_section(store, document);
    if (!taken) return std::unexpected(std::move(taken.error()));
    Json section = std::move(*taken);
    if (auto checked = validate_section(store, section); !checked) return std::unexpected(std::move(checked.error()));

    const std::string before = dump_compact(section);
    if (apply) {
      if (auto applied = apply(section); !applied) return std::unexpected(std::move(applied.error()));
      if (auto checked = validate_section(store, section); !checked)
        return std::unexpected(std::move(checked.error()));
    }
    const std::string after = dump_compact(section);

    if (before == after && (!read->missing || !create_if_missing)) {
      if (auto published = publish(section); !published) return std::unexpected(std::move(published.error()));
      return section;
    }

    if (store == SettingsStoreKind::network_credentials && section.is_null())
      ordered_remove(document, section_key(store));
    else
      document[std::string(section_key(store))] = section;

    auto replaced = replace_store_file(path, document, files);
    if (replaced) {
      if (diagnostics::enabled(Level::info, kSettingsTarget))
        diagnostics::log_event(Level::info, kSettingsTarget, "settings.committed", "Settings update committed",
                               settings_scope_fields(store, operation, scope));
      if (auto published = publish(section); !published) return std::unexpected(std::move(published.error()));
      return section;
    }
    if (!replaced.error().uncertain) return std::unexpected(std::move(replaced.error().message));

    // The rename may or may not have happened: the file says which content is current.
    const std::string uncertain = std::string(kCommitUncertain) + replaced.error().message;
    auto readback = [&]() -> std::expected<Json, std::string> {
      auto again = read_store_file(path, files);
      if (!again) return std::unexpected(std::move(again.error()));
      auto back = store_section(store, std::move(again->document));
      if (!back) return back;
      return validate_section(store, std::move(*back));
    }();
    if (!readback) return std::unexpected(uncertain + "; readback failed: " + readback.error());
    if (auto published = publish(*readback); !published) return std::unexpected(std::move(published.error()));
    return std::unexpected(uncertain);
  });
}

// --- apply steps ----------------------------------------------------------------------------

std::expected<void, std::string> apply_save_preferences(Json& section, const Preferences& preferences) {
  if (auto merged = merge_settings_object(section, to_json(preferences)); !merged) return merged;
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  // The legacy member carried a network password; it never survives a save.
  ordered_remove(**object, "network");
  return {};
}

std::expected<void, std::string> apply_save_metadata(Json& section, const CredentialMetadata& metadata) {
  if (section.is_null()) {
    section = to_json(metadata);
    return {};
  }
  return merge_settings_object(section, to_json(metadata));
}

std::expected<void, std::string> apply_set_name(Json& section, std::string key, std::string_view name) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  (**object)[std::move(key)] = std::string(name);
  return {};
}

std::expected<void, std::string> apply_remove_name(Json& section, std::string_view key) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  ordered_remove(**object, key);
  return {};
}

std::expected<void, std::string> apply_room_edit(Json& section, RoomEdit edit) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  Json& rooms = **object;
  return std::visit(
      [&](auto&& e) -> std::expected<void, std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, room_edit::Add>) {
          if (find_member(rooms, e.id)) return settings_failure(kRoomAlreadyExists);
          rooms[e.id] = shared::to_named_json(e.room);
          return {};
        } else if constexpr (std::is_same_v<E, room_edit::Update>) {
          Json* stored = find_member(rooms, e.id);
          if (!stored) return settings_failure(kRoomNotFound);
          return merge_settings_object(*stored, shared::to_named_json(e.room));
        } else if constexpr (std::is_same_v<E, room_edit::Delete>) {
          ordered_remove(rooms, e.id);
          return {};
        } else {
          Json reordered = Json::object();
          for (const auto& id : e.ordered_ids) {
            if (find_member(reordered, id)) continue;
            Json* entry = find_member(rooms, id);
            if (!entry) continue;
            reordered[id] = std::move(*entry);
          }
          for (auto it = rooms.begin(); it != rooms.end(); ++it)
            if (!find_member(reordered, it.key())) reordered[it.key()] = std::move(it.value());
          rooms = std::move(reordered);
          return {};
        }
      },
      std::move(edit));
}

std::expected<void, std::string> set_room_device(Json& section, std::string_view room,
                                                 const ExpectedAssignment& expected,
                                                 std::optional<std::string> device) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  Json& map = **object;

  if (expected) {
    const Json* current_entry = find_member(map, room);
    std::optional<std::string> current;
    if (current_entry && current_entry->is_string()) current = current_entry->get<std::string>();
    if (current != *expected) return {};
    if (device) {
      for (auto it = map.begin(); it != map.end(); ++it)
        if (it.key() != room && it.value().is_string() && it.value().get_ref<const std::string&>() == *device)
          return {};
    }
  }

  if (device) {
    // Remove every holder of the device, the room itself included; the room's member then
    // stays in place when it still exists, else goes to the end.
    Json kept = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
      const bool holds = it.value().is_string() && it.value().get_ref<const std::string&>() == *device;
      if (!holds) kept[it.key()] = std::move(it.value());
    }
    kept[std::string(room)] = std::move(*device);
    map = std::move(kept);
  } else {
    ordered_remove(map, room);
  }
  return {};
}

std::expected<void, std::string> apply_clear_assignments(Json& section, const RoomAssignments& candidates,
                                                         const RoomAssignments& keep) {
  for (const auto& [room, device] : candidates) {
    if (keep.contains(room)) continue;
    if (auto cleared = set_room_device(section, room, ExpectedAssignment(std::in_place, device), std::nullopt);
        !cleared)
      return cleared;
  }
  return {};
}

std::expected<void, std::string> apply_save_recovery(Json& section, std::string device_id, Json entry) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  // The configuration saved first is the plug's own; a later one would be the identify pattern.
  if (find_member(**object, device_id)) return settings_failure(kIdentifyRecoveryPending);
  (**object)[std::move(device_id)] = std::move(entry);
  return {};
}

std::expected<void, std::string> apply_clear_recovery(Json& section, std::string_view device_id, const Json& expected) {
  auto object = expect_settings_object(section);
  if (!object) return std::unexpected(std::move(object.error()));
  const Json* stored = find_member(**object, device_id);
  if (stored && json_equal(*stored, expected)) ordered_remove(**object, device_id);
  return {};
}

// --- operations -----------------------------------------------------------------------------

namespace {
std::expected<void, std::string> drop_section(std::expected<Json, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}
}  // namespace

std::expected<void, std::string> save_preferences(const SettingsAccess& access, const StorageScope& scope,
                                                  const Preferences& preferences) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::preferences, "save_preferences", true,
                                           [&](Json& section) { return apply_save_preferences(section, preferences); }));
}

std::expected<Preferences, std::string> save_display_flags(const SettingsAccess& access, const StorageScope& scope,
                                                           bool require_device, bool show_unavailable_devices_room_menu) {
  auto section = access.run_operation(scope, SettingsStoreKind::preferences, "save_preferences", true,
                                      [&](Json& s) -> std::expected<void, std::string> {
                                        if (auto merged = merge_settings_object(
                                                s, Json{{"require_device", require_device},
                                                        {"show_unavailable_devices_room_menu",
                                                         show_unavailable_devices_room_menu}});
                                            !merged)
                                          return merged;
                                        // An old record's network still waits for its move into
                                        // the credential store, which runs before this write.
                                        if (is_current_preferences_form(s)) ordered_remove(s, "network");
                                        return {};
                                      });
  if (!section) return std::unexpected(std::move(section.error()));
  return read_value<Preferences>(*section);
}

std::expected<Preferences, std::string> save_network_preferences(const SettingsAccess& access, const StorageScope& scope,
                                                                 const Preferences& preferences) {
  const Json all = to_json(preferences);
  auto section = access.run_operation(scope, SettingsStoreKind::preferences, "save_preferences", true,
                                      [&](Json& section) -> std::expected<void, std::string> {
                                        // An old record is rewritten whole, inside the operation
                                        // that a display write of an old record waits for too.
                                        if (!is_current_preferences_form(section))
                                          return apply_save_preferences(section, preferences);
                                        Json network = Json::object();
                                        network["selected_network"] = all["selected_network"];
                                        network["manual_networks"] = all["manual_networks"];
                                        if (auto merged = merge_settings_object(section, std::move(network)); !merged)
                                          return merged;
                                        ordered_remove(section, "network");
                                        return {};
                                      });
  if (!section) return std::unexpected(std::move(section.error()));
  // The record as this write left it, display flags written meanwhile included.
  return read_value<Preferences>(*section);
}

std::expected<void, std::string> save_metadata(const SettingsAccess& access, const StorageScope& scope,
                                               const CredentialMetadata& metadata) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::network_credentials, "save_metadata", true,
                                           [&](Json& section) { return apply_save_metadata(section, metadata); }));
}

std::expected<void, std::string> edit_room(const SettingsAccess& access, const StorageScope& scope, RoomEdit edit) {
  return drop_section(access.run_operation(
      scope, SettingsStoreKind::rooms, "edit_room", true,
      [edit = std::move(edit)](Json& section) mutable { return apply_room_edit(section, std::move(edit)); }));
}

std::expected<void, std::string> assign_room(const SettingsAccess& access, const StorageScope& scope,
                                             std::string_view room, const ExpectedAssignment& expected,
                                             std::optional<std::string> device) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::room_devices, "assign", true,
                                           [&, device = std::move(device)](Json& section) mutable {
                                             return set_room_device(section, room, expected, std::move(device));
                                           }));
}

std::expected<void, std::string> clear_assignments(const SettingsAccess& access, const StorageScope& scope,
                                                   const RoomAssignments& candidates, const RoomAssignments& keep) {
  return drop_section(access.run_operation(
      scope, SettingsStoreKind::room_devices, "clear_assignments", true,
      [&](Json& section) { return apply_clear_assignments(section, candidates, keep); }));
}

std::expected<void, std::string> set_name(const SettingsAccess& access, const StorageScope& scope,
                                          SettingsStoreKind store, std::string key, std::string_view name) {
  if (store != SettingsStoreKind::rfid_tag_names && store != SettingsStoreKind::shelly_device_names)
    return settings_failure("set_name is not an operation of " + std::string(file_name(store)));
  return drop_section(access.run_operation(scope, store, "set_name", true,
                                           [&, key = std::move(key)](Json& section) mutable {
                                             return apply_set_name(section, std::move(key), name);
                                           }));
}

std::expected<void, std::string> remove_name(const SettingsAccess& access, const StorageScope& scope,
                                             std::string_view key) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::rfid_tag_names, "remove_name", true,
                                           [&](Json& section) { return apply_remove_name(section, key); }));
}

std::expected<void, std::string> save_recovery(const SettingsAccess& access, const StorageScope& scope,
                                               std::string device_id, const ShellyIdentifyRecovery& recovery) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::shelly_identify_recovery, "save_recovery", true,
                                           [&, id = std::move(device_id)](Json& section) mutable {
                                             return apply_save_recovery(section, std::move(id), to_json(recovery));
                                           }));
}

std::expected<void, std::string> clear_recovery(const SettingsAccess& access, const StorageScope& scope,
                                                std::string_view device_id, const ShellyIdentifyRecovery& expected) {
  return drop_section(access.run_operation(scope, SettingsStoreKind::shelly_identify_recovery, "clear_recovery", true,
                                           [&](Json& section) {
                                             return apply_clear_recovery(section, device_id, to_json(expected));
                                           }));
}

std::expected<void, std::string> initialize_store(const SettingsAccess& access, const StorageScope& scope,
                                                  SettingsStoreKind store) {
  return drop_section(access.run_operation(scope, store, "initialize", true));
}

}  // namespace corvane::storage
