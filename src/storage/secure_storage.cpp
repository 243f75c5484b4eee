#include "storage/secure_storage.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "storage/storage_manager.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

void zero_memory(void* data, std::size_t size) noexcept {
  if (data && size) ::explicit_bzero(data, size);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  zero_memory(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Json to_json(SecretBackend backend) { return Json(std::string(to_string(backend))); }

namespace secure_storage {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsInterface = "org.freedesktop.Secret.Service";

const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "tech.corvane.controller",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// libsecret's own service class always binds itself to the process's shared session bus,
// whose connection ends the process when it closes. This subclass skips that binding so that
// each operation brings its own connection (and tests their own bus).
GObject* construct_on_given_connection(GType type, guint count, GObjectConstructParam* params) {
  auto* proxy_class = G_OBJECT_CLASS(g_type_class_peek(G_TYPE_DBUS_PROXY));
  return proxy_class->constructor(type, count, params);
}

void service_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->constructor = construct_on_given_connection; }

GType own_connection_service_type() {
  static const GType type = [] {
    // The proxy class must exist before its constructor is looked up.
    g_type_class_ref(G_TYPE_DBUS_PROXY);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "CorvaneOwnConnectionSecretService",
                                         sizeof(SecretServiceClass), service_class_init, sizeof(SecretService),
                                         nullptr, static_cast<GTypeFlags>(0));
  }();
  return type;
}

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* raw) : p(raw) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }
  void reset() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
};

struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
};

// What one asynchronous step hands back; shared with its callback, which may outlive a step
// that gave up waiting.
struct Completion {
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  ~Completion() {
    if (result) g_object_unref(result);
    if (source) g_object_unref(source);
  }
};

void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Completion>*>(data);
  (*holder)->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete holder;
}

gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

// One operation against the Secret Service on a private main context with one deadline:
// nothing is shared with other threads or with later operations.
class Session {
 public:
  explicit Session(const SecretServiceOptions& options)
      : options_(options), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(options.timeout.count(), 1)));
    g_source_set_callback(deadline_, on_deadline, cancellable_, nullptr);
    g_source_attach(deadline_, context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    service_.reset();
    connection_.reset();
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    // Let finalisers' idle work run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }

  // Starts a step with (callback, user data) and waits for its completion. After the deadline
  // the step is cancelled; a step that ignores the cancellation is abandoned.
  template <class Start>
  std::shared_ptr<Completion> wait(Start&& start) {
    auto completion = std::make_shared<Completion>();
    start(on_ready, new std::shared_ptr<Completion>(completion));
    gint64 abandon_at = 0;
    while (!completion->result) {
      if (g_cancellable_is_cancelled(cancellable_)) {
        const gint64 now = g_get_monotonic_time();
        if (abandon_at == 0) abandon_at = now + kGraceMicros;
        if (now >= abandon_at) return nullptr;
        g_main_context_iteration(context_, FALSE);
        g_usleep(1000);
        continue;
      }
      g_main_context_iteration(context_, TRUE);
    }
    return completion;
  }

  std::string error_text(const GError* error) const {
    if (g_cancellable_is_cancelled(cancellable_) || !error)
      return "Secret Service did not answer within " + std::to_string(options_.timeout.count()) + " ms";
    return error->message;
  }
  std::string timed_out() const { return error_text(nullptr); }

  // Connects to the bus and opens the service proxy.
  std::expected<SecretService*, std::string> open() {
    std::string address = options_.bus_address;
    if (address.empty()) {
      ErrorPtr error;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error.e);
      if (!found) return std::unexpected(error_text(error.e));
      address = found;
      g_free(found);
    }

    auto connected = wait([&](GAsyncReadyCallback cb, gpointer data) {
      g_dbus_connection_new_for_address(address.c_str(),
                                        static_cast<GDBusConnectionFlags>(
                                            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                        nullptr, cancellable_, cb, data);
    });
    if (!connected) return std::unexpected(timed_out());
    {
      ErrorPtr error;
      connection_.p = g_dbus_connection_new_for_address_finish(connected->result, &error.e);
      if (!connection_.p) return std::unexpected(error_text(error.e));
    }

    auto opened = wait([&](GAsyncReadyCallback cb, gpointer data) {
      g_async_initable_new_async(own_connection_service_type(), G_PRIORITY_DEFAULT, cancellable_, cb, data,
                                 "g-flags", G_DBUS_PROXY_FLAGS_NONE, "g-connection", connection_.p, "g-name", kSecretsBusName,
                                 "g-object-path", kSecretsPath, "g-interface-name", kSecretsInterface, "flags",
                                 SECRET_SERVICE_NONE, nullptr);
    });
    if (!opened) return std::unexpected(timed_out());
    ErrorPtr error;
    GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(opened->source), opened->result, &error.e);
    if (!object) return std::unexpected(error_text(error.e));
    service_.p = SECRET_SERVICE(object);
    return service_.p;
  }

 private:
  static constexpr gint64 kGraceMicros = 500 * 1000;

  const SecretServiceOptions& options_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<SecretService> service_;
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(std::string_view entry) {
    const std::string name(entry);
    const std::string target = target_name(entry);
    const std::string service(kServiceName);
    table = secret_attributes_build(item_schema(), "service", service.c_str(), "entry", name.c_str(), "target",
                                    target.c_str(), nullptr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

std::mutex installed_mutex;
std::shared_ptr<CredentialStore> installed;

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

std::string target_name(std::string_view entry) {
  std::string target(entry);
  target += '.';
  target += kServiceName;
  return target;
}

std::expected<std::optional<SecretBytes>, std::string> SecretServiceStore::lookup(std::string_view entry) {
  Session session(options_);
  auto service = session.open();
  if (!service) return std::unexpected(std::move(service.error()));
  Attributes attributes(entry);
  auto done = session.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_lookup(*service, item_schema(), attributes.table, session.cancellable(), cb, data);
  });
  if (!done) return std::unexpected(session.timed_out());
  ErrorPtr error;
  SecretValue* value = secret_service_lookup_finish(*service, done->result, &error.e);
  if (error.e) {
    if (value) secret_value_unref(value);
    return std::unexpected(session.error_text(error.e));
  }
  if (!value) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<SecretBytes> secret(std::in_place, std::string_view(bytes, length));
  secret_value_unref(value);
  return secret;
}

std::expected<void, std::string> SecretServiceStore::store(std::string_view entry, std::string_view secret) {
  Session session(options_);
  auto service = session.open();
  if (!service) return std::unexpected(std::move(service.error()));
  Attributes attributes(entry);
  const std::string label = target_name(entry);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  auto done = session.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_store(*service, item_schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                         session.cancellable(), cb, data);
  });
  secret_value_unref(value);
  if (!done) return std::unexpected(session.timed_out());
  ErrorPtr error;
  if (!secret_service_store_finish(*service, done->result, &error.e))
    return std::unexpected(session.error_text(error.e));
  return {};
}

std::expected<void, std::string> SecretServiceStore::remove(std::string_view entry) {
  Session session(options_);
  auto service = session.open();
  if (!service) return std::unexpected(std::move(service.error()));
  Attributes attributes(entry);
  auto done = session.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_clear(*service, item_schema(), attributes.table, session.cancellable(), cb, data);
  });
  if (!done) return std::unexpected(session.timed_out());
  ErrorPtr error;
  // False without an error: there was nothing to remove.
  if (!secret_service_clear_finish(*service, done->result, &error.e) && error.e)
    return std::unexpected(session.error_text(error.e));
  return {};
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(installed_mutex);
  if (!installed) installed = std::make_shared<SecretServiceStore>();
  return installed;
}

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(store);
}

std::expected<SecretBytes, std::string> read_secret(CredentialStore& store, std::string_view entry) {
  auto found = store.lookup(entry);
  if (!found) return std::unexpected(std::move(found.error()));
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

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes, FileOps& files) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string(kPrivateFileNoParent));

  if (auto ec = files.create_private_directories(dir)) return std::unexpected(step_error("create directory", dir, ec));

  fs::path temp;
  int fd = -1;
  for (int draw = 0;; ++draw) {
    temp = dir / (".tmp" + random_suffix());
    auto opened = files.create_private_exclusive(temp);
    if (opened) {
      fd = *opened;
      break;
    }
    if (opened.error() == std::errc::file_exists && draw + 1 < kMaxNameDraws) continue;
    return std::unexpected(step_error("create temporary file", temp, opened.error()));
  }

  auto abandon = [&](std::string_view action, const std::error_code& ec) {
    files.close(fd);
    files.remove(temp);
    return std::unexpected(step_error(action, temp, ec));
  };
  if (auto ec = files.write_all(fd, bytes)) return abandon("write", ec);
  if (auto ec = files.sync(fd)) return abandon("sync", ec);
  files.close(fd);
  if (auto ec = files.rename(temp, path)) {
    files.remove(temp);
    return std::unexpected("rename " + temp.string() + " to " + path.string() + ": " + error_text(ec));
  }
  // Best effort: the new content is already what every reader sees; only its survival of a
  // power cut depends on the directory flush.
  (void)files.sync_directory(dir);
  return {};
}

std::expected<fs::path, std::string> private_file_path(const StorageHost& host, std::string_view key) {
  auto data_dir = resolve_app_data_dir(host);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / "auth" / "network-secrets" / (encode_scope_dir_name(key) + ".json");
}

}  // namespace secure_storage

}  // namespace corvane::storage
