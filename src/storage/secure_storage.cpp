/*
 * Stores, reads and deletes secrets through a replaceable credential store, and writes private
 * files by atomic replacement. The free functions without a store argument fetch the installed one
 * and forward to it; the default, SecretServiceStore, passes each request through operate() to a C
 * module loaded with dlopen. The module answers through Reply::deliver before its call returns, so
 * requests block the calling thread. Failures travel as text in std::expected, and is_no_answer()
 * later sorts timeouts from other errors by that text. The shared state is the loaded function
 * table and the installed store, the latter guarded by a mutex.
 */
#include "storage/secure_storage.hpp"

#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "storage/secret_service/secret_service_module.hpp"
#include "storage/storage_manager.hpp"

// Builds without the module (the fuzz targets') answer every Secret Service operation with an error.
#ifndef CORVANE_SECRET_SERVICE_MODULE
#define CORVANE_SECRET_SERVICE_MODULE ""
#endif

namespace corvane::storage {

namespace fs = std::filesystem;

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void zero_memory(void* data, std::size_t size) noexcept {
  if (data && size) ::explicit_bzero(data, size);
}

// The old bytes are wiped before the move replaces them. Without the self check, assigning an
// object to itself would erase its secret.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// Wiping comes first: after bytes_.clear() the size is 0 and zero_memory() would do nothing.
void SecretBytes::clear() noexcept {
  zero_memory(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Json to_json(SecretBackend backend) { return Json(std::string(to_string(backend))); }

namespace secure_storage {

namespace {

// The module is loaded once, on the first operation, and stays: GObject types cannot be unloaded.
std::expected<const CorvaneSecretFunctions*, std::string> secret_functions() {
  // The result is cached whether loading worked or not, so after a failure later operations return
  // the same error without trying again. Concurrent first callers wait for the one that loads.
  static const auto loaded = []() -> std::expected<const CorvaneSecretFunctions*, std::string> {
    const char* path = CORVANE_SECRET_SERVICE_MODULE;
    if (!*path) return std::unexpected(std::string("Secret Service unavailable: this build has no module for it"));
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected("Secret Service unavailable: " + std::string(::dlerror()));
    auto* get = reinterpret_cast<CorvaneSecretFunctionsGetter>(::dlsym(handle, CORVANE_SECRET_FUNCTIONS_SYMBOL));
    const CorvaneSecretFunctions* functions = get ? get() : nullptr;
    if (!functions) return std::unexpected("Secret Service unavailable: " + std::string(path) + " has no functions");
    return functions;
  }();
  return loaded;
}

static_assert(kServiceName.data()[kServiceName.size()] == '\0', "the module takes NUL-terminated texts");

// What one operation sends the module; the texts outlive the call.
struct Call {
  // `c` holds pointers into the two strings, so they must be declared, and thereby initialised,
  // before it. A copy would still point into the original's strings, so copying is deleted. The
  // bus address is borrowed from the options, which must outlive this object.
  std::string entry;
  std::string target;
  CorvaneSecretCall c;
  Call(const SecretServiceOptions& options, std::string_view name)
      : entry(name),
        target(target_name(name)),
        c{options.bus_address.c_str(), options.timeout.count(), kServiceName.data(), entry.c_str(), target.c_str()} {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

struct Reply {
  // Starting as Failed with a text turns a module that returns without replying into an ordinary
  // error.
  int status = kCorvaneSecretFailed;
  std::optional<SecretBytes> secret;
  std::string error = "Secret Service module gave no answer";

  // Copies the bytes, which are valid only during the call. A finished store or remove sends null
  // with size 0, which leaves an empty secret that their callers ignore.
  static void deliver(void* context, int status, const char* bytes, size_t size) {
    auto* reply = static_cast<Reply*>(context);
    reply->status = status;
    if (status == kCorvaneSecretFailed)
      reply->error.assign(bytes, size);
    else if (status == kCorvaneSecretDone)
      reply->secret.emplace(std::string_view(bytes, size));
  }
};

// One operation of the module for `entry`; a failed one is its error text.
template <class Send>
std::expected<Reply, std::string> operate(const SecretServiceOptions& options, std::string_view entry, Send&& send) {
  auto functions = secret_functions();
  if (!functions) return std::unexpected(functions.error());
  Call call(options, entry);
  Reply reply;
  // `call` and `reply` live on this stack frame, so the module has to be finished with both when
  // `send` returns.
  send(**functions, call.c, reply);
  if (reply.status == kCorvaneSecretFailed) return std::unexpected(std::move(reply.error));
  return reply;
}

// Guards `installed`. It is held just long enough to copy or replace the pointer, not during a
// store's operations.
std::mutex installed_mutex;
std::shared_ptr<CredentialStore> installed;

// Six characters out of 62 give about 56.8 billion names. The distribution includes its upper
// bound, hence size() - 1. Each thread has its own generator, so no lock is needed.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// A file system that always reports a taken name must not loop forever.
constexpr int kMaxNameDraws = 1000;

std::string step_error(std::string_view action, const fs::path& path, const std::error_code& ec) {
  return std::string(action) + " " + path.string() + ": " + error_text(ec);
}

}  // namespace

// For the entry "abc" the result is "abc." followed by kServiceName. Stored items are looked up by
// this text, so a new format would no longer find them.
std::string target_name(std::string_view entry) {
  std::string target(entry);
  target += '.';
  target += kServiceName;
  return target;
}

std::expected<std::optional<SecretBytes>, std::string> SecretServiceStore::lookup(std::string_view entry) {
  auto reply = operate(options_, entry, [](const CorvaneSecretFunctions& module, const CorvaneSecretCall& call,
                                           Reply& into) { module.lookup(&call, Reply::deliver, &into); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An absent entry is a success holding an empty optional, distinct from the error case above.
  if (reply->status == kCorvaneSecretNone) return std::optional<SecretBytes>{};
  return std::move(reply->secret);
}

std::expected<void, std::string> SecretServiceStore::store(std::string_view entry, std::string_view secret) {
  auto reply = operate(options_, entry, [&](const CorvaneSecretFunctions& module, const CorvaneSecretCall& call,
                                            Reply& into) {
    module.store(&call, secret.data(), secret.size(), Reply::deliver, &into);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

namespace {
// A caller can shorten the configured timeout but not extend it: with 5000 ms configured, 800
// stays 800, 9000 becomes 5000, and 0 or less becomes 1. std::clamp requires the configured
// timeout to be at least 1 ms.
SecretServiceOptions within(const SecretServiceOptions& options, std::chrono::milliseconds limit) {
  SecretServiceOptions bounded = options;
  bounded.timeout = std::clamp(limit, std::chrono::milliseconds(1), options.timeout);
  return bounded;
}
}  // namespace

std::expected<std::optional<SecretBytes>, std::string> SecretServiceStore::lookup_within(
    std::string_view entry, std::chrono::milliseconds limit) {
  // The temporary store carries the shortened timeout for this one request and leaves `options_`
  // unchanged.
  return SecretServiceStore(within(options_, limit)).lookup(entry);
}

std::expected<void, std::string> SecretServiceStore::store_within(std::string_view entry, std::string_view secret,
                                                                  std::chrono::milliseconds limit) {
  return SecretServiceStore(within(options_, limit)).store(entry, secret);
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view entry) {
  auto reply = operate(options_, entry, [](const CorvaneSecretFunctions& module, const CorvaneSecretCall& call,
                                           Reply& into) { module.remove(&call, Reply::deliver, &into); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Matching is by substring, since errors arrive as plain text. GIO puts the D-Bus error name into
// the message of a remote error, which is where the last two are found.
bool is_no_answer(std::string_view error) noexcept {
  // The module's own timeout, ours, and the bus's refusal when no thread was free.
  return error.find("did not answer") != std::string_view::npos ||
         error.find("org.freedesktop.DBus.Error.NoReply") != std::string_view::npos ||
         error.find("org.freedesktop.DBus.Error.Timeout") != std::string_view::npos;
}

// The default store is created on first use. Callers receive a share, so a store replaced by
// install_credential_store() lives on until its last user is done.
std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(installed_mutex);
  if (!installed) installed = std::make_shared<SecretServiceStore>();
  return installed;
}

// Installing null brings the default back, because the next credential_store() call creates a new
// one.
void install_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(store);
}

std::expected<SecretBytes, std::string> read_secret(CredentialStore& store, std::string_view entry) {
  auto found = store.lookup(entry);
  if (!found) return std::unexpected(std::move(found.error()));
  // Here a missing entry is an error, kNoEntry; read_optional_secret() is for callers that treat
  // absence as normal.
  if (!*found) return std::unexpected(std::string(kNoEntry));
  return std::move(**found);
}

std::expected<std::optional<SecretBytes>, std::string> read_optional_secret(CredentialStore& store,
                                                                            std::string_view entry) {
  return store.lookup(entry);
}

std::expected<void, std::string> write_secret(CredentialStore& store, std::string_view entry,
                                              std::string_view secret) {
  return store.store(entry, secret);
}

std::expected<void, std::string> delete_secret(CredentialStore& store, std::string_view entry) {
  return store.remove(entry);
}

std::expected<SecretBytes, std::string> read_secret(std::string_view entry) {
  // The temporary shared_ptr lasts until the end of the full expression, so the store survives the
  // call even if another thread installs a different one meanwhile.
  return read_secret(*credential_store(), entry);
}
std::expected<std::optional<SecretBytes>, std::string> read_optional_secret(std::string_view entry) {
  return read_optional_secret(*credential_store(), entry);
}
std::expected<void, std::string> write_secret(std::string_view entry, std::string_view secret) {
  return write_secret(*credential_store(), entry, secret);
}
std::expected<void, std::string> delete_secret(std::string_view entry) {
  return delete_secret(*credential_store(), entry);
}

// Readers of `path` see either the old content or the whole new content, because the bytes go to a
// temporary file that is then renamed over it. A bare file name such as "a.json" has no parent and
// is refused.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes, FileOps& files) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string(kPrivateFileNoParent));

  if (auto ec = files.create_private_directories(dir)) return std::unexpected(step_error("create directory", dir, ec));

  fs::path temp;
  int fd = -1;
  for (int draw = 0;; ++draw) {
    // The temporary file sits in the target's own directory, since a rename cannot cross file
    // systems.
    temp = dir / (".tmp" + random_suffix());
    auto opened = files.create_private_exclusive(temp);
    if (opened) {
      fd = *opened;
      break;
    }
    // A name that is already taken leads to another draw, up to 1000 attempts in all; any other
    // error ends the loop at once.
    if (opened.error() == std::errc::file_exists && draw + 1 < kMaxNameDraws) continue;
    return std::unexpected(step_error("create temporary file", temp, opened.error()));
  }

  auto abandon = [&](std::string_view action, const std::error_code& ec) {
    files.close(fd);
    files.remove(temp);
    return std::unexpected(step_error(action, temp, ec));
  };
  if (auto ec = files.write_all(fd, bytes)) return abandon("write", ec);
  // Flushing before the rename keeps a power cut from leaving the final name on a file whose
  // content never reached the disk.
  if (auto ec = files.sync(fd)) return abandon("sync", ec);
  files.close(fd);
  // `abandon` does not fit here: the descriptor is already closed, and closing it twice could hit
  // a file another thread has just opened.
  if (auto ec = files.rename(temp, path)) {
    files.remove(temp);
    return std::unexpected("rename " + temp.string() + " to " + path.string() + ": " + error_text(ec));
  }
  // Best effort: the new content is already what every reader sees; only its survival of a
  // power cut depends on the directory flush.
  (void)files.sync_directory(dir);
  return {};
}

// Builds the path without creating anything; write_private_file() makes the directories when it is
// given the result.
std::expected<fs::path, std::string> private_file_path(const StorageHost& host, std::string_view key) {
  auto data_dir = resolve_app_data_dir(host);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / "auth" / "network-secrets" / (encode_scope_dir_name(key) + ".json");
}

}  // namespace secure_storage

}  // namespace corvane::storage
