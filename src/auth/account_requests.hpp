#pragma once
// Requests to the cloud account service and what their failures become: the failure of one
// request (`AccountRequestError`), the error record of account commands
// (`AccountCommandError`), error answers, Retry-After and the back-off of online attempts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_crypto.hpp"
#include "auth/http_client.hpp"
#include "auth/offline_grant.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"

namespace corvane::auth {

inline constexpr std::size_t kMaxErrorBody = 65536;

// The failure of one request to the account service.
struct AccountRequestError {
  enum class Kind : std::uint8_t { Transport, ServiceUnavailable, Rejected };
  Kind kind = Kind::Transport;
  HttpError transport;  // Transport only
  std::uint16_t status = 0;  // the answer variants
  std::string code;
  std::optional<std::uint64_t> retry_after;

  static AccountRequestError from_transport(HttpError error);
  static AccountRequestError answer(std::uint16_t status, std::string code, std::optional<std::uint64_t> retry_after);

  bool is_rejected(std::uint16_t s) const noexcept { return kind == Kind::Rejected && status == s; }
  // The answer's status, or for Transport the status the client error carries.
  std::optional<std::uint16_t> http_status() const;
  // "authentication_service_unavailable: <client text>", "<code>" or "<status>:<code>".
  std::string text() const;
};

// The error of account administration commands and of authenticated cloud requests.
struct AccountCommandError {
  std::string code;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;

  static AccountCommandError make(std::string code);
  static AccountCommandError session_expired();
  // Logs "auth.from" for a Transport failure.
  static AccountCommandError from(AccountRequestError failure);
  // Logs "auth.local" and hides the message behind "account_operation_failed".
  static AccountCommandError local(std::string message);

  Json to_json() const;  // {"code", "status", "retry_after"}
  friend bool operator==(const AccountCommandError&, const AccountCommandError&) = default;
};

// The answer of "/login", "/session/refresh" and "/token/refresh".
struct ApiLoginResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> session_token;
  bool email_verified = false;
  std::optional<std::string> offline_grant;
  std::optional<std::uint64_t> offline_valid_until;

  ApiLoginResponse() = default;
  ApiLoginResponse(const ApiLoginResponse&) = default;
  ApiLoginResponse(ApiLoginResponse&&) noexcept = default;
  ApiLoginResponse& operator=(const ApiLoginResponse&) = default;
  ApiLoginResponse& operator=(ApiLoginResponse&&) noexcept = default;
  ~ApiLoginResponse();  // the tokens are overwritten before release
};
std::expected<ApiLoginResponse, std::string> read_record(const Json& j, std::type_identity<ApiLoginResponse>);


// Overwrites the text's bytes with zeros, then empties or drops it.
void scrub(std::string& secret) noexcept;
void wipe(std::optional<std::string>& secret) noexcept;

// The path of the segments, each percent-encoded as one path segment ("/" for none).
std::string api_url(const std::vector<std::string>& segments);

// Seconds from the first Retry-After header: a decimal (optionally "+"), or an HTTP date
// measured from the answer's Date header (else `now`); 0 for a date in the past.
std::optional<std::uint64_t> parse_retry_after(const HeaderList& headers, SystemTime now);
// Unix seconds of an IMF-fixdate, RFC 850 or asctime date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The error answer: its status, code ("request_failed" unless the body is an ApiErrorBody of
// at most 65536 bytes) and Retry-After. 5xx gives ServiceUnavailable, others Rejected.
AccountRequestError read_api_error(const HttpResponse& response, SystemTime now);

// The back-off of automatic online attempts.
struct ReconnectBackoff {
  std::optional<SteadyTime> next_online_attempt;
  std::uint32_t online_failure_count = 0;
};
inline constexpr std::uint32_t kMaxOnlineFailures = 6;
// count + 1 (at most 6); delay 15 * 2^(count - 1) s (at most 300), at least retry_after.
SteadyTime next_backoff(ReconnectBackoff& backoff, std::optional<std::uint64_t> retry_after, SteadyTime now);
std::chrono::seconds backoff_delay(std::uint32_t count, std::optional<std::uint64_t> retry_after);

// Logs the failure every time ("account.request_failed" / "account.request_rejected").
void log_request_failure(const AccountRequestError& failure, std::string_view operation);
// log_request_failure, then the text form.
std::string request_failure_text(std::string_view operation, AccountRequestError failure);

}  // namespace corvane::auth
