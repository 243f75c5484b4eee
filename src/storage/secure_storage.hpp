#pragma once
// Secrets kept between runs: entries of the credential store under the console's service name
// (the Secret Service over D-Bus, recorded as the backend "native"), and the private-file
// fallback. The primitives neither choose a backend nor keep secrets beyond a call.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_dir.hpp"
#include "storage/file_ops.hpp"
#include "storage/settings_records.hpp"  // SecretBackend

namespace corvane::storage {

// Memory of secret bytes, overwritten with zeros before it is given back.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

void zero_memory(void* data, std::size_t size) noexcept;

template <class T>
void ZeroingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  zero_memory(p, n * sizeof(T));
  std::allocator<T>{}.deallocate(p, n);
}

// Secret bytes (not necessarily text). No small-buffer storage, so every byte lives in memory
// that is zeroed on release, also when the buffer grows.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { clear(); }

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  const char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return a.view() == b.view(); }

 private:
  std::vector<char, ZeroingAllocator<char>> bytes_;
};

namespace secure_storage {

inline constexpr std::string_view kServiceName = "tech.corvane.controller";
inline constexpr std::string_view kNoEntry = "No matching entry found in secure storage";
inline constexpr std::string_view kPrivateFileNoParent = "private file path has no parent";

// The entry's name, a full stop and the service name: "x" -> "x.tech.corvane.controller".
std::string target_name(std::string_view entry);

// One credential store; errors are the store's own texts.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when the entry does not exist.
  virtual std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, std::string> store(std::string_view entry, std::string_view secret) = 0;
  // A missing entry is no error.
  virtual std::expected<void, std::string> remove(std::string_view entry) = 0;
  // The same, given up after `limit` at the latest (a store whose calls cannot wait ignores it).
  virtual std::expected<std::optional<SecretBytes>, std::string> lookup_within(std::string_view entry,
                                                                               std::chrono::milliseconds limit) {
    (void)limit;
    return lookup(entry);
  }
  virtual std::expected<void, std::string> store_within(std::string_view entry, std::string_view secret,
                                                        std::chrono::milliseconds limit) {
    (void)limit;
    return store(entry, secret);
  }
};

struct SecretServiceOptions {
  // D-Bus address of the session bus; empty: the session bus of the environment.
  std::string bus_address;
  // For the whole operation (connect, open, call, any prompt); a service that does not
  // answer in time fails the operation.
  std::chrono::milliseconds timeout{25000};
};

// The Secret Service (libsecret), one connection per operation. An item carries the
// attributes "service" (the service name), "entry" and "target" (the target name) and is
// labelled with the target name; its secret is the caller's bytes unchanged.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretServiceOptions options = {}) : options_(std::move(options)) {}

  std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view entry) override;
  std::expected<void, std::string> store(std::string_view entry, std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view entry) override;
  std::expected<std::optional<SecretBytes>, std::string> lookup_within(std::string_view entry,
                                                                       std::chrono::milliseconds limit) override;
  std::expected<void, std::string> store_within(std::string_view entry, std::string_view secret,
                                                std::chrono::milliseconds limit) override;

  const SecretServiceOptions& options() const noexcept { return options_; }

 private:
  SecretServiceOptions options_;
};

// What a store call given up unanswered says (its bound passed, or no thread left to make it).
inline constexpr std::string_view kStoreNoAnswer = "credential store did not answer";
// Whether a store's error says that it did not answer, rather than that it refused.
bool is_no_answer(std::string_view error) noexcept;

// The process's store, installed on first use (the Secret Service of the session) unless
// set-up installed another before; later installs replace it.
std::shared_ptr<CredentialStore> credential_store();
void install_credential_store(std::shared_ptr<CredentialStore> store);

// A missing entry is an error ("No matching entry found in secure storage").
std::expected<SecretBytes, std::string> read_secret(std::string_view entry);
std::expected<SecretBytes, std::string> read_secret(CredentialStore& store, std::string_view entry);
// None when the entry does not exist.
std::expected<std::optional<SecretBytes>, std::string> read_optional_secret(std::string_view entry);
std::expected<std::optional<SecretBytes>, std::string> read_optional_secret(CredentialStore& store,
                                                                            std::string_view entry);
std::expected<void, std::string> write_secret(std::string_view entry, std::string_view secret);
std::expected<void, std::string> write_secret(CredentialStore& store, std::string_view entry,
                                              std::string_view secret);
// A missing entry counts as success.
std::expected<void, std::string> delete_secret(std::string_view entry);
std::expected<void, std::string> delete_secret(CredentialStore& store, std::string_view entry);

// Replaces the file atomically with exactly `bytes`: missing directories are created 0700, the
// file 0600 (temporary ".tmp" + six letters or digits beside it, flushed, renamed over the
// target). On failure no temporary file remains and the target is unchanged.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                    FileOps& files = real_file_ops());

// <data dir>/auth/network-secrets/<base64url(key)>.json; creates nothing.
std::expected<std::filesystem::path, std::string> private_file_path(const StorageHost& host, std::string_view key);

}  // namespace secure_storage

// SecretBackend in its written form: "native", "secret_service" or "file".
Json to_json(SecretBackend backend);

}  // namespace corvane::storage
