/*
 * Checks how an account's secrets are turned into text, kept in one of the storage backends, and
 * replaced when a signed-in account is persisted. The first tests work on the record text alone,
 * the next ones write, load and delete that text through a backend, and the last ones run
 * persist_account_records on top of both. Persisting verifies the grant, stores a credential under
 * a new secret id, writes the account list that points to it, and then removes the credential it
 * replaced. Much of the checking is about what remains after a step fails: the list entry and the
 * credential it names must stay a matching pair.
 */
#include "auth/stored_secrets.hpp"

#include <gtest/gtest.h>

#include "auth/saved_account_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::auth {
namespace {

namespace fs = std::filesystem;
using testing::claims_text;
using testing::CredentialStoreFixture;
using testing::FailingFiles;
using testing::read_text;
using testing::sample_claims;
using testing::ScratchDir;
using testing::TestSigner;
using testing::write_text;

// Used where the grant is just text to be stored and compared. The persistence tests sign their
// own grants, since those have to verify.
constexpr const char* kGrant = "k.cGF5bG9hZA.c2ln";

TEST(AccountSecretsRecord, WritesTheCompactForm) {
  // The version is not set here, yet 2 is written, so a fresh record carries the current version.
  // Unset optionals are written as null in this format, unlike in the account list.
  StoredSecrets s;
  s.offline_grant = kGrant;
  s.session_token = SecretBytes("tok");
  EXPECT_EQ(stored_secrets_text(s).view(),
            R"({"version":2,"offline_grant":"k.cGF5bG9hZA.c2ln","session_token":"tok","password_session":null})");
  s.session_token.reset();
  s.password_session = EncryptedReconnectSession{"c2FsdA", 65536, 3, 4, "bm9uY2U", "Y2lwaGVy"};
  EXPECT_EQ(stored_secrets_text(s).view(),
            R"({"version":2,"offline_grant":"k.cGF5bG9hZA.c2ln","session_token":null,"password_session":)"
            R"({"salt":"c2FsdA","memory_kib":65536,"iterations":3,"parallelism":4,"nonce":"bm9uY2U","ciphertext":"Y2lwaGVy"}})");
  EXPECT_EQ(read_stored_secrets_text(stored_secrets_text(s).view()).value(), s);
}

TEST(AccountSecretsRecord, ReadingRules) {
  diagnostics::LogCapture capture;
  // Counts all damage events since the capture began, so the expected numbers below add up from 0
  // to 1 to 2 and depend on the order of the reads.
  auto damaged = [&] { return capture.with_event("account.reconnect_credential_damaged").size(); };

  // A record without a version counts as version 1, not as the 2 a new record gets. The grant is
  // the one member that must be present.
  auto minimal = read_stored_secrets_text(R"({"offline_grant":"g"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->version, 1);
  EXPECT_FALSE(minimal->session_token);
  EXPECT_FALSE(minimal->password_session);

  // Reading the text accepts version 0; load_stored_secrets is what turns it down later. The
  // reader itself refuses just values it can't take at all, here 256 and null.
  EXPECT_TRUE(read_stored_secrets_text(R"({"offline_grant":"g","version":0})"));
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g","version":256})"));
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g","version":null})"));
  EXPECT_NE(read_stored_secrets_text(R"({"version":2})").error().find("missing field `offline_grant`"),
            std::string::npos);
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g","offline_grant":"h"})"));
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g"} x)"));
  // Text cut off inside password_session is broken JSON, so the whole record is refused. The
  // tolerance for a damaged session applies only when the JSON around it is well formed.
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g","password_session":{"salt":"a",)"));
  // The record may also be an array with its members by position: version, grant, token. The
  // fourth member, password_session, may be left off.
  EXPECT_EQ(read_stored_secrets_text(R"([2, "g", "t"])").value().session_token->view(), "t");

  // An explicit null means no token and is not damage, so the count stays at 0.
  EXPECT_FALSE(read_stored_secrets_text(R"({"offline_grant":"g","session_token":null})").value().session_token);
  EXPECT_EQ(damaged(), 0u);

  // A token of the wrong type is dropped and logged, while the grant is kept. Refusing the record
  // would cost the user the offline authorization over a reconnect credential.
  auto number = read_stored_secrets_text(R"({"offline_grant":"g","session_token":42})");
  ASSERT_TRUE(number);
  EXPECT_FALSE(number->session_token);
  EXPECT_EQ(number->offline_grant, "g");
  EXPECT_EQ(damaged(), 1u);

  // The session object has no nonce, so it is dropped as a whole. The valid session_token beside
  // it is kept: each of the two credentials is judged by itself.
  auto no_nonce = read_stored_secrets_text(
      R"({"offline_grant":"g","session_token":"t","password_session":{"salt":"a","memory_kib":65536,)"
      R"("iterations":3,"parallelism":4,"ciphertext":"c"}})");
  ASSERT_TRUE(no_nonce);
  EXPECT_FALSE(no_nonce->password_session);
  EXPECT_EQ(no_nonce->session_token->view(), "t");
  ASSERT_EQ(damaged(), 2u);
  const auto record = capture.with_event("account.reconnect_credential_damaged").back();
  EXPECT_EQ(record.message, "Damaged cloud reconnect credential ignored; offline authorization retained");
  EXPECT_EQ(record.kv()["operation"], "load_secrets");
  EXPECT_EQ(record.kv()["category"], "local_storage");
  EXPECT_EQ(record.kv()["code"], "stored_session_invalid");
  EXPECT_EQ(record.kv()["account_retained"], true);
}

// Gives each backend test an in-memory credential store, reached through store, and a scratch
// directory for the file backend. The auth directory is named here but not created, so a test can
// tell whether a backend touched the disk.
class AccountSecretsBackends : public CredentialStoreFixture {
 protected:
  ScratchDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  fs::path auth = dir.path() / "auth";
  StoredSecrets secrets = [] {
    StoredSecrets s;
    s.offline_grant = kGrant;
    s.session_token = SecretBytes("session-secret");
    return s;
  }();
};

TEST_F(AccountSecretsBackends, NativeEntriesLiveInTheCredentialStore) {
  ASSERT_TRUE(write_stored_secrets(auth, "u1", SecretBackend::native, secrets));
  EXPECT_EQ(store->entries.at("u1"), stored_secrets_text(secrets).view());
  EXPECT_EQ(load_stored_secrets(auth, "u1", SecretBackend::native).value(), secrets);
  ASSERT_TRUE(delete_account_secret(auth, "u1", SecretBackend::native));
  EXPECT_FALSE(store->has("u1"));
  // Deleting an entry that is already gone succeeds, so a cleanup may be repeated. Loading it, in
  // contrast, reports kNoEntry.
  EXPECT_TRUE(delete_account_secret(auth, "u1", SecretBackend::native));
  EXPECT_EQ(load_stored_secrets(auth, "u1", SecretBackend::native).error(),
            storage::secure_storage::kNoEntry);
  // The native backend must leave no trace on disk, not even an empty directory.
  EXPECT_FALSE(fs::exists(auth));
}

TEST_F(AccountSecretsBackends, VersionsOtherThanOneAndTwoAreRefusedOnLoad) {
  for (const char* v : {"0", "3"}) {
    // Puts the text straight into the store, since the writer would not produce these versions.
    store->entries["u1"] = std::string(R"({"offline_grant":"g","version":)") + v + "}";
    EXPECT_EQ(load_stored_secrets(auth, "u1", SecretBackend::native).error(), kSecretVersionUnsupported);
  }
  store->entries["u1"] = R"({"offline_grant":"g"})";
  EXPECT_EQ(load_stored_secrets(auth, "u1", SecretBackend::native).value().version, 1);
}

TEST_F(AccountSecretsBackends, SecretServiceIsUnavailable) {
  EXPECT_EQ(write_stored_secrets(auth, "u1", SecretBackend::secret_service, secrets).error(),
            kSecretServiceUnavailable);
  EXPECT_EQ(load_stored_secrets(auth, "u1", SecretBackend::secret_service).error(), kSecretServiceUnavailable);
  // Deleting still succeeds where writing and loading fail, so an account with this backend can be
  // removed.
  EXPECT_TRUE(delete_account_secret(auth, "u1", SecretBackend::secret_service));
}

TEST_F(AccountSecretsBackends, FileEntriesAreSealedPrivateFiles) {
  const std::string id = "u1:7f1c2f6e-4a43-4b0e-9c11-2f1d4c4c9a10";
  const fs::path path = account_secret_file_path(auth, id);
  // The file name is the id in base64 form, so the colon doesn't reach the file system. "u1:"
  // becomes "dTE6", and the 39 bytes of the id become 52 characters without padding.
  EXPECT_EQ(path, auth / "secrets" / "dTE6N2YxYzJmNmUtNGE0My00YjBlLTljMTEtMmYxZDRjNGM5YTEw.json");
  ASSERT_TRUE(write_stored_secrets(auth, id, SecretBackend::file, secrets));
  const std::string content = read_text(path);
  EXPECT_EQ(content.find("session-secret"), std::string::npos);
  // The member name must be unreadable too, which shows that the whole record is sealed and not
  // just the secret values in it.
  EXPECT_EQ(content.find("offline_grant"), std::string::npos);
  // The mask drops other bits and the comparison is exact: reading and writing for the owner and
  // nothing for group or others.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_stored_secrets(auth, id, SecretBackend::file).value(), secrets);

  // A file that holds the plain text still loads.
  write_text(path, stored_secrets_text(secrets).view());
  EXPECT_EQ(load_stored_secrets(auth, id, SecretBackend::file).value(), secrets);

  ASSERT_TRUE(delete_account_secret(auth, id, SecretBackend::file));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(delete_account_secret(auth, id, SecretBackend::file));
  EXPECT_FALSE(load_stored_secrets(auth, id, SecretBackend::file));
}

TEST_F(AccountSecretsBackends, IdentifiersThatAreNotWhatTheyClaimAreRefused) {
  // The id is checked in each operation whatever the backend, so a value such as ".." is refused
  // before it can name a file or an entry.
  for (const char* bad : {"..", ".", "a/b", "u1:not-a-uuid", ""}) {
    EXPECT_EQ(write_stored_secrets(auth, bad, SecretBackend::file, secrets).error(), kSecretIdInvalid) << bad;
    EXPECT_EQ(load_stored_secrets(auth, bad, SecretBackend::native).error(), kSecretIdInvalid) << bad;
    EXPECT_EQ(delete_account_secret(auth, bad, SecretBackend::file).error(), kSecretIdInvalid) << bad;
  }
  EXPECT_EQ(new_secret_id("..").error(), kSecretIdInvalid);
  auto id = new_secret_id("user-7");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("user-7:"));
  // The 7 skips "user-7:", leaving the random part. Two ids for the same user differ, so a new
  // credential can be written while the old one still exists.
  EXPECT_TRUE(is_uuid_v4(id->substr(7)));
  EXPECT_NE(new_secret_id("user-7").value(), *id);
}

// --- persisting the signed-in account ----------------------------------------------------------

class AccountPersistence : public CredentialStoreFixture {
 protected:
  ScratchDir dir;
  fs::path auth = dir.path() / "auth";
  // One object serves the cache and persist_account_records, so an error set here reaches the list
  // write whichever of them performs it. It must be declared before cache, which is built with it.
  FailingFiles files;
  AccountCache cache{auth, LocalFailures{}, files};
  // The tests pass the same string to sample_claims, so that the claims and the signing key agree.
  TestSigner signer{"2026-08"};
  OfflineGrantKeys keys = signer.keys();

  std::string grant(const OfflineGrantClaims& c) { return signer.token(claims_text(c)); }
  // Runs the full path: signs the claims, wraps the token and persists both. By default there is a
  // token and no reconnect key, which suits accounts that unlock automatically; pass std::nullopt
  // to persist without a token.
  std::expected<OfflineGrantClaims, std::string> persist(const OfflineGrantClaims& c,
                                                         std::optional<std::string> token = "session-1",
                                                         std::optional<ReconnectKey> key = std::nullopt) {
    std::optional<SecretBytes> t;
    if (token) t.emplace(*token);
    return persist_account_records(cache, keys, grant(c), std::move(t), key, files);
  }
  // EXPECT_EQ doesn't stop the test, so an empty list goes on to at(0), which throws instead of
  // reading past the end.
  StoredAccount only_entry() {
    auto list = cache.read_account_cache().value();
    EXPECT_EQ(list.size(), 1u);
    return list.at(0);
  }
};

TEST_F(AccountPersistence, FirstPersistenceWritesANativeCredentialAndTheEntry) {
  const auto claims = sample_claims("2026-08");
  ASSERT_TRUE(persist(claims));
  const StoredAccount entry = only_entry();
  EXPECT_EQ(entry.backend, SecretBackend::native);
  ASSERT_TRUE(entry.secret_id);
  EXPECT_TRUE(is_valid_secret_id(*entry.secret_id));
  // The secret id begins with the user id from the claims, followed by the random part.
  EXPECT_TRUE(entry.secret_id->starts_with("user-1:"));
  EXPECT_FALSE(entry.reauthentication_reason);
  auto loaded = load_stored_secrets(auth, *entry.secret_id, entry.backend).value();
  EXPECT_EQ(loaded.version, 2);
  EXPECT_EQ(loaded.session_token->view(), "session-1");
  EXPECT_FALSE(loaded.password_session);
  // The list on disk says the same and holds no secret.
  const std::string text = read_text(auth / "accounts.json");
  EXPECT_EQ(read_accounts_file_text(text).value()[0], entry);
  EXPECT_EQ(text.find("session-1"), std::string::npos);
  EXPECT_EQ(text.find(loaded.offline_grant), std::string::npos);
}

TEST_F(AccountPersistence, PersistingAgainReplacesTheCredential) {
  const auto claims = sample_claims("2026-08");
  ASSERT_TRUE(persist(claims));
  // Copied before the second persist, which replaces the entry and with it the id.
  const std::string first = *only_entry().secret_id;
  // Sets a reason on the entry, so the check at the end shows that a successful persist clears it
  // and doesn't merely find it unset.
  ASSERT_TRUE(cache.store_authorization_block("user-1", "password_changed"));
  ASSERT_TRUE(persist(claims, "session-2"));
  const StoredAccount entry = only_entry();
  EXPECT_NE(*entry.secret_id, first);
  EXPECT_FALSE(store->has(first));
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_FALSE(entry.reauthentication_reason);
}

TEST_F(AccountPersistence, KeepsOtherAccountsSortedByEmail) {
  ASSERT_TRUE(persist(sample_claims("2026-08", "u-c", "c@x")));
  ASSERT_TRUE(persist(sample_claims("2026-08", "u-a", "a@x")));
  ASSERT_TRUE(persist(sample_claims("2026-08", "u-b", "b@x")));
  std::vector<std::string> emails;
  const auto list = cache.read_account_cache().value();
  for (const auto& a : list) emails.push_back(a.email);
  EXPECT_EQ(emails, (std::vector<std::string>{"a@x", "b@x", "c@x"}));
}

TEST_F(AccountPersistence, PreviousEntryWithoutSecretIdHasItsUserNamedCredentialDeleted) {
  // This entry has no secret_id. Its credential is then stored under the bare user id, and that is
  // the name the cleanup has to use.
  StoredAccount old = stored_account_from_claims(sample_claims("2026-08"), SecretBackend::native);
  ASSERT_TRUE(cache.write_account_cache({old}));
  store->entries["user-1"] = R"({"offline_grant":"g"})";
  ASSERT_TRUE(persist(sample_claims("2026-08")));
  EXPECT_FALSE(store->has("user-1"));
  EXPECT_TRUE(store->has(*only_entry().secret_id));
}

TEST_F(AccountPersistence, FileEntryKeepsItsBackendAndThePlainFileGoes) {
  StoredAccount old = stored_account_from_claims(sample_claims("2026-08"), SecretBackend::file);
  ASSERT_TRUE(cache.write_account_cache({old}));
  const fs::path plain = account_secret_file_path(auth, "user-1");
  write_text(plain, R"({"offline_grant":"g","session_token":"old"})");
  // Shows that the plain file was readable before, so its absence afterwards is the work of the
  // persist call.
  ASSERT_TRUE(load_stored_secrets(auth, "user-1", SecretBackend::file));
  ASSERT_TRUE(persist(sample_claims("2026-08")));
  const StoredAccount entry = only_entry();
  // An existing entry decides the backend: the account stays with file and does not move to
  // native, which a first persist uses.
  EXPECT_EQ(entry.backend, SecretBackend::file);
  EXPECT_FALSE(fs::exists(plain));
  const fs::path sealed = account_secret_file_path(auth, *entry.secret_id);
  EXPECT_EQ(read_text(sealed).find("session-1"), std::string::npos);
  EXPECT_EQ(load_stored_secrets(auth, *entry.secret_id, SecretBackend::file).value().session_token->view(),
            "session-1");
}

TEST_F(AccountPersistence, SecretServiceEntryCanNeverBePersisted) {
  diagnostics::LogCapture capture;
  StoredAccount old = stored_account_from_claims(sample_claims("2026-08"), SecretBackend::secret_service);
  ASSERT_TRUE(cache.write_account_cache({old}));
  EXPECT_EQ(persist(sample_claims("2026-08")).error(), kSecretServiceUnavailable);
  // The same failure is raised twice on purpose: both calls return the error, but one warning is
  // expected, so a repeated failure is not logged again.
  EXPECT_EQ(persist(sample_claims("2026-08")).error(), kSecretServiceUnavailable);
  EXPECT_EQ(only_entry(), old);
  const auto warnings = capture.with_event("account.local_failure");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kv()["operation"], "account_persistence");
  EXPECT_EQ(warnings[0].kv()["error"], kSecretServiceUnavailable);
}

TEST_F(AccountPersistence, FailedListWriteRemovesTheNewCredential) {
  ASSERT_TRUE(persist(sample_claims("2026-08")));
  const StoredAccount before = only_entry();
  // Fails the rename onto accounts.json, the step that would make the list point to the new
  // credential. By then that credential is already stored, so it has to be taken out again; the
  // one that the old entry names must stay.
  files.rename_target_errors[auth / "accounts.json"] = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(persist(sample_claims("2026-08"), "session-2"));
  EXPECT_EQ(only_entry(), before);
  EXPECT_TRUE(store->has(*before.secret_id));
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_TRUE(cache.local_failures().last_failure("account_persistence"));
  files.rename_target_errors.clear();
  ASSERT_TRUE(persist(sample_claims("2026-08"), "session-2"));
  // A success clears the remembered failure.
  EXPECT_FALSE(cache.local_failures().last_failure("account_persistence"));
}

TEST_F(AccountPersistence, FailedCleanupIsLoggedAndDoesNotFail) {
  diagnostics::LogCapture capture;
  ASSERT_TRUE(persist(sample_claims("2026-08")));
  // The second persist writes its new credential and list, then can't remove the old credential.
  // That leaves an unused entry behind but must not turn a finished persist into an error. The
  // first persist had nothing to clean up, hence a single warning.
  store->fail_remove = true;
  ASSERT_TRUE(persist(sample_claims("2026-08")));
  const auto warnings = capture.with_event("account.local_failure");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].kv()["operation"], "obsolete_credential_cleanup");
}

TEST_F(AccountPersistence, GrantMustVerifyWithAVerifiedEmail) {
  auto claims = sample_claims("2026-08");
  claims.email_verified = false;
  EXPECT_EQ(persist(claims).error(), kOfflineAuthorizationInvalid);
  EXPECT_TRUE(cache.read_account_cache().value().empty());
  // The grant is checked before anything is stored, so a refusal leaves both the list and the
  // credential store empty.
  EXPECT_EQ(store->account_entries(), 0u);
}

TEST_F(AccountPersistence, PasswordAccounts) {
  auto claims = sample_claims("2026-08");
  claims.unlock_mode = UnlockMode::password;
  // No token: nothing to seal, no key needed.
  ASSERT_TRUE(persist(claims, std::nullopt));
  auto loaded = load_stored_secrets(auth, *only_entry().secret_id, SecretBackend::native).value();
  EXPECT_FALSE(loaded.session_token);
  EXPECT_FALSE(loaded.password_session);
  // A token without a key cannot be stored.
  EXPECT_EQ(persist(claims, "session-1").error(), kPasswordReconnectKeyMissing);
  // The key has to have the right length as well: "short" with 5 bytes is refused, while the 32
  // bytes used below are accepted.
  EXPECT_EQ(persist(claims, "session-1", ReconnectKey{SecretBytes("short"), std::string(16, 's')}).error(),
            kPasswordReconnectKeyInvalid);
  ASSERT_TRUE(persist(claims, "session-1", ReconnectKey{SecretBytes(std::string(32, 'k')), std::string(16, 's')}));
  loaded = load_stored_secrets(auth, *only_entry().secret_id, SecretBackend::native).value();
  EXPECT_FALSE(loaded.session_token);
  ASSERT_TRUE(loaded.password_session);
  // For password accounts the token exists only in encrypted form, so the stored text must not
  // contain it.
  EXPECT_EQ(store->entries.at(*only_entry().secret_id).find("session-1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::auth
