// One offline unlock of a password account: the Argon2id derivation with the stored-format
// parameters (64 MiB, 3 passes, 4 lanes) followed by opening the sealed session token.
#include <benchmark/benchmark.h>

#include <optional>

#include "auth/offline_grant.hpp"
#include "auth/reconnect_session.hpp"
#include "auth/stored_secrets.hpp"

namespace corvane::bench::auth_unlock_bench {

using namespace corvane::auth;

void BM_OfflineUnlock(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  auto salt_bytes = random_bytes(kArgon2SaltBytes);
  // Stays empty when either the random salt or the derivation fails, so the one check below covers
  // both.
  std::optional<ReconnectKey> key;
  if (salt_bytes) {
    auto derived = derive_reconnect_key_blocking(password, *salt_bytes);
    if (derived) key = std::move(*derived);
  }
  if (!key) {
    state.SkipWithError("derivation failed");
    return;
  }
  // The user id and location id sealed here are the ones handed to the opening call in the loop.
  OfflineGrantClaims claims;
  claims.user_id = "user-1";
  claims.location.id = "location-1";
  claims.unlock_mode = UnlockMode::password;
  auto secrets = encrypt_reconnect_session("grant", SecretBytes("session-token-0123456789"), claims, key);
  if (!secrets || !secrets->password_session) {
    state.SkipWithError("sealing failed");
    return;
  }
  // Record and salt are copied out before timing, so the loop starts from the password and the
  // stored values and not from the key already derived.
  const EncryptedReconnectSession record = *secrets->password_session;
  const std::string salt = key->salt;
  for (auto _ : state) {
    // Derived anew in each iteration, because this cost is part of the unlock being measured.
    auto derived = derive_reconnect_key_blocking(password, salt);
    if (!derived) {
      state.SkipWithError("derivation failed");
      return;
    }
    auto token = open_reconnect_session_with_key(record, *derived, claims.user_id, claims.location.id);
    if (!token) {
      state.SkipWithError("opening failed");
      return;
    }
    benchmark::DoNotOptimize(token->data());
  }
}
// Wall time is reported, so work done on other threads is not missed. The iteration count is fixed
// at five.
BENCHMARK(BM_OfflineUnlock)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace corvane::bench::auth_unlock_bench
