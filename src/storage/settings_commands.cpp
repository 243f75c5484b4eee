/*
 * Reads and updates the stored settings of one storage scope and guards the network part with an
 * operation that holds two locks, one inside the process and one on a file. A settings read fixes
 * the current scope, loads the preferences under such an operation, then reads rooms and tag names
 * and serializes everything only if that scope is still current. A preferences update takes an
 * operation only when the stored record has the old form. The async variants send the file work to
 * a blocking pool, so the objects passed to them by reference must outlive the returned task.
 */
#include "storage/settings_commands.hpp"

#include <map>
#include <utility>

#include "storage/json_response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

namespace corvane::storage {

namespace {

// Owning this object is what holding the operation means: both locks last as long as it does, and
// destroying it ends the operation. The scope kept with them tells users of the operation which
// data it covers.
class HeldNetworkOperation final : public NetworkOperation {
 public:
  HeldNetworkOperation(StorageScope scope, AsyncMutex::Guard held, StoreLock store_lock)
      : scope_(std::move(scope)), held_(std::move(held)), store_lock_(std::move(store_lock)) {}
  const StorageScope& scope() const override { return scope_; }

 private:
  // Released in reverse order: the file lock first, then the in-process lock.
  StorageScope scope_;
  AsyncMutex::Guard held_;
  StoreLock store_lock_;
};

std::filesystem::path operations_file(const StorageScope& scope) {
  return scope.user_dir / std::string(kNetworkOperationsFile);
}

// The mutex is taken by value so that the coroutine frame keeps its own handle while it waits. The
// returned optional is always filled.
Task<std::optional<AsyncMutex::Guard>> take(AsyncMutex mutex) { co_return co_await mutex.lock(); }

}  // namespace

NetworkOperationLocks::NetworkOperationLocks()
    : registry_(std::make_shared<Guarded<std::unordered_map<std::string, AsyncMutex>>>()) {}

// Finds the mutex of the scope's user directory, creating it on first use. The registry is locked
// for this lookup only, not while a caller waits for the mutex. The caller gets a copy of the
// map's entry, so exclusion rests on copies sharing one lock.
std::expected<AsyncMutex, std::string> NetworkOperationLocks::mutex_for(const StorageScope& scope) const {
  auto registry = registry_->lock();
  if (!registry) return std::unexpected(std::string(kCredentialRegistryPoisoned));
  return (**registry)[scope.user_dir.string()];
}

// Takes the in-process mutex first and the file lock second, so among users of this registry only
// the mutex's holder goes on to wait for the file. An early return gives back whatever was already
// taken. `storage`, `files` and `blocking` are references and must stay valid until the task ends.
Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> NetworkOperationLocks::lock(
    const StorageManager& storage, StorageScope scope, FileOps& files, boost::asio::thread_pool& blocking) const {
  using Result = std::expected<std::unique_ptr<NetworkOperation>, std::string>;
  if (auto ok = storage.ensure_current_scope(scope); !ok) co_return Result(std::unexpected(std::move(ok.error())));
  auto mutex = mutex_for(scope);
  if (!mutex) co_return Result(std::unexpected(std::move(mutex.error())));
  AsyncMutex::Guard held = co_await mutex->lock();
  // The scope may have been replaced during the wait for the mutex, so it is checked again here,
  // before the lock file is touched, and once more after the wait for the file.
  if (auto ok = storage.ensure_current_scope(scope); !ok) co_return Result(std::unexpected(std::move(ok.error())));
  // Another process may hold the file lock for as long as it likes: wait on the blocking pool.
  const std::filesystem::path path = operations_file(scope);
  FileOps* file_ops = &files;
  auto job = [path, file_ops] { return lock_store_file(path, *file_ops); };
  auto store_lock = co_await spawn_blocking_on(blocking, std::move(job));
  if (!store_lock) co_return Result(std::unexpected(std::move(store_lock.error())));
  if (auto ok = storage.ensure_current_scope(scope); !ok) co_return Result(std::unexpected(std::move(ok.error())));
  co_return Result(std::make_unique<HeldNetworkOperation>(std::move(scope), std::move(held), std::move(*store_lock)));
}

// Same steps and order as lock(), but the calling thread itself blocks, both for the mutex and for
// the file, so it belongs on a thread that may wait.
std::expected<std::unique_ptr<NetworkOperation>, std::string> NetworkOperationLocks::lock_blocking(
    const StorageManager& storage, StorageScope scope, FileOps& files) const {
  if (auto ok = storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  auto mutex = mutex_for(scope);
  if (!mutex) return std::unexpected(std::move(mutex.error()));
  // The mutex is handed over by posting to the waiter: a private loop on this thread takes it.
  boost::asio::io_context own;
  // Keeps the loop from running out of work. Without pending work run_one() would return at once
  // and stop the context, and the loop below could spin without making progress.
  auto work = boost::asio::make_work_guard(own);
  auto taken = boost::asio::co_spawn(own, take(*mutex), boost::asio::use_future);
  while (taken.wait_for(std::chrono::seconds(0)) != std::future_status::ready) own.run_one();
  // The future is ready here, so get() does not block; an exception thrown in the coroutine would
  // surface at this point.
  AsyncMutex::Guard held = std::move(*taken.get());
  if (auto ok = storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  auto store_lock = lock_store_file(operations_file(scope), files);
  if (!store_lock) return std::unexpected(std::move(store_lock.error()));
  if (auto ok = storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_unique<HeldNetworkOperation>(std::move(scope), std::move(held), std::move(*store_lock));
}

// Default for implementations that offer only the blocking call: it runs whole on the pool and
// occupies a thread there while it waits. The passed scope is ignored, since
// begin_network_operation() chooses its own.
Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> NetworkSettings::lock_network_operation(
    StorageScope scope, boost::asio::thread_pool& blocking) {
  (void)scope;
  auto job = [this] { return begin_network_operation(); };
  co_return co_await spawn_blocking_on(blocking, std::move(job));
}

// The default reports the network as not ready, whatever the preferences say. It takes no lock
// itself: the caller's operation has to stay alive during the call.
std::expected<PreferencesReadiness, std::string> NetworkSettings::preferences_and_network_ready(
    NetworkOperation& operation) {
  auto preferences = load_network_preferences(operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  return PreferencesReadiness{std::move(*preferences), false};
}

Task<std::expected<PreferencesReadiness, std::string>> load_preferences_and_network_ready_async(
    NetworkSettings& network, StorageScope scope, boost::asio::thread_pool& blocking) {
  return network.read_preferences_and_network_ready(std::move(scope), blocking);
}

// Waits for the operation, then loads and releases it in a single pool job. `this` is captured as
// a plain pointer, so the settings object must outlive that job.
Task<std::expected<PreferencesReadiness, std::string>> NetworkSettings::read_preferences_and_network_ready(
    StorageScope scope, boost::asio::thread_pool& blocking) {
  using Result = std::expected<PreferencesReadiness, std::string>;
  auto operation = co_await lock_network_operation(std::move(scope), blocking);
  if (!operation) co_return Result(std::unexpected(std::move(operation.error())));
  // Fetched before ownership moves into the job. The pointer stays valid because the move hands
  // over the object without relocating it.
  NetworkOperation* held = operation->get();
  NetworkSettings* settings = this;
  // The operation ends on the pool too: closing the lock file is a file call.
  auto job = [settings, held, owned = std::shared_ptr<NetworkOperation>(std::move(*operation))]() mutable {
    auto loaded = settings->preferences_and_network_ready(*held);
    // Ends the operation on the pool thread; otherwise the locks would last until the job object
    // itself is destroyed. `loaded` is a separate value and does not depend on them.
    owned.reset();
    return loaded;
  };
  co_return co_await spawn_blocking_on(blocking, std::move(job));
}

std::expected<std::unique_ptr<NetworkOperation>, std::string> LocalNetworkSettings::begin_network_operation() {
  auto scope = access_.storage.current_scope(host_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return locks_.lock_blocking(access_.storage, std::move(*scope), access_.settings.files());
}

// Unlike the default, this keeps the caller's scope and waits for the in-process mutex as a
// coroutine, so a pool thread is needed only for the file lock.
Task<std::expected<std::unique_ptr<NetworkOperation>, std::string>> LocalNetworkSettings::lock_network_operation(
    StorageScope scope, boost::asio::thread_pool& blocking) {
  return locks_.lock(access_.storage, std::move(scope), access_.settings.files(), blocking);
}

// Returns the preferences in their current form, converting an old record on the way, so this read
// can write to the store. The operation supplies the scope, and its locks cover both the read and
// the conversion.
std::expected<Preferences, std::string> LocalNetworkSettings::load_network_preferences(NetworkOperation& operation) {
  const StorageScope& scope = operation.scope();
  auto raw = access_.read<Json>(scope, SettingsStoreKind::preferences);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (is_current_preferences_form(*raw)) return read_value<Preferences>(*raw);

  auto legacy = read_value<LegacyPreferences>(*raw);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  // An old record that still carries a network is refused and left as it is, because converting it
  // would drop that network. Only the two display flags are carried over below.
  if (legacy->network) return std::unexpected(std::string(kLegacyNetworkUnmigrated));
  Preferences converted{.require_device = legacy->require_device,
                        .show_unavailable_devices_room_menu = legacy->show_unavailable_devices_room_menu};
  return save_network_preferences(access_, scope, converted);
}

// Locks for the scope passed in rather than asking for the current one, so the preferences belong
// to the same scope as the caller's other reads. If that scope has been replaced, the lock call
// fails. The operation ends on return.
std::expected<PreferencesReadiness, std::string> LocalNetworkSettings::load_preferences_and_network_ready(
    const StorageScope& scope) {
  auto operation = locks_.lock_blocking(access_.storage, scope, access_.settings.files());
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto preferences = load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  // No credential bundle can be read here, so no selected network has a known password.
  return PreferencesReadiness{std::move(*preferences), false};
}

// Every status other than the two tested here is written as "known".
Json network_credentials_json(const PreferencesReadiness& readiness) {
  std::string_view status = "known";
  if (readiness.credential_status == NetworkCredentialStatus::looking_up) status = "looking_up";
  if (readiness.credential_status == NetworkCredentialStatus::store_not_answering) status = "store_not_answering";
  Json out = Json::object();
  out["status"] = status;
  out["revision"] = readiness.credential_revision;
  return out;
}

Json to_json(const SettingsSnapshot& snapshot) {
  Json out = Json::object();
  out["scope_generation"] = snapshot.scope_generation;
  out["rooms"] = to_json(snapshot.rooms);
  // Starts as an explicit object so that an empty map is written as {} and not as null.
  Json names = Json::object();
  for (const auto& [uid, name] : snapshot.rfid_tag_names) names[uid] = name;
  out["rfid_tag_names"] = std::move(names);
  out["preferences"] = to_json(snapshot.preferences);
  out["network_ready"] = snapshot.network_ready;
  out["network_credentials"] = snapshot.network_credentials.is_null()
                                   ? network_credentials_json(PreferencesReadiness{})
                                   : snapshot.network_credentials;
  return out;
}

namespace {

// The rest of the snapshot, read in `scope` once the network part is known.
std::expected<std::string, std::string> settings_bytes(const SettingsAccess& access, const StorageScope& scope,
                                                       PreferencesReadiness loaded) {
  auto rooms = access.read<RoomMap>(scope, SettingsStoreKind::rooms);
  if (!rooms) return std::unexpected(std::move(rooms.error()));
  auto tags = access.read<std::map<std::string, std::string>>(scope, SettingsStoreKind::rfid_tag_names);
  if (!tags) return std::unexpected(std::move(tags.error()));

  // Answered only while the scope is still the one the data was read in.
  SettingsSnapshot snapshot{.scope_generation = scope.generation,
                            .rooms = std::move(*rooms),
                            .rfid_tag_names = std::move(*tags),
                            .preferences = std::move(loaded.preferences),
                            .network_ready = loaded.network_ready,
                            .network_credentials = network_credentials_json(loaded)};
  // Serialization happens inside the scope check, so data read in a scope that has since been
  // replaced yields an error instead of a response.
  return access.storage.with_current_scope(scope, [&]() -> std::expected<std::string, std::string> {
    return serialize_experience_response(to_json(snapshot));
  });
}

}  // namespace

// One scope is fixed at the start and used for every read. With LocalNetworkSettings the network
// operation has already ended when rooms and tag names are read.
std::expected<std::string, std::string> get_settings(const SettingsAccess& access, const StorageHost& host,
                                                     NetworkSettings& network) {
  auto scope = access.storage.current_scope(host);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto loaded = network.load_preferences_and_network_ready(*scope);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return settings_bytes(access, *scope, std::move(*loaded));
}

// `access` and `host` are taken by value, so they live in the coroutine frame across its
// suspensions; `network` and `blocking` must be kept alive by the caller.
Task<std::expected<std::string, std::string>> get_settings_async(SettingsAccess access, StorageHost host,
                                                                 NetworkSettings& network,
                                                                 boost::asio::thread_pool& blocking) {
  using Result = std::expected<std::string, std::string>;
  auto scope = access.storage.current_scope(host);
  if (!scope) co_return Result(std::unexpected(std::move(scope.error())));
  auto loaded = co_await load_preferences_and_network_ready_async(network, *scope, blocking);
  if (!loaded) co_return Result(std::unexpected(std::move(loaded.error())));
  // `mutable` lets the job move the loaded preferences out of its capture, so it is meant to run
  // once.
  auto job = [access, scope = std::move(*scope), loaded = std::move(*loaded)]() mutable {
    return settings_bytes(access, scope, std::move(loaded));
  };
  co_return co_await spawn_blocking_on(blocking, std::move(job));
}

std::expected<Preferences, std::string> update_preferences(const SettingsAccess& access, const StorageHost& host,
                                                           NetworkSettings& network, bool require_device,
                                                           bool show_unavailable_devices_room_menu,
                                                           const std::function<void()>& reload_room_displays) {
  auto scope = access.storage.current_scope(host);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Read as raw JSON because the form of the record decides which branch applies.
  auto raw = access.read<Json>(*scope, SettingsStoreKind::preferences);
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::expected<Preferences, std::string> result;
  if (is_current_preferences_form(*raw)) {
    // The store's own lock only: a network write holds its operation across the credential
    // store and writes just the network keys, so neither waits for or undoes the other.
    result = save_display_flags(access, *scope, require_device, show_unavailable_devices_room_menu);
  } else {
    // An old record first moves its network out, inside an operation.
    auto operation = network.begin_network_operation();
    if (!operation) return std::unexpected(std::move(operation.error()));
    // Only success matters here; the returned preferences are not used. The record is read again
    // under the lock, so one converted by someone else since the first read is simply accepted as
    // current.
    auto migrated = network.load_network_preferences(**operation);
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    // Writes in the operation's scope, the one its locks cover, because begin_network_operation()
    // looked the scope up anew. The operation is held until the flags are saved.
    result = save_display_flags(access, (*operation)->scope(), require_device, show_unavailable_devices_room_menu);
  }
  // An empty callback is allowed, and a failed save does not trigger a reload.
  if (result && reload_room_displays) reload_room_displays();
  return result;
}

Task<std::expected<Preferences, std::string>> update_preferences_async(SettingsAccess access, StorageHost host,
                                                                       NetworkSettings& network, bool require_device,
                                                                       bool show_unavailable_devices_room_menu,
                                                                       std::function<void()> reload_room_displays,
                                                                       boost::asio::thread_pool& blocking) {
  // The job gets an empty callback, so the blocking call skips the reload. It runs after the
  // co_await instead, in this coroutine, and again only on success.
  auto job = [access, host = std::move(host), network = &network, require_device, show_unavailable_devices_room_menu] {
    return update_preferences(access, host, *network, require_device, show_unavailable_devices_room_menu, {});
  };
  auto result = co_await off_runtime(blocking, std::move(job));
  if (result && reload_room_displays) reload_room_displays();
  co_return result;
}

}  // namespace corvane::storage
