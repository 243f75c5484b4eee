// Runs the fuzz entries of the account service's answers and of the offline-grant verifier over
// bounded, seeded inputs: mutated answers, claims and tokens, and random bytes.
#include "../../fuzz/account_answers_fuzz_targets.hpp"
#include "../../fuzz/offline_grant_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fuzz_inputs.hpp"

namespace corvane::auth {
namespace {

// Seeds for the mutations. The second holds the largest unsigned 64-bit number, so that changed
// digits fall around the edge of the range; the last two put header lines and a blank line before
// a JSON body.
const std::string kAnswers[] = {
    R"({"access_token":"a","refresh_token":"r","session_token":"s","email_verified":true,"offline_grant":"k.p.s","offline_valid_until":1767225600})",
    R"({"offline_grant":"k1.e30.c2ln","offline_valid_until":18446744073709551615})",
    std::string("\x01\x90Retry-After: 120\nDate: Thu, 01 Jan 2026 00:00:00 GMT\n\n{\"error\":\"rate_limited\"}"),
    std::string("\x01\xf4Retry-After: Thu, 01 Jan 2026 00:05:00 GMT\n\n[\"service_down\"]"),
};

// The first entry is also signed and verified unchanged in OfflineGrantFuzz, so it must stay a
// valid set of claims with key id k1. The 86 characters that end the second are the length of a
// 64-byte signature in unpadded Base64.
const std::string kClaims[] = {
    R"({"version":1,"key_id":"k1","user_id":"user-1","email":"ada@example.com","email_fingerprint":"f",)"
    R"("first_name":"Ada","last_name":"Lovelace","email_verified":true,"user_type":"owner",)"
    R"("location":{"id":"loc-1","name":"Venue","alias":"v"},"unlock_mode":"password","password_fingerprint":"p",)"
    R"("issued_at":1767225600,"offline_valid_until":1767830400})",
    "k1.eyJ2ZXJzaW9uIjoxfQ." + std::string(86, 'A'),
};

// Drops the target's result, so these rounds hold no expectation about what a mutated input
// yields.
void answers(const std::uint8_t* d, std::size_t n) { (void)corvane::fuzz::fuzz_account_answers(d, n); }
void grants(const std::uint8_t* d, std::size_t n) { (void)corvane::fuzz::fuzz_offline_grant(d, n); }

TEST(AccountAnswersFuzz, MutatedAndRandomAnswers) {
  // A fixed seed makes the generator give the same sequence in each run, so a failing input can be
  // met again.
  std::mt19937_64 rng(41);
  test_fuzz::feed_mutated(answers, kAnswers, 2000, rng);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 199, the empty input included.
    std::string bytes(rng() % 200, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 256);
    test_fuzz::feed(answers, bytes);
  }
}

TEST(OfflineGrantFuzz, MutatedClaimsAndTokens) {
  std::mt19937_64 rng(42);
  test_fuzz::feed_mutated(grants, kClaims, 1500, rng);
  // The unmutated claims verify once signed with the trusted key.
  const auto& signer = corvane::fuzz::grant_signer();
  // The signature covers the exact claims text, so the same string must go to both calls, and "k1"
  // must match the key_id inside it. The last argument asks for a verified email, which these
  // claims have.
  auto ok = verify_offline_grant(signer.keys, assemble_offline_grant("k1", kClaims[0], signer.sign(kClaims[0])), true);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->email, "ada@example.com");
}

}  // namespace
}  // namespace corvane::auth
