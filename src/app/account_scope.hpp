#pragma once
// Opening and closing the account scope: the storage scope of the signed-in user and
// location, and everything the console loads and runs for it.
//
// Lock order, everywhere: the storage scope lock before the AppState mutex. Nobody takes the
// scope lock while holding AppState (a writer queued on the scope lock would otherwise
// deadlock the holder of AppState against a reader waiting for AppState).
#include <chrono>
#include <string_view>

#include "app/scope_services.hpp"

namespace corvane::app {

inline constexpr std::string_view kReconcileReasonAuthScope = "auth_scope";
inline constexpr std::string_view kSnapshotReasonBeforeCleanup = "before_account_scope_cleanup";
inline constexpr std::string_view kScopeChangeReason = "authentication_scope_change";
inline constexpr std::chrono::milliseconds kRunWaitBound{5000};
inline constexpr std::chrono::milliseconds kRunWaitPoll{100};

// The data-directory host the storage scope resolves against (registered by set-up; the
// default host when none is registered).
const storage::StorageHost& scope_storage_host(Application& app);

// Activates the storage scope and loads what the scope needs; on a failure after the storage
// scope was activated, clears it again and returns the failure text unchanged. Synchronous.
ScopeResult activate_auth_scope(Application& app, std::string_view user_id, std::string_view display_label,
                                std::string_view location_id);

// After the new sign-in state is announced: the maintenance loop, then experience sync.
Task<void> start_authenticated_services(Application& app);

// Replaces the rooms and the room-device map of AppState when `scope` is still the active
// scope ("stale_scope" otherwise; "app state lock poisoned"). Scope lock, then AppState.
ScopeResult publish_scope_settings(Application& app, const storage::StorageScope& scope, Json rooms,
                                   RoomDeviceMap room_devices);

// Ends the scope's loops and runs, empties the scope's tables and clears the storage scope.
// Never fails; everything it could not do is logged.
Task<void> shutdown_authenticated_scope(Application& app);

}  // namespace corvane::app
