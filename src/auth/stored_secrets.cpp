/*
 * Keeps the secrets of an account in the credential store or in a private file, in step with the
 * account list. A record becomes JSON text, which goes to the credential store as it is and to a
 * file sealed with AES-GCM if a key can be had; loading takes the same way back. The sealing key
 * is itself an entry of the credential store. persist_account_records joins the steps: it writes
 * the secrets under a new id, then the list that names them, then deletes the entry they replace.
 */
#include "auth/stored_secrets.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "foundation/json.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;
namespace ss = storage::secure_storage;

// --- the record ------------------------------------------------------------------------------

SecretBytes stored_secrets_text(const StoredSecrets& secrets) {
  Json j = Json::object();
  j["version"] = secrets.version;
  j["offline_grant"] = secrets.offline_grant;
  // A missing token or session is written as null, not left out; read_stored_secrets_text treats
  // both forms as absent.
  j["session_token"] = secrets.session_token ? Json(std::string(secrets.session_token->view())) : Json(nullptr);
  j["password_session"] = secrets.password_session ? to_json(*secrets.password_session) : Json(nullptr);
  std::string text = dump_compact(j);
  // At this point the secrets exist in out, in text and inside j. The last two are ordinary
  // strings, so they are overwritten before they are freed. get_ref reaches the string held by j,
  // where get would wipe a copy, and the is_string test is needed because the token may be null.
  SecretBytes out(text);
  wipe(text);
  if (j["session_token"].is_string()) wipe(j["session_token"].get_ref<std::string&>());
  wipe(j["offline_grant"].get_ref<std::string&>());
  return out;
}

namespace {

void log_damaged_credential() {
  diagnostics::log_lazy(diagnostics::Level::warn, kAuthLogTarget, "account.reconnect_credential_damaged",
                        "Damaged cloud reconnect credential ignored; offline authorization retained", [&] {
                          Json fields = Json::object();
                          fields["operation"] = "load_secrets";
                          fields["category"] = "local_storage";
                          fields["code"] = "stored_session_invalid";
                          fields["account_retained"] = true;
                          return fields;
                        });
}

}  // namespace

// A damaged reconnect credential must not cost the offline grant. So version and offline_grant can
// fail the whole record, while session_token and password_session are taken raw and judged here. A
// session_token of 5, for example, yields a record without a token and one warning.
std::expected<StoredSecrets, std::string> read_stored_secrets_text(std::string_view text) {
  auto parsed = parse_json(text, {.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  FieldReader r(*parsed, "StoredSecrets");
  StoredSecrets s;
  s.version = r.with_default<std::uint8_t>("version", 1);
  s.offline_grant = r.required<std::string>("offline_grant");
  const Json* token = r.raw("session_token");
  const Json* session = r.raw("password_session");
  // The verdict is kept in done instead of being returned at once, so that the wipes below also
  // run for a refused record.
  auto done = r.finish();
  bool damaged_token = false;
  bool damaged_session = false;
  if (token && !token->is_null()) {
    if (token->is_string()) {
      s.session_token.emplace(token->get_ref<const std::string&>());
    } else {
      damaged_token = true;
    }
  }
  if (session && !session->is_null()) {
    auto record = read_value<EncryptedReconnectSession>(*session);
    if (record) {
      s.password_session = std::move(*record);
    } else {
      damaged_session = true;
    }
  }
  // `token` points into our own parsed copy.
  if (token && token->is_string()) wipe(const_cast<Json*>(token)->get_ref<std::string&>());
  if (Json* grant = parsed->is_object() ? find_member(*parsed, "offline_grant") : nullptr; grant && grant->is_string())
    wipe(grant->get_ref<std::string&>());
  if (!done) return std::unexpected(std::move(done.error()));
  if (damaged_token) log_damaged_credential();
  if (damaged_session) log_damaged_credential();
  return s;
}

// --- per-user protection ---------------------------------------------------------------------

namespace {

constexpr std::string_view kSealPrefix = "corvane-sealed:1:";
// The colon keeps it apart from every account entry name (account ids hold none).
constexpr std::string_view kProtectionKeyEntry = "local-protection:key";

// A random key kept in the credential store of the user's session: only that user can open
// what it sealed.
class CredentialStoreProtection final : public UserDataProtection {
 public:
  // The result is the prefix, then unpadded base64 of the nonce followed by ciphertext and tag. A
  // new nonce is drawn for each call, since GCM loses its protection when a key and nonce pair
  // repeats. The prefix is also passed to the cipher call, and unseal has to pass the same one.
  std::expected<std::string, std::string> seal(std::string_view plain) override {
    auto key = key_for_sealing();
    if (!key) return std::unexpected(std::move(key.error()));
    auto nonce = random_bytes(kGcmNonceBytes);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto sealed = aes256gcm_seal(key->view(), *nonce, kSealPrefix, plain);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return std::string(kSealPrefix) + base64_encode(*nonce + *sealed, Base64Alphabet::standard, Base64Padding::none);
  }

  // Failures give nullopt without a cause; open_sealed_or_plain turns that into one error. The key
  // is read but not created here, since a new key could not open older texts.
  std::optional<SecretBytes> unseal(std::string_view sealed) override {
    if (!sealed.starts_with(kSealPrefix)) return std::nullopt;
    auto raw = base64_decode(sealed.substr(kSealPrefix.size()), Base64Alphabet::standard, Base64Padding::none);
    // Nonce plus tag is the length of a sealed empty text. With fewer bytes than the nonce, the
    // second substr below would throw.
    if (!raw || raw->size() < kGcmNonceBytes + kGcmTagBytes) return std::nullopt;
    auto key = ss::read_optional_secret(kProtectionKeyEntry);
    if (!key || !*key) return std::nullopt;
    auto decoded = base64_decode((*key)->view(), Base64Alphabet::standard, Base64Padding::none);
    if (!decoded) return std::nullopt;
    SecretBytes k(*decoded);
    wipe(*decoded);
    auto opened = aes256gcm_open(k.view(), std::string_view(*raw).substr(0, kGcmNonceBytes), kSealPrefix,
                                 std::string_view(*raw).substr(kGcmNonceBytes));
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

 private:
  // The lock makes reading, creating and storing the key one step. Without it two threads could
  // each find no key and store their own, and text sealed with the overwritten one could not be
  // opened again.
  std::expected<SecretBytes, std::string> key_for_sealing() {
    std::lock_guard lock(mutex_);
    auto existing = ss::read_optional_secret(kProtectionKeyEntry);
    // A read error ends here rather than counting as "no key"; otherwise a passing failure of the
    // store could lead to a good key being replaced.
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) {
      auto decoded = base64_decode((*existing)->view(), Base64Alphabet::standard, Base64Padding::none);
      if (decoded && decoded->size() == kAesKeyBytes) {
        SecretBytes k(*decoded);
        wipe(*decoded);
        return k;
      }
    }
    auto fresh = random_bytes(kAesKeyBytes);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::string encoded = base64_encode(*fresh, Base64Alphabet::standard, Base64Padding::none);
    // The key is stored before it is handed out, because text sealed with an unstored key could
    // not be opened later.
    auto stored = ss::write_secret(kProtectionKeyEntry, encoded);
    wipe(encoded);
    if (!stored) {
      wipe(*fresh);
      return std::unexpected(std::move(stored.error()));
    }
    SecretBytes k(*fresh);
    wipe(*fresh);
    return k;
  }

  std::mutex mutex_;
};

std::mutex protection_mutex;
std::shared_ptr<UserDataProtection> installed_protection;

}  // namespace

UserDataProtection& user_data_protection() {
  std::lock_guard lock(protection_mutex);
  if (!installed_protection) installed_protection = std::make_shared<CredentialStoreProtection>();
  return *installed_protection;
}

// Null is accepted: the next user_data_protection call then builds the default again.
void install_user_data_protection(std::shared_ptr<UserDataProtection> protection) {
  std::lock_guard lock(protection_mutex);
  installed_protection = std::move(protection);
}

bool is_sealed_text(std::string_view text) noexcept { return text.starts_with(kSealPrefix); }

std::expected<SecretBytes, std::string> open_sealed_or_plain(UserDataProtection& protection, std::string_view text) {
  // The prefix alone decides. A file written without a seal holds a JSON object, which starts with
  // "{" and so cannot be mistaken for sealed text.
  if (!is_sealed_text(text)) return SecretBytes(text);
  if (auto opened = protection.unseal(text)) return std::move(*opened);
  return std::unexpected(std::string(kSealedTextUnavailable));
}

// --- backends --------------------------------------------------------------------------------

fs::path account_secret_file_path(const fs::path& auth_dir, std::string_view secret_id) {
  // The id may hold a colon and other characters awkward in a file name. The URL-safe alphabet has
  // no "/", so the result stays one path component: "u1" becomes secrets/dTE.json.
  return auth_dir / "secrets" / (base64_encode(secret_id, Base64Alphabet::url_safe, Base64Padding::none) + ".json");
}

// The UUID gives every call a new id, so replacing an account's secrets does not overwrite the
// entry the list still names.
std::expected<std::string, std::string> new_secret_id(std::string_view user_id) {
  if (!is_valid_account_id(user_id)) return std::unexpected(std::string(kSecretIdInvalid));
  return std::string(user_id) + ":" + diagnostics::make_uuid_v4();
}

namespace {

std::expected<SecretBytes, std::string> read_backend_text(const fs::path& auth_dir, std::string_view secret_id,
                                                          SecretBackend backend, storage::FileOps& files) {
  switch (backend) {
    case SecretBackend::native:
      return ss::read_secret(secret_id);
    case SecretBackend::secret_service:
      return std::unexpected(std::string(kSecretServiceUnavailable));
    case SecretBackend::file: {
      const fs::path path = account_secret_file_path(auth_dir, secret_id);
      auto bytes = files.read_file(path);
      if (!bytes) return std::unexpected("read " + path.string() + ": " + bytes.error().message());
      auto text = open_sealed_or_plain(user_data_protection(), *bytes);
      // These bytes are the secrets themselves when the file was not sealed; text holds its own
      // copy by now.
      wipe(*bytes);
      return text;
    }
  }
  return std::unexpected(std::string(kSecretServiceUnavailable));
}

}  // namespace

std::expected<StoredSecrets, std::string> load_stored_secrets(const fs::path& auth_dir, std::string_view secret_id,
                                                              SecretBackend backend, storage::FileOps& files) {
  if (!is_valid_secret_id(secret_id)) return std::unexpected(std::string(kSecretIdInvalid));
  auto text = read_backend_text(auth_dir, secret_id, backend, files);
  if (!text) return std::unexpected(std::move(text.error()));
  auto secrets = read_stored_secrets_text(text->view());
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  // Checked after reading: a record without the field counts as version 1, while a 3 can be read
  // but is refused here.
  if (secrets->version != 1 && secrets->version != 2) return std::unexpected(std::string(kSecretVersionUnsupported));
  return secrets;
}

std::expected<void, std::string> write_stored_secrets(const fs::path& auth_dir, std::string_view secret_id,
                                                      SecretBackend backend, const StoredSecrets& secrets,
                                                      storage::FileOps& files, bool seal_with_store) {
  if (!is_valid_secret_id(secret_id)) return std::unexpected(std::string(kSecretIdInvalid));
  switch (backend) {
    case SecretBackend::native: {
      const SecretBytes text = stored_secrets_text(secrets);
      return ss::write_secret(secret_id, text.view());
    }
    case SecretBackend::secret_service:
      return std::unexpected(std::string(kSecretServiceUnavailable));
    case SecretBackend::file: {
      const SecretBytes text = stored_secrets_text(secrets);
      // Starts as an error so that a seal not asked for and a seal that failed both reach the
      // plain fallback below.
      std::expected<std::string, std::string> sealed = std::unexpected(std::string(ss::kStoreNoAnswer));
      if (seal_with_store) sealed = user_data_protection().seal(text.view());
      // No credential store answers in this session: the private file's own mode (0600 in a
      // 0700 directory) is then the protection the fallback store stands for; refusing would
      // lose the account.
      if (!sealed) sealed = std::string(text.view());
      auto written = ss::write_private_file(account_secret_file_path(auth_dir, secret_id), *sealed, files);
      wipe(*sealed);
      if (!written) return std::unexpected(stable_write_error(std::move(written.error())));
      return {};
    }
  }
  return std::unexpected(std::string(kSecretServiceUnavailable));
}

std::expected<void, std::string> delete_account_secret(const fs::path& auth_dir, std::string_view secret_id,
                                                       SecretBackend backend, storage::FileOps& files) {
  // Success without work, since write_stored_secrets puts nothing into this backend. It comes
  // before the id check, so a malformed id succeeds here too.
  if (backend == SecretBackend::secret_service) return {};
  if (!is_valid_secret_id(secret_id)) return std::unexpected(std::string(kSecretIdInvalid));
  if (backend == SecretBackend::native) return ss::delete_secret(secret_id);
  const fs::path path = account_secret_file_path(auth_dir, secret_id);
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  // A file already gone counts as deleted, so a repeated call succeeds; removed is then false and
  // the directory is not synced.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected("remove " + path.string() + ": " + ec.message());
  // Without this a power cut can bring the file back, secrets and all.
  if (removed) {
    if (auto synced = files.sync_directory(path.parent_path()))
      return std::unexpected("sync " + path.parent_path().string() + ": " + synced.message());
  }
  return {};
}

// accounts must be the complete list: a ".json" file is deleted unless a file-backend account in
// it claims the name. persist_account_records writes the file before it lists the account, so the
// file of a persist under way counts as unreferenced. A directory that cannot be listed ends the
// cleanup with 0.
std::size_t remove_unreferenced_secret_files(const fs::path& auth_dir, const std::vector<StoredAccount>& accounts,
                                             storage::FileOps& files) {
  const fs::path dir = auth_dir / "secrets";
  auto listed = files.list_directory(dir);
  if (!listed) return 0;
  std::vector<std::string> referenced;
  // secret_name() also covers accounts without a secret_id, whose file is named after the user_id.
  for (const auto& a : accounts)
    if (a.backend == SecretBackend::file)
      referenced.push_back(account_secret_file_path(auth_dir, a.secret_name()).filename().string());
  std::size_t removed = 0;
  for (const auto& entry : *listed) {
    const std::string name = entry.path.filename().string();
    if (!name.ends_with(".json")) continue;
    if (std::find(referenced.begin(), referenced.end(), name) != referenced.end()) continue;
    std::error_code ec;
    if (!fs::remove(entry.path, ec) || ec) continue;
    ++removed;
    Json fields = Json::object();
    fields["operation"] = "orphan_secret_cleanup";
    fields["file"] = name;
    diagnostics::log_event(diagnostics::Level::info, kAuthLogTarget, "account.orphan_secret_removed",
                           "Secret file of no saved account removed", fields);
  }
  if (removed > 0) (void)files.sync_directory(dir);
  return removed;
}

// --- persistence -----------------------------------------------------------------------------

std::expected<OfflineGrantClaims, std::string> persist_account_records(
    const AccountCache& cache, const OfflineGrantKeys& keys, std::string_view offline_grant,
    std::optional<SecretBytes> session_token, const std::optional<ReconnectKey>& reconnect_key,
    storage::FileOps& files, std::optional<std::uint64_t> epoch, bool without_store) {
  // The order of writes keeps the account loadable: new secrets, then the list, then removal of
  // the old entry. Until the list is written, it still names the old secrets; if that write fails,
  // the new entry is deleted again.
  static constexpr std::string_view kLabel = "account_persistence";
  auto& failures = cache.local_failures();
  auto fail = [&](std::string error) -> std::expected<OfflineGrantClaims, std::string> {
    failures.log_local_account_failure(kLabel, error);
    return std::unexpected(std::move(error));
  };

  auto claims = verify_offline_grant(keys, offline_grant, true);
  if (!claims) return fail(std::move(claims.error()));
  auto accounts = cache.read_account_cache();
  if (!accounts) return fail(std::move(accounts.error()));
  std::optional<SecretBackend> known_backend;
  for (const auto& a : *accounts) {
    if (a.user_id == claims->user_id) {
      known_backend = a.backend;
      break;
    }
  }
  SecretBackend backend = known_backend.value_or(SecretBackend::native);
  if (without_store) {
    // An account known to live in another backend is refused instead of being moved to a file; a
    // new one, or one already kept in a file, goes on.
    if (known_backend && backend != SecretBackend::file) return std::unexpected(std::string(ss::kStoreNoAnswer));
    backend = SecretBackend::file;
  }

  auto secrets = encrypt_reconnect_session(offline_grant, std::move(session_token), *claims, reconnect_key);
  if (!secrets) return fail(std::move(secrets.error()));

  StoredAccount entry = stored_account_from_claims(*claims, backend);
  auto secret_id = new_secret_id(entry.user_id);
  if (!secret_id) return fail(std::move(secret_id.error()));
  entry.secret_id = *secret_id;

  auto written = write_stored_secrets(cache.auth_dir(), *secret_id, backend, *secrets, files, !without_store);
  // A known account is not moved when its store fails: it ends at the error check below and keeps
  // its old entry.
  if (!written && !known_backend && backend == SecretBackend::native) {
    // No Secret Service answers in this session: a new account goes to the private-file store
    // rather than being lost. A store that did not answer is not asked again for the sealing key.
    failures.log_local_account_failure("native_secret_store", written.error());
    const bool store_answers = !ss::is_no_answer(written.error());
    // Ended while the store kept it waiting: no file to write and delete again.
    if (epoch && cache.account_epoch(entry.user_id) != *epoch) return std::unexpected(std::string(kPersistenceSuperseded));
    backend = SecretBackend::file;
    entry.backend = backend;
    written = write_stored_secrets(cache.auth_dir(), *secret_id, backend, *secrets, files, store_answers);
  }
  if (!written) return fail(std::move(written.error()));
  if (backend == SecretBackend::native) failures.clear_local_failure("native_secret_store");

  // The list as it stands now, not as read before the store call: a block or a removal written
  // meanwhile stays.
  std::optional<StoredAccount> replaced;
  {
    // The lock spans the epoch test, the re-read and the write, so no other holder can change the
    // list in between. An epoch that no longer matches the caller's means the account ended
    // meanwhile, and it is not listed again.
    auto updating = cache.hold_updates();
    const bool ended = epoch && cache.account_epoch(entry.user_id) != *epoch;
    auto current = ended ? std::expected<std::vector<StoredAccount>, std::string>{} : cache.read_account_cache();
    if (ended || !current) {
      // Released before the delete, which may wait on the credential store or the disk, so that
      // other list updates are not held up.
      updating.unlock();
      (void)delete_account_secret(cache.auth_dir(), *secret_id, backend, files);
      if (ended) return std::unexpected(std::string(kPersistenceSuperseded));
      return fail(std::move(current.error()));
    }
    for (const auto& a : *current) {
      if (a.user_id == entry.user_id) {
        // Copied before insert_account_sorted erases the entry. The cleanup below needs its secret
        // name and its own backend, which may differ from the new one.
        replaced = a;
        break;
      }
    }
    insert_account_sorted(*current, std::move(entry));
    auto listed = cache.write_account_cache(*current);
    if (!listed) {
      updating.unlock();
      (void)delete_account_secret(cache.auth_dir(), *secret_id, backend, files);
      return fail(std::move(listed.error()));
    }
  }
  // Comes last, when the written list no longer names the old entry. A failed delete is logged but
  // not returned, because the account itself is saved.
  if (replaced && replaced->secret_name() != *secret_id) {
    auto removed = delete_account_secret(cache.auth_dir(), replaced->secret_name(), replaced->backend, files);
    if (!removed) failures.log_local_account_failure("obsolete_credential_cleanup", removed.error());
  }
  failures.clear_local_failure(kLabel);
  return std::move(*claims);
}

}  // namespace corvane::auth
