/*
 * Sets a TLS context's key-exchange preference order, reporting whether OpenSSL accepted it.
 */
#include "foundation/tls_groups.hpp"

namespace corvane {

bool offer_fast_key_exchange_first(SSL_CTX* ctx) noexcept {
  return SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") == 1;
}

}  // namespace corvane
