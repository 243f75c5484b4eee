#pragma once
// Account administration through the cloud account service: the records it answers, the
// request bodies, and the request frame every administration command sends through (scope and
// session checks, one renewal after a 401, the stale-failure guard). The console keeps no
// administration data; passwords travel only in request bodies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_requests.hpp"
#include "auth/auth_manager.hpp"
#include "auth/stored_account.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "foundation/runtime.hpp"

namespace corvane::auth {

// "pending_verification", "active" or "retired".
enum class AccountStatus : std::uint8_t { pending_verification, active, retired };
std::string_view to_string(AccountStatus status) noexcept;
ReadResult<AccountStatus> read_record(const Json& j, std::type_identity<AccountStatus>);

struct ManagedAccount {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
  AccountRole role = AccountRole::user;
  AccountStatus status = AccountStatus::active;
  std::optional<std::int64_t> created_at;  // milliseconds since the Unix epoch
  friend bool operator==(const ManagedAccount&, const ManagedAccount&) = default;
};
// Every member, `created_at` null when absent.
Json to_json(const ManagedAccount& account);
ReadResult<ManagedAccount> read_record(const Json& j, std::type_identity<ManagedAccount>);

struct AccountsPage {
  std::vector<ManagedAccount> accounts;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const AccountsPage&, const AccountsPage&) = default;
};
Json to_json(const AccountsPage& page);
ReadResult<AccountsPage> read_record(const Json& j, std::type_identity<AccountsPage>);

// A whole answer body: exactly one record (duplicate members refused, nothing but white space
// after it).
ReadResult<ManagedAccount> read_managed_account_text(std::string_view text);
ReadResult<AccountsPage> read_accounts_page_text(std::string_view text);

// Refused before sending: an empty, "." or ".." location or account id.
inline constexpr std::string_view kMalformedRequest = "malformed_request";

// "/locations/{location}/accounts", plus "/{account}/{action}" when given; each id is one
// percent-encoded segment.
std::expected<std::string, AccountCommandError> accounts_path(std::string_view location_id);
std::expected<std::string, AccountCommandError> account_action_path(std::string_view location_id,
                                                                    std::string_view account_id,
                                                                    std::string_view action);
// accounts_path + "?offset=<offset>&limit=<limit>".
std::expected<std::string, AccountCommandError> list_accounts_path(std::string_view location_id,
                                                                   std::uint32_t offset, std::uint32_t limit);

// The request bodies, members in the order the service reads them.
Json create_account_body(std::string_view email, std::string_view first_name, std::string_view last_name,
                         std::string_view password);
Json set_password_body(std::string_view password);
Json change_role_body(AccountRole role);
Json change_own_password_body(std::string_view current_password, std::string_view new_password);
// Overwrites every string member of a body before it is released.
void scrub_body(Json& body) noexcept;

// One authenticated administration request. A success body is dropped unread.
struct AdminRequest {
  std::string method;
  std::string path;
  std::optional<Json> body;
};
Task<std::expected<void, AccountRequestError>> send_admin_request(AuthManager& manager, const AdminRequest& request,
                                                                  std::string token);
// The same, reading the success body as one record; a body that does not read is a transport
// failure.
template <class T>
Task<std::expected<T, AccountRequestError>> send_admin_json(AuthManager& manager, const AdminRequest& request,
                                                            std::string token);

// The request frame: both checks (else "stale_scope", nothing sent), the request, one more after
// handle_access_rejected when the first answer is 401, guard_stale_failure for every other
// failure. No check follows a success.
Task<std::expected<void, AccountCommandError>> run_admin_request(Application& app, const OnlineRequestContext& context,
                                                                 AdminRequest request);
template <class T>
Task<std::expected<T, AccountCommandError>> run_admin_request_json(Application& app,
                                                                   const OnlineRequestContext& context,
                                                                   AdminRequest request);

// The command bodies.
Task<std::expected<AccountsPage, AccountCommandError>> list_accounts(Application& app, std::uint32_t offset,
                                                                     std::uint32_t limit);
Task<std::expected<ManagedAccount, AccountCommandError>> create_account(Application& app, std::string email,
                                                                        std::string password, std::string first_name,
                                                                        std::string last_name);
Task<std::expected<void, AccountCommandError>> retire_account(Application& app, std::string account_id);
Task<std::expected<void, AccountCommandError>> set_account_password(Application& app, std::string account_id,
                                                                    std::string password);
Task<std::expected<void, AccountCommandError>> change_account_role(Application& app, std::string account_id,
                                                                   AccountRole role);
Task<std::expected<void, AccountCommandError>> resend_account_verification(Application& app,
                                                                           std::string account_id);
// After the cloud accepted: under account_operation_lock, the session check, then
// end_local_authorization("password_changed"); answers its snapshot.
Task<std::expected<AuthSnapshot, AccountCommandError>> change_own_password(Application& app,
                                                                           std::string current_password,
                                                                           std::string new_password);

inline constexpr std::string_view kPasswordChanged = "password_changed";

// Installs list_accounts, create_account, retire_account, set_account_password,
// change_account_role, resend_account_verification and change_own_password.
void install_account_admin_commands(Application& app);

}  // namespace corvane::auth
