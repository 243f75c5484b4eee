#pragma once
// The Secret Service calls as a module loaded on their first use: linked into the program,
// libsecret and GIO cost every start about 5 ms before main, and most starts never need them.
// The boundary is plain C, so the module and the program share no type but these.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Every text is NUL-terminated.
struct CorvaneSecretCall {
  const char* bus_address;  // empty: the session bus of the environment
  int64_t timeout_ms;       // for the whole operation
  const char* service;      // the item's attributes "service", "entry" and "target"
  const char* entry;
  const char* target;  // also the item's label
};

enum CorvaneSecretStatus { kCorvaneSecretDone = 0, kCorvaneSecretNone = 1, kCorvaneSecretFailed = 2 };

// Called once per operation: Done with the secret found by a lookup (nothing for the others),
// None for a lookup that found nothing, Failed with the error's text. The bytes live only
// during the call.
typedef void (*CorvaneSecretReply)(void* context, int status, const char* bytes, size_t size);

struct CorvaneSecretFunctions {
  void (*lookup)(const CorvaneSecretCall* call, CorvaneSecretReply reply, void* context);
  void (*store)(const CorvaneSecretCall* call, const char* secret, size_t size, CorvaneSecretReply reply,
                void* context);
  void (*remove)(const CorvaneSecretCall* call, CorvaneSecretReply reply, void* context);
};

#define CORVANE_SECRET_FUNCTIONS_SYMBOL "corvane_secret_service_functions"
typedef const CorvaneSecretFunctions* (*CorvaneSecretFunctionsGetter)(void);

}  // extern "C"
