#include "auth/reconnect_session.hpp"

#include "auth/offline_grant.hpp"
#include "auth/stored_secrets.hpp"

namespace corvane::auth {

namespace {

// Fixed for every record: changing it makes every stored reconnect session unreadable.
constexpr std::string_view kReconnectContextLabel = "corvane-controller-reconnect:";

std::string b64(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::standard, Base64Padding::none);
}

std::expected<std::string, std::string> unb64(std::string_view text) {
  return base64_decode(text, Base64Alphabet::standard, Base64Padding::none);
}

}  // namespace

Json to_json(const EncryptedReconnectSession& s) {
  Json j = Json::object();
  j["salt"] = s.salt;
  j["memory_kib"] = s.memory_kib;
  j["iterations"] = s.iterations;
  j["parallelism"] = s.parallelism;
  j["nonce"] = s.nonce;
  j["ciphertext"] = s.ciphertext;
  return j;
}

ReadResult<EncryptedReconnectSession> read_record(const Json& j, std::type_identity<EncryptedReconnectSession>) {
  FieldReader r(j, "EncryptedReconnectSession");
  EncryptedReconnectSession s;
  s.salt = r.required<std::string>("salt");
  s.memory_kib = r.required<std::uint32_t>("memory_kib");
  s.iterations = r.required<std::uint32_t>("iterations");
  s.parallelism = r.required<std::uint32_t>("parallelism");
  s.nonce = r.required<std::string>("nonce");
  s.ciphertext = r.required<std::string>("ciphertext");
  return r.finish(std::move(s));
}

std::string reconnect_associated_data(std::string_view user_id, std::string_view location_id) {
  std::string aad(kReconnectContextLabel);
  aad += "2:";
  aad += user_id;
  aad += ':';
  aad += location_id;
  return aad;
}

std::expected<ReconnectKey, std::string> derive_reconnect_key_blocking(std::string_view password,
                                                                       std::string_view salt) {
  if (salt.size() != kArgon2SaltBytes) return std::unexpected(std::string("reconnect key salt must be 16 bytes"));
  auto key = argon2id_derive(password, salt);
  if (!key) return std::unexpected(std::move(key.error()));
  return ReconnectKey{std::move(*key), std::string(salt)};
}

Task<std::expected<ReconnectKey, std::string>> derive_reconnect_key(boost::asio::thread_pool& pool,
                                                                    std::string password, std::string salt) {
  // The worker owns the only copy of the password and wipes it whatever happens.
  auto secret = std::make_shared<SecretBytes>(password);
  wipe(password);
  auto job = [secret, salt]() -> std::expected<ReconnectKey, std::string> {
    auto result = derive_reconnect_key_blocking(secret->view(), salt);
    secret->clear();
    return result;
  };
  std::expected<ReconnectKey, std::string> result = std::unexpected(std::string("reconnect key derivation failed"));
  try {
    result = co_await spawn_blocking_on(pool, std::move(job));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  secret->clear();
  co_return result;
}

Task<std::expected<ReconnectKey, std::string>> derive_new_reconnect_key(boost::asio::thread_pool& pool,
                                                                        std::string password) {
  auto salt = random_bytes(kArgon2SaltBytes);
  if (!salt) {
    wipe(password);
    co_return std::unexpected(std::move(salt.error()));
  }
  co_return co_await derive_reconnect_key(pool, std::move(password), std::move(*salt));
}

std::expected<StoredSecrets, std::string> encrypt_reconnect_session(std::string_view offline_grant,
                                                                    std::optional<SecretBytes> session_token,
                                                                    const OfflineGrantClaims& claims,
                                                                    const std::optional<ReconnectKey>& key) {
  StoredSecrets out;
  out.version = kStoredSecretsVersion;
  out.offline_grant = std::string(offline_grant);
  if (claims.unlock_mode == UnlockMode::automatic) {
    out.session_token = std::move(session_token);
    return out;
  }
  if (!session_token) return out;
  if (!key) return std::unexpected(std::string(kPasswordReconnectKeyMissing));
  if (key->key.size() != kAesKeyBytes) return std::unexpected(std::string(kPasswordReconnectKeyInvalid));
  auto nonce = random_bytes(kGcmNonceBytes);
  if (!nonce) return std::unexpected(std::string(kStoredSessionEncryptionFailed));
  auto sealed = aes256gcm_seal(key->key.view(), *nonce, reconnect_associated_data(claims.user_id, claims.location.id),
                               session_token->view());
  if (!sealed) return std::unexpected(std::string(kStoredSessionEncryptionFailed));
  EncryptedReconnectSession record;
  record.salt = b64(key->salt);
  record.nonce = b64(*nonce);
  record.ciphertext = b64(*sealed);
  out.password_session = std::move(record);
  return out;
}

std::expected<SecretBytes, std::string> open_reconnect_session_with_key(const EncryptedReconnectSession& session,
                                                                        const ReconnectKey& key,
                                                                        std::string_view user_id,
                                                                        std::string_view location_id) {
  const auto invalid = [] { return std::unexpected(std::string(kStoredSessionInvalid)); };
  auto nonce = unb64(session.nonce);
  if (!nonce || nonce->size() != kGcmNonceBytes) return invalid();
  auto sealed = unb64(session.ciphertext);
  if (!sealed) return invalid();
  auto opened = aes256gcm_open(key.key.view(), *nonce, reconnect_associated_data(user_id, location_id), *sealed);
  if (!opened) {
    if (opened.error() == kGcmAuthenticationFailed) return std::unexpected(std::string(kInvalidCredentials));
    return invalid();
  }
  if (!is_valid_utf8(opened->view())) return invalid();
  return std::move(*opened);
}

Task<std::expected<OpenedReconnectSession, std::string>> open_reconnect_session(
    boost::asio::thread_pool& pool, EncryptedReconnectSession session, std::string password, std::string user_id,
    std::string location_id) {
  if (session.memory_kib != kArgon2MemoryKib || session.iterations != kArgon2Iterations ||
      session.parallelism != kArgon2Parallelism) {
    wipe(password);
    co_return std::unexpected(std::string(kStoredSessionInvalid));
  }
  auto salt = unb64(session.salt);
  if (!salt || salt->size() != kArgon2SaltBytes) {
    wipe(password);
    co_return std::unexpected(std::string(kStoredSessionInvalid));
  }
  auto key = co_await derive_reconnect_key(pool, std::move(password), std::move(*salt));
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto token = open_reconnect_session_with_key(session, *key, user_id, location_id);
  if (!token) {
    key->key.clear();
    co_return std::unexpected(std::move(token.error()));
  }
  OpenedReconnectSession opened{std::move(*token), std::move(*key)};
  co_return opened;
}

}  // namespace corvane::auth
