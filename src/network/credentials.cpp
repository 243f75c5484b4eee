/*
 * Keeps each user's Wi-Fi passwords as one JSON bundle in the credential store or a private file,
 * next to a settings record naming which of the two holds it. Locked reads and changes take a
 * network operation first, then go through preferences, bundle and metadata, and check again that
 * the scope is still current before answering. A load or save that succeeds also notes in memory,
 * under `known_mutex_`, which SSIDs have a password. The lock-free preferences read answers from
 * that note and starts a background look-up when it is empty, and listeners are told by revision
 * number when the look-up ends.
 */
#include "network/credentials.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "diagnostics/log.hpp"
#include "foundation/base64.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::network {

using storage::CredentialMetadata;
using storage::Preferences;
using storage::SecretBackend;
using storage::SettingsStoreKind;
using storage::StorageScope;

// Sizes are counted in bytes, so an SSID of 17 two-byte UTF-8 characters is 34 bytes and is
// refused, while 32 ASCII letters pass. An empty password passes, since it stands for an open
// network. The first failing check decides the error, with the SSID checked before the password.
std::expected<void, std::string> validate_network_input(std::string_view ssid, std::string_view password) {
  if (ssid.empty()) return std::unexpected(std::string(kSsidRequired));
  if (ssid.size() > kMaxSsidBytes) return std::unexpected(std::string(kSsidTooLong));
  if (password.size() > kMaxPasswordBytes) return std::unexpected(std::string(kPasswordTooLong));
  return {};
}

// The returned string holds every password in clear; save_credential_bundle overwrites its copy
// when it returns.
std::string serialize_bundle(const CredentialBundle& bundle) {
  Json passwords = Json::object();
  for (const auto& [ssid, password] : bundle.passwords) passwords[ssid] = password;
  Json out = Json::object();
  out["version"] = bundle.version;
  out["passwords"] = std::move(passwords);
  return dump_compact(out);
}

namespace {

// A missing or mistyped field shows up only in `finish()`, because `required` hands back a plain
// value. Neither `version` nor `passwords` may be relied on before that check.
std::expected<CredentialBundle, std::string> read_bundle_record(const Json& j) {
  FieldReader r(j, "CredentialBundle");
  CredentialBundle bundle;
  bundle.version = r.required<std::uint8_t>("version");
  auto passwords = r.required<Json>("passwords");
  auto done = r.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!passwords.is_object()) return std::unexpected(invalid_type(passwords, "a map"));
  // One value that is not a string refuses the whole bundle: {"home":"x","work":null} gives an
  // error, not a bundle with just "home". Skipping the entry instead would lose it for good at the
  // next save.
  for (auto it = passwords.begin(); it != passwords.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(invalid_type(it.value(), "a string"));
    bundle.passwords[it.key()] = it.value().get<std::string>();
  }
  return bundle;
}

}  // namespace

// Duplicate keys are refused during parsing because a JSON object keeps one value per key, so
// afterwards nobody could tell that a second password for the same SSID had been there.
std::expected<CredentialBundle, std::string> parse_bundle(std::string_view bytes) {
  auto parsed = parse_json(bytes, ParseOptions{.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto bundle = read_bundle_record(*parsed);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  // The version is compared after the shape was read, so a bundle of another version with other
  // fields fails with the field error and not with this one.
  if (bundle->version != 1) return std::unexpected(std::string(kVersionUnsupported));
  return bundle;
}

// User "ab" gives "network:YWI", with the closing "=" left off. read_bundle and write_bundle both
// build the name here; a change to it would leave secrets already stored under the old name
// unfound.
std::string bundle_entry_name(std::string_view user_id) {
  return "network:" + base64_encode(user_id, Base64Alphabet::url_safe, Base64Padding::none);
}

// --- the lock ------------------------------------------------------------------------------

std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>
NetworkCredentialManager::begin_network_operation() {
  auto scope = access_.storage.current_scope(host_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return lock_for(std::move(*scope));
}

// Blocks the calling thread until the locks are held. Coroutines use lock_network_operation
// instead, which waits with the help of the `blocking` pool.
std::expected<std::unique_ptr<storage::NetworkOperation>, std::string> NetworkCredentialManager::lock_for(
    StorageScope scope) {
  return locks_.lock_blocking(access_.storage, std::move(scope), access_.settings.files());
}

Task<std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>>
NetworkCredentialManager::lock_network_operation(StorageScope scope, boost::asio::thread_pool& blocking) {
  return locks_.lock(access_.storage, std::move(scope), access_.settings.files(), blocking);
}

Task<std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>>
NetworkCredentialManager::begin_network_operation_async(boost::asio::thread_pool& blocking) {
  using Result = std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>;
  auto scope = access_.storage.current_scope(host_);
  if (!scope) co_return Result(std::unexpected(std::move(scope.error())));
  co_return co_await lock_network_operation(std::move(*scope), blocking);
}

// --- preferences ---------------------------------------------------------------------------

std::expected<Preferences, std::string> NetworkCredentialManager::save_preferences(const StorageScope& scope,
                                                                                   const Preferences& preferences) {
  return storage::save_network_preferences(access_, scope, preferences);
}

// Can write as well as read: a record in the old form is converted and saved on the spot, which is
// why a held operation is asked for. Loading again then finds the current form and returns at the
// first check.
std::expected<Preferences, std::string> NetworkCredentialManager::load_network_preferences(
    storage::NetworkOperation& operation) {
  const StorageScope& scope = operation.scope();
  auto raw = access_.read<Json>(scope, SettingsStoreKind::preferences);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (storage::is_current_preferences_form(*raw)) return read_value<Preferences>(*raw);

  auto legacy = read_value<storage::LegacyPreferences>(*raw);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  Preferences converted{.require_device = legacy->require_device,
                        .show_unavailable_devices_room_menu = legacy->show_unavailable_devices_room_menu};
  // An old record without a network has no password to move, so the credential store is not
  // touched.
  if (!legacy->network) return save_preferences(scope, converted);
  // The plain-text password moves into the bundle in the same operation that drops it here.
  const std::string ssid = legacy->network->ssid;
  // An old record with an SSID but no password becomes an entry with an empty password, that is,
  // an open network.
  const std::string password = legacy->network->password.value_or("");
  // Checked before anything is written, so a refused SSID or password leaves the old record as it
  // was and the next load meets the same error.
  if (auto valid = validate_network_input(ssid, password); !valid) return std::unexpected(std::move(valid.error()));
  // Missing secrets are allowed here: the bundle then starts empty and receives this password as
  // its first.
  auto loaded = load_credential_bundle(scope, true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  loaded->bundle.passwords[ssid] = password;
  converted.selected_network = ssid;
  // The SSID goes into the manual list as well as the selection, so its password survives pruning
  // even after another network is selected.
  converted.manual_networks = {ssid};
  return save_network_state(scope, converted, *loaded);
}

// The order keeps each SSID the stored preferences name supplied with a password. The bundle goes
// first, holding old and new entries; the preferences follow; only then are unnamed passwords
// pruned. If the preferences fail to save, the old ones still find their passwords. Callers should
// therefore add to `loaded` and leave removals to the pruning.
std::expected<Preferences, std::string> NetworkCredentialManager::save_network_state(const StorageScope& scope,
                                                                                     const Preferences& preferences,
                                                                                     LoadedCredentials& loaded) {
  if (auto saved = save_credential_bundle(loaded); !saved) return std::unexpected(std::move(saved.error()));
  auto saved = save_preferences(scope, preferences);
  if (!saved) return saved;
  if (auto pruned = prune_after_change(loaded, preferences); !pruned) return std::unexpected(std::move(pruned.error()));
  return saved;
}

std::expected<storage::PreferencesReadiness, std::string> NetworkCredentialManager::load_preferences_and_network_ready(
    const StorageScope& scope) {
  auto operation = lock_for(scope);
  if (!operation) return std::unexpected(std::move(operation.error()));
  return preferences_and_network_ready(**operation);
}

std::expected<storage::PreferencesReadiness, std::string> NetworkCredentialManager::preferences_and_network_ready(
    storage::NetworkOperation& operation) {
  const StorageScope& scope = operation.scope();
  auto preferences = load_network_preferences(operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  storage::PreferencesReadiness out{std::move(*preferences)};
  if (out.preferences.selected_network) {
    // An unreadable bundle only means that no network is ready; an unanswered one that it is
    // not known.
    auto loaded = load_credential_bundle(scope, true);
    // An SSID with an empty password still counts as ready, since only the presence of the entry
    // is asked for.
    if (loaded) out.network_ready = loaded->bundle.passwords.contains(*out.preferences.selected_network);
    else if (storage::secure_storage::is_no_answer(loaded.error()))
      out.credential_status = storage::NetworkCredentialStatus::store_not_answering;
  }
  {
    // Read after the bundle was loaded, because a successful load raises the revision itself.
    // Taken earlier, the number would be older than the readiness sent along with it.
    std::lock_guard lock(known_mutex_);
    out.credential_revision = known_revision_;
  }
  // The reads above can take long enough for the user to change, so the scope is checked last and
  // the answer dropped if it no longer holds.
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<storage::PreferencesReadiness, std::string> NetworkCredentialManager::load_network_settings() {
  auto scope = access_.storage.current_scope(host_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return load_preferences_and_network_ready(*scope);
}

// The operation is a local that lives until the return, so preferences and bundle are read under
// one lock and cannot come from two different saves.
std::expected<NetworkSelection, std::string> NetworkCredentialManager::load_selected_network_credential() {
  auto operation = begin_network_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return selected_network_credential(**operation);
}

namespace {

// Runs `read` with the held operation on the pool; the operation ends there too (closing the
// lock file is a file call).
template <class Read>
auto read_under(std::unique_ptr<storage::NetworkOperation> operation, boost::asio::thread_pool& blocking, BusPool* bus,
                Read read) -> Task<std::invoke_result_t<Read&, storage::NetworkOperation&>> {
  // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would rule out.
  auto job = [held = std::shared_ptr<storage::NetworkOperation>(std::move(operation)), read = std::move(read)]() mutable {
    auto result = read(*held);
    // Released here, on the pool thread, and not whenever the lambda itself is destroyed, which
    // may happen on another thread.
    held.reset();
    return result;
  };
  // With a bus pool set, the whole read runs there, because it may call the credential store.
  if (bus) co_return co_await off_runtime(*bus, std::move(job));
  co_return co_await off_runtime(blocking, std::move(job));
}

}  // namespace

Task<std::expected<storage::PreferencesReadiness, std::string>> NetworkCredentialManager::load_network_settings_async(
    boost::asio::thread_pool& blocking) {
  using Result = std::expected<storage::PreferencesReadiness, std::string>;
  auto operation = co_await begin_network_operation_async(blocking);
  if (!operation) co_return Result(std::unexpected(std::move(operation.error())));
  auto read = [this](storage::NetworkOperation& held) { return preferences_and_network_ready(held); };
  co_return co_await read_under(std::move(*operation), blocking, bus_, std::move(read));
}

// Notes the SSIDs only, never the passwords. The set is built before the mutex is taken to keep
// the locked part short. Every call raises the revision, even if the set is the same as before, so
// a look-up still under way sees that its result is out of date.
void NetworkCredentialManager::remember_passwords(const StorageScope& scope, const CredentialBundle& bundle) {
  std::set<std::string> with_password;
  for (const auto& [ssid, password] : bundle.passwords) with_password.insert(ssid);
  std::uint64_t revision = 0;
  bool was_unknown = false;
  {
    std::lock_guard lock(known_mutex_);
    auto& known = known_passwords_[scope.user_dir.string()];
    // Must be worked out before the fields below are overwritten. Listeners are told only if the
    // passwords were unknown or the store had been silent; an ordinary write over a known set
    // stays quiet.
    was_unknown = !known.with_password || known.no_answer;
    known.with_password = std::move(with_password);
    known.no_answer = false;
    known.unreadable = false;
    // With `known_revision_` at 7, all three become 8. The local copy is what listeners get, as
    // the shared counter may have moved on once the mutex is free.
    known.changes = revision = ++known_revision_;
  }
  // A page still waiting for the answer of a look-up learns it from here as well.
  if (was_unknown) tell_known_changed(scope, revision);
}

// A known set wins over the failure flags. After an unreadable bundle the status is `known` with
// `ready` false, yet `bundle_known` stays false, so a later read may ask for another look-up. A
// user without an entry gets the default, `looking_up`.
NetworkCredentialManager::KnownReadiness NetworkCredentialManager::known_password(const StorageScope& scope,
                                                                                  const std::string& ssid) const {
  using storage::NetworkCredentialStatus;
  std::lock_guard lock(known_mutex_);
  KnownReadiness out{.revision = known_revision_};
  auto it = known_passwords_.find(scope.user_dir.string());
  if (it == known_passwords_.end()) return out;
  if (it->second.with_password) {
    out.bundle_known = true;
    out.ready = it->second.with_password->contains(ssid);
    out.status = NetworkCredentialStatus::known;
  } else if (it->second.no_answer) {
    out.status = NetworkCredentialStatus::store_not_answering;
  } else if (it->second.unreadable) {
    out.status = NetworkCredentialStatus::known;
  }
  return out;
}

// Both callers release `known_mutex_` first. The mutex is not recursive, so a listener that came
// back into known_password while it was held would deadlock.
void NetworkCredentialManager::tell_known_changed(const StorageScope& scope, std::uint64_t revision) {
  if (known_changed_) known_changed_(scope, revision);
}

void NetworkCredentialManager::look_up_passwords(const StorageScope& scope, boost::asio::thread_pool& blocking,
                                                 Executor executor) {
  {
    std::lock_guard lock(known_mutex_);
    auto& known = known_passwords_[scope.user_dir.string()];
    // After a failure at second 100 with the default of 30000 ms, reads start no new look-up until
    // second 130. A fresh entry has the clock's epoch here, so its first look-up is not held back.
    if (known.looking || std::chrono::steady_clock::now() < known.retry_after) return;
    // Set under the same lock as the test above, so two reads arriving together start one look-up
    // between them.
    known.looking = true;
  }
  // Nobody waits for it: what it finds is there for the next read, and those told of changes
  // hear of it.
  spawn_detached(executor, look_up_until_answered(scope, blocking));
}

// Runs the slow read without the mutex and takes it only to record the result. It calls
// read_credential_bundle and not load_credential_bundle, because the latter would store its result
// at once, before the check against `changes`.
bool NetworkCredentialManager::look_up_once(const StorageScope& scope, std::uint64_t changes) {
  auto loaded = read_credential_bundle(scope, true);
  const bool unanswered = !loaded && storage::secure_storage::is_no_answer(loaded.error());
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(known_mutex_);
    auto& known = known_passwords_[scope.user_dir.string()];
    // A bundle remembered meanwhile (a write, a locked load) is newer than what this one read.
    if (known.changes != changes) return false;
    if (loaded) {
      std::set<std::string> with_password;
      for (const auto& [ssid, password] : loaded->bundle.passwords) with_password.insert(ssid);
      known.with_password = std::move(with_password);
      known.no_answer = false;
      known.unreadable = false;
    } else {
      // Pushed forward on each failure, including those that are not announced below.
      known.retry_after = std::chrono::steady_clock::now() + backends_.failed_lookup_memory;
      // Said once: a store that stays silent, or a bundle that stays unreadable, changes
      // nothing more.
      if (unanswered ? known.no_answer : known.unreadable) return unanswered;
      known.no_answer = unanswered;
      known.unreadable = !unanswered;
    }
    known.changes = revision = ++known_revision_;
  }
  tell_known_changed(scope, revision);
  return unanswered;
}

// The scope is taken by value because the coroutine outlives the call that spawned it. `looking`
// stays true through the pauses too, so reads in between start no second loop.
Task<void> NetworkCredentialManager::look_up_until_answered(StorageScope scope, boost::asio::thread_pool& blocking) {
  // A copy of its own, since `done` refers to it and `scope` is replaced further down.
  const std::string user = scope.user_dir.string();
  auto done = [this, &user] {
    std::lock_guard lock(known_mutex_);
    known_passwords_[user].looking = false;
  };
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::uint64_t changes = 0;
    {
      std::lock_guard lock(known_mutex_);
      auto& known = known_passwords_[user];
      // A write that read the bundle meanwhile answered it already.
      if (known.with_password) {
        // Cleared under the lock that saw the known set, and directly, because `done` would lock
        // the same mutex again.
        known.looking = false;
        co_return;
      }
      // Taken before the read starts, so anything remembered from here on makes look_up_once drop
      // its result.
      changes = known.changes;
    }
    auto attempt = [this, scope, changes] { return look_up_once(scope, changes); };
    // Every bus thread taken counts as a store that did not answer.
    const bool unanswered = bus_ ? co_await off_runtime(*bus_, std::move(attempt), [] { return true; })
                                 : co_await off_runtime(blocking, std::move(attempt));
    // False covers a bundle found, a bundle that failed to read and a result overtaken by a write.
    // Only silence is tried again from here; after an unreadable bundle, a later read starts the
    // next look-up once `retry_after` has passed.
    if (!unanswered) break;
    pause.expires_after(backends_.failed_lookup_memory);
    // `as_tuple` returns a cancelled wait as an error code where a throw would skip `done` and
    // leave `looking` set.
    auto [waited] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) break;
    // The same user signed in anew goes on being served; another user, or none, ends it.
    auto current = access_.storage.current_scope(host_);
    if (!current || current->user_dir != scope.user_dir) break;
    scope = std::move(*current);
  }
  done();
}

Task<std::expected<storage::PreferencesReadiness, std::string>>
NetworkCredentialManager::read_preferences_and_network_ready(StorageScope scope, boost::asio::thread_pool& blocking) {
  using Result = std::expected<storage::PreferencesReadiness, std::string>;
  // Runs on a pool thread, so it holds its own copy of the scope. An empty optional means the
  // record is still in the old form, which is not an error.
  auto read = [this, scope]() -> std::expected<std::optional<Preferences>, std::string> {
    auto raw = access_.read<Json>(scope, SettingsStoreKind::preferences);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // An old record is rewritten first, which takes the operation.
    if (!storage::is_current_preferences_form(*raw)) return std::optional<Preferences>();
    auto preferences = read_value<Preferences>(*raw);
    if (!preferences) return std::unexpected(std::move(preferences.error()));
    return std::optional<Preferences>(std::move(*preferences));
  };
  auto preferences = co_await off_runtime(blocking, std::move(read));
  if (!preferences) co_return Result(std::unexpected(std::move(preferences.error())));
  // The qualified name calls the base class version and not this override, which would otherwise
  // call itself without end.
  if (!*preferences) co_return co_await NetworkSettings::read_preferences_and_network_ready(std::move(scope), blocking);
  storage::PreferencesReadiness out{std::move(**preferences)};
  if (const auto& selected = out.preferences.selected_network) {
    auto known = known_password(scope, *selected);
    out.network_ready = known.ready;
    out.credential_status = known.status;
    out.credential_revision = known.revision;
    // Started after `known` was copied, so this answer still carries the old status. What the
    // look-up finds reaches the caller through the change listener or the next read.
    if (!known.bundle_known) look_up_passwords(scope, blocking, co_await boost::asio::this_coro::executor);
  } else {
    // With no network selected there is nothing to look up, but the revision is still filled in so
    // that the answer can be ordered against change notices.
    std::lock_guard lock(known_mutex_);
    out.credential_revision = known_revision_;
  }
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) co_return Result(std::unexpected(std::move(ok.error())));
  co_return Result(std::move(out));
}

Task<std::expected<NetworkSelection, std::string>> NetworkCredentialManager::load_selected_network_credential_async(
    boost::asio::thread_pool& blocking) {
  using Result = std::expected<NetworkSelection, std::string>;
  auto operation = co_await begin_network_operation_async(blocking);
  if (!operation) co_return Result(std::unexpected(std::move(operation.error())));
  auto read = [this](storage::NetworkOperation& held) { return selected_network_credential(held); };
  co_return co_await read_under(std::move(*operation), blocking, bus_, std::move(read));
}

std::expected<NetworkSelection, std::string> NetworkCredentialManager::selected_network_credential(
    storage::NetworkOperation& operation) {
  const StorageScope scope = operation.scope();
  auto preferences = load_network_preferences(operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  if (!preferences->selected_network) return std::unexpected(std::string(kNetworkNotSelected));
  // Missing secrets are refused here because a selection without its password is of no use. If no
  // bundle was ever saved, the load gives an empty one and the search below ends in the same
  // error.
  auto loaded = load_credential_bundle(scope, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto it = loaded->bundle.passwords.find(*preferences->selected_network);
  if (it == loaded->bundle.passwords.end()) return std::unexpected(std::string(kCredentialUnavailable));
  NetworkSelection selection{*preferences->selected_network, it->second};
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  return selection;
}

// --- the bundle ----------------------------------------------------------------------------

namespace {

// One value per thread: a deadline set on a coroutine's thread has no effect on a job running in a
// pool. The StoreDeadline has to live inside the job that makes the store calls.
thread_local std::optional<std::chrono::steady_clock::time_point> store_deadline;

// The time left for a store call on this thread: none without a deadline, the error once it passed.
std::expected<std::optional<std::chrono::milliseconds>, std::string> store_time_left() {
  using Left = std::optional<std::chrono::milliseconds>;
  if (!store_deadline) return Left();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*store_deadline - std::chrono::steady_clock::now());
  // The cast cuts to whole milliseconds, so 0.7 ms left becomes 0 and counts as passed. The error
  // is the one for a silent store, so callers handle both cases alike.
  if (left <= std::chrono::milliseconds(0)) return std::unexpected(std::string(storage::secure_storage::kStoreNoAnswer));
  return Left(left);
}

}  // namespace

// Deadlines nest by replacement: with 2 seconds left outside and 5 inside, the inner 5 apply until
// it is destroyed and the outer one returns. Objects must therefore end on the thread that made
// them, in reverse order.
StoreDeadline::StoreDeadline(std::chrono::steady_clock::time_point deadline) : previous_(store_deadline) {
  store_deadline = deadline;
}

StoreDeadline::~StoreDeadline() { store_deadline = previous_; }

// An empty optional means the backend was asked and holds nothing; an error means it could not be
// asked or read. Callers depend on the difference, since only the first may be treated as an empty
// bundle.
std::expected<std::optional<storage::SecretBytes>, std::string> NetworkCredentialManager::read_bundle(
    const std::string& user_id, SecretBackend backend) {
  using Result = std::expected<std::optional<storage::SecretBytes>, std::string>;
  switch (backend) {
    case SecretBackend::native: {
      auto left = store_time_left();
      if (!left) return Result(std::unexpected(std::move(left.error())));
      auto store = backends_.store();
      if (*left) return store->lookup_within(bundle_entry_name(user_id), **left);
      return storage::secure_storage::read_optional_secret(*store, bundle_entry_name(user_id));
    }
    case SecretBackend::secret_service: return Result(std::unexpected(std::string(kSecretServiceUnavailable)));
    case SecretBackend::file: break;
  }
  auto path = storage::secure_storage::private_file_path(host_, user_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Only a file that is surely absent counts as no secret. If the existence check itself fails,
    // the result is an error, as an empty bundle taken from it could later overwrite stored
    // passwords.
    if (!std::filesystem::exists(*path, ec) && !ec) return std::optional<storage::SecretBytes>();
    return std::unexpected("could not open " + path->string() + ": " + std::generic_category().message(errno));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("could not read " + path->string());
  storage::SecretBytes secret(bytes);
  // Overwritten as soon as the secret has been built, because merely freeing the string would
  // leave the passwords in the heap.
  storage::zero_memory(bytes.data(), bytes.size());
  return std::optional<storage::SecretBytes>(std::move(secret));
}

// Uses the same entry name and file path as read_bundle. It never switches backend by itself; that
// choice belongs to save_credential_bundle.
std::expected<void, std::string> NetworkCredentialManager::write_bundle(const std::string& user_id,
                                                                        std::string_view bytes,
                                                                        SecretBackend backend) {
  switch (backend) {
    case SecretBackend::native: {
      auto left = store_time_left();
      if (!left) return std::unexpected(std::move(left.error()));
      auto store = backends_.store();
      if (*left) return store->store_within(bundle_entry_name(user_id), bytes, **left);
      return storage::secure_storage::write_secret(*store, bundle_entry_name(user_id), bytes);
    }
    case SecretBackend::secret_service: return std::unexpected(std::string(kSecretServiceUnavailable));
    case SecretBackend::file: break;
  }
  auto path = storage::secure_storage::private_file_path(host_, user_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return storage::secure_storage::write_private_file(*path, bytes, *backends_.files);
}

// The reading that counts as the newest word on the user's passwords, meant for holders of the
// operation. A failed load leaves what was known before untouched.
std::expected<LoadedCredentials, std::string> NetworkCredentialManager::load_credential_bundle(
    const StorageScope& scope, bool allow_missing) {
  auto loaded = read_credential_bundle(scope, allow_missing);
  if (loaded) remember_passwords(scope, loaded->bundle);
  return loaded;
}

std::expected<LoadedCredentials, std::string> NetworkCredentialManager::read_credential_bundle(
    const StorageScope& scope, bool allow_missing) {
  auto section = access_.read<Json>(scope, SettingsStoreKind::network_credentials);
  if (!section) return std::unexpected(std::move(section.error()));
  std::optional<CredentialMetadata> metadata;
  CredentialBundle bundle;
  // A null section means no bundle was ever saved: the result is an empty bundle without metadata,
  // even if `allow_missing` is false. That flag matters only when a record exists but its secret
  // is gone.
  if (!section->is_null()) {
    auto read = read_value<CredentialMetadata>(*section);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->version != 1) return std::unexpected(std::string(kVersionUnsupported));
    // Kept even if the secret turns out to be missing, so the next save writes to the backend
    // already on record.
    metadata = *read;
    auto bytes = read_bundle(scope.user_id, read->backend);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      if (!allow_missing) return std::unexpected(std::string(kCredentialUnavailable));
    } else {
      auto parsed = parse_bundle((*bytes)->view());
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      bundle = std::move(*parsed);
    }
  }
  if (auto ok = access_.storage.ensure_current_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  return LoadedCredentials{scope, std::move(bundle), metadata};
}

std::expected<void, std::string> NetworkCredentialManager::save_credential_bundle(LoadedCredentials& loaded) {
  std::string bytes = serialize_bundle(loaded.bundle);
  // A guard object, so the serialized passwords are overwritten on each way out, early errors
  // included.
  struct Wipe {
    std::string& s;
    ~Wipe() { storage::zero_memory(s.data(), s.size()); }
  } wipe{bytes};
  if (auto ok = access_.storage.ensure_current_scope(loaded.scope); !ok) return std::unexpected(std::move(ok.error()));
  if (loaded.metadata) {
    // With a backend on record there is no fallback. Writing to the file instead would leave the
    // record pointing at the store, and later loads would miss the new passwords.
    if (auto written = write_bundle(loaded.scope.user_id, bytes, loaded.metadata->backend); !written) return written;
    remember_passwords(loaded.scope, loaded.bundle);
    return access_.storage.ensure_current_scope(loaded.scope);
  }
  // First save for this user: the native store is tried, and if that fails the private file takes
  // its place. Whichever worked goes on record and is used from then on.
  SecretBackend used = SecretBackend::native;
  if (auto ok = access_.storage.ensure_current_scope(loaded.scope); !ok) return std::unexpected(std::move(ok.error()));
  if (auto written = write_bundle(loaded.scope.user_id, bytes, used); !written) {
    if (diagnostics::enabled(diagnostics::Level::warn, kCredentialsTarget))
      diagnostics::log_event(diagnostics::Level::warn, kCredentialsTarget, "network_credentials.save_credential_bundle",
                             "Native network credential storage unavailable; using private file fallback",
                             Json{{"error", written.error()}});
    if (auto ok = access_.storage.ensure_current_scope(loaded.scope); !ok)
      return std::unexpected(std::move(ok.error()));
    used = SecretBackend::file;
    if (auto fallback = write_bundle(loaded.scope.user_id, bytes, used); !fallback) return fallback;
  }
  CredentialMetadata metadata{.version = 1, .backend = used};
  // Saved after the secret, so the record does not name a backend that has not been written yet.
  // If this fails, `loaded.metadata` stays empty and the next save chooses the backend afresh.
  if (auto saved = storage::save_metadata(access_, loaded.scope, metadata); !saved) return saved;
  loaded.metadata = metadata;
  remember_passwords(loaded.scope, loaded.bundle);
  return {};
}

// With passwords for cafe, home and work, home selected and work in the manual list, only cafe is
// dropped. `preferences` should be the record already saved, or a password still named on disk
// could go.
std::expected<void, std::string> NetworkCredentialManager::prune_credential_bundle(LoadedCredentials& loaded,
                                                                                   const Preferences& preferences) {
  bool removed = false;
  // The header has no increment because `erase` already returns the next entry; stepping again
  // would skip one.
  for (auto it = loaded.bundle.passwords.begin(); it != loaded.bundle.passwords.end();) {
    const bool named = (preferences.selected_network && *preferences.selected_network == it->first) ||
                       std::find(preferences.manual_networks.begin(), preferences.manual_networks.end(), it->first) !=
                           preferences.manual_networks.end();
    if (named) {
      ++it;
    } else {
      storage::zero_memory(it->second.data(), it->second.size());
      it = loaded.bundle.passwords.erase(it);
      removed = true;
    }
  }
  // Nothing dropped means no write, which spares a slow call to the store.
  if (!removed) return {};
  return save_credential_bundle(loaded);
}

std::expected<void, std::string> NetworkCredentialManager::prune_after_change(LoadedCredentials& loaded,
                                                                              const Preferences& preferences) {
  auto pruned = prune_credential_bundle(loaded, preferences);
  // Success and real failures are passed on; only silence from the store is forgiven. `loaded` has
  // by then lost the entries in memory, while the stored bundle may still hold them.
  if (pruned || !storage::secure_storage::is_no_answer(pruned.error())) return pruned;
  if (diagnostics::enabled(diagnostics::Level::warn, kCredentialsTarget))
    diagnostics::log_event(diagnostics::Level::warn, kCredentialsTarget, "network_credentials.prune_deferred",
                           "Saved-network change stored; passwords no network names are dropped at the next save",
                           Json{{"error", pruned.error()}});
  return {};
}

}  // namespace corvane::network
