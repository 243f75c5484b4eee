#pragma once
// TLS over TCP to an end device: the device must present exactly the pinned certificate
// (byte for byte) and sign the handshake with its key. Nothing else about the certificate
// is examined: not the name, not the issuer, not the validity period.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/byte_stream.hpp"

namespace corvane::shared {

// Settings of the device link that come from the build (CMake cache CORVANE_DEVICE_CA_PEM).
struct DeviceLinkSettings {
  std::string pinned_certificate_pem;
};
// The values this program was built with.
DeviceLinkSettings build_device_link_settings();

struct PinnedCertVerifier {
  std::vector<std::uint8_t> trusted_cert;  // DER
  bool accepts(std::span<const std::uint8_t> presented_der) const;
  std::string debug_string() const;  // type name and the one field
};

struct ConnectError {
  std::string message;  // the underlying error's own text
  boost::system::error_code code;
};

// DER of the first CERTIFICATE section; other sections are skipped.
std::expected<std::vector<std::uint8_t>, ConnectError> read_pinned_certificate(std::string_view pem);

// A TLS client stream that keeps its TLS configuration (and the verifier) alive.
class RpcTlsStream {
 public:
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  using executor_type = asio::ip::tcp::socket::executor_type;

  RpcTlsStream(std::shared_ptr<void> keep_alive, std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream)
      : keep_alive_(std::move(keep_alive)), stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_->get_executor(); }
  lowest_layer_type& lowest_layer() { return stream_->lowest_layer(); }
  asio::ssl::stream<asio::ip::tcp::socket>& tls() { return *stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<void> keep_alive_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
};

struct TlsConnectOptions {
  // Receives the connector's info messages (the caller routes them to its log).
  std::function<void(std::string_view)> log_info;
};

// Connects to an IPv4 device and completes the TLS handshake against the pinned certificate.
asio::awaitable<std::expected<RpcTlsStream, ConnectError>> connect_rpc_stream(asio::ip::tcp::endpoint address,
                                                                              std::string_view certificate_pem,
                                                                              TlsConnectOptions options);

}  // namespace corvane::shared
