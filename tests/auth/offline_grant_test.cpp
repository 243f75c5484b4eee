/*
 * Follows an offline grant from the configured public keys through verification to expiry and the
 * stored account. A token has three parts joined by dots, key id, payload and signature, and the
 * OfflineGrant fixture signs its own, so that a case can break one thing and leave the rest in
 * order. Verification doesn't look at the expiry time: a caller that needs a current grant must
 * make the second check with a time of its own. The clock skew tests use a manual clock and read
 * the warnings from captured log lines.
 */
#include "auth/offline_grant.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/app_settings.hpp"
#include "auth/account_cache.hpp"
#include "auth/saved_account_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::claims_text;
using testing::sample_claims;
using testing::TestSigner;

// The encoding of a token's payload and signature: URL-safe and without padding.
std::string b64url(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::none);
}

// --- the key set -----------------------------------------------------------------------------

TEST(OfflineGrantKeys, ReadsEntriesWithBlanksAndEmptyPieces) {
  TestSigner a("2026-08"), b("next_key");
  auto keys = parse_offline_grant_public_keys("  2026-08 :  " + a.public_key_base64() + " ,, ," +
                                              b.key_entry() + ",");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at("2026-08"), a.public_key());
  EXPECT_EQ(keys->at("next_key"), b.public_key());
  // No keys at all is a valid setting and gives an empty set, not an error; verification then
  // refuses tokens for want of a key.
  EXPECT_TRUE(parse_offline_grant_public_keys("").value().empty());
  EXPECT_TRUE(parse_offline_grant_public_keys("  , ").value().empty());
}

TEST(OfflineGrantKeys, RefusesBadEntries) {
  TestSigner a("k1");
  const std::string key = a.public_key_base64();
  // 32 bytes encode to 44 characters, of which the last is the padding sign, so this drops only
  // the padding.
  const std::string unpadded = key.substr(0, key.size() - 1);
  Ed25519PublicKey no_point{};
  // Looks for the smallest y from 2 up that has no x on the curve. About half of all values have
  // none, so the search ends after a few steps, and the result has the right length but is no
  // point.
  for (std::uint8_t y = 2;; ++y) {
    no_point[0] = y;
    if (!ed25519_point_decodes(no_point)) break;
  }
  const std::string no_point_text = base64_encode(
      std::string_view(reinterpret_cast<const char*>(no_point.data()), 32), Base64Alphabet::standard,
      Base64Padding::required);
  struct Case {
    std::string text;
    std::string error;  // empty: the decoder's own text
  };
  // The first entry has no colon between id and key. QUFB is valid Base64 but gives only three
  // bytes. The last case repeats both id and key, and is refused although the two entries agree.
  const Case cases[] = {
      {"k1" + key, "invalid OFFLINE_GRANT_PUBLIC_KEYS entry"},
      {"k 1:" + key, "offline grant key ids may contain only letters, numbers, '-' or '_'"},
      {":" + key, "offline grant key ids may contain only letters, numbers, '-' or '_'"},
      {"k1:" + key + ":extra", ""},
      {"k1:" + unpadded, ""},
      {"k1:QUFB", "offline grant public keys must be 32 bytes"},
      {"k1:" + no_point_text, "signature error"},
      {"k1:" + key + ",k1:" + key, "OFFLINE_GRANT_PUBLIC_KEYS contains a duplicate key id"},
  };
  for (const auto& c : cases) {
    auto keys = parse_offline_grant_public_keys(c.text);
    ASSERT_FALSE(keys) << c.text;
    // Where no text is given, the case is held only to fail, so the decoder may word its error
    // freely.
    if (!c.error.empty()) {
      EXPECT_EQ(keys.error(), c.error) << c.text;
    }
  }
}

TEST(OfflineGrantKeys, ComeFromTheSettingsRecord) {
  TestSigner a("2026-08");
  app::AppSettings settings;
  settings.offline_grant_public_keys = a.key_entry();
  EXPECT_EQ(offline_grant_keys_from_settings(settings).value(), a.keys());
}

// --- verification ----------------------------------------------------------------------------

class OfflineGrant : public ::testing::Test {
 protected:
  TestSigner signer{"2026-08"};
  TestSigner other{"older"};
  // Both signers must be declared above this member, because members are initialised in that order
  // and this one reads them. The set holds two keys, so that a token can be signed by a known key
  // that is not the one it should name.
  OfflineGrantKeys keys = [this] {
    auto k = signer.keys();
    k.emplace(other.key_id(), other.public_key());
    return k;
  }();
  OfflineGrantClaims claims = sample_claims("2026-08");
  std::string payload = claims_text(claims);

  // Asks for a verified email unless a test says otherwise.
  std::expected<OfflineGrantClaims, std::string> verify(std::string_view token, bool require_verified = true) {
    return verify_offline_grant(keys, token, require_verified);
  }
  std::string signed_token(std::string_view text) { return signer.token(text); }
};

TEST_F(OfflineGrant, AValidGrantVerifies) {
  auto verified = verify(signed_token(payload));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, claims);
}

TEST_F(OfflineGrant, RefusedTokensAndTheirCodes) {
  const std::string good = signed_token(payload);
  // The signature covers the payload as plain text, not in its Base64 form.
  const std::string sig = signer.sign(payload);
  const std::string invalid(kOfflineAuthorizationInvalid);
  const std::string no_key(kOfflineGrantKeyNotConfigured);
  // Changes the claims and signs the result again, so the signature holds and the refusal must
  // come from the check of the claims.
  auto with_claims = [&](auto change) {
    Json j = to_json(claims);
    change(j);
    return signed_token(dump_compact(j));
  };
  std::string tampered = good;
  // Replaces the third character of the payload with A, or with B if it was A already. The text is
  // thus sure to change and stays within the alphabet, so decoding still works and the signature
  // is what fails.
  tampered[tampered.find('.') + 3] = tampered[tampered.find('.') + 3] == 'A' ? 'B' : 'A';
  // Spaces after the object are allowed, so they can lengthen the payload without spoiling it; it
  // is signed again below, which leaves the added == as the one thing wrong.
  std::string padded_payload = payload;  // a length that needs padding
  while (b64url(padded_payload).size() % 4 == 0) padded_payload += ' ';
  const std::string padded = "2026-08." + b64url(padded_payload) + "==." + b64url(signer.sign(padded_payload));
  // 64 bytes encode to 86 characters, two short of a multiple of four, so == is exactly the
  // padding that a padding encoder would add.
  const std::string padded_sig = "2026-08." + b64url(payload) + "." + b64url(sig) + "==";

  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // An unknown id is reported as a missing key even when the rest is garbage, so the id is looked
  // up before anything is decoded. The other signer's own token has a good signature, but its
  // claims name 2026-08 and not the id it came under. In the unused-bits case the 86th character
  // carries two bits of data and four spare ones, and B sets one of these. The duplicate member
  // case cuts off the closing brace and adds a second email.
  const Case cases[] = {
      {"tampered payload", tampered, invalid},
      {"four segments", good + ".", invalid},
      {"two segments", "2026-08." + b64url(payload), invalid},
      {"empty key id", "." + b64url(payload) + "." + b64url(sig), no_key},
      {"unknown key id with garbage", "nobody.!!!.???", no_key},
      {"key id not trimmed", " 2026-08." + b64url(payload) + "." + b64url(sig), no_key},
      {"signed by a key of the set under another id", other.token(payload), invalid},
      {"signature by another key under this id", other.token(payload, "2026-08"), invalid},
      {"padded payload", padded, invalid},
      {"padded signature", padded_sig, invalid},
      {"plus in the signature", "2026-08." + b64url(payload) + ".+" + b64url(sig).substr(1), invalid},
      {"slash in the payload", "2026-08./" + b64url(payload).substr(1) + "." + b64url(sig), invalid},
      {"nonzero unused bits", "2026-08." + b64url(payload) + "." + b64url(sig).substr(0, 85) + "B", invalid},
      {"short signature", "2026-08." + b64url(payload) + "." + b64url(sig.substr(0, 63)), invalid},
      {"version 2", with_claims([](Json& j) { j["version"] = 2; }), invalid},
      {"version 256", with_claims([](Json& j) { j["version"] = 256; }), invalid},
      {"claims name another key", with_claims([](Json& j) { j["key_id"] = "older"; }), invalid},
      {"role with a capital", with_claims([](Json& j) { j["user_type"] = "Owner"; }), invalid},
      {"unknown unlock mode", with_claims([](Json& j) { j["unlock_mode"] = "pin"; }), invalid},
      {"missing member", with_claims([](Json& j) { ordered_remove(j, "email"); }), invalid},
      {"negative time", with_claims([](Json& j) { j["issued_at"] = -1; }), invalid},
      {"duplicate member", signed_token(payload.substr(0, payload.size() - 1) + ",\"email\":\"x@example.com\"}"),
       invalid},
      {"text after the object", signed_token(payload + " x"), invalid},
      {"not json", signed_token("hello"), invalid},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.token);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
  // With no keys configured, even a good token gets the error for a missing key.
  EXPECT_EQ(verify_offline_grant({}, good, false).error(), no_key);
}

TEST_F(OfflineGrant, ToleratedPayloadVariants) {
  Json extra = to_json(claims);
  // Unknown members are ignored, at the top and inside location, so the service can add some
  // without breaking clients that don't know them.
  extra["added_later"] = true;
  extra["location"]["floor"] = 2;
  EXPECT_TRUE(verify(signed_token(dump_compact(extra))));
  Json no_verifier = to_json(claims);
  // password_verifier may be missing, unlike email in the refused cases above.
  ordered_remove(no_verifier, "password_verifier");
  EXPECT_TRUE(verify(signed_token(dump_compact(no_verifier))));
  Json with_verifier = to_json(claims);
  with_verifier["password_verifier"] = "$argon2id$v=19$...";
  EXPECT_EQ(verify(signed_token(dump_compact(with_verifier))).value().password_verifier, "$argon2id$v=19$...");
  EXPECT_TRUE(verify(signed_token("  " + payload + "\n\t ")));
}

TEST_F(OfflineGrant, UnverifiedEmailPassesOnlyWhenNotRequired) {
  claims.email_verified = false;
  // The claims have changed since the fixture made `payload`, so the text has to be made again;
  // signing `payload` would still say that the email is verified.
  const std::string token = signed_token(claims_text(claims));
  EXPECT_TRUE(verify(token, false));
  EXPECT_EQ(verify(token, true).error(), kOfflineAuthorizationInvalid);
}

TEST_F(OfflineGrant, ExpiredByTheLocalClockStillVerifiesButIsReportedExpired) {
  // Counted in seconds since the epoch, so the grant ends at second 1000.
  claims.offline_valid_until = 1'000;
  const std::string token = signed_token(claims_text(claims));
  auto verified = verify(token);
  ASSERT_TRUE(verified);
  const SystemTime now = SystemTime{} + 2'000s;
  EXPECT_TRUE(offline_grant_expired(*verified, now));
  EXPECT_EQ(check_offline_grant_current(*verified, now).error(), kOfflineAuthorizationExpired);
  // The end itself no longer belongs to the grant: at 999 it is current, at 1000 it has expired.
  EXPECT_FALSE(offline_grant_expired(*verified, SystemTime{} + 999s));
  EXPECT_TRUE(offline_grant_expired(*verified, SystemTime{} + 1'000s));
  EXPECT_TRUE(check_offline_grant_current(*verified, SystemTime{} + 10s));
  // A local clock before the epoch counts as expired, although -1 is less than 5. A time that
  // can't be right must not prolong a grant.
  EXPECT_TRUE(offline_grant_expired(5, SystemTime{} - 1s));
}

TEST(OfflineGrantRecords, ValidateResponse) {
  // The unknown member x is ignored here too.
  EXPECT_EQ(read_json_text<ApiOfflineGrantResponse>(R"({"offline_grant":"t","offline_valid_until":7,"x":1})")
                .value()
                .offline_valid_until,
            7u);
  // The time must be a whole number from zero up. A repeated member is refused, so there is no
  // question which of two grants would count.
  for (const char* text : {R"({"offline_grant":"t","offline_valid_until":-1})",
                           R"({"offline_grant":"t","offline_valid_until":1.5})",
                           R"({"offline_grant":"t","offline_valid_until":null})",
                           R"({"offline_grant":"t","offline_grant":"u","offline_valid_until":1})",
                           R"({"offline_valid_until":1})"})
    EXPECT_FALSE(read_json_text<ApiOfflineGrantResponse>(text)) << text;
}

TEST(OfflineGrantRecords, StoredAccountFromClaims) {
  const auto c = sample_claims("k");
  const StoredAccount a = stored_account_from_claims(c, SecretBackend::file);
  EXPECT_EQ(a.user_id, c.user_id);
  EXPECT_EQ(a.email, c.email);
  EXPECT_EQ(a.location, c.location);
  EXPECT_EQ(a.offline_valid_until, c.offline_valid_until);
  EXPECT_EQ(a.backend, SecretBackend::file);
  // Claims say nothing about where a secret is stored, so the account starts without a secret id;
  // the backend comes from the argument.
  EXPECT_FALSE(a.secret_id);
  EXPECT_FALSE(a.reauthentication_reason);
}

// --- clock skew ------------------------------------------------------------------------------

TEST(OfflineGrantClockSkew, WarnsOncePerEpisode) {
  diagnostics::LogCapture capture;
  ManualClock clock(SystemTime{} + 1'000'000s);
  LocalFailures failures;
  const std::uint64_t now = 1'000'000;
  // Counts the warnings since the capture began, so the expected numbers below add up and don't
  // start again.
  auto warnings = [&] { return capture.with_event("account.clock_skew").size(); };

  // A difference of 300 seconds is tolerated, and the warning begins at 301.
  log_clock_skew(failures, clock, now + 300);
  EXPECT_EQ(warnings(), 0u);
  log_clock_skew(failures, clock, now + 301);
  ASSERT_EQ(warnings(), 1u);
  const Json kv = capture.with_event("account.clock_skew")[0].kv();
  EXPECT_EQ(kv["skew_seconds"], 301);
  EXPECT_EQ(kv["server_issued_at"], now + 301);
  EXPECT_EQ(kv["local_observed_at"], now);
  EXPECT_EQ(kv["local_clock_ahead"], false);
  EXPECT_EQ(kv["account_retained"], true);
  // The skew is still there, so it belongs to the same episode and isn't reported again.
  log_clock_skew(failures, clock, now + 301);
  EXPECT_EQ(warnings(), 1u);
  // A difference of zero ends the episode, which is why the next skew warns anew. That one lies
  // the other way: the server's time is 301 seconds behind, so the local clock is ahead.
  log_clock_skew(failures, clock, now);
  log_clock_skew(failures, clock, now - 301);
  ASSERT_EQ(warnings(), 2u);
  EXPECT_EQ(capture.with_event("account.clock_skew")[1].kv()["local_clock_ahead"], true);
}

TEST(OfflineGrantClockSkew, ClockBeforeTheEpochIsALocalFailure) {
  diagnostics::LogCapture capture;
  // Ten seconds before the epoch there is no unsigned number of seconds to compare, so the failed
  // reading is logged as a local failure and no skew is worked out.
  ManualClock clock(SystemTime{} - 10s);
  LocalFailures failures;
  log_clock_skew(failures, clock, 5);
  ASSERT_EQ(capture.with_event("account.local_failure").size(), 1u);
  EXPECT_EQ(capture.with_event("account.local_failure")[0].kv()["operation"], "clock_observation");
  EXPECT_TRUE(capture.with_event("account.clock_skew").empty());
}

}  // namespace
}  // namespace corvane::auth
