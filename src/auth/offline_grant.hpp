#pragma once
// Offline grants: the signed token the cloud hands out with every sign-in, its claims, the
// compiled-in key set that verifies it, and the clock-skew diagnostic.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/auth_crypto.hpp"
#include "auth/stored_account.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::app {
struct AppSettings;
}

namespace corvane::auth {

class LocalFailures;

inline constexpr std::string_view kOfflineAuthorizationInvalid = "offline_authorization_invalid";
inline constexpr std::string_view kOfflineGrantKeyNotConfigured = "offline_grant_key_not_configured";
// Returned by offline_grant_expired_error for a grant past its `offline_valid_until`.
inline constexpr std::string_view kOfflineAuthorizationExpired = "offline_authorization_expired";

// The grant's payload (members in declaration order).
struct OfflineGrantClaims {
  std::uint8_t version = 0;
  std::string key_id;
  std::string user_id;
  std::string email;
  std::string email_fingerprint;
  std::string first_name;
  std::string last_name;
  bool email_verified = false;
  AccountRole user_type = AccountRole::user;
  AuthLocation location;
  UnlockMode unlock_mode = UnlockMode::automatic;
  std::string password_fingerprint;
  std::optional<std::string> password_verifier;
  std::uint64_t issued_at = 0;
  std::uint64_t offline_valid_until = 0;
  friend bool operator==(const OfflineGrantClaims&, const OfflineGrantClaims&) = default;
};
// Every member but `password_verifier` required; unknown members ignored; duplicates refused
// by the parser (read_json_text).
ReadResult<OfflineGrantClaims> read_record(const Json& j, std::type_identity<OfflineGrantClaims>);
Json to_json(const OfflineGrantClaims& claims);

// Answer of POST "/offline-grant/validate".
struct ApiOfflineGrantResponse {
  std::string offline_grant;
  std::uint64_t offline_valid_until = 0;
};
ReadResult<ApiOfflineGrantResponse> read_record(const Json& j, std::type_identity<ApiOfflineGrantResponse>);

// Key id -> Ed25519 public key; built once, read-only afterwards.
using OfflineGrantKeys = std::unordered_map<std::string, Ed25519PublicKey>;

// Reads "<key id>:<standard base64 key>" entries separated by commas. Errors:
// "invalid OFFLINE_GRANT_PUBLIC_KEYS entry", the key-id message, the decoder's text,
// "offline grant public keys must be 32 bytes", "signature error",
// "OFFLINE_GRANT_PUBLIC_KEYS contains a duplicate key id". Blank text: an empty set.
std::expected<OfflineGrantKeys, std::string> parse_offline_grant_public_keys(std::string_view text);
// The key set of the settings record's `offline_grant_public_keys`.
std::expected<OfflineGrantKeys, std::string> offline_grant_keys_from_settings(const app::AppSettings& settings);

// A new saved-account entry from verified claims: `secret_id` and `reauthentication_reason`
// absent.
StoredAccount stored_account_from_claims(const OfflineGrantClaims& claims, SecretBackend backend);

// Signature and claims only: no clock, no state. Errors: kOfflineGrantKeyNotConfigured,
// kOfflineAuthorizationInvalid. A grant past its `offline_valid_until` still verifies; see
// offline_grant_expired for that check.
std::expected<OfflineGrantClaims, std::string> verify_offline_grant(const OfflineGrantKeys& keys,
                                                                    std::string_view token,
                                                                    bool require_email_verified);

// True when `now` lies at or after the claims' `offline_valid_until` (or before the epoch).
// The sign-in code checks it wherever offline access is granted or continued.
bool offline_grant_expired(const OfflineGrantClaims& claims, SystemTime now) noexcept;
bool offline_grant_expired(std::uint64_t offline_valid_until, SystemTime now) noexcept;
// kOfflineAuthorizationExpired when expired, else success.
std::expected<void, std::string> check_offline_grant_current(const OfflineGrantClaims& claims, SystemTime now);

// Checks a password against the claims' `password_verifier`. Only the PHC form
// "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>" with a 16-byte salt and a 32-byte hash
// (standard Base64, no padding) is usable; anything else makes every password wrong.
// Blocking (one Argon2id computation): run it on the blocking pool. Wipes its password copy.
bool verify_offline_password(std::string password, std::string_view verifier);

// Compares the signed issue time with the wall clock and warns `account.clock_skew` once per
// episode of more than 300 seconds (failure label "clock_skew"); changes nothing else.
void log_clock_skew(LocalFailures& failures, const Clock& clock, std::uint64_t server_issued_at);

// The token text for tests and simulated peers: "<key id>.<payload>.<sig>"
// with the given signature bytes (payload and signature in unpadded URL-safe Base64).
std::string assemble_offline_grant(std::string_view key_id, std::string_view payload,
                                   std::string_view signature);

}  // namespace corvane::auth
