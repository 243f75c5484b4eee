#pragma once
// The secret half of a saved account (`StoredSecrets`) and where it is kept: the credential
// store ("native"), nowhere ("secret_service", unavailable here) or a sealed private file
// ("file") in the folder "secrets" of the auth folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_cache.hpp"
#include "auth/auth_crypto.hpp"
#include "auth/offline_grant.hpp"
#include "auth/reconnect_session.hpp"
#include "auth/stored_account.hpp"
#include "foundation/json.hpp"
#include "storage/file_ops.hpp"

namespace corvane::auth {

inline constexpr std::string_view kSecretServiceUnavailable = "Secret Service is unavailable";
inline constexpr std::string_view kSecretVersionUnsupported = "stored_account_secret_version_unsupported";
inline constexpr std::uint8_t kStoredSecretsVersion = 2;
// The stored secrets could not be read because the credential store did not answer.
inline constexpr std::string_view kStoredSecretNoAnswer = "stored_account_secret_unavailable: the credential store did not answer";

struct StoredSecrets {
  std::uint8_t version = kStoredSecretsVersion;
  std::string offline_grant;  // zeroed when the record goes
  std::optional<SecretBytes> session_token;
  std::optional<EncryptedReconnectSession> password_session;

  StoredSecrets() = default;
  StoredSecrets(const StoredSecrets&) = default;
  StoredSecrets(StoredSecrets&&) noexcept = default;
  StoredSecrets& operator=(const StoredSecrets&) = default;
  StoredSecrets& operator=(StoredSecrets&&) noexcept = default;
  ~StoredSecrets() { wipe(offline_grant); }
  friend bool operator==(const StoredSecrets&, const StoredSecrets&) = default;
};
// Compact JSON, members `version`, `offline_grant`, `session_token`, `password_session`
// (absent ones as null). The returned text holds the token: keep it in SecretBytes.
SecretBytes stored_secrets_text(const StoredSecrets& secrets);
// Reads the text: `offline_grant` required, `version` defaults to 1; a damaged
// `session_token` or `password_session` is dropped with `account.reconnect_credential_damaged`.
// The version is not checked here.
std::expected<StoredSecrets, std::string> read_stored_secrets_text(std::string_view text);

// Seals bytes for the current operating-system user, standing in for the per-user data
// protection of the platform. The default keeps a random AES-256-GCM key in the credential
// store; text that does not unseal is taken as it is.
class UserDataProtection {
 public:
  virtual ~UserDataProtection() = default;
  virtual std::expected<std::string, std::string> seal(std::string_view plain) = 0;
  // None when `sealed` is not sealed text (or does not open): the caller takes it as plain.
  virtual std::optional<SecretBytes> unseal(std::string_view sealed) = 0;
};
// The process's protection (the credential-store key); tests may install another.
UserDataProtection& user_data_protection();
void install_user_data_protection(std::shared_ptr<UserDataProtection> protection);
// Whether `text` has the sealed form; anything else is plain text.
bool is_sealed_text(std::string_view text) noexcept;
// Plain text as it is; sealed text opened, or kSealedTextUnavailable when it cannot be opened
// now (the credential store away, another user's key): it is never taken as plain.
std::expected<SecretBytes, std::string> open_sealed_or_plain(UserDataProtection& protection, std::string_view text);
inline constexpr std::string_view kSealedTextUnavailable = "sealed_text_unavailable";

// <auth_dir>/secrets/<secret id as unpadded URL-safe Base64>.json
std::filesystem::path account_secret_file_path(const std::filesystem::path& auth_dir, std::string_view secret_id);

// "<user_id>:<random UUID v4>", a fresh entry name for every persistence.
std::expected<std::string, std::string> new_secret_id(std::string_view user_id);

// The backend's stored text, parsed, version 1 or 2. Errors: the backend's text,
// kSecretServiceUnavailable, the reader's text, kSecretVersionUnsupported, kSecretIdInvalid.
std::expected<StoredSecrets, std::string> load_stored_secrets(const std::filesystem::path& auth_dir,
                                                              std::string_view secret_id, SecretBackend backend,
                                                              storage::FileOps& files = storage::real_file_ops());
// Writes the compact text to the backend (file: sealed, then atomically replaced; with
// `seal_with_store` false the store is not asked for the sealing key and the file is plain).
std::expected<void, std::string> write_stored_secrets(const std::filesystem::path& auth_dir,
                                                      std::string_view secret_id, SecretBackend backend,
                                                      const StoredSecrets& secrets,
                                                      storage::FileOps& files = storage::real_file_ops(),
                                                      bool seal_with_store = true);
// A missing entry or file counts as deleted; `secret_service` does nothing. A removed file's
// folder is synced, so that it stays removed through a power cut.
std::expected<void, std::string> delete_account_secret(const std::filesystem::path& auth_dir,
                                                       std::string_view secret_id, SecretBackend backend,
                                                       storage::FileOps& files = storage::real_file_ops());

// Removes the files in <auth_dir>/secrets that no account of `accounts` refers to (left by a
// removal cut short), each logged once; answers how many went.
std::size_t remove_unreferenced_secret_files(const std::filesystem::path& auth_dir,
                                             const std::vector<StoredAccount>& accounts,
                                             storage::FileOps& files = storage::real_file_ops());

// A saving whose account was ended or forgotten while it ran: it wrote nothing and says nothing.
inline constexpr std::string_view kPersistenceSuperseded = "account_persistence_superseded";

// The storage half of persisting the signed-in account, from the copies taken of the session:
// verifies the grant (email verified required), seals the secrets, writes them under a new
// secret id, replaces the account's entry in the list (sorted by email) and then deletes the
// credential it replaces ("obsolete_credential_cleanup" on failure). A failure of the list
// write deletes the new credential again. Failures are logged under "account_persistence"
// and returned; success clears that label and returns the verified claims. The list is read
// again under the cache's update hold after the store call and only this account's entry is
// replaced. With `epoch`, an account whose epoch moved on meanwhile is not written: the new
// credential is deleted again and kPersistenceSuperseded returned (not logged).
std::expected<OfflineGrantClaims, std::string> persist_account_records(
    const AccountCache& cache, const OfflineGrantKeys& keys, std::string_view offline_grant,
    std::optional<SecretBytes> session_token, const std::optional<ReconnectKey>& reconnect_key,
    storage::FileOps& files = storage::real_file_ops(), std::optional<std::uint64_t> epoch = std::nullopt,
    bool without_store = false);
// With `without_store` the credential store is not asked at all (it sits on a call): an account
// not saved yet, or saved in a private file, goes to a private file; one kept in the store fails
// with kStoreNoAnswer and keeps its earlier credential.

}  // namespace corvane::auth
