/*
 * Opens a TCP connection to a device, runs the TLS client handshake over it and hands back the
 * stream. The usual chain check is replaced by a callback that compares the presented certificate
 * with the one read from PEM text. OpenSSL keeps a bare pointer to the verifier, so the returned
 * stream shares ownership of the configuration that holds it. Failures come back as ConnectError
 * values, including system errors thrown while connecting.
 */
#include "shared/tls_connector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

namespace corvane::shared {

namespace {

std::string openssl_error_text(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string address_text(const asio::ip::tcp::endpoint& a) {
  return a.address().to_string() + ":" + std::to_string(a.port());
}

// Kept in one object because the context's verify callback points at the verifier beside it.
struct TlsConfig {
  asio::ssl::context context{asio::ssl::context::tls_client};
  PinnedCertVerifier verifier;
};

// Replaces the chain check: the presented end-entity certificate must be the pinned one.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedCertVerifier*>(arg);
  // Borrowed from the store context, so it is not freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // A null pointer makes i2d_X509 allocate the buffer, which is freed below on both outcomes. A
  // failed encoding gives a length of zero or less, and `len > 0` stops that from reaching the
  // cast.
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  const bool ok = len > 0 && verifier->accepts(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!ok) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

void set_keepalive(asio::ip::tcp::socket& s) {
  const int fd = s.native_handle();
  // In seconds, except the count: a silent peer is probed after 15 s, then 5 s apart, and given up
  // after 2 unanswered probes, about 15 + 2 * 5 = 25 s.
  int on = 1, idle = 15, interval = 5, count = 2;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

ConnectError from_code(const boost::system::error_code& ec) { return ConnectError{ec.message(), ec}; }

}  // namespace

bool PinnedCertVerifier::accepts(std::span<const std::uint8_t> presented) const {
  // The sizes are compared first because std::equal reads as many pinned bytes as were presented.
  return presented.size() == trusted_cert.size() && std::equal(presented.begin(), presented.end(), trusted_cert.begin());
}

// Prints the bytes in decimal: 0x30 0x82 becomes `[48, 130]`.
std::string PinnedCertVerifier::debug_string() const {
  std::string out = "PinnedCertVerifier { trusted_cert: [";
  for (std::size_t i = 0; i < trusted_cert.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(trusted_cert[i]);
  }
  return out + "] }";
}

std::expected<std::vector<std::uint8_t>, ConnectError> read_pinned_certificate(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(ConnectError{"out of memory reading the certificate text", {}});
  // Drops older errors of this thread, so the code examined after a failed read belongs to this
  // text.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
        return std::unexpected(ConnectError{"no certificate found in the pinned certificate text", {}});
      return std::unexpected(ConnectError{openssl_error_text(e), {}});
    }
    // The section name must match exactly; any other section is freed and the loop reads on.
    const bool is_cert = std::string_view(name) == "CERTIFICATE";
    std::vector<std::uint8_t> der;
    // Copied before the buffers that PEM_read_bio allocated are released.
    if (is_cert) der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_cert) return der;
  }
}

// The coroutine holds only a view of the PEM text, so the text must live until the coroutine has
// started and parsed it.
asio::awaitable<std::expected<RpcTlsStream, ConnectError>> connect_rpc_stream(asio::ip::tcp::endpoint address,
                                                                              std::string_view certificate_pem,
                                                                              TlsConnectOptions options) {
  auto log = [&](const std::string& m) {
    if (options.log_info) options.log_info(m);
  };
  const std::string where = address_text(address);
  log("RPC server connecting to client at " + where + "...");

  // Parsed before any network work, so unusable text fails without a connection attempt.
  auto der = read_pinned_certificate(certificate_pem);
  if (!der) co_return std::unexpected(der.error());

  auto config = std::make_shared<TlsConfig>();
  config->verifier.trusted_cert = std::move(*der);
  SSL_CTX* ctx = config->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The library's own key-exchange groups, unlike the cloud client's: with X25519 every device
  // of a mass drop is back in half the time, but in one burst that holds page reads for longer.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With SSL_VERIFY_PEER set, a 0 from the callback ends the handshake.
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, &config->verifier);

  auto ex = co_await asio::this_coro::executor;
  try {
    asio::ip::tcp::socket socket(ex);
    boost::system::error_code ec;
    // Opened explicitly so that the keepalive options are in place before connecting; this also
    // fixes the socket to IPv4.
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) co_return std::unexpected(from_code(ec));
    set_keepalive(socket);
    auto [connect_ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::unexpected(from_code(connect_ec));
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    log("Connected to client at " + where + ".");

    auto tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), config->context);
    // Only sent to the device as the server name; verify_pinned does not compare it with the
    // certificate.
    if (!SSL_set_tlsext_host_name(tls->native_handle(), "localhost"))
      co_return std::unexpected(ConnectError{openssl_error_text(ERR_get_error()), {}});
    auto [hs_ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hs_ec) co_return std::unexpected(from_code(hs_ec));
    log("TLS handshake performed for client " + where + ".");
    co_return RpcTlsStream(config, std::move(tls));
  } catch (const boost::system::system_error& e) {
    // Abandoned while waiting: the socket is closed as the frame unwinds.
    co_return std::unexpected(from_code(e.code()));
  }
}

}  // namespace corvane::shared
