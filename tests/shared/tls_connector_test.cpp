#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>

#include "foundation/clock.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"
#include "shared/link.hpp"
#include "shared/link_support.hpp"
#include "shared/rpc_call.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::shared {
namespace {

using namespace test;
using test_peers::make_test_certificate;
using test_peers::SimDevice;
using test_peers::TestCertificate;

struct Logged {
  std::vector<std::string> lines;
  TlsConnectOptions options() {
    return TlsConnectOptions{[this](std::string_view m) { lines.emplace_back(m); }};
  }
};

std::unique_ptr<SimDevice> tls_device(asio::io_context& io, const TestCertificate& presented) {
  SimDevice::Options o;
  o.cert_pem = presented.cert_pem;
  o.key_pem = presented.key_pem;
  return std::make_unique<SimDevice>(io.get_executor(), o);
}

std::string where(const tcp::endpoint& e) { return "127.0.0.1:" + std::to_string(e.port()); }

TEST(TlsConnector, PinnedCertificateIsAcceptedAndCarriesTheWholeLink) {
  asio::io_context io;
  auto cert = make_test_certificate();
  auto device = tls_device(io, cert);
  device->on<device_service::DeviceId>(
      test_peers::SimReply::value(make_reply<device_service::DeviceId>("tls-device")));
  Logged log;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await connect_rpc_stream(device->endpoint(), cert.cert_pem, log.options());
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(log.lines, (std::vector<std::string>{"RPC server connecting to client at " + where(device->endpoint()) + "...",
                                                   "Connected to client at " + where(device->endpoint()) + ".",
                                                   "TLS handshake performed for client " + where(device->endpoint()) + "."}));
    auto session = YamuxSession::create(make_byte_stream(std::move(*stream)), device_link_config());
    asio::co_spawn(
        session->get_executor(), [session]() -> asio::awaitable<void> { (void)co_await session->run(); },
        asio::detached);
    auto cs = co_await session->open_stream();
    auto dc = co_await session->open_stream();
    auto preface = co_await run_preface_on_substreams(*cs, *dc);
    EXPECT_TRUE(preface);
    auto client = DeviceServiceClient::start(std::move(*dc), system_clock());
    auto id = co_await client.device_id(rpc_context_with_deadline());
    EXPECT_EQ(id.value_or("?"), "tls-device");
    session->abort();
  }());
}

TEST(TlsConnector, OnlyTheExactPinnedBytesAreAccepted) {
  auto pinned = make_test_certificate("localhost");
  auto expired = make_test_certificate("localhost", std::chrono::hours(-48), std::chrono::hours(-24));
  auto other_same_name = make_test_certificate("localhost");
  struct Case {
    const char* name;
    const TestCertificate* presented;
    std::string pinned_pem;
    bool accepted;
  };
  const Case cases[] = {
      {"the pinned certificate", &pinned, pinned.cert_pem, true},
      {"an expired pinned certificate", &expired, expired.cert_pem, true},
      {"another certificate for the same name", &other_same_name, pinned.cert_pem, false},
      {"key section first, certificate second", &pinned, pinned.key_pem + pinned.cert_pem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto device = tls_device(io, *c.presented);
    Logged log;
    run_task(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await connect_rpc_stream(device->endpoint(), c.pinned_pem, log.options());
      EXPECT_EQ(stream.has_value(), c.accepted);
      if (!c.accepted && !stream) {
        EXPECT_NE(stream.error().message.find("certificate verify failed"), std::string::npos)
            << stream.error().message;
        EXPECT_EQ(log.lines.size(), 2u);  // connected, no handshake line
      }
    }());
  }
}

TEST(TlsConnector, BadCertificateTextFailsBeforeAnyConnection) {
  auto cert = make_test_certificate();
  struct Case {
    const char* name;
    std::string pem;
    const char* contains;
  };
  const Case cases[] = {
      {"no certificate section", cert.key_pem, "no certificate found"},
      {"empty text", "", "no certificate found"},
      {"damaged base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", ""},
      {"missing end marker", "-----BEGIN CERTIFICATE-----\nMIIB\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto device = tls_device(io, cert);
    Logged log;
    run_task(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await connect_rpc_stream(device->endpoint(), c.pem, log.options());
      EXPECT_FALSE(stream);
      if (!stream) {
        EXPECT_NE(stream.error().message.find(c.contains), std::string::npos) << stream.error().message;
        EXPECT_FALSE(stream.error().message.empty());
      }
      EXPECT_EQ(log.lines.size(), 1u);
      asio::steady_timer settle(io, std::chrono::milliseconds(10));
      co_await settle.async_wait(asio::use_awaitable);
      EXPECT_EQ(device->connections(), 0u);
    }());
  }
}

TEST(TlsConnector, RefusedConnectionGivesTheSystemText) {
  asio::io_context io;
  auto cert = make_test_certificate();
  tcp::endpoint closed;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint();
  }
  Logged log;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await connect_rpc_stream(closed, cert.cert_pem, log.options());
    EXPECT_FALSE(stream);
    if (!stream) { EXPECT_EQ(stream.error().message, "Connection refused"); }
    EXPECT_EQ(log.lines.size(), 1u);
  }());
}

TEST(TlsConnector, PeerOfferingOnlyTls11IsRefused) {
  asio::io_context io;
  auto cert = make_test_certificate();
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain(asio::buffer(cert.cert_pem));
  server.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  SSL_CTX_set_security_level(server.native_handle(), 0);
  SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(server.native_handle(), TLS1_1_VERSION);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::ssl::stream<tcp::socket> s(std::move(socket), server);
        (void)co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  run_task(io, [&]() -> asio::awaitable<void> {
    auto stream = co_await connect_rpc_stream(acceptor.local_endpoint(), cert.cert_pem, {});
    EXPECT_FALSE(stream);
  }());
}

TEST(TlsConnector, VerifierComparesWholeDerAndShowsItsField) {
  PinnedCertVerifier v{{1, 2, 3}};
  const std::pair<std::vector<std::uint8_t>, bool> cases[] = {
      {{1, 2, 3}, true}, {{1, 2}, false}, {{1, 2, 3, 4}, false}, {{1, 2, 4}, false}, {{}, false}};
  for (const auto& [der, ok] : cases) EXPECT_EQ(v.accepts(der), ok);
  EXPECT_EQ(v.debug_string(), "PinnedCertVerifier { trusted_cert: [1, 2, 3] }");
}

TEST(TlsConnector, BuildSettingsReachTheCodeAsARecord) {
  // Configured without CORVANE_DEVICE_CA_PEM here; a configured build embeds the file's text.
  auto settings = build_device_link_settings();
  if (!settings.pinned_certificate_pem.empty()) {
    EXPECT_TRUE(read_pinned_certificate(settings.pinned_certificate_pem));
  }
}

}  // namespace
}  // namespace corvane::shared
