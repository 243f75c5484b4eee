/*
 * Puts one Bluetooth device onto the network selected in Preferences. A command request passes
 * through run_connect_bluetooth_operation, which opens the operation record, into
 * connect_bluetooth_to_network, which checks the device, loads the credential, takes the single
 * BLE slot and marks the device before a recovery path runs. Both recovery paths make two attempts
 * on the published adapter, then have the scanner restart it for a third. The device marks and
 * cool-down deadlines are shared in the AppState under its lock, while the adapter sits in a slot
 * with its own mutex. Skipped requests answer with success and leave their reason in the record.
 */
#include "network/ble_provisioning.hpp"

#include <algorithm>
#include <array>

#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "app/frontend.hpp"
#include "app/guards.hpp"
#include "discovery/discovery_payload.hpp"
#include "diagnostics/error_classification.hpp"
#include "diagnostics/log.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/record_reader.hpp"
#include "network/credentials.hpp"
#include "network/end_device_provisioning.hpp"
#include "network/shelly_provisioning.hpp"
#include "app/page_events.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::network {

using diagnostics::kLibTarget;

namespace {

using app::Application;
using shelly::ShellyBleRpcError;
using Kind = shelly::ShellyBleRpcError::Kind;
using Level = diagnostics::Level;

constexpr std::string_view kDeviceStateEvent = "provisioning.device_state";
constexpr std::string_view kShellyEvent = "lib.provision_shelly_wifi_with_recovery";
constexpr std::string_view kTabletEvent = "lib.provision_tablet_wifi_with_recovery";

// Lowers only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged. 'N' (78) becomes 78 - 65 + 97 = 110, 'n'.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// Plain substring search after lowering the text. The words themselves are not lowered, so an
// entry with a capital letter could never match.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  const std::string lower = lower_ascii(text);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Error fragments that make a failed attempt worth repeating. Keep new entries in lower case, and
// add them to the list in classify_ble_error too, which copies these by index.
constexpr std::array<std::string_view, 8> kTransientWords{
    "0x8000ffff",      "catastrophic failure", "not connected",       "unreachable",
    "timed out",       "timeout",              "connection aborted",  "le-connection-abort-by-local"};

// A notice that can't be delivered is ignored, so it never changes the outcome of the provisioning
// run.
void notify(Application& app, std::string_view event, const std::string& text) {
  (void)app.emit(event, page_events::notice_payload(text));
}

// Null stands for both a missing slot and a slot whose adapter is withdrawn or not yet published;
// the recovery paths report the two alike.
std::shared_ptr<platform::BleAdapter> current_ble_adapter(Application& app) {
  auto* slot = app.try_state<BleAdapterSlot>();
  return slot ? slot->current() : nullptr;
}

// The recovery paths keep a reference into this managed object across their awaits, so the
// services must stay in place while a run is under way.
const BleProvisioningServices& exchanges(Application& app) { return app.state<BleProvisioningServices>(); }

// Holds the console's single BLE operation slot; the front end sees it taken and given back.
class BleOperationGuard {
 public:
  // Built only with the lock already in hand, so the front end is never told "busy" for a request
  // that failed to get the slot.
  BleOperationGuard(std::shared_ptr<Application> app, AsyncMutex::Guard permit)
      : app_(std::move(app)), permit_(std::move(permit)) {
    app::frontend::update_ble_operation_busy(*app_, true);
  }
  // Moving empties the source's app_, which turns its later release() into a no-op; the slot is
  // given back once, by the last owner, and no second "busy" update is sent.
  BleOperationGuard(BleOperationGuard&& o) noexcept : app_(std::move(o.app_)), permit_(std::move(o.permit_)) {}
  BleOperationGuard& operator=(BleOperationGuard&&) = delete;
  ~BleOperationGuard() { release(); }
  // May be called more than once: an empty app_ means the slot was already given back or moved
  // away. The lock is opened before the front end hears that BLE is free, so a request made in
  // reaction to that update doesn't fail on this guard's own lock.
  void release() noexcept {
    if (!app_) return;
    permit_.unlock();
    auto app = std::move(app_);
    app::frontend::update_ble_operation_busy(*app, false);
  }

 private:
  std::shared_ptr<Application> app_;
  AsyncMutex::Guard permit_;
};

// Never waits: when another operation holds the slot the result is empty, and the caller skips the
// request instead of queueing it. The permit is copied out of the managed state, and the copy
// works on the same lock.
std::optional<BleOperationGuard> try_begin_ble_operation(const std::shared_ptr<Application>& app) {
  AsyncMutex permit = app->state<BleOperationPermit>().permit;
  auto taken = permit.try_lock();
  if (!taken) return std::nullopt;
  return std::optional<BleOperationGuard>(std::in_place, app, std::move(*taken));
}

void log_shelly_capabilities(const std::string& id, const ShellyCapabilities& c) {
  diagnostics::log_lazy(Level::info, kLibTarget, kDeviceStateEvent, "Shelly provisioning capabilities observed", [&] {
    // A capability the plug did not report is logged as null, which keeps it distinct from a
    // reported false.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json f = Json::object();
    f["device_id"] = id;
    f["provision"] = opt(c.provision);
    f["auth_en"] = opt(c.auth_en);
    f["ble_enable"] = opt(c.ble_enable);
    f["ble_rpc_enable"] = opt(c.ble_rpc_enable);
    return f;
  });
}

// Decides whether a failed exchange is shown to the operator as "already connected, reset the
// device" rather than as a general failure. A missing RPC service or characteristic and a demand
// for authentication count directly. For an RPC failure the code and text decide, and for
// protocol, transport and JSON errors the displayed text must say that RPC is unavailable: "RPC
// disabled" gives true, "timed out" gives false.
bool already_connected(const ShellyBleRpcError& e) {
  switch (e.kind) {
    case Kind::InvalidDeviceId:
    case Kind::DeviceNotFound: return false;
    case Kind::RpcServiceMissing:
    case Kind::RpcCharacteristicMissing:
    case Kind::AuthRequired: return true;
    case Kind::RpcFailure: return is_shelly_auth_error(e.code, e.text) || is_shelly_rpc_unavailable(e.text);
    case Kind::Protocol:
    case Kind::Transport:
    case Kind::Json: return is_shelly_rpc_unavailable(e.display());
  }
  return false;
}

ShellyExchange shelly_exchange(std::shared_ptr<Application> app) {
  // The returned function is stored in the application's own managed state, so a strong pointer
  // captured here would form a cycle and keep the application alive for ever.
  std::weak_ptr<Application> weak = app;
  return [weak](std::shared_ptr<platform::BleAdapter> adapter, std::string id, std::string ssid, std::string password,
                std::uint8_t attempt) -> Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> {
    // The strong pointer is taken at the start and lives in the coroutine frame, which keeps the
    // application and its clock alive until the exchange has ended.
    auto app = weak.lock();
    if (!app || !adapter)
      co_return std::unexpected(ShellyBleRpcError::of(Kind::Transport, "No BLE adapter available"));
    auto exchange = provision_shelly_over_ble(std::move(adapter), std::move(id), std::move(ssid), std::move(password),
                                              attempt, app->clock());
    auto result = co_await std::move(exchange);
    co_return result;
  };
}

// The end-device exchange on the central's own advertisement data.
EndDeviceExchange end_device_exchange(std::shared_ptr<Application> app) {
  std::weak_ptr<Application> weak = app;
  return [weak](std::shared_ptr<platform::BleAdapter> adapter, std::string id, std::string ssid, std::string password,
                std::uint8_t attempt) -> Task<std::expected<void, std::string>> {
    auto app = weak.lock();
    if (!app || !adapter) co_return std::unexpected(std::string("No BLE adapter available"));
    // The context refers to the adapter without owning it; the adapter parameter in this frame
    // keeps it alive across the await below.
    ProvisioningContext context{*adapter, app->clock()};
    context.matches = [](const std::vector<std::uint8_t>& data, const std::string& device_id) {
      return discovery::advertisement_matches_device(data, device_id);
    };
    // A failed property read, absent properties and an advertisement without this company's entry
    // all give an empty result, so the exchange can't tell them apart here.
    context.manufacturer_data =
        [](platform::BlePeripheral& peripheral) -> Task<std::optional<std::vector<std::uint8_t>>> {
      auto props = co_await peripheral.properties();
      if (!props || !*props) co_return std::nullopt;
      auto it = (*props)->manufacturer_data.find(kDeviceCompanyId);
      if (it == (*props)->manufacturer_data.end()) co_return std::nullopt;
      co_return it->second;
    };
    auto result = co_await provision_device_over_ble(context, std::move(id), std::move(ssid), std::move(password), attempt);
    co_return result;
  };
}

}  // namespace

// --- adapter slot ---

void BleAdapterSlot::publish(std::shared_ptr<platform::BleAdapter> adapter) {
  std::lock_guard l(m_);
  adapter_ = std::move(adapter);
  // The count rises in the same critical section that stores the pointer. A reader that sees a
  // higher count and then calls current() gets that adapter, a later one, or null after a
  // withdrawal, but not the one from before.
  generation_ = app::saturating_increment(generation_);
}
void BleAdapterSlot::withdraw() {
  std::lock_guard l(m_);
  adapter_.reset();
}
std::shared_ptr<platform::BleAdapter> BleAdapterSlot::current() const {
  std::lock_guard l(m_);
  return adapter_;
}
std::uint64_t BleAdapterSlot::generation() const {
  std::lock_guard l(m_);
  return generation_;
}

// --- cool-down ---

std::optional<Duration> provisioning_cooldown_remaining(const CooldownMap& cooldowns, const std::string& id,
                                                        SteadyTime now) {
  // A deadline equal to `now` counts as over, so a returned duration is greater than zero. Expired
  // entries are ignored here and left for the timer to erase.
  auto it = cooldowns.find(id);
  if (it == cooldowns.end() || it->second <= now) return std::nullopt;
  return it->second - now;
}

bool skip_if_provisioning_cooldown(const CooldownMap& cooldowns, const std::string& id, SteadyTime now,
                                   diagnostics::OperationRecord& record) {
  auto remaining = provisioning_cooldown_remaining(cooldowns, id, now);
  if (!remaining) return false;
  // Rounded up so that a skip never reports zero time left: 0.2 ms remaining is recorded as 1, and
  // 14999.5 ms as 15000.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
  Json fields = Json::object();
  fields["reason"] = "provisioning_cooldown";
  fields["remaining_ms"] = static_cast<std::uint64_t>(ms);
  record.extend_context(fields);
  record.finish_with_outcome("skipped");
  return true;
}

std::optional<SteadyTime> start_provisioning_cooldown(CooldownMap& cooldowns, const std::string& id, bool succeeded,
                                                      SteadyTime now) {
  // A failed run starts no cool-down, so the operator can try again at once.
  if (!succeeded) return std::nullopt;
  const SteadyTime deadline = now + kProvisioningCooldown;
  cooldowns[id] = deadline;
  return deadline;
}

bool clear_expired_provisioning_cooldown(CooldownMap& cooldowns, const std::string& id, SteadyTime deadline,
                                         SteadyTime now) {
  if (deadline > now) return false;
  auto it = cooldowns.find(id);
  // The stored deadline must be the very one this timer was started for. If a run succeeds at 0 s
  // its deadline is 15 s; should a second success at 16 s set 31 s before the first timer gets the
  // lock, that timer finds 31 instead of 15 and leaves the newer cool-down alone.
  if (it == cooldowns.end() || it->second != deadline) return false;
  cooldowns.erase(it);
  return true;
}

// One timer runs for each started cool-down and holds the application alive until it fires. The
// lock is taken only after the sleep, and the front end is updated after the lock is released, and
// only if this timer removed the entry.
Task<void> expire_provisioning_cooldown(std::shared_ptr<Application> app, std::string id, SteadyTime deadline) {
  co_await app->clock().sleep_until(deadline);
  bool removed = false;
  {
    auto state = app::lock_app_state(*app);
    removed = clear_expired_provisioning_cooldown(state->provisioning_cooldowns, id, deadline, app->clock().steady_now());
  }
  if (removed) app::frontend::send_bluetooth_devices_updated(*app);
}

// --- restart ---

Task<std::expected<std::shared_ptr<platform::BleAdapter>, std::string>> restart_ble_backend(
    std::shared_ptr<Application> app) {
  std::optional<app::NoticeSender> sender;
  { sender = app::lock_app_state(*app)->ble_restart_sender; }
  auto* slot = app->try_state<BleAdapterSlot>();
  // Read before the request is sent: a scanner that publishes very quickly would otherwise already
  // be counted in `before`, and the wait would run into its timeout.
  const std::uint64_t before = slot ? slot->generation() : 0;
  // A send that returns 0 is treated like a missing sender or slot: the restart fails immediately
  // instead of waiting out the timeout.
  if (!sender || !slot || sender->send(app::Notice{}) == 0)
    co_return std::unexpected(std::string("BLE scanner is unavailable for restart"));
  sender.reset();
  const SteadyTime deadline = app->clock().steady_now() + kBleRestartTimeout;
  for (;;) {
    // The old adapter may still be in the slot, so only a higher count proves a new publication.
    // If that adapter has been withdrawn again, current() is null and polling goes on. The slot is
    // checked before the deadline, so a publication during the last 100 ms sleep is still
    // accepted.
    if (slot->generation() > before) {
      if (auto adapter = slot->current()) co_return adapter;
    }
    if (app->clock().steady_now() >= deadline) break;
    co_await app->clock().sleep_for(kBleRestartPoll);
  }
  co_return std::unexpected(std::string("Timed out restarting the BLE backend"));
}

// --- classification ---

bool classify_ble_error(std::string_view text) {
  // The eight shared fragments plus two that count as transient only for end devices. This
  // classifier has nothing but text to go by, so a device absent from the scan is recognised by
  // its message; for Shelly plugs the DeviceNotFound kind does that.
  static constexpr std::array<std::string_view, 10> words{kTransientWords[0], kTransientWords[1], kTransientWords[2],
                                                          kTransientWords[3], kTransientWords[4], kTransientWords[5],
                                                          kTransientWords[6], kTransientWords[7],
                                                          "operation failed with att error", "not found in scan results"};
  return contains_any(text, words);
}

// The kind decides how much the text counts. "Not connected" is repeated as a Transport error but
// not as a Protocol error, where only a timeout qualifies. Kinds that fall to the default, such as
// AuthRequired or RpcFailure, end the run after one attempt.
bool classify_shelly_ble_error(const ShellyBleRpcError& error) {
  switch (error.kind) {
    case Kind::Transport: return contains_any(error.text, kTransientWords);
    case Kind::Protocol: return contains_any(error.text, std::array<std::string_view, 2>{"timed out", "timeout"});
    case Kind::DeviceNotFound: return true;
    default: return false;
  }
}

bool is_shelly_rpc_unavailable(std::string_view message) {
  return contains_any(message, std::array<std::string_view, 4>{"rpc service not found", "characteristic not found",
                                                               "rpc disabled", "not supported"});
}

// The numeric code settles the matter when it is 401 or 403; with another code or none, the
// message is searched, so a text containing "auth" is enough.
bool is_shelly_auth_error(std::optional<std::int64_t> code, std::string_view message) {
  if (code && (*code == 401 || *code == 403)) return true;
  return contains_any(message, std::array<std::string_view, 4>{"auth", "unauthorized", "forbidden", "access denied"});
}

std::string debug_text(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

// Falls back in steps: an unknown device gives its id, a known one its display name or else the
// id, and a Shelly plug may then have an alias applied. The alias source is called after the
// AppState lock is released, using the values copied out under it.
std::string bluetooth_device_display_name(Application& app, const std::string& id) {
  std::optional<std::string> name;
  bool shelly = false;
  {
    auto state = app::lock_app_state(app);
    auto it = state->bluetooth_devices.find(id);
    if (it == state->bluetooth_devices.end()) return id;
    name = it->second.display_name;
    shelly = it->second.kind == app::BleDeviceType::shelly_plug;
  }
  std::string current = name.value_or(id);
  if (!shelly) return current;
  auto* source = app.try_state<app::DisplayAliasSource>();
  if (!source || !source->load) return current;
  return app::resolve_display_alias(source->load(app), id, current);
}

// --- the two recovery paths ---

Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> provision_shelly_wifi_with_recovery(
    std::shared_ptr<Application> app, std::string id, std::string ssid, std::string password) {
  auto adapter = current_ble_adapter(*app);
  if (!adapter) co_return std::unexpected(ShellyBleRpcError::of(Kind::Transport, "No BLE adapter available"));
  const auto& exchange = exchanges(*app).shelly;
  std::optional<ShellyBleRpcError> last;
  // With transient failures throughout, the sequence is attempt 1, a 500 ms pause, attempt 2, a
  // restart of up to about 6 s, attempt 3. A success or a lasting error leaves the loop at once,
  // so the restart is reached only after two transient failures.
  for (std::uint8_t attempt = 1; attempt <= 2; ++attempt) {
    auto result = co_await exchange(adapter, id, ssid, password, attempt);
    if (result || !classify_shelly_ble_error(result.error())) co_return result;
    diagnostics::log_lazy(Level::warn, kLibTarget, kShellyEvent, "Transient Shelly BLE provisioning failure", [&] {
      return Json{{"device_id", id}, {"attempt", attempt}, {"error", result.error().display()}};
    });
    last = std::move(result.error());
    if (attempt == 1) co_await app->clock().sleep_for(kRetryPause);
  }
  // Gives up this coroutine's share of the old adapter before the restart, so that it doesn't keep
  // that adapter alive while the scanner brings up a new one.
  adapter.reset();
  diagnostics::log_lazy(Level::info, kLibTarget, kShellyEvent,
                        "Restarting BLE backend before final Shelly provisioning attempt", [&] {
                          return Json{{"device_id", id}};
                        });
  auto restarted = co_await restart_ble_backend(app);
  if (!restarted) {
    // The last attempt's error comes first and the restart's after it, so the reason for needing a
    // restart isn't lost.
    std::string text = last ? last->display() : std::string("BLE provisioning failed");
    co_return std::unexpected(
        ShellyBleRpcError::of(Kind::Transport, text + "; BLE backend recovery failed: " + restarted.error()));
  }
  // The result of the third attempt is returned as it is; whether its error is transient no longer
  // matters.
  auto final_result = co_await exchange(*restarted, id, ssid, password, 3);
  co_return final_result;
}

// Follows the same steps as the Shelly path, but its exchange reports plain text. Errors are
// wrapped as Transport so that the command body can treat both paths alike.
Task<std::expected<void, ShellyBleRpcError>> provision_tablet_wifi_with_recovery(std::shared_ptr<Application> app,
                                                                                 std::string id, std::string ssid,
                                                                                 std::string password) {
  auto failed = [](std::string text) {
    return std::unexpected(ShellyBleRpcError::of(Kind::Transport, std::move(text)));
  };
  auto adapter = current_ble_adapter(*app);
  if (!adapter) co_return failed("No BLE adapter available");
  const auto& exchange = exchanges(*app).end_device;
  std::optional<std::string> last;
  for (std::uint8_t attempt = 1; attempt <= 2; ++attempt) {
    auto result = co_await exchange(adapter, id, ssid, password, attempt);
    if (result) co_return std::expected<void, ShellyBleRpcError>{};
    if (!classify_ble_error(result.error())) co_return failed("BLE provisioning failed: " + result.error());
    diagnostics::log_lazy(Level::warn, kLibTarget, kTabletEvent, "Transient BLE provisioning failure", [&] {
      return Json{{"device_id", id}, {"attempt", attempt}, {"error", result.error()}};
    });
    last = std::move(result.error());
    if (attempt == 1) co_await app->clock().sleep_for(kRetryPause);
  }
  adapter.reset();
  diagnostics::log_lazy(Level::info, kLibTarget, kTabletEvent,
                        "Restarting BLE backend before final provisioning attempt", [&] {
    return Json{{"device_id", id}};
  });
  auto restarted = co_await restart_ble_backend(app);
  if (!restarted)
    co_return failed("BLE provisioning failed: " + last.value_or("unknown BLE error") +
                     "; BLE backend recovery failed: " + restarted.error());
  auto final_result = co_await exchange(*restarted, id, ssid, password, 3);
  if (!final_result) co_return failed("BLE provisioning failed: " + final_result.error());
  co_return std::expected<void, ShellyBleRpcError>{};
}

// --- the command body ---

Task<std::expected<void, std::string>> connect_bluetooth_to_network(std::shared_ptr<Application> app,
                                                                    diagnostics::OperationRecord& record,
                                                                    std::string device_id) {
  auto skip = [&](std::string_view reason) {
    Json fields = Json::object();
    fields["reason"] = reason;
    record.extend_context(fields);
    record.finish_with_outcome("skipped");
  };
  auto warn = [&](std::string_view text, const std::string& id) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kDeviceStateEvent, text, [&] { return Json{{"device_id", id}}; });
  };

  // Three states: empty for a device not in the list, otherwise whether it is a Shelly plug. The
  // lookup uses the id exactly as the request gave it; normalising comes later because the kind
  // decides which normaliser applies.
  std::optional<bool> shelly;
  {
    auto state = app::lock_app_state(*app);
    auto it = state->bluetooth_devices.find(device_id);
    if (it != state->bluetooth_devices.end()) shelly = it->second.kind == app::BleDeviceType::shelly_plug;
  }
  if (!shelly) {
    warn("Bluetooth provisioning rejected an unknown device", device_id);
    skip("unknown_device");
    co_return std::expected<void, std::string>{};
  }
  auto normalised = *shelly ? app::normalize_mac(device_id) : app::normalize_device_id(device_id);
  if (!normalised) {
    warn("Bluetooth provisioning rejected an invalid device identifier", device_id);
    skip("invalid_device_id");
    co_return std::expected<void, std::string>{};
  }
  const std::string id = *normalised;
  {
    // An early check that spares a cooling device the credential load. It is repeated below, since
    // other requests can run during that await.
    auto state = app::lock_app_state(*app);
    if (skip_if_provisioning_cooldown(state->provisioning_cooldowns, id, app->clock().steady_now(), record))
      co_return std::expected<void, std::string>{};
  }
  const std::string name = bluetooth_device_display_name(*app, id);

  // The load runs on the blocking pool, and the BLE slot is taken only afterwards, so a slow
  // credential store doesn't hold up other BLE operations.
  auto selection = co_await app->state<NetworkCredentialManager>().load_selected_network_credential_async(
      app->runtime().blocking_pool());
  if (!selection) {
    const std::string& e = selection.error();
    diagnostics::log_lazy(Level::warn, kLibTarget, kDeviceStateEvent,
                          "Skipping Bluetooth provisioning because network preferences are unavailable", [&] {
                            return Json{{"device_id", id}, {"error", e}};
                          });
    // Unlike the skips, an unreadable selection is returned as an error. The two known codes
    // become instructions to the operator; other errors keep a common prefix.
    if (e == kCredentialUnavailable)
      co_return std::unexpected(std::string("Credential unavailable for the selected network. Remove and add it again."));
    if (e == kNetworkNotSelected)
      co_return std::unexpected(std::string("Select a network in Preferences before provisioning a device."));
    // The page names the store from this code; the log above keeps the store's own words.
    if (storage::secure_storage::is_no_answer(e))
      co_return std::unexpected("Unable to load the selected network preference: " + std::string(kCredentialStoreNoAnswer));
    co_return std::unexpected("Unable to load the selected network preference: " + e);
  }
  std::string ssid = std::move(selection->ssid);
  std::string password = std::move(selection->password);
  // Overwrites the password on every way out of the coroutine from here on. It must be declared
  // after `password`: locals are destroyed in reverse order, so the string's buffer still exists
  // when this runs.
  struct Wipe {
    std::string& s;
    ~Wipe() { storage::zero_memory(s.data(), s.size()); }
  } wipe{password};
  {
    Json fields = Json::object();
    fields["ssid"] = ssid;
    fields["device_name"] = name;
    fields["transport"] = "bluetooth";
    fields["stage"] = "provisioning";
    record.extend_context(fields);
  }

  auto operation = try_begin_ble_operation(app);
  if (!operation) {
    warn("Skipping Bluetooth provisioning because the adapter is busy", id);
    skip("adapter_busy");
    co_return std::expected<void, std::string>{};
  }
  enum class Mark { cooling, in_progress, marked };
  Mark mark = Mark::marked;
  {
    // Checking and marking happen under one lock, so two requests for the same device can't both
    // find it unmarked.
    auto state = app::lock_app_state(*app);
    if (skip_if_provisioning_cooldown(state->provisioning_cooldowns, id, app->clock().steady_now(), record)) {
      mark = Mark::cooling;
    } else if (state->provisioning_devices.contains(id)) {
      mark = Mark::in_progress;
    } else {
      if (auto it = state->bluetooth_devices.find(id); it != state->bluetooth_devices.end()) it->second.provisioning = true;
      state->provisioning_devices.insert(id);
    }
  }
  if (mark == Mark::in_progress) {
    warn("Skipping Bluetooth provisioning because another BLE operation is in progress", id);
    skip("already_provisioning");
  }
  // In the cooling case the record was already ended by skip_if_provisioning_cooldown, so nothing
  // is added here. The BLE slot is given back by the guard's destructor.
  if (mark != Mark::marked) co_return std::expected<void, std::string>{};
  app::frontend::send_bluetooth_devices_updated(*app);
  // Created only by the run that set the mark; a run that found the device already marked has
  // returned above and leaves that mark alone.
  std::optional<app::ProvisioningGuard> marker(std::in_place, app, id, *shelly);

  // Starts out as success, because a default-constructed expected<void> holds a value. The Shelly
  // branch therefore assigns it only for failures.
  std::expected<void, ShellyBleRpcError> outcome;
  bool notice_sent = false;
  const std::string already_connected_text =
      "Shelly device '" + name + "' is already connected to a network. Please reset the device to change its network.";
  if (*shelly) {
    auto result = co_await provision_shelly_wifi_with_recovery(app, id, ssid, password);
    if (result) {
      log_shelly_capabilities(id, result->capabilities);
      // The exchange itself worked, but the plug kept its earlier network. Turning this into an
      // error prevents both a cool-down and the success notice, and notice_sent holds back the
      // general failure notice.
      if (result->already_provisioned) {
        notify(*app, page_events::kErrorNotify, already_connected_text);
        notice_sent = true;
        outcome = std::unexpected(ShellyBleRpcError::of(
            Kind::Protocol, "Shelly device is already provisioned: " + debug_text(result->capabilities.provision)));
      }
    } else {
      if (already_connected(result.error())) {
        notify(*app, page_events::kErrorNotify, already_connected_text);
        notice_sent = true;
      }
      outcome = std::unexpected(std::move(result.error()));
    }
  } else {
    auto result = co_await provision_tablet_wifi_with_recovery(app, id, ssid, password);
    outcome = std::move(result);
  }

  std::optional<SteadyTime> deadline;
  {
    // The cool-down is entered while the marker is still held, so after a success there is no gap
    // in which another request finds the device neither marked nor cooling.
    auto state = app::lock_app_state(*app);
    deadline = start_provisioning_cooldown(state->provisioning_cooldowns, id, outcome.has_value(),
                                           app->clock().steady_now());
  }
  marker.reset();
  if (deadline) (void)spawn_task(app->runtime().executor(), expire_provisioning_cooldown(app, id, *deadline));
  if (outcome) {
    notify(*app, page_events::kConnectNotify, "Successfully set network for device '" + name + "'.");
  } else {
    const std::string text = outcome.error().display();
    record.record_error(diagnostics::ErrorDescription::operation(text));
    record.finish_error(text);
    if (!notice_sent) notify(*app, page_events::kErrorNotify, "Failed to set network for device '" + name + "'.");
    // Given back explicitly before the result is returned, so the front end sees BLE free by the
    // time the caller resumes; the destructor then does nothing.
    operation->release();
    // The callers (the devices page, the automatic checks) learn of the failure as well.
    co_return std::unexpected(text);
  }
  operation->release();
  co_return std::expected<void, std::string>{};
}

// Matches the exact spelling that to_string produces, case included. "unknown" is itself an
// accepted value; an empty result means the text names no source.
std::optional<devices::RequestSource> parse_request_source(std::string_view text) {
  using devices::RequestSource;
  for (auto s : {RequestSource::unknown, RequestSource::device_button, RequestSource::ensure_device,
                 RequestSource::ensure_all_devices})
    if (devices::to_string(s) == text) return s;
  return std::nullopt;
}

Task<std::expected<void, std::string>> run_connect_bluetooth_operation(std::shared_ptr<Application> app,
                                                                       std::string device_id,
                                                                       devices::RequestSource source) {
  Json fields = Json::object();
  fields["device_id"] = device_id;
  fields["request_source"] = devices::to_string(source);
  auto record = diagnostics::OperationRecord::start("command.connect_bluetooth_to_network", fields);
  // The task refers to `record` in this frame, so it must be awaited before the function ends. The
  // id was copied into the fields above, before being moved here.
  auto work = connect_bluetooth_to_network(app, record, std::move(device_id));
  auto result = co_await with_diagnostic_scope(record.scope_context(), std::move(work));
  record.finish(result);
  co_return result;
}

void install_ble_provisioning(Application& app, BleProvisioningServices services) {
  auto slot = std::make_shared<BleAdapterSlot>();
  // The same object is registered under both types, so what the scanner publishes is what
  // current_ble_adapter reads. The second registration is made only if the first was accepted.
  if (app.manage(slot)) app.manage<discovery::BleAdapterPublisher>(slot);
  // Exchanges passed in are kept and only empty ones are filled. shared_from_this requires that a
  // shared_ptr already owns the application.
  if (!services.end_device) services.end_device = end_device_exchange(app.shared_from_this());
  if (!services.shelly) services.shelly = shelly_exchange(app.shared_from_this());
  app.manage(std::make_shared<BleProvisioningServices>(std::move(services)));
  app.manage(std::make_shared<BleOperationPermit>());

  app.commands().install_async(
      "connect_bluetooth_to_network",
      app::async_command<std::string, std::optional<std::string>>(
          [](std::shared_ptr<Application> app, std::string device_id,
             std::optional<std::string> source_text) -> Task<std::expected<Json, std::string>> {
            // A missing source is accepted as unknown, while text that names none is rejected.
            // `source` can be empty only when source_text has a value, so reading it in the error
            // message is valid.
            auto source = source_text ? parse_request_source(*source_text) : devices::RequestSource::unknown;
            if (!source)
              co_return std::unexpected(app::argument_error("connect_bluetooth_to_network", "requestSource",
                                                            "unknown variant `" + *source_text + "`"));
            auto result = co_await run_connect_bluetooth_operation(app, std::move(device_id), *source);
            if (!result) co_return std::unexpected(std::move(result.error()));
            co_return Json(nullptr);
          }));
}

}  // namespace corvane::network
