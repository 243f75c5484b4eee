// Saved accounts: reopening one offline (selection), leaving the signed-in one without
// forgetting it (switching), forgetting one (removal), and the end of offline access whose
// grant has run out by the local clock.
#include <algorithm>

#include "app/account_scope.hpp"
#include "app/application.hpp"
#include "auth/auth_manager.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace {

constexpr std::string_view kRemovalOperation = "explicit_account_removal";
constexpr std::string_view kUnlockLabel = "saved_account.offline_unlock";

void log_authorization_ending(std::string_view reason, const std::optional<std::string>& user_id) {
  diagnostics::log_lazy(diagnostics::Level::warn, kAuthLogTarget, "account.authorization_ending",
                        "Ending local authorization; saved account retained", [&] {
                          Json fields = Json::object();
                          fields["reason"] = reason;
                          fields["user_id"] = optional_json(user_id);
                          fields["account_retained"] = true;
                          return fields;
                        });
}

void log_removal(diagnostics::Level level, std::string_view event, std::string_view text, Json fields) {
  diagnostics::log_lazy(level, kAuthLogTarget, event, text, [&] {
    Json out = Json::object();
    out["operation"] = kRemovalOperation;
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    out["account_retained"] = false;
    return out;
  });
}

void log_cleanup_failure(const std::string& error) {
  Json fields = Json::object();
  fields["error"] = error;
  log_removal(diagnostics::Level::warn, "account.credential_cleanup_failed", "Removed account credential cleanup failed",
              fields);
}

LogoutOutcome outcome_of(const std::expected<void, AccountRequestError>& sent) {
  if (sent) return LogoutOutcome(204);
  if (sent.error().kind == AccountRequestError::Kind::Transport) return LogoutOutcome{};
  return LogoutOutcome(static_cast<int>(sent.error().status));
}

Task<bool> check_password_on_pool(boost::asio::thread_pool& pool, SecretBytes password, std::string verifier) {
  auto secret = std::make_shared<SecretBytes>(std::move(password));
  auto job = [secret, verifier = std::move(verifier)]() -> bool {
    const bool matches = verify_offline_password(std::string(secret->view()), verifier);
    secret->clear();
    return matches;
  };
  const bool matches = co_await spawn_blocking_on(pool, std::move(job));
  co_return matches;
}

}  // namespace

// --- expiry of offline access ---------------------------------------------------------------

Task<std::optional<SnapshotResult>> AuthManager::end_expired_offline_authorization(Application& app) {
  bool expired = false;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.user && state_.authenticated && state_.mode == AuthMode::offline) {
      // The signed validity end when the grant still verifies, else the one the session holds.
      auto claims = verify_offline_grant(keys_, state_.offline_grant.view(), false);
      const std::uint64_t until = claims ? claims->offline_valid_until : state_.offline_valid_until;
      expired = offline_grant_expired(until, clock_->system_now());
    }
  }
  if (!expired) co_return std::nullopt;
  auto ended = co_await end_local_authorization(app, std::string(kOfflineAuthorizationExpired));
  co_return std::optional<SnapshotResult>(std::move(ended));
}

// --- selection ------------------------------------------------------------------------------

Task<SnapshotResult> AuthManager::select_saved_account(Application& app, std::string user_id,
                                                       std::optional<std::string> password) {
  {
    auto guard = co_await state_lock_.lock();
    if (state_.user && state_.authenticated) {
      wipe(password);
      co_return std::unexpected(std::string("switch_account_required"));
    }
  }
  auto list = cache_.read_account_cache();
  if (!list) {
    wipe(password);
    co_return std::unexpected(std::move(list.error()));
  }
  auto found = std::find_if(list->begin(), list->end(), [&](const StoredAccount& a) { return a.user_id == user_id; });
  if (found == list->end()) {
    wipe(password);
    co_return std::unexpected(std::string("stored_account_not_found"));
  }
  const StoredAccount account = *found;

  if (account.reauthentication_reason) {
    wipe(password);
    co_return std::unexpected(std::string("online_login_required"));
  }
  auto load = [dir = auth_dir_, name = std::string(account.secret_name()), backend = account.backend] {
    return load_stored_secrets(dir, name, backend);
  };
  auto secrets = co_await off_runtime(std::move(load));
  if (!secrets) {
    wipe(password);
    failures().log_local_account_failure("saved_account.load_secrets", secrets.error());
    // The page names the credential store, not the connection, when the store did not answer.
    if (storage::secure_storage::is_no_answer(secrets.error()))
      co_return std::unexpected(std::string(kStoredSecretNoAnswer));
    co_return std::unexpected(std::move(secrets.error()));
  }

  // The offline unlock: every refusal from here to the installed session is logged.
  std::optional<std::string> refusal;
  auto claims = verify_offline_grant(keys_, secrets->offline_grant, true);
  if (!claims) refusal = claims.error();
  if (!refusal && (claims->user_id != account.user_id || claims->location.id != account.location.id ||
                   claims->unlock_mode != account.unlock_mode))
    refusal = std::string(kOfflineAuthorizationInvalid);
  if (!refusal && offline_grant_expired(*claims, clock_->system_now())) {
    // Offline access is not granted on a grant past its validity end: the account is marked
    // for an online sign-in, as a revocation marks it.
    failures().log_local_account_failure(kUnlockLabel, kOfflineAuthorizationExpired);
    log_authorization_ending(kOfflineAuthorizationExpired, account.user_id);
    co_await drop_persistence(account.user_id);
    auto block = [cache = cache_, id = account.user_id] {
      return cache.store_authorization_block(id, kOfflineAuthorizationExpired);
    };
    if (auto blocked = co_await on_disk(std::move(block)); !blocked) {
      failures().log_local_account_failure("persist_authorization_block", blocked.error());
      schedule_authorization_block_persistence(app);
    }
    SnapshotResult marked;
    {
      auto guard = co_await state_lock_.lock();
      record_transition(state_, kOfflineAuthorizationExpired);
      marked = build_snapshot(state_);
      if (marked) log_state_change(app, *marked);
    }
    if (marked) emit_auth_snapshot(app, *marked);
    wipe(password);
    co_return std::unexpected(std::string(kOfflineAuthorizationExpired));
  }
  if (refusal) {
    wipe(password);
    failures().log_local_account_failure(kUnlockLabel, *refusal);
    co_return std::unexpected(std::move(*refusal));
  }

  if (account.unlock_mode == UnlockMode::password) {
    auto unlock = co_await offline_unlock_lock_.lock();
    if (!password) refusal = std::string("password_required");
    if (!refusal && !claims->password_verifier) refusal = std::string(kOfflineAuthorizationInvalid);
    if (!refusal) {
      std::optional<bool> matches;
      try {
        matches = co_await check_password_on_pool(app.runtime().blocking_pool(), SecretBytes(*password),
                                                  *claims->password_verifier);
      } catch (...) {
        matches.reset();
      }
      if (!matches) {
        refusal = std::string("offline_password_verification_failed");
      } else if (!*matches) {
        std::uint32_t count = 0;
        {
          auto guard = co_await state_lock_.lock();
          auto& entry = state_.offline_password_failures[user_id];
          if (entry < UINT32_MAX) entry += 1;
          count = entry;
        }
        // Still holding the unlock lock: guesses are slowed down for every account.
        co_await clock_->sleep_for(std::chrono::seconds(std::min<std::uint32_t>(count, 5)));
        refusal = std::string(kInvalidCredentials);
      }
    }
    if (refusal) {
      wipe(password);
      failures().log_local_account_failure(kUnlockLabel, *refusal);
      co_return std::unexpected(std::move(*refusal));
    }
    unlock.unlock();
  }

  const AuthUser user = AuthUser::from_claims(*claims);
  bool opened_scope = false;
  auto owner = current_scope_owner(app);
  if (!owner) {
    refusal = owner.error();
  } else if (*owner) {
    if ((*owner)->first != claims->user_id || (*owner)->second != claims->location.id)
      refusal = std::string("session_scope_changed");
  } else {
    auto activated = activate_account_scope(app, user);
    if (!activated) refusal = activated.error();
    opened_scope = activated.has_value();
  }
  if (refusal) {
    wipe(password);
    failures().log_local_account_failure(kUnlockLabel, *refusal);
    co_return std::unexpected(std::move(*refusal));
  }

  SnapshotResult snapshot;
  {
    auto guard = co_await state_lock_.lock();
    state_.offline_password_failures.erase(user_id);
    state_.clear_session();
    state_.user = user;
    state_.offline_grant = SecretBytes(secrets->offline_grant);
    state_.session_token = secrets->session_token;
    state_.offline_valid_until = claims->offline_valid_until;
    state_.mode = AuthMode::offline;
    state_.reconnect_requires_password = false;
    state_.authenticated = true;
    state_.grant_verified_online = false;
    state_.grant_validation_pending = true;
    state_.generation += 1;
    state_.credential_revision += 1;
    state_.backoff = ReconnectBackoff{};
    record_transition(state_, "offline_authenticated");
    snapshot = build_snapshot(state_);
    if (snapshot) log_state_change(app, *snapshot);
  }
  if (!snapshot) {
    wipe(password);
    failures().log_local_account_failure(kUnlockLabel, snapshot.error());
    co_return snapshot;
  }
  emit_auth_snapshot(app, *snapshot);
  if (opened_scope) co_await app::start_authenticated_services(app);

  if (password) {
    // The cloud credential the typed password opens, or the password itself for a sign-in.
    std::optional<SecretBytes> opened_token;
    std::optional<ReconnectKey> key;
    if (secrets->password_session) {
      auto opened = co_await open_reconnect_session(app.runtime().blocking_pool(), *secrets->password_session,
                                                    std::string(*password), account.user_id, account.location.id);
      if (opened) {
        opened_token = std::move(opened->session_token);
        key = std::move(opened->key);
      } else {
        failures().log_local_account_failure("saved_account.reconnect_decryption", opened.error());
      }
    }
    if (!opened_token) {
      auto derived = co_await derive_new_reconnect_key(app.runtime().blocking_pool(), std::string(*password));
      if (!derived) {
        wipe(password);
        co_return std::unexpected(std::move(derived.error()));
      }
      key = std::move(*derived);
    }
    {
      auto guard = co_await state_lock_.lock();
      if (state_.user) {
        if (opened_token) {
          state_.session_token = *opened_token;
        } else {
          state_.reconnect_password = SecretBytes(*password);
        }
        state_.reconnect_key = key;
        state_.reconnect_requires_password = false;
      }
    }
    wipe(password);
    opened_token.reset();
    key.reset();
  }


  auto refreshed = co_await refresh_session(app);
  co_return refreshed;
}

Task<SnapshotResult> AuthManager::select_account(Application& app, std::string user_id,
                                                 std::optional<std::string> password) {
  auto operation = co_await operation_lock_.lock();
  auto selected = co_await select_saved_account(app, std::move(user_id), std::move(password));
  co_return selected;
}

// --- switching ------------------------------------------------------------------------------

Task<SnapshotResult> AuthManager::switch_account(Application& app) {
  auto operation = co_await operation_lock_.lock();
  co_await app::shutdown_authenticated_scope(app);
  // Held across the one sign-out request, so readers see the session either whole or gone.
  auto guard = co_await state_lock_.lock();
  if (state_.user) {
    if (!state_.session_token && state_.refresh_token) {
      Json body = logout_body(RevocationKind::refresh_token, state_.refresh_token->view());
      auto sent = co_await post_authorized("/logout", std::nullopt, std::move(body));
      (void)sent;
    }
    state_.clear_session();
  }
  state_.generation += 1;
  record_transition(state_, "account_switched");
  co_return snapshot_with_log(app, state_);
}

// --- removal --------------------------------------------------------------------------------

Task<void> AuthManager::erase_removed_credential(std::move_only_function<std::expected<void, std::string>()> erase) {
  auto self = shared_from_this();
  auto deleted = co_await off_runtime(std::move(erase));
  if (!deleted) log_cleanup_failure(deleted.error());
  auto guard = co_await state_lock_.lock();
  --persist_outstanding_;
}

Task<SnapshotResult> AuthManager::remove_saved_account(Application& app, std::string user_id) {
  bool signed_in = false;
  std::optional<RevocationKind> kind;
  std::optional<SecretBytes> token;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.user && state_.user->user_id == user_id) {
      signed_in = true;
      if (state_.session_token) {
        kind = RevocationKind::session_token;
        token = *state_.session_token;
      } else if (state_.refresh_token) {
        kind = RevocationKind::refresh_token;
        token = *state_.refresh_token;
      }
    }
  }
  if (!signed_in) {
    auto read_list = [cache = cache_] { return cache.read_account_cache(); };
    auto list = co_await on_disk(std::move(read_list));
    if (!list) co_return std::unexpected(std::move(list.error()));
    for (const StoredAccount& a : *list) {
      if (a.user_id != user_id) continue;
      auto load = [dir = auth_dir_, name = std::string(a.secret_name()), backend = a.backend] {
        return load_stored_secrets(dir, name, backend);
      };
      auto secrets = co_await off_runtime(std::move(load));
      // Removed now, its cloud session could be neither ended nor queued: the account stays
      // until the store answers.
      if (!secrets && storage::secure_storage::is_no_answer(secrets.error()))
        co_return std::unexpected(std::string(kStoredSecretNoAnswer));
      if (secrets && secrets->session_token) {
        kind = RevocationKind::session_token;
        token = secrets->session_token;
      }
      break;
    }
  }

  {
    Json fields = Json::object();
    fields["user_id"] = user_id;
    log_removal(diagnostics::Level::info, "account.removal_started", "Explicitly removing saved account", fields);
  }

  // A saving of this account still queued or running would write it back after us: it is
  // dropped, not waited for (the removal needs none of its secrets). One held at the store
  // means the store does not answer now.
  bool store_silent = false;
  {
    auto guard = co_await state_lock_.lock();
    store_silent = signed_in && state_.account_save_unanswered;
  }
  // Or this session's last store write got no answer (the saving then fell back to the file).
  if (auto last = failures().last_failure("native_secret_store"); last && storage::secure_storage::is_no_answer(*last))
    store_silent = true;
  co_await drop_persistence(user_id);
  // The list first: a failure here leaves the secret, the scope and the session as they were.
  auto forget = [cache = cache_, user_id]() -> std::expected<std::optional<StoredAccount>, std::string> {
    auto updating = cache.hold_updates();
    cache.end_account_epoch(user_id);
    auto list = cache.read_account_cache();
    if (!list) return std::unexpected(std::move(list.error()));
    std::optional<StoredAccount> removed;
    std::vector<StoredAccount> remaining;
    for (StoredAccount& a : *list) {
      if (a.user_id != user_id) {
        remaining.push_back(std::move(a));
      } else if (!removed) {
        removed = a;
      }
    }
    if (auto written = cache.write_account_cache(remaining); !written) return std::unexpected(std::move(written.error()));
    return removed;
  };
  auto forgotten = co_await on_disk(std::move(forget));
  if (!forgotten) {
    failures().log_local_account_failure(kRemovalOperation, forgotten.error());
    co_return std::unexpected(std::move(forgotten.error()));
  }
  const std::optional<StoredAccount> removed = std::move(*forgotten);

  if (removed) {
    auto erase = [dir = auth_dir_, name = std::string(removed->secret_name()), backend = removed->backend] {
      return delete_account_secret(dir, name, backend);
    };
    if (removed->backend == SecretBackend::native) {
      // The store may sit on the call for its whole bound: the removal does not wait for it.
      // Counted with the savings, so that persistence_settled() sees it through.
      {
        auto guard = co_await state_lock_.lock();
        ++persist_outstanding_;
      }
      app.runtime().spawn(erase_removed_credential(std::move(erase)));
    } else {
      auto deleted = co_await on_disk(std::move(erase));
      if (!deleted) log_cleanup_failure(deleted.error());
    }
  }

  if (signed_in) co_await app::shutdown_authenticated_scope(app);

  SnapshotResult snapshot;
  {
    auto guard = co_await state_lock_.lock();
    if (signed_in) {
      state_.clear_session();
      state_.generation += 1;
    }
    record_transition(state_, kRemovalOperation);
    snapshot = build_snapshot(state_);
    if (snapshot) log_state_change(app, *snapshot);
  }
  if (!snapshot) co_return snapshot;
  emit_auth_snapshot(app, *snapshot);

  {
    Json fields = Json::object();
    fields["user_id"] = user_id;
    fields["revision"] = (*snapshot)["revision"];
    fields["generation"] = (*snapshot)["generation"];
    log_removal(diagnostics::Level::info, "account.removed", "Saved account explicitly removed", fields);
  }

  // One sign-out now; a session token that may still be revocable later waits in the queue.
  if (token) {
    Json body = logout_body(*kind, token->view());
    auto sent = co_await post_authorized("/logout", std::nullopt, std::move(body));
    const LogoutOutcome outcome = outcome_of(sent);
    if (*kind == RevocationKind::session_token && revocation_should_queue(outcome)) {
      auto queued = co_await revocations_.queue_pending_revocation(std::move(*token), store_silent, kLogoutSealBound);
      if (!queued) {
        Json fields = Json::object();
        fields["error"] = queued.error();
        log_removal(diagnostics::Level::warn, "account.revocation_queue_failed",
                    "Account removed but cloud logout could not be queued", fields);
      }
    }
    token.reset();
  }
  co_return snapshot;
}

Task<SnapshotResult> AuthManager::remove_account(Application& app, std::string user_id) {
  auto operation = co_await operation_lock_.lock();
  auto removed = co_await remove_saved_account(app, std::move(user_id));
  co_return removed;
}

}  // namespace corvane::auth
