/*
 * Checks that a session token sealed under a password-derived key opens again only with the same
 * password, user id and location id, and that damaged records are refused with a different error
 * from a wrong password. The fixture derives a key, seals with the ids in its claims, then opens
 * the resulting record, so a test that opens with other ids or a changed record shows what the
 * sealing binds. Tests that need no real derivation build the key by hand from fixed bytes.
 */
#include "auth/reconnect_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "auth/saved_account_support.hpp"
#include "foundation/test_async.hpp"

namespace corvane::auth {
namespace {

using testing::sample_claims;

// Argon2id with the real parameters: each derivation takes 64 MiB and a fraction of a second.
class AccountReconnect : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  // Password mode makes sealing fill password_session and leave the clear session_token empty,
  // which seal() relies on. The automatic-mode test changes this copy before it encrypts.
  OfflineGrantClaims claims = [] {
    auto c = sample_claims("k");
    c.unlock_mode = UnlockMode::password;
    return c;
  }();

  ReconnectKey new_key(const std::string& password) {
    auto key = test::run(io, [&]() -> Task<std::expected<ReconnectKey, std::string>> {
      co_return co_await derive_new_reconnect_key(pool, password);
    });
    EXPECT_TRUE(key) << key.error();
    return *key;
  }
  EncryptedReconnectSession seal(const std::string& token, const ReconnectKey& key) {
    auto secrets = encrypt_reconnect_session("grant", SecretBytes(token), claims, key);
    EXPECT_TRUE(secrets) << secrets.error();
    EXPECT_FALSE(secrets->session_token);
    return secrets->password_session.value();
  }
  std::expected<OpenedReconnectSession, std::string> open(const EncryptedReconnectSession& s, const std::string& password,
                                                          const std::string& user_id, const std::string& location_id) {
    return test::run(io, [&]() -> Task<std::expected<OpenedReconnectSession, std::string>> {
      co_return co_await open_reconnect_session(pool, s, password, user_id, location_id);
    });
  }
};

TEST_F(AccountReconnect, SealsAndOpensWithThePasswordOnly) {
  const ReconnectKey key = new_key("hunter2");
  EXPECT_EQ(key.key.size(), 32u);
  EXPECT_EQ(key.salt.size(), 16u);
  const auto record = seal("session-token", key);
  // Unpadded base64 lengths: the 16-byte salt takes 22 characters, and 16 characters of nonce hold
  // 12 bytes.
  EXPECT_EQ(record.salt.size(), 22u);
  EXPECT_EQ(record.nonce.size(), 16u);
  // The ciphertext carries a 16-byte tag after the token's own length, so 13 bytes of token give
  // 29.
  EXPECT_EQ(base64_decode(record.ciphertext, Base64Alphabet::standard, Base64Padding::none).value().size(),
            std::string("session-token").size() + 16);
  EXPECT_EQ(record.memory_kib, 65536u);
  EXPECT_EQ(record.iterations, 3u);
  EXPECT_EQ(record.parallelism, 4u);

  auto opened = open(record, "hunter2", claims.user_id, claims.location.id);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->session_token.view(), "session-token");
  // Opening derives the key again from the record's salt and hands it back, so a later sealing
  // needs no second derivation.
  EXPECT_EQ(opened->key, key);

  // A wrong password, user or location gives one and the same error, so the caller can't tell
  // which of them differed.
  EXPECT_EQ(open(record, "hunter3", claims.user_id, claims.location.id).error(), kInvalidCredentials);
  EXPECT_EQ(open(record, "hunter2", "another-user", claims.location.id).error(), kInvalidCredentials);
  EXPECT_EQ(open(record, "hunter2", claims.user_id, "another-location").error(), kInvalidCredentials);
}

TEST_F(AccountReconnect, EachSealingDrawsANewNonceAndAKeptKeyKeepsItsSalt) {
  const ReconnectKey key = new_key("pw");
  const auto a = seal("tok", key);
  const auto b = seal("tok", key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.salt, b.salt);
  auto opened = open(a, "pw", claims.user_id, claims.location.id);
  ASSERT_TRUE(opened);
  // The key carries its salt with it, so resealing with the opened key keeps the salt while the
  // nonce is drawn afresh.
  const auto again = seal("tok", opened->key);
  EXPECT_EQ(again.salt, a.salt);
  EXPECT_NE(again.nonce, a.nonce);
  EXPECT_EQ(open(b, "pw", claims.user_id, claims.location.id).value().session_token.view(), "tok");
  EXPECT_NE(new_key("pw").salt, key.salt);
}

// The hand-built key doesn't come from "pw", so a well-formed record would fail here as invalid
// credentials; the stored-session error shows that the record itself was refused.
TEST_F(AccountReconnect, MalformedRecordsAreInvalidBeforeAnyDerivation) {
  const ReconnectKey key{SecretBytes(std::string(32, 'k')), std::string(16, 's')};
  const auto good = seal("tok", key);
  std::vector<EncryptedReconnectSession> bad(6, good);
  bad[0].iterations = 4;
  bad[1].memory_kib = 65535;
  bad[2].parallelism = 1;
  bad[3].salt = base64_encode(std::string(15, 's'), Base64Alphabet::standard, Base64Padding::none);
  bad[4].salt = base64_encode(std::string(16, 's'), Base64Alphabet::standard, Base64Padding::required);
  // 22 characters carry 132 bits for a 128-bit salt, so the last four must be zero; "B" is value 1
  // and sets one of them.
  bad[5].salt = good.salt.substr(0, 21) + "B";  // nonzero leftover bits
  for (const auto& s : bad) EXPECT_EQ(open(s, "pw", claims.user_id, claims.location.id).error(), kStoredSessionInvalid);
  // Encodings checked after the derivation, with the key at hand.
  auto nonce13 = good;
  nonce13.nonce = base64_encode(std::string(13, 'n'), Base64Alphabet::standard, Base64Padding::none);
  auto broken = good;
  // The ciphertext is stored unpadded, so even one trailing "=" makes it malformed.
  broken.ciphertext += "=";
  for (const auto& s : {nonce13, broken})
    EXPECT_EQ(open_reconnect_session_with_key(s, key, claims.user_id, claims.location.id).error(),
              kStoredSessionInvalid);
  EXPECT_EQ(open_reconnect_session_with_key(good, key, claims.user_id, claims.location.id).value().view(), "tok");
}

TEST_F(AccountReconnect, OpenedBytesMustBeUtf8) {
  const ReconnectKey key{SecretBytes(std::string(32, 'k')), std::string(16, 's')};
  // Neither byte can occur in UTF-8. Sealing accepts them and decryption succeeds, so the refusal
  // comes from the check on the opened bytes.
  const auto record = seal("\xff\xfe", key);
  EXPECT_EQ(open_reconnect_session_with_key(record, key, claims.user_id, claims.location.id).error(),
            kStoredSessionInvalid);
}

TEST_F(AccountReconnect, AutomaticAccountsKeepTheTokenInClear) {
  claims.unlock_mode = UnlockMode::automatic;
  const ReconnectKey key{SecretBytes(std::string(32, 'k')), std::string(16, 's')};
  // Automatic mode ignores a key if one is given: the result is the same with and without it.
  for (const auto& k : {std::optional<ReconnectKey>{}, std::optional<ReconnectKey>{key}}) {
    auto secrets = encrypt_reconnect_session("grant", SecretBytes("tok"), claims, k);
    ASSERT_TRUE(secrets);
    EXPECT_EQ(secrets->version, 2);
    EXPECT_EQ(secrets->session_token->view(), "tok");
    EXPECT_FALSE(secrets->password_session);
  }
  auto none = encrypt_reconnect_session("grant", std::nullopt, claims, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->session_token);
}

TEST_F(AccountReconnect, AssociatedDataBindsUserAndLocation) {
  const std::string aad = reconnect_associated_data("u", "l");
  EXPECT_TRUE(aad.ends_with(":2:u:l"));
  // A colon inside the user id doesn't make the two pairs equal, since the empty location still
  // leaves its separator at the end.
  EXPECT_NE(aad, reconnect_associated_data("u:l", ""));
  // A five-byte salt is refused with an error instead of being stretched or padded.
  EXPECT_FALSE(derive_reconnect_key_blocking("pw", "short"));
}

// Reading checks only shape: an unknown member is ignored and odd parameters such as one KiB pass,
// as opening judges those. A negative number or a missing member fails.
TEST_F(AccountReconnect, RecordReadsWithAllSixMembers) {
  EXPECT_TRUE(read_json_text<EncryptedReconnectSession>(
      R"({"salt":"a","memory_kib":1,"iterations":2,"parallelism":3,"nonce":"n","ciphertext":"c","x":0})"));
  EXPECT_FALSE(read_json_text<EncryptedReconnectSession>(
      R"({"salt":"a","memory_kib":-1,"iterations":2,"parallelism":3,"nonce":"n","ciphertext":"c"})"));
  EXPECT_FALSE(read_json_text<EncryptedReconnectSession>(
      R"({"salt":"a","memory_kib":1,"iterations":2,"parallelism":3,"nonce":"n"})"));
}

}  // namespace
}  // namespace corvane::auth
