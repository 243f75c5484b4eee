#pragma once
// Fuzz entry of the offline-grant verifier, shared by the libFuzzer program and the bounded
// random-input test in test_auth. The input is tried as a whole token, and as the payload of a
// token signed with the key the verifier trusts, so the claims reader behind the signature check
// is reached too. Whatever verifies must be a version-1 grant of that key that reads back the
// same; every refusal is one of the two codes.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/offline_grant.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::fuzz {

inline void expect_grant(bool ok) {
  if (!ok) __builtin_trap();
}

// A fixed test key, so runs repeat.
struct GrantSigner {
  EVP_PKEY* key = nullptr;
  auth::OfflineGrantKeys keys;
  GrantSigner() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 11 + 5);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    auth::Ed25519PublicKey pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    keys.emplace("k1", pub);
  }
  ~GrantSigner() { EVP_PKEY_free(key); }
  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t len = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }
};

inline const GrantSigner& grant_signer() {
  static const GrantSigner signer;
  return signer;
}

inline void check_verdict(const std::expected<auth::OfflineGrantClaims, std::string>& verdict, bool need_verified) {
  if (!verdict) {
    expect_grant(verdict.error() == auth::kOfflineAuthorizationInvalid ||
                 verdict.error() == auth::kOfflineGrantKeyNotConfigured);
    return;
  }
  expect_grant(verdict->version == 1 && verdict->key_id == "k1");
  if (need_verified) expect_grant(verdict->email_verified);
  auto again = read_value<auth::OfflineGrantClaims>(auth::to_json(*verdict));
  expect_grant(again.has_value() && *again == *verdict);
}

inline int fuzz_offline_grant(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& signer = grant_signer();
  for (const bool need_verified : {false, true}) {
    check_verdict(auth::verify_offline_grant(signer.keys, text, need_verified), need_verified);
    check_verdict(auth::verify_offline_grant(signer.keys, auth::assemble_offline_grant("k1", text, signer.sign(text)),
                                             need_verified),
                  need_verified);
  }
  // A good signature under a key id the set does not hold.
  const auto other = auth::verify_offline_grant(signer.keys, auth::assemble_offline_grant("k2", text, signer.sign(text)),
                                                false);
  expect_grant(!other && other.error() == auth::kOfflineGrantKeyNotConfigured);
  const auto answer = read_json_text<auth::ApiOfflineGrantResponse>(text);
  if (!answer) expect_grant(!answer.error().empty());
  return 0;
}

}  // namespace corvane::fuzz
