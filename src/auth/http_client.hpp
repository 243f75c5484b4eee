#pragma once
// HTTPS client of the cloud service: one connection per request, the server's certificate
// chain and host name always verified, one deadline for the whole exchange (on the injected
// clock) and a size bound on every body it reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/error_classification.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"

namespace corvane::auth {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientSettings {
  // "https://host" or "https://host:port", no path.
  std::string base_url;
  // PEM trust anchors; empty: the system's trust store.
  std::string ca_pem;
  std::string user_agent = "tamberlo/0.1.0";
  std::chrono::milliseconds timeout{12000};
  // Largest success body read; larger bodies fail the request.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Largest error body kept; a larger one is dropped unread past this bound.
  std::size_t max_error_body_bytes = 65536;
};

// Bounds of one request's bodies, in place of the client's settings.
struct BodyLimits {
  std::optional<std::size_t> success;  // a 2xx body
  std::optional<std::size_t> error;    // any other body
  // Once the head has arrived, a body that cannot be read whole (over its bound, cut off, or
  // the deadline passing while it arrives) comes back as `HttpResponse::body_failure`, for
  // every status, instead of failing the exchange.
  bool report_failures = false;
};

struct HttpRequest {
  std::string method = "POST";
  std::string path;  // begins with "/"
  HeaderList headers;
  std::optional<std::string> body;  // sent with the caller's or "application/json" content type
  std::optional<std::chrono::milliseconds> timeout;
  // A 2xx body is not read (the connection is dropped after the header).
  bool skip_success_body = false;
  BodyLimits limits;
};

struct HttpError {
  std::string message;
  std::vector<std::string> causes;
  diagnostics::HttpFailure failure;

  // classify_http_error of this failure.
  Json describe() const;
};

// Why a body was not read whole (only with BodyLimits::report_failures).
struct BodyFailure {
  enum class Kind : std::uint8_t { too_large, timed_out, broken };
  Kind kind = Kind::broken;
  std::uint64_t bytes_received = 0;  // body bytes held when reading stopped
  HttpError error;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  // The error body was larger than its bound; `body` is then empty.
  bool body_over_limit = false;
  // Reading the error body failed part way; `body` holds what arrived.
  bool body_incomplete = false;
  std::optional<BodyFailure> body_failure;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails when the base URL is not an https URL of scheme, host and optional port, or with the
  // TLS library's text when the trust anchors cannot be loaded. With `trust_pool` they are
  // loaded there instead; exchanges wait for them, and a failed load fails each exchange as a
  // TLS handshake error.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      HttpClientSettings settings, Clock& clock, Executor executor, boost::asio::thread_pool* trust_pool = nullptr);
  ~HttpClient();

  const HttpClientSettings& settings() const noexcept { return settings_; }

  // One exchange against base URL + path. The deadline covers resolving, connecting, the
  // handshake, sending and reading.
  Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

  struct Impl;

 private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<Impl> impl);
  HttpClientSettings settings_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::auth
