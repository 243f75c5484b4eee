#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "diagnostics/log_capture.hpp"
#include "foundation/clock.hpp"
#include "peers/sim_device.hpp"
#include "shared/link.hpp"
#include "shared/link_support.hpp"
#include "shared/rpc_call.hpp"

namespace corvane::shared {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using test_peers::SimDevice;
using test_peers::SimReply;
namespace ds = device_service;
using Kind = CallError::Kind;

// Console side of one device link over loopback TCP, with the client on the device-client substream.
struct Console {
  std::shared_ptr<YamuxSession> session;
  std::optional<YamuxStream> controller_server;
  std::optional<DeviceServiceClient> client;
};

asio::awaitable<Console> connect_console(tcp::endpoint at, Clock& clock, DeviceServiceClient::Options options = {}) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect(at, asio::use_awaitable);
  Console c;
  c.session = YamuxSession::create(make_byte_stream(std::move(socket)), device_link_config());
  auto s = c.session;
  asio::co_spawn(s->get_executor(), [s]() -> asio::awaitable<void> { (void)co_await s->run(); }, asio::detached);
  auto cs = co_await s->open_stream();
  auto dc = co_await s->open_stream();
  auto preface = co_await run_preface_on_substreams(*cs, *dc);
  EXPECT_TRUE(preface);
  c.controller_server.emplace(std::move(*cs));
  c.client.emplace(DeviceServiceClient::start(std::move(*dc), clock, options));
  co_return c;
}

struct RpcFixture : ::testing::Test {
  asio::io_context io;
  ManualClock clock;
  std::unique_ptr<SimDevice> device;
  void SetUp() override {
    SimDevice::Options o;
    o.clock = &clock;
    device = std::make_unique<SimDevice>(io.get_executor(), o);
  }
  // Runs a call in the background; its outcome lands in the returned slot.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> call) {
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        io, [slot, c = std::move(call)]() mutable -> asio::awaitable<void> { *slot = co_await std::move(c); },
        asio::detached);
    return slot;
  }
  asio::awaitable<bool> until_calls(std::size_t n) {
    co_return co_await eventually([&] { return device->calls().size() >= n; });
  }
};

// The dispatcher's records of one request id, in order.
std::vector<std::string> dispatch_records(const diagnostics::LogCapture& capture, std::uint64_t request_id) {
  std::vector<std::string> out;
  for (auto& r : capture.with_event("rpc.device_service_client")) {
    EXPECT_EQ(r.level, diagnostics::Level::debug);
    EXPECT_EQ(r.target, shared::kRpcTarget);
    if (r.kv().contains("request_id") && r.kv()["request_id"] == request_id) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> dispatch_texts(const diagnostics::LogCapture& capture) {
  std::vector<std::string> out;
  for (auto& r : capture.with_event("rpc.device_service_client")) out.push_back(r.message);
  return out;
}

// One client, limit one in flight: a call answered, one left in flight, and two waiting at the
// limit that are given up before they were written.
TEST_F(RpcFixture, DispatcherRecordsEachStepOfACall) {
  diagnostics::LogCapture capture("debug");
  device->on<ds::Identify>(SimReply::silence());
  DeviceServiceClient::Options options;
  options.max_in_flight = 1;
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock, options);
    EXPECT_TRUE(co_await c.client->ping(default_call_context(clock)));  // id 0
    auto gives_up = [&](std::size_t calls, std::function<bool()> more) -> asio::awaitable<void> {
      co_await eventually([&] { return device->calls().size() >= calls && more(); });
    };
    auto at_limit = [&] {
      for (auto& t : dispatch_texts(capture))
        if (t == "At in-flight request capacity (1/1).") return true;
      return false;
    };
    auto silent = spawn(c.client->identify(default_call_context(clock)));  // id 1, stays in flight
    EXPECT_TRUE(co_await until_calls(2));
    auto queued = co_await (c.client->ping(default_call_context(clock)) || gives_up(2, at_limit));  // id 2
    EXPECT_EQ(queued.index(), 1u);
    auto also_queued = co_await (c.client->identify(default_call_context(clock)) || gives_up(2, [] { return true; }));
    EXPECT_EQ(also_queued.index(), 1u);  // id 3: queued behind id 1, never written either
    EXPECT_TRUE(co_await eventually([&] { return c.client->in_flight() == 1; }));
    c.session->abort();
    EXPECT_TRUE(co_await eventually([&] { return silent->has_value(); }));
    c.client.reset();
  }());
  EXPECT_EQ(dispatch_records(capture, 0), (std::vector<std::string>{"SendRequest", "ReceiveResponse"}));
  EXPECT_EQ(dispatch_records(capture, 1), (std::vector<std::string>{"SendRequest"}));
  EXPECT_EQ(dispatch_records(capture, 2), (std::vector<std::string>{"AbortRequest"}));
  EXPECT_EQ(dispatch_records(capture, 3), (std::vector<std::string>{"AbortRequest"}));
  for (auto& r : capture.with_event("rpc.device_service_client"))
    if (r.message == "At in-flight request capacity (1/1).") {
      EXPECT_EQ(r.kv()["in_flight"], 1);
      EXPECT_EQ(r.kv()["max_in_flight"], 1);
    }
}

struct EndCase {
  const char* name;
  SimReply trigger;  // the device's answer to the call in flight
  std::vector<std::string> records;
};

TEST_F(RpcFixture, DispatcherRecordsHowItEnded) {
  const EndCase cases[] = {
      {"device closes the substream", SimReply::close_session(),
       {"SendRequest", "Shutdown: read half closed, so shutting down."}},
      {"caller gives up and the console drops the client", SimReply::silence(),
       {"SendRequest", "CancelRequest", "Shutdown: write half closed, and no requests in flight."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    diagnostics::LogCapture capture("debug");
    device->on<ds::Identify>(k.trigger);
    run_task(io, [&]() -> asio::awaitable<void> {
      auto c = co_await connect_console(device->endpoint(), clock);
      if (k.trigger.kind == SimReply::Kind::close_session) {
        (void)co_await c.client->identify(default_call_context(clock));
      } else {
        auto r = co_await (c.client->identify(default_call_context(clock)) ||
                           [&]() -> asio::awaitable<void> { co_await until_calls(1); }());
        EXPECT_EQ(r.index(), 1u);
        EXPECT_TRUE(co_await eventually([&] { return dispatch_texts(capture).size() == 2; }));
        c.client.reset();
      }
      EXPECT_TRUE(co_await eventually([&] {
        auto t = dispatch_texts(capture);
        return !t.empty() && t.back().rfind("Shutdown", 0) == 0;
      }));
      c.session->abort();
    }());
    EXPECT_EQ(dispatch_texts(capture), k.records);
  }
}

TEST(RpcDispatcherLog, NothingIsWrittenWhenDebugIsOff) {
  asio::io_context io;
  ManualClock clock;
  SimDevice::Options o;
  o.clock = &clock;
  SimDevice device(io.get_executor(), o);
  diagnostics::LogCapture capture("info");
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device.endpoint(), clock);
    EXPECT_TRUE(co_await c.client->ping(default_call_context(clock)));
    c.session->abort();
  }());
  EXPECT_TRUE(capture.with_event("rpc.device_service_client").empty());
}

TEST_F(RpcFixture, RequestIdsCountFromZeroAndRepliesMatchTheirCalls) {
  device->on<ds::DeviceId>(SimReply::value(make_reply<ds::DeviceId>("device-7")));
  device->on<ds::Fullname>(SimReply::value(make_reply<ds::Fullname>("Room tablet 7")));
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    auto id = co_await c.client->device_id(rpc_context_with_deadline(clock));
    auto name = co_await c.client->fullname(rpc_context_with_deadline(clock));
    auto ping = co_await c.client->ping(rpc_context_with_deadline(clock));
    EXPECT_EQ(id.value_or("?"), "device-7");
    EXPECT_EQ(name.value_or("?"), "Room tablet 7");
    EXPECT_TRUE(ping);
    auto seen = device->calls();
    EXPECT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].request_id, i);
    EXPECT_EQ(seen[0].method, device_method_index<ds::DeviceId>);
    c.session->abort();
  }());
}

TEST_F(RpcFixture, RepliesInAnotherOrderReachTheirOwnCalls) {
  using std::chrono::seconds;
  device->on<ds::DeviceId>(SimReply::value(make_reply<ds::DeviceId>("device-7"), seconds(3)));
  device->on<ds::Fullname>(SimReply::value(make_reply<ds::Fullname>("Room tablet 7"), seconds(1)));
  device->on<ds::Ping>(SimReply::default_value(seconds(2)));
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    auto id = spawn(c.client->device_id(rpc_context_with_deadline(clock)));
    auto name = spawn(c.client->fullname(rpc_context_with_deadline(clock)));
    auto ping = spawn(c.client->ping(rpc_context_with_deadline(clock)));
    // The device sleeps on each call, the client's watcher towards the first deadline.
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() == 4; }));
    EXPECT_EQ(c.client->in_flight(), 3u);
    // Answered second, third, first: the middle one, the last one, then the first one.
    clock.advance(seconds(1));
    EXPECT_TRUE(co_await eventually([&] { return name->has_value(); }));
    EXPECT_FALSE(id->has_value() || ping->has_value());
    clock.advance(seconds(1));
    EXPECT_TRUE(co_await eventually([&] { return ping->has_value(); }));
    EXPECT_FALSE(id->has_value());
    clock.advance(seconds(1));
    EXPECT_TRUE(co_await eventually([&] { return id->has_value(); }));
    if (name->has_value()) { EXPECT_EQ((*name)->value_or("?"), "Room tablet 7"); }
    if (ping->has_value()) { EXPECT_TRUE(**ping); }
    if (id->has_value()) { EXPECT_EQ((*id)->value_or("?"), "device-7"); }
    EXPECT_EQ(c.client->in_flight(), 0u);
    c.session->abort();
  }());
}

TEST_F(RpcFixture, ContextsCarryFifteenAndTenSeconds) {
  struct Case {
    const char* name;
    CallContext (*make)(const Clock&);
    std::chrono::seconds expected;
  };
  const Case cases[] = {{"setup and heartbeat", &rpc_context_with_deadline, std::chrono::seconds(15)},
                        {"every other call", &default_call_context, std::chrono::seconds(10)}};
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    std::size_t n = 0;
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      auto ctx = k.make(clock);
      EXPECT_EQ(ctx.deadline - clock.steady_now(), k.expected);
      EXPECT_EQ(ctx.trace.sampling, Sampling::not_sampled);
      EXPECT_EQ(ctx.trace.trace_id, (std::array<std::uint8_t, 16>{}));
      (void)co_await c.client->ping(ctx);
      auto seen = device->calls().at(n++);
      // Same virtual clock on both ends: the relative deadline arrives unchanged.
      EXPECT_EQ(seen.context.deadline - clock.steady_now(), k.expected);
    }
    c.session->abort();
  }());
}

TEST_F(RpcFixture, LateReplyAfterTheDeadlineIsDroppedWithoutACancel) {
  diagnostics::LogCapture capture("debug");
  device->on<ds::Identify>(SimReply::default_value(std::chrono::seconds(12)));
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    auto slot = spawn(c.client->identify(default_call_context(clock)));
    EXPECT_TRUE(co_await until_calls(1));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() >= 2; }));  // caller and device
    clock.advance(std::chrono::seconds(10));
    EXPECT_TRUE(co_await eventually([&] { return slot->has_value(); }));
    EXPECT_FALSE(**slot);
    if (!**slot) {
      EXPECT_EQ((*slot)->error().kind, Kind::deadline);
      EXPECT_EQ((*slot)->error().message(), "the request exceeded its deadline");
    }
    clock.advance(std::chrono::seconds(2));  // the device answers now; nobody waits
    auto ping = co_await c.client->ping(default_call_context(clock));
    EXPECT_TRUE(ping);  // the channel is still up
    EXPECT_TRUE(device->cancels().empty());
    std::vector<std::string> dropped;
    for (auto& r : capture.with_event("rpc.device_service_client"))
      if (r.message.rfind("No in-flight", 0) == 0) dropped.push_back(r.message);
    EXPECT_EQ(dropped, std::vector<std::string>{"No in-flight request found for request_id = 0"});
    EXPECT_EQ(dispatch_records(capture, 0), (std::vector<std::string>{"SendRequest", "DeadlineExceeded",
                                                                       "No in-flight request found for request_id = 0"}));
    c.session->abort();
  }());
}

// Calls share one deadline sleeper: a later call with a nearer deadline still ends at its own,
// and the farther one at its own after that.
TEST_F(RpcFixture, EachCallEndsAtItsOwnDeadlineWhateverTheOrder) {
  device->on<ds::Identify>(SimReply::silence());
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    CallContext far = default_call_context(clock);  // 10 s
    CallContext near = far;
    near.deadline = clock.steady_now() + std::chrono::seconds(2);
    auto slow = spawn(c.client->identify(far));
    EXPECT_TRUE(co_await until_calls(1));
    auto quick = spawn(c.client->identify(near));
    EXPECT_TRUE(co_await until_calls(2));
    EXPECT_TRUE(co_await eventually([&] { return clock.next_deadline() == near.deadline; }));
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(co_await eventually([&] { return quick->has_value(); }));
    if (quick->has_value()) {
      EXPECT_FALSE(**quick);
      if (!**quick) { EXPECT_EQ((*quick)->error().kind, Kind::deadline); }
    }
    EXPECT_FALSE(slow->has_value());
    EXPECT_EQ(c.client->in_flight(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return clock.next_deadline() == far.deadline; }));
    clock.advance(std::chrono::seconds(8));
    EXPECT_TRUE(co_await eventually([&] { return slow->has_value(); }));
    if (slow->has_value()) {
      EXPECT_FALSE(**slow);
      if (!**slow) { EXPECT_EQ((*slow)->error().kind, Kind::deadline); }
    }
    EXPECT_EQ(c.client->in_flight(), 0u);
    EXPECT_TRUE(device->cancels().empty());
    c.session->abort();
  }());
}

TEST_F(RpcFixture, AbandonedCallIsCancelledOnTheWire) {
  device->on<ds::Identify>(SimReply::silence());
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    bool started = false;
    auto gives_up = [&]() -> asio::awaitable<void> {
      co_await eventually([&] { return device->calls().size() >= 1; });
      started = true;
    };
    auto r = co_await (c.client->identify(default_call_context(clock)) || gives_up());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(started);
    EXPECT_TRUE(co_await eventually([&] { return !device->cancels().empty(); }));
    EXPECT_EQ(device->cancels(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(c.client->in_flight(), 0u);
    c.session->abort();
  }());
}

TEST_F(RpcFixture, DeviceFailureCarriesKindAndDetail) {
  device->on<ds::Identify>(SimReply::fail(IoErrorKind::timed_out, "screen busy"));
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    auto r = co_await c.client->identify(default_call_context(clock));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::device_failure);
      EXPECT_EQ(r.error().message(), "the server aborted request processing");
      EXPECT_EQ(r.error().failure.value_or(CallFailure{}).kind, IoErrorKind::timed_out);
      EXPECT_EQ(r.error().failure.value_or(CallFailure{}).detail, "screen busy");
    }
    c.session->abort();
  }());
}

TEST_F(RpcFixture, ResponseOfAnotherMethodFailsOnlyThatCall) {
  device->on<ds::Ping>(SimReply::value(make_reply<ds::DeviceId>("not a ping")));
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock);
    auto r = co_await c.client->ping(default_call_context(clock));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::wrong_response);
      EXPECT_EQ(r.error().detail, "DeviceService.device_id");
    }
    auto ok = co_await c.client->identify(default_call_context(clock));
    EXPECT_TRUE(ok);
    c.session->abort();
  }());
}

TEST_F(RpcFixture, SubstreamEndsFailEveryPendingCall) {
  struct Case {
    const char* name;
    SimReply trigger;
    Kind expected;
  };
  const Case cases[] = {
      {"reset: a read error", SimReply::reset(), Kind::channel_failed},
      {"orderly close", SimReply::close_session(), Kind::shut_down},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    device->on<ds::Ping>(SimReply::silence());
    device->on<ds::Identify>(k.trigger);
    run_task(io, [&]() -> asio::awaitable<void> {
      auto c = co_await connect_console(device->endpoint(), clock);
      std::vector<std::shared_ptr<std::optional<std::expected<Unit, CallError>>>> pending;
      for (int i = 0; i < 3; ++i) pending.push_back(spawn(c.client->ping(default_call_context(clock))));
      EXPECT_TRUE(co_await until_calls(3));
      auto trigger = co_await c.client->identify(default_call_context(clock));
      EXPECT_FALSE(trigger);
      EXPECT_TRUE(co_await eventually([&] {
        for (auto& p : pending)
          if (!p->has_value()) return false;
        return true;
      }));
      for (auto& p : pending) {
        EXPECT_FALSE(**p);
        if (!**p) {
          EXPECT_EQ((*p)->error().kind, k.expected);
        }
      }
      EXPECT_TRUE(c.client->is_shut_down());
      auto after = co_await c.client->ping(default_call_context(clock));
      EXPECT_FALSE(after);
      if (!after) {
        EXPECT_EQ(after.error().message(), "the connection to the server was already shutdown");
      }
      c.session->abort();
    }());
  }
}

TEST_F(RpcFixture, CallsBeyondTheInFlightLimitWaitInTheQueue) {
  device->on<ds::Ping>(SimReply::default_value(std::chrono::seconds(1)));
  DeviceServiceClient::Options options;
  options.max_in_flight = 3;  // the limit of 1000, scaled down
  run_task(io, [&]() -> asio::awaitable<void> {
    auto c = co_await connect_console(device->endpoint(), clock, options);
    std::vector<std::shared_ptr<std::optional<std::expected<Unit, CallError>>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(spawn(c.client->ping(default_call_context(clock))));
    EXPECT_TRUE(co_await until_calls(3));
    asio::steady_timer settle(io, std::chrono::milliseconds(20));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(device->calls().size(), 3u);  // the fourth waits
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() >= 4; }));  // the calls' deadlines, 3 device delays
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await until_calls(4));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleeper_count() >= 2; }));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await eventually([&] {
      for (auto& p : calls)
        if (!p->has_value()) return false;
      return true;
    }));
    for (auto& p : calls) EXPECT_TRUE(**p);
    c.session->abort();
  }());
}

TEST(RpcCallError, TextsAreTheErrorsOwn) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::shut_down, "the connection to the server was already shutdown"},
      {Kind::not_written, "the client failed to buffer the request in the underlying transport"},
      {Kind::channel_failed, "the channel was disconnected due to a critical error"},
      {Kind::deadline, "the request exceeded its deadline"},
      {Kind::device_failure, "the server aborted request processing"},
  };
  for (auto [kind, text] : cases) EXPECT_EQ(CallError::of(kind).message(), text);
}

}  // namespace
}  // namespace corvane::shared
