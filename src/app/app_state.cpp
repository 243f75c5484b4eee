/*
 * Backs the shared application state: it builds the initial record, locks it, and answers
 * questions about device identifiers and the runs or operations that hold them. Raw identifier
 * texts pass through one normaliser, so lock tables and sorted sets see a single spelling per
 * device. Operation locks are taken in two stages: the lock handles are copied out under the state
 * mutex, then awaited once that mutex is free.
 */
#include "app/app_state.hpp"

#include <algorithm>
#include <set>

#include "app/application.hpp"
#include "foundation/text.hpp"

namespace corvane::app {

std::string_view to_string(WorkflowRuntimeState state) noexcept {
  switch (state) {
    case WorkflowRuntimeState::preparing: return "preparing";
    case WorkflowRuntimeState::running: return "running";
    case WorkflowRuntimeState::stopping: return "stopping";
  }
  return "";
}

// The match is exact, so pass the identifier in the same form the run stored. The pointer refers
// into `state`: use it only while the state lock is held and the record stays in the map.
const WorkflowRuntime* run_holding_device(const AppState& state, std::string_view device_id) {
  for (const auto& [experience_id, run] : state.workflow_runtimes)
    if (run.locked_device_ids.contains(std::string(device_id))) return &run;
  return nullptr;
}

AppState make_initial_app_state(std::string controller_id) {
  AppState s;
  s.controller_id = std::move(controller_id);
  // The channels come without a first receiver: subscribers take their own from the sender.
  s.network_change_sender.emplace(kNetworkChangeCapacity);
  s.ble_restart_sender.emplace(kBleRestartCapacity);
  return s;
}

SharedAppState::Guard lock_app_state(Application& app) {
  return app.state<SharedAppState>().lock_or_die("app state lock poisoned");
}

std::optional<std::string> normalize_device_id(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  // The size counts bytes, so a non-ASCII character may pass here but fails the digit check below.
  if (t.size() != 8 && t.size() != 12 && t.size() != 16) return std::nullopt;
  std::string out(t);
  for (char& c : out) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) continue;
    if (c >= 'a' && c <= 'f') {
      // For example, 'c' - 'a' + 'A' is 'C', so " a1b2c3d4 " comes out as "A1B2C3D4".
      c = static_cast<char>(c - 'a' + 'A');
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::vector<std::string> normalized_device_id_set(std::span<const std::string> texts) {
  std::set<std::string> ids;
  // Invalid texts are dropped silently, and "a1b2c3d4" and "A1B2C3D4" collapse into one entry.
  for (const auto& t : texts)
    if (auto id = normalize_device_id(t)) ids.insert(std::move(*id));
  return {ids.begin(), ids.end()};
}

AsyncMutex DeviceOperationLockTable::lock_for(const std::string& device_id) {
  // An existing entry is left untouched, so later callers contend for the same lock.
  return locks_.try_emplace(device_id).first->second;
}

bool DeviceOperationLockTable::held(const std::string& device_id) const {
  auto it = locks_.find(device_id);
  // Looks up without inserting: a device never asked for counts as not held.
  return it != locks_.end() && it->second.is_locked();
}

void DeviceOperationLocks::add(std::string id, AsyncMutex::Guard lock) {
  ids_.push_back(std::move(id));
  locks_.push_back(std::move(lock));
}

Task<DeviceOperationLocks> acquire_device_operation_locks(Application& app, std::vector<std::string> device_ids) {
  const std::vector<std::string> ids = normalized_device_id_set(device_ids);
  DeviceOperationLocks held;
  // With no valid identifier the result is empty and the state is never locked.
  if (ids.empty()) co_return held;
  std::vector<AsyncMutex> locks;
  locks.reserve(ids.size());
  {
    auto state = lock_app_state(app);
    for (const auto& id : ids) {
      // No structured binding: GCC 12 mishandles them inside coroutines.
      locks.push_back(state->device_operation_locks.lock_for(id));
    }
  }
  // Ascending order everywhere keeps overlapping sets from deadlocking; a cancellation
  // unwinds `held`, releasing what was taken.
  for (std::size_t i = 0; i < ids.size(); ++i) held.add(ids[i], co_await locks[i].lock());
  co_return held;
}

}  // namespace corvane::app
