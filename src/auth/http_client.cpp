/*
 * Sends HTTP requests over TLS to one base URL, giving each request its own connection.
 * HttpClient::create parses the URL, prepares the TLS context and loads the trust anchors, inline
 * or on a pool; that context lives in an Impl shared by the client, its exchanges and the load.
 * send puts an exchange on a fresh strand, where it first waits for the anchors and then races the
 * network work against one deadline. Both sides of that race talk through a shared Exchange, and
 * its state decides whether the caller gets a response, a response with a reported body failure,
 * or an HttpError.
 */
#include "auth/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/async.hpp"
#include "foundation/await_on.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Drains OpenSSL's error queue for the calling thread, oldest first, and joins the entries with ";
// ". Reading removes them, so a second call would find none and return the generic text.
std::string openssl_errors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("TLS configuration failed") : text;
}

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// matter since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct ParsedBase {
  std::string host;  // without brackets
  std::string port;
  bool host_is_ip = false;
  std::string host_header;
};

// Splits an https base URL into the name to resolve, the port, and the text for the Host header.
// For example "[::1]:8443" after the scheme gives host "::1", port "8443" and host_header
// "[::1]:8443"; a URL without a port gets "443".
std::expected<ParsedBase, std::string> parse_base_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  const std::string refused = "cloud service base URL must be an https URL of a host: " + std::string(url);
  if (url.size() <= scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return std::unexpected(refused);
  std::string_view rest = url.substr(scheme.size());
  // Paths, queries, fragments and user info are all refused, even a lone trailing slash, because
  // the target of a request comes from its own path. The size check above guarantees that rest has
  // a first character to look at below.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::unexpected(refused);
  ParsedBase out;
  std::string_view port;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(refused);
    out.host = std::string(rest.substr(1, close - 1));
    out.host_is_ip = true;
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(refused);
      port = after.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon the position is npos, so substr takes the whole rest as the host and port
    // stays empty.
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    boost::system::error_code ec;
    (void)asio::ip::make_address_v4(out.host, ec);
    // An IPv4 literal must be told apart from a name: run_exchange checks the certificate against
    // an address in one case and a host name in the other.
    out.host_is_ip = !ec;
  }
  if (out.host.empty()) return std::unexpected(refused);
  if (port.empty()) {
    out.port = "443";
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters: "443x" parses as 443 but stops before the x. Port
    // 0 and values above 65535 are refused too.
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::unexpected(refused);
    out.port = std::string(port);
  }
  // Keeps the brackets and any explicit port, which the Host header needs but the resolver must
  // not see in the host.
  out.host_header = std::string(rest);
  return out;
}

HttpError transport_error(std::string message, diagnostics::HttpFailure failure = {},
                          std::vector<std::string> causes = {}) {
  return HttpError{std::move(message), std::move(causes), failure};
}

// The text of the code is used twice, at the end of the message and as the only cause. connect is
// true for failures before a connection exists, such as DNS, and false once the request is being
// written or its answer read.
HttpError from_code(std::string_view stage, const boost::system::error_code& ec, bool connect = false) {
  diagnostics::HttpFailure f;
  f.connect = connect;
  return transport_error("error sending request: " + std::string(stage) + ": " + ec.message(), f, {ec.message()});
}

// Copies field by field into a list, so repeated headers stay separate entries in the order they
// came.
HeaderList copy_headers(const http::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

// The trust anchors' load: none while it runs on the blocking pool, then its outcome.
using TrustLoad = std::optional<std::expected<void, std::string>>;

// State held jointly through shared_ptr, so an exchange or a running trust load keeps the TLS
// context alive after the client is gone. The clock is only a reference and must outlive all of
// those holders.
struct HttpClient::Impl {
  Clock& clock;
  Executor executor;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  ParsedBase base;
  // Starts out as a finished, successful load, so a client that loaded its anchors inline never
  // waits. Only create resets it to none, when it hands the load to a pool.
  WatchChannel<TrustLoad> trust{TrustLoad(std::in_place)};

  Impl(Clock& c, Executor ex) : clock(c), executor(std::move(ex)) {}
};

namespace {

// A given PEM text replaces the system's store: the default paths are loaded only when ca_pem is
// empty. The queue is cleared first so that openssl_errors reports this call's errors and not
// leftovers on the thread.
std::expected<void, std::string> load_trust_anchors(asio::ssl::context& tls, const std::string& ca_pem) {
  ERR_clear_error();
  if (ca_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(tls.native_handle()) != 1) return std::unexpected(openssl_errors());
    return {};
  }
  boost::system::error_code ec;
  tls.add_certificate_authority(asio::buffer(ca_pem), ec);
  if (ec) return std::unexpected("cloud trust anchors: " + ec.message());
  return {};
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Json HttpError::describe() const { return diagnostics::classify_http_error(message, failure, causes); }

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<Impl> impl)
    : settings_(std::move(settings)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings, Clock& clock,
                                                                           Executor executor,
                                                                           asio::thread_pool* trust_pool) {
  auto base = parse_base_url(settings.base_url);
  if (!base) return std::unexpected(base.error());
  auto impl = std::make_shared<Impl>(clock, std::move(executor));
  impl->base = std::move(*base);
  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // X25519 first, then the NIST curves, as OpenSSL's own default has it: this platform's
  // OpenSSL otherwise settles on P-384, whose key exchange costs each request's handshake about
  // five times the CPU. A list the library refuses leaves its defaults.
  (void)SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521");
  // With peer verification on, a certificate that does not verify makes the client's handshake
  // fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (trust_pool == nullptr) {
    if (auto loaded = load_trust_anchors(impl->tls, settings.ca_pem); !loaded) return std::unexpected(loaded.error());
  } else {
    // The system's store is a file of a few hundred certificates to read and parse: no reason
    // to hold the caller for it. Each exchange waits for it before its TLS session is made.
    impl->trust.send(std::nullopt);
    // The none above must be sent before the load is posted; the other way round it could
    // overwrite a finished outcome and leave exchanges waiting. The lambda owns a reference to
    // impl and its own copy of the PEM, since settings moves into the client below.
    asio::post(*trust_pool, [impl, ca_pem = settings.ca_pem] { impl->trust.send(load_trust_anchors(impl->tls, ca_pem)); });
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(impl)));
}

namespace {

using Stream = asio::ssl::stream<tcp::socket>;
using Outcome = std::expected<HttpResponse, HttpError>;

// What run_exchange and watch_deadline share for one request. Both run on the same strand, so the
// fields need no lock. outcome stays empty until run_exchange settles on a result, and timed_out
// is set only by the deadline. impl is declared before stream because the stream is built from its
// TLS context.
struct Exchange {
  std::shared_ptr<HttpClient::Impl> impl;
  HttpClientSettings settings;
  HttpRequest request;
  Stream stream;
  bool timed_out = false;
  std::optional<Outcome> outcome;
  // With reported body failures: the head once it has arrived, and the body read so far.
  std::optional<HttpResponse> head;
  std::unique_ptr<http::response_parser<http::string_body>> body;

  Exchange(std::shared_ptr<HttpClient::Impl> i, HttpClientSettings s, HttpRequest r, const Executor& ex)
      : impl(std::move(i)), settings(std::move(s)), request(std::move(r)), stream(ex, impl->tls) {}

  ~Exchange() {
    // Bodies and headers carry passwords and tokens.
    if (request.body) storage::zero_memory(request.body->data(), request.body->size());
    for (auto& header : request.headers) storage::zero_memory(header.second.data(), header.second.size());
  }

  // Makes pending socket operations finish with an error, which lets run_exchange unwind after the
  // deadline. Errors from the calls themselves are dropped.
  void close() {
    boost::system::error_code ignored;
    stream.lowest_layer().cancel(ignored);
    stream.lowest_layer().close(ignored);
  }
};

BodyFailure body_failure(BodyFailure::Kind kind, std::uint64_t received, HttpError error) {
  return BodyFailure{kind, received, std::move(error)};
}

// The body under `bound`: a declared length above it is refused before any byte is read,
// and the parser's limit checks each chunk's length (or each read of an unframed body) against
// what is left before the bytes are kept.
Task<void> read_reported_body(std::shared_ptr<Exchange> x, http::response_parser<http::empty_body>& head,
                              boost::beast::flat_buffer& buffer, HttpResponse response, std::size_t bound) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Stored before the body read so that exchange_on_strand can still return status and headers if
  // the deadline cuts the body short.
  x->head = response;
  const bool success = response.status >= 200 && response.status <= 299;
  // Moves response away, so it can run only once; both callers return right after it. The failure
  // is reported for every status, while body_over_limit is set only for statuses outside 200 to
  // 299.
  auto too_large = [&](std::uint64_t received) {
    diagnostics::HttpFailure f;
    f.decode = true;
    response.body_over_limit = !success;
    response.body_failure = body_failure(
        BodyFailure::Kind::too_large, received,
        transport_error("error decoding response body: body exceeds " + std::to_string(bound) + " bytes", f));
    x->outcome = std::move(response);
  };
  // is_done covers answers that end with their head, such as a 304 that declares a length: no body
  // follows, so there is nothing to refuse.
  if (auto length = head.content_length(); !head.is_done() && length && *length > bound) co_return too_large(0);
  // The parser lives in the Exchange rather than in this coroutine, so the count of bytes read
  // survives a timeout. Taking over from head keeps the parsed header, and the same buffer must be
  // passed on because it may already hold the first body bytes.
  x->body = std::make_unique<http::response_parser<http::string_body>>(std::move(head));
  x->body->body_limit(bound);
  co_await http::async_read(x->stream, buffer, *x->body, token);
  // The error then comes from the deadline closing the socket. Leaving outcome empty lets
  // exchange_on_strand report a timeout instead of a broken body.
  if (x->timed_out) co_return;
  const std::uint64_t received = x->body->get().body().size();
  if (ec == http::error::body_limit) co_return too_large(received);
  if (ec) {
    diagnostics::HttpFailure f;
    f.decode = true;
    // A broken body still hands over the bytes that arrived, unlike one over the limit.
    response.body = std::move(x->body->get().body());
    response.body_incomplete = !success;
    response.body_failure = body_failure(BodyFailure::Kind::broken, received,
                                         transport_error("error decoding response body: " + ec.message(), f, {ec.message()}));
    x->outcome = std::move(response);
    co_return;
  }
  response.body = std::move(x->body->get().body());
  x->outcome = std::move(response);
  boost::system::error_code ignored;
  x->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// Resolves, connects, shakes hands, writes the request and reads the answer in that order, with
// the first error ending the exchange through fail. The token sends errors into ec instead of
// throwing, so ec has to be checked after each step.
Task<void> run_exchange(std::shared_ptr<Exchange> x) {
  auto fail = [&](HttpError e) { x->outcome = std::unexpected(std::move(e)); };
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const ParsedBase& base = x->impl->base;

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto endpoints = co_await resolver.async_resolve(base.host, base.port, token);
  if (ec) co_return fail(from_code("dns error", ec, true));
  co_await asio::async_connect(x->stream.lowest_layer(), endpoints, token);
  if (ec) co_return fail(from_code("tcp connect error", ec, true));

  // The expected identity must be set before the handshake, as that is when the certificate is
  // checked against it.
  SSL* ssl = x->stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (base.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, base.host.c_str()) != 1)
      co_return fail(transport_error("invalid host address " + base.host));
  } else {
    // Rules out patterns with a wildcard inside a label, such as "w*.example.com", while
    // "*.example.com" still matches. Server name indication is sent only in this branch because it
    // does not carry IP literals.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, base.host.c_str(), 0) != 1 ||
        SSL_set_tlsext_host_name(ssl, base.host.c_str()) != 1)
      co_return fail(transport_error("invalid host name " + base.host));
  }
  co_await x->stream.async_handshake(asio::ssl::stream_base::client, token);
  if (ec) {
    std::string detail = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    // The handshake's own code says little about a rejected certificate, so the verification
    // reason is appended.
    if (verify != X509_V_OK) detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    diagnostics::HttpFailure f;
    f.connect = true;
    co_return fail(transport_error("error sending request: tls handshake error: " + detail, f, {detail}));
  }

  http::request<http::string_body> req;
  req.method_string(x->request.method);
  req.target(x->request.path);
  req.version(11);
  req.set(http::field::host, base.host_header);
  req.set(http::field::user_agent, x->settings.user_agent);
  req.set(http::field::connection, "close");
  bool has_content_type = false;
  // set replaces an earlier field of the same name, so a caller's header overrides the defaults
  // above, and a repeated name in the request keeps only its last value.
  for (const auto& [key, value] : x->request.headers) {
    if (iequals(key, "content-type")) has_content_type = true;
    req.set(key, value);
  }
  if (x->request.body) {
    if (!has_content_type) req.set(http::field::content_type, "application/json");
    req.body() = *x->request.body;
  }
  // Derives the Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  co_await http::async_write(x->stream, req, token);
  // req holds a second copy of the body besides the one Exchange wipes. Clearing it before the
  // error check covers a failed write as well.
  storage::zero_memory(req.body().data(), req.body().size());
  if (ec) co_return fail(from_code("write error", ec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> head;
  // The parser's default limit would reject a large declared length while still reading the
  // header, as a plain read error. Without it the length reaches the checks below, which know the
  // status and the bound. The header itself may take up to 65536 bytes.
  head.body_limit(boost::none);
  head.header_limit(64 * 1024);
  co_await http::async_read_header(x->stream, buffer, head, token);
  if (ec) co_return fail(from_code("read error", ec));

  HttpResponse response;
  response.status = head.get().result_int();
  response.headers = copy_headers(head.get().base());
  const bool success = response.status >= 200 && response.status <= 299;
  // The caller gets status and headers with an empty body; error statuses still have theirs read.
  if (success && x->request.skip_success_body) co_return (void)(x->outcome = std::move(response));

  const BodyLimits& limits = x->request.limits;
  const std::size_t bound = success ? limits.success.value_or(x->settings.max_body_bytes)
                                    : limits.error.value_or(x->settings.max_error_body_bytes);
  if (limits.report_failures) {
    co_await read_reported_body(x, head, buffer, std::move(response), bound);
    co_return;
  }
  // Without failure reporting, size problems depend on the status. With a bound of 4096 and a
  // declared length of 5000, a 200 becomes an HttpError, while a 404 is returned with an empty
  // body and body_over_limit set.
  if (auto length = head.content_length(); length && *length > bound) {
    if (success) {
      diagnostics::HttpFailure f;
      f.decode = true;
      co_return fail(transport_error("error decoding response body: body exceeds " + std::to_string(bound) + " bytes", f));
    }
    response.body_over_limit = true;
    co_return (void)(x->outcome = std::move(response));
  }
  http::response_parser<http::string_body> full(std::move(head));
  // Catches bodies that declare no length, such as chunked ones, once they grow past the bound.
  full.body_limit(bound);
  co_await http::async_read(x->stream, buffer, full, token);
  if (ec == http::error::body_limit) {
    if (success) {
      diagnostics::HttpFailure f;
      f.decode = true;
      co_return fail(transport_error("error decoding response body: body exceeds " + std::to_string(bound) + " bytes", f));
    }
    response.body_over_limit = true;
    co_return (void)(x->outcome = std::move(response));
  }
  if (ec) {
    if (success) {
      diagnostics::HttpFailure f;
      f.decode = true;
      co_return fail(transport_error("error decoding response body: " + ec.message(), f, {ec.message()}));
    }
    // An error status is useful even with a cut-off body, so the part received is kept and marked
    // incomplete.
    response.body = std::move(full.get().body());
    response.body_incomplete = true;
    co_return (void)(x->outcome = std::move(response));
  }
  response.body = std::move(full.get().body());
  x->outcome = std::move(response);
  boost::system::error_code ignored;
  // The result is already stored, so a failed shutdown changes nothing for the caller.
  x->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

Task<void> watch_deadline(std::shared_ptr<Exchange> x, SteadyTime deadline) {
  // Cancelled once the exchange ended in time.
  const bool reached = co_await x->impl->clock.sleep_until_unless_cancelled(deadline);
  if (!reached) co_return;
  // Set before close, so that by the time the aborted operation resumes run_exchange the reason is
  // already visible.
  x->timed_out = true;
  x->close();
}

HttpError timed_out_error() {
  diagnostics::HttpFailure f;
  f.timeout = true;
  return transport_error("error sending request: operation timed out", f, {"operation timed out"});
}

// A load that failed is what the handshake would have met without those anchors.
Task<std::expected<void, HttpError>> trust_loaded(const WatchChannel<TrustLoad>& trust) {
  auto receiver = trust.subscribe();
  TrustLoad state = receiver.borrow();
  while (!state) {
    (void)co_await receiver.changed();
    state = receiver.borrow_and_update();
  }
  if (*state) co_return std::expected<void, HttpError>{};
  diagnostics::HttpFailure f;
  f.connect = true;
  std::string detail = std::move(state->error());
  co_return std::unexpected(transport_error("error sending request: tls handshake error: " + detail, f, {detail}));
}

Task<Outcome> exchange_on_strand(std::shared_ptr<HttpClient::Impl> impl, HttpClientSettings settings,
                                 HttpRequest request) {
  using asio::experimental::awaitable_operators::operator||;
  const auto timeout = request.timeout.value_or(settings.timeout);
  // One deadline covers the wait for the anchors and the whole exchange: with a timeout of 30
  // seconds, 4 spent waiting leave 26 for the network.
  const SteadyTime deadline = impl->clock.steady_now() + timeout;
  // Skipped once the anchors are loaded. A failed load also enters here, and trust_loaded then
  // returns its error without waiting.
  if (TrustLoad state = impl->trust.borrow(); !state || !*state) {
    auto waited = co_await (trust_loaded(impl->trust) || impl->clock.sleep_until_unless_cancelled(deadline));
    // Index 1 is the sleep, meaning the time ran out before the load finished.
    if (waited.index() == 1) co_return std::unexpected(timed_out_error());
    if (auto& loaded = std::get<0>(waited); !loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  // Built only now because the TLS session takes its settings from the context when it is created.
  // The executor here is the strand that send chose.
  auto x = std::make_shared<Exchange>(impl, std::move(settings), std::move(request), executor);
  // Whichever side ends first cancels the other, and timed_out and outcome tell afterwards which
  // it was.
  co_await (run_exchange(x) || watch_deadline(x, deadline));
  if (x->timed_out && x->head) {
    // The deadline passed while the body arrived: the head stands, the body failed.
    diagnostics::HttpFailure f;
    f.timeout = true;
    HttpResponse response = std::move(*x->head);
    // Only the number of bytes read is reported; the partial body is not handed over.
    const std::uint64_t received = x->body ? x->body->get().body().size() : 0;
    response.body_failure = body_failure(BodyFailure::Kind::timed_out, received,
                                         transport_error("error decoding response body: operation timed out", f,
                                                         {"operation timed out"}));
    co_return response;
  }
  if (x->timed_out) co_return std::unexpected(timed_out_error());
  // Reached when the race ended with neither a deadline nor a stored result.
  if (!x->outcome) co_return std::unexpected(transport_error("error sending request: request abandoned"));
  co_return std::move(*x->outcome);
}

}  // namespace

// The strand is new for each request, so separate requests can run in parallel while the two sides
// of one exchange never do. The exchange gets its own copy of the settings and a reference to
// impl.
Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto strand = asio::make_strand(impl_->executor);
  auto task = exchange_on_strand(impl_, settings_, std::move(request));
  co_return co_await await_on(strand, std::move(task));
}

}  // namespace corvane::auth
