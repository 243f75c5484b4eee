#pragma once
// The public half of a saved account: the `StoredAccount` record of "accounts.json", its
// location, unlock mode and the account role carried in offline grants.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "storage/settings_records.hpp"  // SecretBackend

namespace corvane::auth {

using storage::SecretBackend;

// "owner", "admin" or "user" (names are case-sensitive).
enum class AccountRole : std::uint8_t { owner, admin, user };
std::string_view to_string(AccountRole role) noexcept;
ReadResult<AccountRole> read_record(const Json& j, std::type_identity<AccountRole>);

// "automatic": reopens without its password; "password": reopening asks for it.
enum class UnlockMode : std::uint8_t { automatic, password };
std::string_view to_string(UnlockMode mode) noexcept;
ReadResult<UnlockMode> read_record(const Json& j, std::type_identity<UnlockMode>);

struct AuthLocation {
  std::string id;
  std::string name;
  std::string alias;
  friend bool operator==(const AuthLocation&, const AuthLocation&) = default;
};
Json to_json(const AuthLocation& location);
ReadResult<AuthLocation> read_record(const Json& j, std::type_identity<AuthLocation>);

struct StoredAccount {
  std::string user_id;
  std::string email;
  std::string first_name;
  std::string last_name;
  AuthLocation location;
  UnlockMode unlock_mode = UnlockMode::automatic;
  std::uint64_t offline_valid_until = 0;
  SecretBackend backend = SecretBackend::native;
  // Entry name in the secret store; absent: the entry is named by `user_id`.
  std::optional<std::string> secret_id;
  // "offline_authorization_revoked" or "password_changed" once local authorisation ended.
  std::optional<std::string> reauthentication_reason;
  friend bool operator==(const StoredAccount&, const StoredAccount&) = default;

  // `secret_id`, else `user_id`.
  const std::string& secret_name() const noexcept { return secret_id ? *secret_id : user_id; }
};
// Members in file order; absent optionals are left out.
Json to_json(const StoredAccount& account);
ReadResult<StoredAccount> read_record(const Json& j, std::type_identity<StoredAccount>);

// The whole "accounts.json" text: pretty-printed with a two-space indent, no final line break,
// "[]" for an empty list.
std::string accounts_file_text(const std::vector<StoredAccount>& accounts);
// Reads the file's text; any fault refuses the whole list (the reader's message).
ReadResult<std::vector<StoredAccount>> read_accounts_file_text(std::string_view text);

// Removes every entry of `account.user_id`, appends `account` and sorts the list by `email`
// (byte order, stable), as persisting an account does.
void insert_account_sorted(std::vector<StoredAccount>& accounts, StoredAccount account);

// Both names trimmed (Unicode white space), joined by one blank, trimmed again;
// "Corvane user" when empty.
std::string account_display_name(std::string_view first_name, std::string_view last_name);

// An identifier that ends up in a URL path, an entry or a file name: 1 to 256 bytes of valid
// UTF-8 without control characters, "/", "\\" or ":", and never "." or "..".
bool is_valid_account_id(std::string_view user_id) noexcept;
// The entry name of an account's secrets: its `user_id` alone, or `user_id` ":" UUID v4.
bool is_valid_secret_id(std::string_view secret_id) noexcept;
inline constexpr std::string_view kSecretIdInvalid = "stored_account_secret_id_invalid";

}  // namespace corvane::auth
