#pragma once
// The encrypted reconnect session: the cloud session token of a `password` account sealed
// with AES-256-GCM under a key derived from the account's password with Argon2id.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "auth/auth_crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "foundation/runtime.hpp"

namespace corvane::auth {

struct OfflineGrantClaims;
struct StoredSecrets;

inline constexpr std::string_view kPasswordReconnectKeyMissing = "password_reconnect_key_missing";
inline constexpr std::string_view kPasswordReconnectKeyInvalid = "password_reconnect_key_invalid";
inline constexpr std::string_view kStoredSessionEncryptionFailed = "stored_session_encryption_failed";
inline constexpr std::string_view kStoredSessionInvalid = "stored_session_invalid";
inline constexpr std::string_view kInvalidCredentials = "invalid_credentials";

// A 32-byte key derived from a password, with the 16-byte salt it was derived with. The key
// bytes are zeroed whenever a copy goes.
struct ReconnectKey {
  SecretBytes key;
  std::string salt;  // 16 bytes
  friend bool operator==(const ReconnectKey&, const ReconnectKey&) = default;
};

// The `password_session` member of the stored secrets. Byte strings are kept decoded-as-text:
// standard Base64 without padding, exactly as written.
struct EncryptedReconnectSession {
  std::string salt;
  std::uint32_t memory_kib = kArgon2MemoryKib;
  std::uint32_t iterations = kArgon2Iterations;
  std::uint32_t parallelism = kArgon2Parallelism;
  std::string nonce;
  std::string ciphertext;
  friend bool operator==(const EncryptedReconnectSession&, const EncryptedReconnectSession&) = default;
};
Json to_json(const EncryptedReconnectSession& session);
// All six members required; unknown members ignored.
ReadResult<EncryptedReconnectSession> read_record(const Json& j, std::type_identity<EncryptedReconnectSession>);

// The fixed context label, "2", the user id and the location id joined by ":".
std::string reconnect_associated_data(std::string_view user_id, std::string_view location_id);

// Argon2id over the password with the salt, on the calling thread (for the blocking pool and
// the benchmark). The password copy is wiped whatever the outcome.
std::expected<ReconnectKey, std::string> derive_reconnect_key_blocking(std::string_view password,
                                                                       std::string_view salt);
// The same on `pool`; the calling task waits. A salt other than 16 bytes fails.
Task<std::expected<ReconnectKey, std::string>> derive_reconnect_key(boost::asio::thread_pool& pool,
                                                                    std::string password, std::string salt);
// Draws a new 16-byte salt and derives with it.
Task<std::expected<ReconnectKey, std::string>> derive_new_reconnect_key(boost::asio::thread_pool& pool,
                                                                        std::string password);

// The secrets to store (version 2): an `automatic` account keeps its token in clear, a
// `password` account gets it sealed under `key` (no token: nothing sealed, no key needed).
// Errors: kPasswordReconnectKeyMissing, kPasswordReconnectKeyInvalid,
// kStoredSessionEncryptionFailed.
std::expected<StoredSecrets, std::string> encrypt_reconnect_session(std::string_view offline_grant,
                                                                    std::optional<SecretBytes> session_token,
                                                                    const OfflineGrantClaims& claims,
                                                                    const std::optional<ReconnectKey>& key);

struct OpenedReconnectSession {
  SecretBytes session_token;
  ReconnectKey key;  // derived while opening, with the record's salt
};
// Checks the record's constants and encodings, derives the key on `pool` and opens the token.
// Errors: kStoredSessionInvalid, kInvalidCredentials, the derivation's text.
Task<std::expected<OpenedReconnectSession, std::string>> open_reconnect_session(
    boost::asio::thread_pool& pool, EncryptedReconnectSession session, std::string password,
    std::string user_id, std::string location_id);
// The steps after the derivation, for a key already at hand (same errors).
std::expected<SecretBytes, std::string> open_reconnect_session_with_key(const EncryptedReconnectSession& session,
                                                                        const ReconnectKey& key,
                                                                        std::string_view user_id,
                                                                        std::string_view location_id);

}  // namespace corvane::auth
