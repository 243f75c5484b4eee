// The Secret Service (libsecret) operations behind the credential store, one connection each.
#include "storage/secret_service/secret_service_module.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace {

// open() passes these three to the proxy as construct properties, because it builds the proxy
// itself instead of going through secret_service_open or secret_service_get.
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsInterface = "org.freedesktop.Secret.Service";

// A function static, so the pointer stays valid for as long as an asynchronous step may use it.
// With SECRET_SCHEMA_NONE libsecret matches the schema name along with the attributes, so changing
// that name or an attribute name hides items stored earlier. The names must also agree with those
// in Attributes.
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
  // Peeking neither creates nor references the class and gives null while it does not exist, which
  // is why own_connection_service_type() takes a reference first. Calling this constructor
  // directly steps over the one SecretService defines.
  auto* proxy_class = G_OBJECT_CLASS(g_type_class_peek(G_TYPE_DBUS_PROXY));
  return proxy_class->constructor(type, count, params);
}

// GObject copies the parent's class structure before this runs, so replacing one pointer leaves
// the rest of SecretService's methods in place.
void service_class_init(gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->constructor = construct_on_given_connection; }

// A type name can be registered once per process; the function static guarantees that, even when
// several threads arrive together. The sizes are the parent's because the subclass adds no fields.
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

// Owns one reference, or none when null. reset() may run early and again later, so ~Session() can
// choose the release order and the member destructors then find null.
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

// GLib wants the error pointer to be null when a call starts, so use a fresh ErrorPtr for each
// call.
struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
};

// What one asynchronous step hands back; shared with its callback, which may outlive a step
// that gave up waiting.
struct Completion {
  // Both are references taken by on_ready(). A non-null `result` is also the signal that ends the
  // loop in wait().
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  ~Completion() {
    if (result) g_object_unref(result);
    if (source) g_object_unref(source);
  }
};

// Takes ownership of the heap-allocated shared_ptr made in wait(). The objects need references of
// their own because GIO may drop its own after the callback returns. If wait() has already given
// up, this was the last owner, and deleting it frees the Completion as well.
void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Completion>*>(data);
  (*holder)->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
  (*holder)->result = G_ASYNC_RESULT(g_object_ref(result));
  delete holder;
}

// Fires once, and only while the session's context is being iterated. It frees nothing: the
// running step sees the cancellation and wait() starts its grace period.
gboolean on_deadline(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

// One operation against the Secret Service on a private main context with one deadline:
// nothing is shared with other threads or with later operations.
class Session {
 public:
  // `call` is kept by reference and must outlive the session. The context becomes the thread
  // default before the first step, since GIO delivers callbacks to the default context in force
  // when a step starts. The single timer covers connecting, opening and the operation together; a
  // timeout of 0 or -20 becomes 1 ms.
  explicit Session(const CorvaneSecretCall& call)
      : call_(call), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(call.timeout_ms, 1)));
    g_source_set_callback(deadline_, on_deadline, cancellable_, nullptr);
    g_source_attach(deadline_, context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // The proxy goes before the connection it uses, and both before the context is drained, so
    // that their remaining work can still be dispatched there. The timer is destroyed before the
    // cancellable because its callback holds a bare pointer to it.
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
    // The callback gets its own heap-held share, so a late completion never writes to freed
    // memory. `start` must lead to exactly one on_ready() call, otherwise that share is never
    // freed.
    start(on_ready, new std::shared_ptr<Completion>(completion));
    gint64 abandon_at = 0;
    // Before the deadline the iteration blocks, and the timer is sure to wake it. Once cancelled,
    // the timer has gone, so the loop polls without blocking and sleeps 1 ms between rounds. A
    // step that completes during the grace period is still returned; null means it was abandoned.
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

  // Cancellation wins over the error's own message, so a timeout reads the same in whichever step
  // it struck: with 3000 it is "Secret Service did not answer within 3000 ms". is_no_answer() in
  // secure_storage.cpp searches for part of this wording, so change both together.
  std::string error_text(const GError* error) const {
    if (g_cancellable_is_cancelled(cancellable_) || !error)
      return "Secret Service did not answer within " + std::to_string(call_.timeout_ms) + " ms";
    return error->message;
  }
  std::string timed_out() const { return error_text(nullptr); }

  // Connects to the bus and opens the service proxy.
  std::expected<SecretService*, std::string> open() {
    std::string address = call_.bus_address;
    if (address.empty()) {
      ErrorPtr error;
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error.e);
      if (!found) return std::unexpected(error_text(error.e));
      address = found;
      g_free(found);
    }

    auto connected = wait([&](GAsyncReadyCallback cb, gpointer data) {
      // MESSAGE_BUS_CONNECTION makes GIO introduce itself to the bus, which must happen before the
      // bus routes any calls. The connection is private to this session, unlike the shared one
      // that g_bus_get returns.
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
    // The source object of this step is the proxy under construction. The finish call returns a
    // reference that `service_` adopts; callers of open() merely borrow the pointer and must not
    // use it after the session ends.
    GObject* object = g_async_initable_new_finish(G_ASYNC_INITABLE(opened->source), opened->result, &error.e);
    if (!object) return std::unexpected(error_text(error.e));
    service_.p = SECRET_SERVICE(object);
    return service_.p;
  }

 private:
  // Time a cancelled step has to report back. With a timeout of 2000 ms, a step that ignores
  // cancellation is given up at about 2500 ms.
  static constexpr gint64 kGraceMicros = 500 * 1000;

  const CorvaneSecretCall& call_;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* deadline_ = nullptr;
  GObjectPtr<GDBusConnection> connection_;
  GObjectPtr<SecretService> service_;
};

struct Attributes {
  GHashTable* table;
  // The name and value pairs are variadic, so the closing nullptr is required. libsecret returns
  // null for attributes that do not fit the schema, hence the check in the destructor.
  explicit Attributes(const CorvaneSecretCall& call)
      : table(secret_attributes_build(item_schema(), "service", call.service, "entry", call.entry, "target",
                                      call.target, nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

// The text is lent for the duration of the reply, so the receiver has to copy it.
void fail(CorvaneSecretReply reply, void* context, const std::string& text) {
  reply(context, kCorvaneSecretFailed, text.data(), text.size());
}

// Opens the service, starts one step with the item's attributes and waits for it; `finish` reads
// its result. Every failure on the way is the reply.
template <class Start, class Finish>
void operate(const CorvaneSecretCall& call, CorvaneSecretReply reply, void* context, Start&& start,
             Finish&& finish) {
  // Declared first and so destroyed last: the service and the step's result are still alive while
  // `finish` runs. Each path replies once, through fail() here or through `finish`, which must
  // therefore reply exactly once itself.
  Session session(call);
  auto service = session.open();
  if (!service) return fail(reply, context, service.error());
  Attributes attributes(call);
  auto done = session.wait([&](GAsyncReadyCallback cb, gpointer data) {
    start(*service, attributes.table, session.cancellable(), cb, data);
  });
  if (!done) return fail(reply, context, session.timed_out());
  finish(*service, done->result, session);
}

void lookup(const CorvaneSecretCall* call, CorvaneSecretReply reply, void* context) {
  operate(
      *call, reply, context,
      [](SecretService* service, GHashTable* attributes, GCancellable* cancellable, GAsyncReadyCallback cb,
         gpointer data) { secret_service_lookup(service, item_schema(), attributes, cancellable, cb, data); },
      [&](SecretService* service, GAsyncResult* result, const Session& session) {
        ErrorPtr error;
        SecretValue* value = secret_service_lookup_finish(service, result, &error.e);
        // The error is checked first because a null value has two meanings: with an error the
        // lookup failed, without one no item matched.
        if (error.e) {
          if (value) secret_value_unref(value);
          return fail(reply, context, session.error_text(error.e));
        }
        if (!value) return reply(context, kCorvaneSecretNone, nullptr, 0);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // `bytes` points into `value`, so the reply must come before the unref.
        reply(context, kCorvaneSecretDone, bytes, length);
        secret_value_unref(value);
      });
}

void store(const CorvaneSecretCall* call, const char* secret, size_t size, CorvaneSecretReply reply,
           void* context) {
  // The explicit length keeps NUL bytes inside the secret. The value is created outside operate()
  // and released after it, which covers the early failures too, since operate() returns normally
  // from them.
  SecretValue* value = secret_value_new(secret, static_cast<gssize>(size), "application/octet-stream");
  operate(
      *call, reply, context,
      [&](SecretService* service, GHashTable* attributes, GCancellable* cancellable, GAsyncReadyCallback cb,
          gpointer data) {
        // The target serves as the item's label as well as an attribute. An existing item with the
        // same attributes is replaced.
        secret_service_store(service, item_schema(), attributes, SECRET_COLLECTION_DEFAULT, call->target, value,
                             cancellable, cb, data);
      },
      [&](SecretService* service, GAsyncResult* result, const Session& session) {
        ErrorPtr error;
        if (!secret_service_store_finish(service, result, &error.e))
          return fail(reply, context, session.error_text(error.e));
        reply(context, kCorvaneSecretDone, nullptr, 0);
      });
  secret_value_unref(value);
}

// Deleting can be repeated: an entry that is already absent gives the same Done reply as one just
// removed.
void remove(const CorvaneSecretCall* call, CorvaneSecretReply reply, void* context) {
  operate(
      *call, reply, context,
      [](SecretService* service, GHashTable* attributes, GCancellable* cancellable, GAsyncReadyCallback cb,
         gpointer data) { secret_service_clear(service, item_schema(), attributes, cancellable, cb, data); },
      [&](SecretService* service, GAsyncResult* result, const Session& session) {
        ErrorPtr error;
        // False without an error: there was nothing to remove.
        if (!secret_service_clear_finish(service, result, &error.e) && error.e)
          return fail(reply, context, session.error_text(error.e));
        reply(context, kCorvaneSecretDone, nullptr, 0);
      });
}

// Filled by position, so the order must follow the struct. `lookup` and `remove` have the same
// signature, and swapping them would still compile.
constexpr CorvaneSecretFunctions kFunctions{lookup, store, remove};

}  // namespace

// C linkage keeps the name unmangled, so that dlsym finds it under
// CORVANE_SECRET_FUNCTIONS_SYMBOL; the visibility attribute keeps it exported even when the module
// is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const CorvaneSecretFunctions*
corvane_secret_service_functions() {
  return &kFunctions;
}
