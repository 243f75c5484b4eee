/*
 * Keeps a list of devices in one JSON file per location and answers each operation with a
 * versioned snapshot. run_operation takes the location's mutex and calls transact, which enters
 * the manager's scope, locks the file, reads and parses it, applies the operation and writes only
 * when needed. The resulting list is then held in memory with its scope generation, so
 * held_devices and held_device can answer without the file. Locks are taken in the order location
 * mutex, scope, file; held_m is taken once the transaction is over, and the registry lock is
 * released before the mutex is waited for.
 */
#include "storage/remembered_devices.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "diagnostics/log.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Joins several lambdas into one callable so that std::visit picks by alternative; an alternative
// without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The list must be present even when empty, since parse_remembered_devices refuses a document
// without an object under the key.
Json document_with_empty_list() {
  Json document = Json::object();
  document[std::string(kRememberedDevicesKey)] = Json::object();
  return document;
}

// Writes these three members only, so other members already in an existing entry survive Remember
// and Refresh.
void set_fields(Json& entry, const OfflineDevice& device) {
  entry["device_id"] = device.device_id;
  entry["display_name"] = device.display_name;
  entry["device_type"] = device.device_type;
}

Json device_id_field(const RememberedDeviceOperation& operation) {
  auto id = operation_device_id(operation);
  return id ? Json(std::string(*id)) : Json(nullptr);
}

Json scope_fields(const RememberedDeviceOperation& operation, const StorageScope& scope) {
  Json fields = Json::object();
  fields["operation"] = operation_name(operation);
  fields["user_id"] = scope.user_id;
  fields["location_id"] = scope.location_id;
  fields["scope_generation"] = scope.generation;
  fields["device_id"] = device_id_field(operation);
  return fields;
}

// The two maps are compared by key alone: a device whose name or type changed appears in neither
// list, though the update is still logged.
void log_committed(const RememberedDeviceOperation& operation, const StorageScope& scope,
                   const RememberedDeviceMap& before, const RememberedDeviceMap& after) {
  diagnostics::log_lazy(Level::info, kRememberedDevicesTarget, "remembered_devices.committed",
                        "Remembered-device update committed", [&] {
                          Json added = Json::array();
                          Json removed = Json::array();
                          for (const auto& [id, _] : after)
                            if (!before.contains(id)) added.push_back(id);
                          for (const auto& [id, _] : before)
                            if (!after.contains(id)) removed.push_back(id);
                          Json fields = scope_fields(operation, scope);
                          fields["added_device_ids"] = std::move(added);
                          fields["removed_device_ids"] = std::move(removed);
                          fields["device_count"] = after.size();
                          return fields;
                        });
}

}  // namespace

Json to_json(const OfflineDevice& device) {
  Json out = Json::object();
  set_fields(out, device);
  return out;
}

// An entry without "device_type" reads as "Unknown", which is not a skipped type; Initialize then
// writes that word into the file.
std::expected<OfflineDevice, std::string> read_record(const Json& j, std::type_identity<OfflineDevice>) {
  FieldReader r(j, "OfflineDevice");
  r.objects_only();
  OfflineDevice device;
  device.device_id = r.required<std::string>("device_id");
  device.display_name = r.required<std::string>("display_name");
  device.device_type = r.with_default<std::string>("device_type", "Unknown");
  return r.finish(std::move(device));
}

// The match is exact and case-sensitive: "ESP32" is skipped, "esp32" is not.
bool is_skipped_device_type(std::string_view device_type) noexcept {
  return device_type == "MicroDevice" || device_type == "ESP32";
}

std::string_view operation_name(const RememberedDeviceOperation& operation) noexcept {
  // Indexed by the variant's alternative, so the names must stay in the order of the alternatives,
  // and a new alternative needs its name here or the lookup runs past the array.
  static constexpr std::string_view names[] = {"read", "initialize", "remember", "forget", "rename", "refresh"};
  return names[operation.index()];
}

// The view points into the operation's own string and must not outlive the operation.
std::optional<std::string_view> operation_device_id(const RememberedDeviceOperation& operation) noexcept {
  return std::visit(Overloaded{
                        [](const remembered_op::Read&) -> std::optional<std::string_view> { return std::nullopt; },
                        [](const remembered_op::Initialize&) -> std::optional<std::string_view> {
                          return std::nullopt;
                        },
                        [](const remembered_op::Remember& op) -> std::optional<std::string_view> {
                          return op.device.device_id;
                        },
                        [](const remembered_op::Forget& op) -> std::optional<std::string_view> {
                          return op.device_id;
                        },
                        [](const remembered_op::Rename& op) -> std::optional<std::string_view> {
                          return op.device_id;
                        },
                        [](const remembered_op::Refresh& op) -> std::optional<std::string_view> {
                          return op.device.device_id;
                        },
                    },
                    operation);
}

Json to_json(const RememberedDevicesSnapshot& snapshot) {
  Json devices = Json::object();
  for (const auto& [id, device] : snapshot.devices) devices[id] = to_json(device);
  Json out = Json::object();
  out["scope_generation"] = snapshot.scope_generation;
  out["snapshot_version"] = snapshot.snapshot_version;
  out["devices"] = std::move(devices);
  return out;
}

// The result is keyed by the member name in the list, not by the entry's "device_id"; the two are
// not compared. One bad entry fails the whole parse, so a caller does not get a partial list.
std::expected<RememberedDeviceMap, std::string> parse_remembered_devices(const Json& document) {
  const Json* list = find_member(document, kRememberedDevicesKey);
  if (!list || !list->is_object()) return fail(kRememberedFileShape);
  // A separate pass first, so a non-object entry anywhere is reported ahead of a field error in an
  // earlier entry.
  for (const auto& entry : *list)
    if (!entry.is_object()) return fail(kRememberedEntriesMustBeObjects);
  RememberedDeviceMap devices;
  for (auto it = list->begin(); it != list->end(); ++it) {
    auto device = read_value<OfflineDevice>(it.value());
    if (!device) return std::unexpected(std::string(kInvalidRememberedDevices) + device.error());
    devices.insert_or_assign(it.key(), std::move(*device));
  }
  return devices;
}

// Edits the document in place and touches no file. Callers that need to know whether anything
// changed must keep a copy from before, as transact does.
std::expected<void, std::string> apply_remembered_device_operation(Json& document,
                                                                   const RememberedDeviceOperation& operation) {
  // Read leaves before the shape check, so it succeeds here on a document of any shape.
  if (std::holds_alternative<remembered_op::Read>(operation)) return {};
  Json* list = find_member(document, kRememberedDevicesKey);
  if (!list || !list->is_object()) return fail(kInvalidRememberedMap);

  // The entry under `id` as an object to write into; null when absent.
  auto existing = [&](std::string_view id) -> std::expected<Json*, std::string> {
    Json* entry = find_member(*list, id);
    if (entry && !entry->is_object()) return fail(kRememberedEntriesMustBeObjects);
    return entry;
  };

  return std::visit(
      Overloaded{
          [](const remembered_op::Read&) -> std::expected<void, std::string> { return {}; },
          [&](const remembered_op::Initialize&) -> std::expected<void, std::string> {
            // File order is kept: a list already in canonical form stays byte-for-byte the same.
            Json rebuilt = Json::object();
            // Entries are rebuilt through to_json, so skipped types and members other than the
            // three known ones drop out. The list is replaced only after the loop, so an
            // unreadable entry leaves the document as it was.
            for (auto it = list->begin(); it != list->end(); ++it) {
              auto device = read_value<OfflineDevice>(it.value());
              if (!device) return std::unexpected(std::move(device.error()));
              if (is_skipped_device_type(device->device_type)) continue;
              rebuilt[it.key()] = to_json(*device);
            }
            *list = std::move(rebuilt);
            return {};
          },
          [&](const remembered_op::Remember& op) -> std::expected<void, std::string> {
            // A skipped type is a success without effect; an entry already stored under that id
            // also stays as it is.
            if (is_skipped_device_type(op.device.device_type)) return {};
            auto entry = existing(op.device.device_id);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // An absent id gets an empty object in the list first, so both cases are filled by the
            // same set_fields call.
            Json& target = *entry ? **entry : ((*list)[op.device.device_id] = Json::object());
            set_fields(target, op.device);
            return {};
          },
          [&](const remembered_op::Forget& op) -> std::expected<void, std::string> {
            swap_remove(*list, op.device_id);
            return {};
          },
          [&](const remembered_op::Rename& op) -> std::expected<void, std::string> {
            auto entry = existing(op.device_id);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // Renaming an unknown device succeeds without adding it, because the operation carries
            // no device type to build a full entry from.
            if (!*entry) return {};
            (**entry)["display_name"] = op.display_name;
            (**entry)["device_id"] = op.device_id;
            return {};
          },
          [&](const remembered_op::Refresh& op) -> std::expected<void, std::string> {
            if (is_skipped_device_type(op.device.device_type)) return {};
            auto entry = existing(op.device.device_id);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // Unlike Remember, this updates only what is already listed; a device that was
            // forgotten does not come back through a refresh.
            if (*entry) set_fields(**entry, op.device);
            return {};
          },
      },
      operation);
}

// An absent file becomes an empty list, but the missing flag stays set: transact needs it to tell
// a file not yet created from one that holds an empty list.
std::expected<StoreDocument, std::string> read_remembered_device_file(const fs::path& path, FileOps& files) {
  auto read = read_store_file(path, files);
  if (read && read->missing) read->document = document_with_empty_list();
  return read;
}

fs::path RememberedDeviceStorage::file_path(const StorageScope& scope) {
  return scope.location_dir / std::string(kRememberedDevicesFile);
}

// The caller must hold the location's mutex, since the counter passed in is read and advanced here
// without a lock of its own. Failures returned here leave the counter as it was.
std::expected<RememberedDeviceUpdate, std::string> RememberedDeviceStorage::transact(
    const StorageManager& manager, const StorageScope& scope, const RememberedDeviceOperation& operation,
    std::uint64_t& counter, FileOps& files) {
  // Taken before the scope and file locks are waited for, so the time is not later than anything
  // written during that wait.
  const auto opened = fs::file_time_type::clock::now();
  // The scope lock is held shared for the whole body; the file lock closes inside it.
  return manager.with_current_scope(scope, [&]() -> std::expected<RememberedDeviceUpdate, std::string> {
    const fs::path path = file_path(scope);
    // Taken before the read and kept until the body returns, so that read, change and replacement
    // form one step for others who take the same file lock.
    auto file_lock = lock_store_file(path, files);
    if (!file_lock) return std::unexpected(std::move(file_lock.error()));
    // Opening the store at scope activation clears what interrupted writes left behind.
    if (std::holds_alternative<remembered_op::Initialize>(operation)) remove_stale_replacements(path, opened, files);

    auto read = read_remembered_device_file(path, files);
    if (!read) return std::unexpected(std::move(read.error()));
    Json& document = read->document;

    // Parsed before the operation so that a malformed file is refused rather than rewritten; the
    // map also serves the log as the earlier state.
    auto before = parse_remembered_devices(document);
    if (!before) return std::unexpected(std::move(before.error()));
    // The operation edits the document in place, so the comparison below needs this copy.
    const Json original = document;
    if (auto applied = apply_remembered_device_operation(document, operation); !applied)
      return std::unexpected(std::move(applied.error()));
    // The edited document is parsed again because the snapshot must show what the file will hold,
    // and a result that does not parse must not be written.
    auto after = parse_remembered_devices(document);
    if (!after) return std::unexpected(std::move(after.error()));

    const bool unchanged = json_equal(document, original);
    // Remembering a device with the values it already has writes nothing. Initialize on a missing
    // file writes even though the empty list is unchanged, so the file exists afterwards; a Read
    // on a missing file does not create it.
    const bool write =
        !unchanged || (read->missing && std::holds_alternative<remembered_op::Initialize>(operation));

    // Checked before the write, so an exhausted counter leaves the file untouched instead of
    // wrapping to zero. With the counter one below the maximum, the operation still succeeds and
    // returns the maximum; the next one is refused.
    const std::uint64_t version = counter;
    if (version == std::numeric_limits<std::uint64_t>::max()) return fail(kSnapshotVersionExhausted);

    if (write) {
      auto replaced = replace_store_file(path, document, files);
      // Returning here, ahead of the counter update, means a failed replacement uses up no
      // version.
      if (!replaced) return std::unexpected(std::move(replaced.error().message));
      log_committed(operation, scope, *before, *after);
    }

    // Advances for Read and for unchanged lists too: with the counter at 41 the snapshot carries
    // 42, whether or not the file was written.
    counter = version + 1;
    RememberedDeviceUpdate update;
    update.snapshot.devices = std::move(*after);
    update.snapshot.scope_generation = scope.generation;
    update.snapshot.snapshot_version = version + 1;
    update.changed = write;
    return update;
  });
}

// Gives the lock record of a location, creating it on first use. The shared pointer lets the
// caller go on using it after the registry lock is released on return. The key is the path's text,
// so two spellings of one directory would get separate mutexes and counters.
std::expected<std::shared_ptr<RememberedDeviceStorage::LocationLock>, std::string> RememberedDeviceStorage::location(
    const fs::path& location_dir) {
  auto registry = registry_.lock();
  if (!registry) return fail(kRememberedRegistryPoisoned);
  auto& slot = (**registry)[location_dir.string()];
  if (!slot) slot = std::make_shared<LocationLock>();
  return slot;
}

std::expected<RememberedDeviceUpdate, std::string> RememberedDeviceStorage::run_operation(
    const StorageManager& manager, const StorageScope& scope, RememberedDeviceOperation operation) {
  // A lambda, so that its locks are released before a failure is logged below.
  auto run = [&]() -> std::expected<RememberedDeviceUpdate, std::string> {
    auto lock = location(scope.location_dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    LocationLock& held_lock = **lock;
    std::unique_lock held(held_lock.mutex);
    // Tested after the mutex is obtained, so a caller that waited sees the flag set by the
    // transaction it waited for. Nothing in this class's code here clears the flag, so later
    // operations on the location fail too.
    if (held_lock.poisoned.load()) return fail(kRememberedTransactionPoisoned);
    // An exception leaving the transaction may have left the counter mid-update.
    struct PoisonOnUnwind {
      LocationLock& lock;
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        // Compares with the count at entry: 0 then and 1 now means an exception is unwinding this
        // scope, while an ordinary error return leaves 0 and 0 and does not poison. The guard is
        // declared after the mutex lock, so it is destroyed first and sets the flag while the
        // mutex is still held.
        if (std::uncaught_exceptions() > exceptions) lock.poisoned.store(true);
      }
    } poison_guard{held_lock};
    auto done = transact(manager, scope, operation, held_lock.counter, *files_);
    // A lock apart from the transaction mutex, so readers of the held list do not wait for file
    // work. A failed operation clears the list, and readers get no answer until a later operation
    // succeeds.
    std::lock_guard keep(held_lock.held_m);
    if (done)
      held_lock.held.emplace(scope.generation, done->snapshot.devices);
    else
      held_lock.held.reset();
    return done;
  };

  auto result = run();
  if (!result && diagnostics::enabled(Level::warn, kRememberedDevicesTarget)) {
    Json fields = scope_fields(operation, scope);
    fields["error"] = result.error();
    diagnostics::log_event(Level::warn, kRememberedDevicesTarget, "remembered_devices.failed",
                           "Remembered-device storage operation failed", fields);
  }
  return result;
}

// Returns a copy made under held_m. No answer means the list is not known for this generation,
// which differs from an empty map, where the location is known to have no devices.
std::optional<RememberedDeviceMap> RememberedDeviceStorage::held_devices(const StorageScope& scope) {
  auto lock = location(scope.location_dir);
  if (!lock) return std::nullopt;
  // A transaction that broke off may have left the file and the list apart.
  if ((*lock)->poisoned.load()) return std::nullopt;
  std::lock_guard l((*lock)->held_m);
  const auto& held = (*lock)->held;
  // A list from another scope generation is not handed out, even for the same directory.
  if (!held || held->first != scope.generation) return std::nullopt;
  return held->second;
}

// Two levels of absence: the outer optional is empty when no usable list of this generation is
// held, the inner one when such a list exists but lacks the device. Callers must test the outer
// one first.
std::optional<std::optional<OfflineDevice>> RememberedDeviceStorage::held_device(std::uint64_t generation,
                                                                                const std::string& device_id) {
  // Held for the whole walk so that the map cannot change under the loop. Taking held_m inside it
  // cannot deadlock with run_operation, which has let go of the registry by the time it takes
  // held_m.
  auto registry = registry_.lock();
  if (!registry) return std::nullopt;
  for (const auto& [dir, lock] : **registry) {
    if (lock->poisoned.load()) continue;
    std::lock_guard l(lock->held_m);
    if (!lock->held || lock->held->first != generation) continue;
    auto it = lock->held->second.find(device_id);
    // The first location with a matching generation decides; the remaining ones are not searched.
    if (it == lock->held->second.end()) return std::optional<OfflineDevice>();
    return it->second;
  }
  return std::nullopt;
}

// Sets the flag without the mutex, so it can take effect while a transaction is running; that
// transaction still finishes, and the next is refused.
void RememberedDeviceStorage::poison_location_for_test(const fs::path& location_dir) {
  if (auto lock = location(location_dir)) (*lock)->poisoned.store(true);
}

void RememberedDeviceStorage::set_counter_for_test(const fs::path& location_dir, std::uint64_t value) {
  if (auto lock = location(location_dir)) {
    // The counter is guarded by the location mutex, so this waits for a running transaction to
    // end.
    std::lock_guard held((*lock)->mutex);
    (*lock)->counter = value;
  }
}

}  // namespace corvane::storage
