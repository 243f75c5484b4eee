// The HTTPS client against the simulated cloud service over real TLS.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "auth/account_requests.hpp"
#include "auth/http_client.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/runtime.hpp"
#include "peers/cloud_peer.hpp"

namespace corvane::auth {
namespace {

using test_peers::CloudPeer;
using test_peers::CloudReply;

// Lets a plain test thread wait for a coroutine: a wrapper on the runtime awaits the task and
// passes its result through a promise. A task that doesn't end within 20 seconds of real time
// becomes an exception instead of a test run that stands still.
template <class T>
T run(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  // The lambda takes its state as parameters and captures nothing: parameters are kept in the
  // coroutine's frame, while captures would live in the lambda object, which is gone at the end of
  // this statement. The other coroutine lambdas below follow the same rule.
  rt.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(std::move(task), p));
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("hung");
  return f.get();
}

// Gives each test its own runtime, clock and peer, so scripted replies and recorded requests don't
// leak from one test to the next. Request deadlines run on the manual clock and pass only when a
// test advances it.
class AuthHttpClient : public ::testing::Test {
 protected:
  // Makes a client without a pool. The trust anchors are then read inside create, so a bad
  // certificate shows up here and not at the first request.
  std::shared_ptr<HttpClient> client(std::string base, std::string ca) {
    HttpClientSettings s;
    s.base_url = std::move(base);
    s.ca_pem = std::move(ca);
    auto c = HttpClient::create(s, clock, rt.executor());
    EXPECT_TRUE(c.has_value()) << c.error();
    return *c;
  }
  Runtime rt{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  ManualClock clock;
  CloudPeer peer;
};

TEST_F(AuthHttpClient, SendsOverVerifiedTlsWithUserAgentAndJsonBody) {
  auto c = client(peer.base_url(), peer.ca_pem());
  HttpRequest r;
  r.path = "/password-recovery";
  r.body = R"({"email":"a@b.c"})";
  auto answer = run(rt, c->send(r));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 202u);
  auto seen = peer.requests_to("/password-recovery");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["user-agent"], "tamberlo/0.1.0");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"email":"a@b.c"})");
  // No token was put on the request, so the header must be missing altogether; count tells that
  // apart from a header sent empty.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  // The peer keeps the library's TLS defaults; the cheap key exchange is the client's choice.
  EXPECT_EQ(seen[0].key_exchange_group, NID_X25519);
}

TEST_F(AuthHttpClient, RefusesAServerOutsideTheTrustAnchors) {
  // A second authority that did not issue the peer's certificate: the peer is reachable and its
  // certificate is in order, but the client has no reason to trust the issuer.
  auto other = test_peers::make_test_authority("Someone Else");
  auto c = client(peer.base_url(), other.cert_pem);
  HttpRequest r;
  r.method = "GET";
  r.path = "/health/live";
  auto answer = run(rt, c->send(r));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().failure.connect);
  EXPECT_NE(answer.error().message.find("tls handshake"), std::string::npos) << answer.error().message;
  // The handshake ends before any HTTP is sent, so the refused server learns neither path nor
  // body.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(AuthHttpClient, RefusesACertificateForAnotherHostName) {
  auto ca = test_peers::make_test_authority();
  // The client trusts this authority, so the chain holds and the refusal can come only from the
  // name: the certificate is for cloud.example, which is not the host in the peer's address.
  CloudPeer wrong(ca, test_peers::issue_server_certificate(ca, {"cloud.example"}, {}));
  auto c = client(wrong.base_url(), ca.cert_pem);
  HttpRequest r;
  r.method = "GET";
  r.path = "/health/live";
  auto answer = run(rt, c->send(r));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(AuthHttpClient, TimesOutOnTheInjectedClock) {
  auto c = client(peer.base_url(), peer.ca_pem());
  // The peer takes the request and gives no answer, which leaves the deadline as the one thing
  // that can end the exchange.
  peer.script("/login", CloudReply::silence());
  HttpRequest r;
  r.path = "/login";
  r.body = "{}";
  // Spawned by hand because `run` would block this thread, which is needed to move the clock while
  // the request is waiting.
  std::promise<std::expected<HttpResponse, HttpError>> p;
  auto f = p.get_future();
  rt.spawn([](std::shared_ptr<HttpClient> c, HttpRequest r, auto& p) -> Task<void> {
    p.set_value(co_await c->send(std::move(r)));
  }(c, r, p));
  while (peer.requests_to("/login").empty() || clock.sleeper_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop above has seen the request arrive and a sleeper on the clock. Without that wait the
  // clock could move before the timer is set, and the steps below would not add up to its
  // deadline.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // 11999 ms and then 1 ms pin the deadline to exactly 12 seconds. The waits of 50 ms are real
  // time and give a premature end the chance to show itself.
  clock.advance(std::chrono::milliseconds(11999));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = f.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().failure.timeout);
}

TEST_F(AuthHttpClient, ErrorBodiesAreBoundedAndClassified) {
  auto c = client(peer.base_url(), peer.ca_pem());
  // The text around the code takes 12 bytes, ten for {"error":" and two for "}, so the whole body
  // has exactly 65536 bytes, the largest error body that is still read.
  const std::string code(65536 - 12, 'x');
  const std::string exact = "{\"error\":\"" + code + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  peer.script("/login", CloudReply::raw(503, exact));
  // One trailing space makes 65537 bytes of JSON that is still valid, so only the size can make
  // the code unreadable. The replies are handed out in the order in which they are scripted.
  peer.script("/login", CloudReply::raw(503, exact + " "));
  peer.script("/login", CloudReply::raw(404, "<html>nope</html>"));
  HttpRequest r;
  r.path = "/login";
  r.body = "{}";
  auto a1 = run(rt, c->send(r));
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(read_api_error(*a1, clock.system_now()).code, code);
  auto a2 = run(rt, c->send(r));
  ASSERT_TRUE(a2.has_value());
  auto e2 = read_api_error(*a2, clock.system_now());
  // The code in the oversized body is lost and the general one takes its place, but the status is
  // kept and still classifies the error as the service being unavailable.
  EXPECT_EQ(e2.code, "request_failed");
  EXPECT_EQ(e2.status, 503);
  EXPECT_EQ(e2.kind, AccountRequestError::Kind::ServiceUnavailable);
  auto a3 = run(rt, c->send(r));
  ASSERT_TRUE(a3.has_value());
  auto e3 = read_api_error(*a3, clock.system_now());
  EXPECT_EQ(e3.kind, AccountRequestError::Kind::Rejected);
  // HTML carries no error code, so the text is made of the status and the general code.
  EXPECT_EQ(e3.text(), "404:request_failed");
}

TEST_F(AuthHttpClient, SuccessBodiesAreBounded) {
  HttpClientSettings s;
  s.base_url = peer.base_url();
  s.ca_pem = peer.ca_pem();
  // Bounds the body for the whole client. One byte more fails the exchange as a decode error, and
  // the caller gets no status; the next test shows the form that keeps it.
  s.max_body_bytes = 100;
  auto c = *HttpClient::create(s, clock, rt.executor());
  peer.script("/login", CloudReply::raw(200, std::string(101, 'a')));
  HttpRequest r;
  r.path = "/login";
  r.body = "{}";
  auto a = run(rt, c->send(r));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().failure.decode);
}

TEST_F(AuthHttpClient, PerRequestBoundsReportBodyFailuresWithTheHead) {
  auto c = client(peer.base_url(), peer.ca_pem());
  peer.script("/x", CloudReply::raw(200, std::string(100, 'a')));
  peer.script("/x", CloudReply::raw(200, std::string(101, 'a')));
  peer.script("/x", CloudReply::raw(404, std::string(11, 'e')));
  // Promises ten bytes and sends three before the connection ends, so the body is cut off and not
  // too large.
  peer.script("/x", CloudReply::raw_wire("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  HttpRequest r;
  r.path = "/x";
  // The first number bounds the 200 answers below, the second the 404, whose 11 bytes are one too
  // many. With these limits a body failure comes back inside an answer, beside the status, so a
  // caller must look at body_failure before it uses the body.
  r.limits = BodyLimits{100, 10, true};
  auto at_cap = run(rt, c->send(r));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_FALSE(at_cap->body_failure.has_value());
  EXPECT_EQ(at_cap->body.size(), 100u);
  auto over = run(rt, c->send(r));
  ASSERT_TRUE(over.has_value());
  ASSERT_TRUE(over->body_failure.has_value());
  EXPECT_EQ(over->status, 200u);
  EXPECT_EQ(over->body_failure->kind, BodyFailure::Kind::too_large);
  auto error_over = run(rt, c->send(r));
  ASSERT_TRUE(error_over.has_value());
  ASSERT_TRUE(error_over->body_failure.has_value());
  EXPECT_EQ(error_over->body_failure->kind, BodyFailure::Kind::too_large);
  EXPECT_TRUE(error_over->body_over_limit);
  auto cut = run(rt, c->send(r));
  ASSERT_TRUE(cut.has_value());
  ASSERT_TRUE(cut->body_failure.has_value());
  EXPECT_EQ(cut->body_failure->kind, BodyFailure::Kind::broken);
  EXPECT_EQ(cut->body_failure->bytes_received, 3u);
}

// A stop that lands while a request is in flight, in a scope of its own as commands run them:
// the stop reaches the request on the client's strand while the request may be ending there,
// so it must never touch what the caller has already left behind.
TEST_F(AuthHttpClient, StopsDuringRequestsEndTheirTasks) {
  // Four threads let the stop and the end of the request really run at the same time; the client
  // runs on this runtime, not on the fixture's.
  Runtime busy{Runtime::Options{.threads = 4, .blocking_threads = 1}};
  HttpClientSettings s;
  s.base_url = peer.base_url();
  s.ca_pem = peer.ca_pem();
  auto c = *HttpClient::create(s, clock, busy.executor());
  HttpRequest r;
  r.method = "GET";
  r.path = "/health/live";
  std::mt19937 random(45);
  std::atomic<int> answered{0};
  for (int i = 0; i < 300; ++i) {
    auto request = [](std::shared_ptr<HttpClient> c, HttpRequest r, std::atomic<int>& answered) -> Task<void> {
      // `answered` is a reference to the test's local, so the task must have ended before the test
      // returns; the wait after abort sees to that.
      if (co_await c->send(std::move(r))) ++answered;
    };
    auto task = spawn_task(busy.executor(), with_diagnostic_scope(Json{{"attempt", i}}, request(c, r, answered)));
    // Waits between 0 and 3999 microseconds, so that the stops are spread over different moments
    // of an exchange. The waits are the same in each run, but where they land depends on the
    // machine.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    task.abort();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(task.is_finished()) << "attempt " << i;
  }
  // The client still answers once the stops are over.
  auto after = run(busy, c->send(r));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->status, 200u);
  // Recorded and not checked, since how many requests beat their stop depends on timing.
  RecordProperty("answered_before_their_stop", answered.load());
}

// Trust anchors loaded on a pool: a pool held busy keeps the load, and with it every exchange,
// waiting; no connection is made before the anchors are in.
class TrustOnAPool : public AuthHttpClient {
 protected:
  // Fills the pool's single thread with a job that waits for `release`, so a load posted later
  // stays queued behind it until the test lets it run.
  void SetUp() override {
    boost::asio::post(pool, [f = release.get_future()]() mutable { f.wait(); });
  }
  // A test may end without releasing the pool, and join would then wait forever for the blocked
  // job. The flag is needed because a promise throws when it is set a second time.
  void TearDown() override {
    if (!released) release.set_value();
    pool.join();
  }
  // Makes a client whose anchors are loaded on the pool. create succeeds here even with a bad
  // certificate, because the load comes later. An empty `ca` means the system's store, an empty
  // `base` the fixture's peer.
  std::shared_ptr<HttpClient> pooled(std::string ca, std::string base = {}) {
    HttpClientSettings s;
    s.base_url = base.empty() ? peer.base_url() : std::move(base);
    s.ca_pem = std::move(ca);
    auto c = HttpClient::create(s, clock, rt.executor(), &pool);
    EXPECT_TRUE(c.has_value()) << c.error();
    return *c;
  }
  void let_the_load_run() {
    released = true;
    release.set_value();
  }
  // Starts a request and returns at once, so that a test can look at it while it waits. The
  // promise is shared because this function has returned long before the coroutine sets it.
  std::future<std::expected<HttpResponse, HttpError>> start(std::shared_ptr<HttpClient> c) {
    auto p = std::make_shared<std::promise<std::expected<HttpResponse, HttpError>>>();
    auto f = p->get_future();
    HttpRequest r;
    r.method = "GET";
    r.path = "/health/live";
    rt.spawn([](std::shared_ptr<HttpClient> c, HttpRequest r, auto p) -> Task<void> {
      p->set_value(co_await c->send(std::move(r)));
    }(std::move(c), std::move(r), p));
    return f;
  }
  // One thread, no more: a second would run the load past the blocked job, and these tests would
  // no longer hold it back.
  boost::asio::thread_pool pool{1};
  std::promise<void> release;
  bool released = false;
};

TEST_F(TrustOnAPool, ExchangesWaitForTheLoadAndThenVerify) {
  auto c = pooled(peer.ca_pem());
  auto first = start(c);
  auto second = start(c);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(peer.requests().empty());
  let_the_load_run();
  // Both exchanges were waiting before the load ran, and it must wake both, not just the first.
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = f->get();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200u);
  }
}

TEST_F(TrustOnAPool, AFailedLoadFailsEachExchangeAsAHandshakeError) {
  HttpClientSettings direct;
  direct.base_url = peer.base_url();
  direct.ca_pem = "not a certificate";
  // Without a pool the same text is refused by create itself; with one, the refusal moves to the
  // exchanges.
  EXPECT_FALSE(HttpClient::create(direct, clock, rt.executor()).has_value());
  auto c = pooled("not a certificate");
  let_the_load_run();
  // The second round shows that the failure lasts: a later exchange gets the same error and
  // doesn't wait for a load that is already over.
  for (int i = 0; i < 2; ++i) {
    auto answer = start(c).get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().failure.connect);
    EXPECT_NE(answer.error().message.find("tls handshake error: cloud trust anchors"), std::string::npos)
        << answer.error().message;
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(TrustOnAPool, TheDeadlineCoversTheWait) {
  auto c = pooled(peer.ca_pem());
  auto answer = start(c);
  while (clock.sleeper_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The pool is still blocked, so the exchange ends while it waits for the anchors. The 12 seconds
  // count from its start and not from the connection.
  clock.advance(std::chrono::milliseconds(12000));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto failed = answer.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().failure.timeout);
  EXPECT_TRUE(peer.requests().empty());
}

// The system's store, read on the pool (the TLS library takes its file from SSL_CERT_FILE):
// the chain and the host name are checked as before.
TEST_F(TrustOnAPool, TheSystemStoreStillChecksChainAndHostName) {
  auto ca = test_peers::make_test_authority("Store CA");
  // The process id keeps test processes that run side by side from writing each other's file.
  const auto file = std::filesystem::temp_directory_path() / ("corvane-ca-" + std::to_string(::getpid()) + ".pem");
  { std::ofstream(file) << ca.cert_pem; }
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  // Of the three peers this one alone fits on both counts: its issuer is in the file and its
  // certificate covers the local address. The next has the right issuer and a wrong name, and the
  // fixture's peer has an issuer that is not in the file.
  CloudPeer in_store(ca, test_peers::issue_server_certificate(ca, {"localhost"}, {"127.0.0.1"}));
  CloudPeer other_name(ca, test_peers::issue_server_certificate(ca, {"cloud.example"}, {}));
  auto trusted = pooled("", in_store.base_url());
  auto misnamed = pooled("", other_name.base_url());
  auto outside = pooled("", peer.base_url());
  // The loads start here, after the variable was set. The three get calls below return only once
  // the anchors were needed, so the variable and the file may go after them and not before.
  let_the_load_run();
  auto ok = start(trusted).get();
  auto wrong_name = start(misnamed).get();
  auto wrong_chain = start(outside).get();
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(file);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
  for (const auto* refused : {&wrong_name, &wrong_chain}) {
    ASSERT_FALSE(refused->has_value());
    EXPECT_NE(refused->error().message.find("tls handshake"), std::string::npos) << refused->error().message;
  }
  EXPECT_TRUE(other_name.requests().empty());
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(AuthHttpClient, RefusesABaseUrlThatIsNotHttps) {
  HttpClientSettings s;
  // In turn: no TLS, no host, a path of its own, port 0 and another scheme. create refuses them,
  // so no request is ever tried with such an address.
  for (std::string bad : {"http://127.0.0.1:1", "https://", "https://host/path", "https://host:0", "ftp://x"}) {
    s.base_url = bad;
    EXPECT_FALSE(HttpClient::create(s, clock, rt.executor()).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::auth
