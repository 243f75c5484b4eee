#pragma once
// The key-exchange groups our TLS clients offer.
#include <openssl/ssl.h>

namespace corvane {

// X25519 first, then the NIST curves, as OpenSSL's own default has it. This platform's OpenSSL
// otherwise settles on P-384, whose key exchange costs a handshake about five times the CPU.
// False when the library refuses the list: the context keeps its defaults.
bool offer_fast_key_exchange_first(SSL_CTX* ctx) noexcept;

}  // namespace corvane
