#pragma once
// Saved-network tests: a signed-in scope in a scratch data home and a credential store in
// memory that refuses on cue.
#include <map>
#include <mutex>

#include "network/credentials.hpp"
#include "storage/settings_support.hpp"

namespace corvane::network::testing {

namespace fs = std::filesystem;

class MemoryStore final : public storage::secure_storage::CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  std::optional<std::string> refuse_writes, refuse_reads;
  int writes = 0;
  // Set: the writes after this many answer as a store that went silent.
  std::optional<int> silent_after_writes;

  std::expected<std::optional<storage::SecretBytes>, std::string> lookup(std::string_view entry) override {
    std::lock_guard l(mutex_);
    if (refuse_reads) return std::unexpected(*refuse_reads);
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<storage::SecretBytes>();
    return std::optional<storage::SecretBytes>(storage::SecretBytes(it->second));
  }
  std::expected<void, std::string> store(std::string_view entry, std::string_view secret) override {
    std::lock_guard l(mutex_);
    if (refuse_writes) return std::unexpected(*refuse_writes);
    if (silent_after_writes && writes >= *silent_after_writes)
      return std::unexpected(std::string("Secret Service did not answer within 25000 ms"));
    ++writes;
    entries[std::string(entry)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view entry) override {
    std::lock_guard l(mutex_);
    entries.erase(std::string(entry));
    return {};
  }

 private:
  std::mutex mutex_;
};

class NetworkFixture : public storage::testing::SettingsFixture {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::unique_ptr<NetworkCredentialManager> manager_;

  void SetUp() override {
    SettingsFixture::SetUp();
    CredentialBackends backends;
    backends.store = [s = store] { return s; };
    manager_ = std::make_unique<NetworkCredentialManager>(access(), host, backends);
  }
  NetworkCredentialManager& credentials() { return *manager_; }

  std::string entry() const { return bundle_entry_name(scope.user_id); }
  fs::path fallback_file() { return storage::secure_storage::private_file_path(host, scope.user_id).value(); }
  Json preferences_section() { return read(storage::SettingsStoreKind::preferences).value(); }
  Json metadata_section() { return read(storage::SettingsStoreKind::network_credentials).value(); }
  std::map<std::string, std::string> stored_passwords() {
    auto loaded = credentials().load_credential_bundle(scope, true);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    return loaded ? loaded->bundle.passwords : std::map<std::string, std::string>{};
  }
};

}  // namespace corvane::network::testing
