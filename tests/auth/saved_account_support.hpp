/*
 * Gives account tests control over the secret store, the file operations and the signing key. A
 * test sets a flag or a map entry, runs the code under test and then reads the same public members
 * back. The fixture installs the store before the test body and takes it out afterwards, so
 * secrets do not pass from one test to the next. For grants, claims become compact JSON, a signer
 * turns exactly those bytes into a token, and the matching public key set lets the code under test
 * check it.
 */
#pragma once
// Shared helpers of the saved-account tests: a scratch auth folder, an in-memory credential
// store, a file layer that fails on cue, and a throwaway Ed25519 key that signs test grants.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auth/auth_crypto.hpp"
#include "auth/offline_grant.hpp"
#include "auth/stored_secrets.hpp"
#include "storage/secure_storage.hpp"
#include "storage/support.hpp"

namespace corvane::auth::testing {

namespace fs = std::filesystem;
using storage::testing::read_text;
using storage::testing::ScratchDir;
using storage::testing::write_text;

// The methods lock a mutex that is not recursive, so a test that holds it must not call them. The
// flags are plain values: with other threads running, lock the mutex before changing or reading
// them.
class MemoryCredentialStore final : public storage::secure_storage::CredentialStore {
 public:
  // Keeps a missing entry apart from a broken store: the first is a successful empty optional, the
  // second an error, which is also counted in failed_lookups.
  std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view entry) override {
    std::lock_guard lock(mutex);
    if (fail) {
      ++failed_lookups;
      return std::unexpected(std::string("credential store offline"));
    }
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(it->second));
  }
  std::expected<void, std::string> store(std::string_view entry, std::string_view secret) override {
    std::lock_guard lock(mutex);
    if (fail) return std::unexpected(std::string("credential store offline"));
    entries[std::string(entry)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view entry) override {
    std::lock_guard lock(mutex);
    // With fail_remove alone, lookups and stores still work and just the deletion is refused.
    // Removing an entry that does not exist succeeds.
    if (fail || fail_remove) return std::unexpected(std::string("credential store offline"));
    entries.erase(std::string(entry));
    return {};
  }
  bool has(const std::string& entry) {
    std::lock_guard lock(mutex);
    return entries.contains(entry);
  }
  // The sealing key's own entry is left out, so a store with that key and one account's secret
  // counts 1.
  std::size_t account_entries() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [k, v] : entries)
      if (k != "local-protection:key") ++n;
    return n;
  }

  std::mutex mutex;
  std::map<std::string, std::string> entries;
  bool fail = false;
  bool fail_remove = false;
  std::size_t failed_lookups = 0;
};

// The real file system; renames into chosen targets fail while the flag is set.
class FailingFiles : public storage::FileOps {
 public:
  std::map<fs::path, std::error_code> rename_target_errors;
  std::map<fs::path, std::error_code> read_errors;
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // Returns before the real rename runs, so the source file stays where it was and the target
    // keeps its old content.
    if (auto it = rename_target_errors.find(to); it != rename_target_errors.end()) return it->second;
    return FileOps::rename(from, to);
  }
  std::expected<std::string, std::error_code> read_file(const fs::path& file) override {
    if (auto it = read_errors.find(file); it != read_errors.end()) return std::unexpected(it->second);
    return FileOps::read_file(file);
  }
};

// Installs a fresh in-memory credential store (and with it a fresh sealing key) per test.
class CredentialStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryCredentialStore>();
    storage::secure_storage::install_credential_store(store);
    install_user_data_protection(nullptr);
  }
  void TearDown() override {
    install_user_data_protection(nullptr);
    storage::secure_storage::install_credential_store(nullptr);
  }
  std::shared_ptr<MemoryCredentialStore> store;
};

// An Ed25519 key pair made for one test run; the private half never leaves memory.
class TestSigner {
 public:
  explicit TestSigner(std::string key_id = "test-key") : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    // In and out value: the call reads the buffer size from it and writes back the key length.
    std::size_t len = public_.size();
    EVP_PKEY_get_raw_public_key(key_, public_.data(), &len);
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  // The destructor frees key_, so a copy would free the same key twice.
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& key_id() const { return key_id_; }
  const Ed25519PublicKey& public_key() const { return public_; }
  std::string public_key_base64() const {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()),
                         Base64Alphabet::standard, Base64Padding::required);
  }
  // "<id>:<key>" as the build setting writes it.
  std::string key_entry() const { return key_id_ + ":" + public_key_base64(); }
  OfflineGrantKeys keys() const { return OfflineGrantKeys{{key_id_, public_}}; }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
    // through the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    // An Ed25519 signature is 64 bytes long.
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  // A token over exactly these payload bytes, under `token_key_id` (default: own id).
  std::string token(std::string_view payload, std::optional<std::string> token_key_id = std::nullopt) const {
    // A foreign token_key_id changes just the name in the token; the signature still comes from
    // this signer's key, which gives a test a mismatch of the two.
    return assemble_offline_grant(token_key_id.value_or(key_id_), payload, sign(payload));
  }

 private:
  std::string key_id_;
  EVP_PKEY* key_ = nullptr;
  Ed25519PublicKey public_{};
};

inline OfflineGrantClaims sample_claims(std::string_view key_id, std::string user_id = "user-1",
                                        std::string email = "ada@example.com") {
  OfflineGrantClaims c;
  c.version = 1;
  c.key_id = std::string(key_id);
  c.user_id = std::move(user_id);
  c.email = std::move(email);
  c.email_fingerprint = "ef";
  c.first_name = "Ada";
  c.last_name = "Lovelace";
  c.email_verified = true;
  c.user_type = AccountRole::admin;
  c.location = AuthLocation{"loc-1", "Main hall", "main"};
  c.unlock_mode = UnlockMode::automatic;
  c.password_fingerprint = "pf";
  c.issued_at = 1'800'000'000;
  // 604,800 seconds after issued_at, which is seven days.
  c.offline_valid_until = 1'800'604'800;
  return c;
}

inline std::string claims_text(const OfflineGrantClaims& c) { return dump_compact(to_json(c)); }

}  // namespace corvane::auth::testing
