/*
 * Starts connection attempts for remembered devices that are currently disconnected, in one burst
 * or spread over a period. The endless task loads the remembered set on the blocking pool, notes
 * the matching ids under the app state lock, then takes the ids in turn and checks each again
 * before it hands a copy to the connection task. Both routes share one predicate and one way of
 * starting an attempt. The app state lock is released before an attempt starts and before the task
 * sleeps.
 */
#include "discovery/discovery_reconnect.hpp"

#include <algorithm>
#include <utility>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "devices/connection_tasks.hpp"
#include "discovery/log_target.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::discovery {

namespace {

bool never_reconnected(std::string_view device_type) { return device_type == "ESP32" || device_type == "MicroDevice"; }

// All four conditions must hold. A record with port 0 is passed over even when it is remembered
// and disconnected.
bool qualifies(const std::string& id, const app::DeviceEntry& record, const storage::RememberedDeviceMap& remembered) {
  return record.connection_state == app::DeviceConnectionState::Disconnected && remembered.contains(id) &&
         record.port != 0 && !never_reconnected(record.device_type);
}
}  // namespace

std::vector<app::DeviceEntry> collect_reconnect_candidates(const std::unordered_map<std::string, app::DeviceEntry>& devices,
                                                           const storage::RememberedDeviceMap& remembered) {
  std::vector<app::DeviceEntry> out;
  for (const auto& [id, record] : devices)
    if (qualifies(id, record, remembered)) out.push_back(record);
  return out;
}

namespace {
// The remembered devices of the active scope; nothing without a scope or when the read fails.
std::optional<storage::RememberedDeviceMap> load_remembered(app::Application& app) {
  auto& manager = app.state<storage::StorageManager>();
  auto scope = manager.current_scope(app::scope_storage_host(app));
  if (!scope) return std::nullopt;
  auto loaded = app.state<storage::RememberedDeviceStorage>().run_operation(manager, *scope, storage::remembered_op::Read{});
  if (!loaded) return std::nullopt;
  return std::move(loaded->snapshot.devices);
}

// Takes its own copy of the record, so the device list may change or drop the entry while the
// attempt runs.
void attempt_reconnect(const std::shared_ptr<app::Application>& app, app::DeviceEntry record) {
  if (diagnostics::enabled(diagnostics::Level::info, kDiscoveryTarget)) {
    diagnostics::log_event(diagnostics::Level::info, kDiscoveryTarget, "discovery.start_auto_reconnect_task",
                           "Auto-reconnect: attempting to connect to", Json{{"display_name", record.display_name}});
  }
  devices::spawn_device_connection_task_inner(app, std::move(record), app::DeviceConnectionState::Connecting,
                                              devices::DeviceConnectionMode::Normal, std::nullopt);
}
}  // namespace

// Reads storage on the calling thread, unlike the periodic task, and starts every attempt without
// spacing.
void run_auto_reconnect_pass(const std::shared_ptr<app::Application>& app) {
  if (auto remembered = load_remembered(*app)) reconnect_remembered_devices(app, *remembered);
}

void reconnect_remembered_devices(const std::shared_ptr<app::Application>& app,
                                  const storage::RememberedDeviceMap& remembered) {
  if (remembered.empty()) return;
  // Filled under the lock and used after it, so no attempt starts while the app state is held.
  std::vector<app::DeviceEntry> candidates;
  {
    auto state = app::lock_app_state(*app);
    candidates = collect_reconnect_candidates(state->devices, remembered);
  }
  for (auto& record : candidates) attempt_reconnect(app, std::move(record));
}

Duration reconnect_spacing(std::size_t candidates) {
  // Answered first because the division below needs a count above zero.
  if (candidates == 0) return Duration::zero();
  // 400 candidates give 10 s / 400 = 25 ms, which stands. 20 candidates would give 500 ms and are
  // capped at 50 ms, so the last one starts 950 ms into the pass. The cap applies below 200
  // candidates.
  const Duration even = std::chrono::duration_cast<Duration>(kAutoReconnectPeriod) / candidates;
  return std::min(even, std::chrono::duration_cast<Duration>(kAutoReconnectMaxSpacing));
}

namespace {

// The pass over the period: the candidates are handed on `reconnect_spacing` apart from
// `start`, so that a pass after every device dropped starts its attempts, and their failures,
// a few at a time. Each is looked at again when its turn comes: one connected or removed
// meanwhile is left alone, and the attempt uses its newest address.
Task<void> spread_reconnect_pass(std::shared_ptr<app::Application> app, storage::RememberedDeviceMap remembered,
                                 SteadyTime start) {
  if (remembered.empty()) co_return;
  // Only ids are kept, since a record copied now could be outdated when its turn comes.
  std::vector<std::string> ids;
  {
    auto state = app::lock_app_state(*app);
    for (const auto& [id, record] : std::as_const(state->devices))
      if (qualifies(id, record, remembered)) ids.push_back(id);
  }
  const Duration spacing = reconnect_spacing(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Counted from the start of the pass and not from the previous attempt, so delays do not add
    // up. Candidates already overdue, for instance after a slow read, go out without a sleep.
    const SteadyTime due = start + spacing * static_cast<std::int64_t>(i);
    if (due > app->clock().steady_now() && !co_await app->clock().sleep_until_unless_cancelled(due)) co_return;
    std::optional<app::DeviceEntry> record;
    {
      auto state = app::lock_app_state(*app);
      auto it = std::as_const(state->devices).find(ids[i]);
      // The remembered set is the one read for this pass, so a change to it counts from the next
      // pass on.
      if (it != state->devices.end() && qualifies(it->first, it->second, remembered)) record = it->second;
    }
    if (record) attempt_reconnect(app, std::move(*record));
  }
}
}  // namespace

Task<void> start_auto_reconnect_task(std::shared_ptr<app::Application> app) {
  SteadyTime next = app->clock().steady_now();
  for (;;) {
    // The file is read on the blocking pool; the spawns happen back here.
    auto load = [app] { return load_remembered(*app); };
    if (auto remembered = co_await app->runtime().spawn_blocking(std::move(load)))
      co_await spread_reconnect_pass(app, std::move(*remembered), next);
    // Advances from the planned start, not from the end of the pass, so the time a pass takes does
    // not shift later ones. A failed read skips just that pass.
    next += kAutoReconnectPeriod;
    if (!co_await app->clock().sleep_until_unless_cancelled(next)) co_return;
  }
}

}  // namespace corvane::discovery
