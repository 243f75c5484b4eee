// A `ping` device call through the call client and the multiplexer on loopback, against a
// plain TCP ping-pong of the same request and reply frames in the same run. Counters: the
// round trip of each, their ratio (and "cpu_ratio", the same for the thread's CPU time, which a
// busy machine disturbs less), and the allocations and exceptions one call costs (counted on
// both ends; the bare responder below is the device).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "foundation/clock.hpp"
#include "shared/frame.hpp"
#include "shared/messages.hpp"
#include "shared/rpc_call.hpp"
#include "shared/yamux.hpp"
#include "allocation_count.hpp"
#include "throw_count.hpp"

namespace corvane::bench::device_call_bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane;
using namespace corvane::shared;
using BenchClock = std::chrono::steady_clock;

// CPU time of this thread: user and kernel, without the time it waited for a core.
double thread_cpu_s() {
  // Both ends of each exchange run on this one thread, so its CPU time covers client and device
  // together.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  // Connecting before accept works on a single thread because the kernel completes the handshake
  // for a listening socket and queues the connection.
  c.connect(a.local_endpoint());
  auto s = a.accept();
  // Without this, small frames could be held back to be merged with later ones, and the wait would
  // swamp the round trip.
  c.set_option(tcp::no_delay(true));
  s.set_option(tcp::no_delay(true));
  return {std::move(c), std::move(s)};
}

// Runs the context as the program's runtime threads do, in one run() (Asio keeps its per-thread
// cache of handler and coroutine frames for as long as a run lasts), until `wanted` coroutines
// have called finished().
void run_until(asio::io_context& io, const int& done, int wanted) {
  while (done < wanted) {
    // A stopped context stays stopped, and run() would return at once without this. The loop also
    // goes round again if run() came back before the count was reached.
    io.restart();
    io.run();
  }
}

void finished(asio::io_context& io, int& done, int wanted) {
  // The last coroutine to finish stops the context, since sessions that still wait for data would
  // otherwise keep run() from returning. With `wanted` 2, the first call just counts.
  if (++done >= wanted) io.stop();
}

std::vector<std::uint8_t> request_frame() {
  // Encoded once and sent again and again by the TCP baseline, which never decodes it.
  DeviceCallMessage m{CallRequest<DeviceServiceRequest>{default_call_context(), 1, device_service::Ping{}}};
  return *encode_frame(m, system_clock().steady_now());
}

std::vector<std::uint8_t> reply_frame() {
  DeviceCallReply r{1, DeviceServiceResponse{std::in_place_index<0>, Unit{}}};
  return *encode_frame(r);
}

// The device end: answers every ping at once.
asio::awaitable<void> respond(YamuxStream& stream, bool& stop) {
  // Keeps the bytes of an unfinished frame between reads, since a read may end in the middle of
  // one.
  FrameDecoder decoder;
  std::vector<std::uint8_t> buffer(frame_buffer_initial);
  while (!stop) {
    auto n = co_await stream.read_some(asio::buffer(buffer));
    // An error or an empty read means that the stream is over, and the coroutine ends.
    if (!n || *n == 0) co_return;
    decoder.feed(std::span<const std::uint8_t>(buffer.data(), *n));
    // One read may bring several frames, so each complete one is answered before reading again.
    for (;;) {
      auto payload = decoder.next();
      if (!payload || !*payload) break;
      auto message = decode_payload<DeviceCallMessage>(**payload, system_clock().steady_now());
      // Alternative 0 is the request that carries a request_id. Other messages, and payloads that
      // do not decode, get no reply.
      if (!message || message->index() != 0) continue;
      // The request's own id goes back in the reply, which ties it to the call.
      DeviceCallReply reply{std::get<0>(*message).request_id, DeviceServiceResponse{std::in_place_index<0>, Unit{}}};
      auto frame = encode_frame(reply);
      (void)co_await stream.write_all(asio::buffer(*frame));
    }
  }
}

// Both ends of one multiplexed connection in a single context: a call client on one side and
// respond() on the other. The constructor runs the context itself and returns once the stream
// between them is open.
struct Link {
  explicit Link(asio::io_context& io) {
    auto [c, s] = tcp_pair(io);
    YamuxConfig server_config;
    server_config.role = YamuxRole::server;
    client = YamuxSession::create(make_byte_stream(std::move(c)), device_link_config());
    server = YamuxSession::create(make_byte_stream(std::move(s)), server_config);
    // Each session needs its run() going before streams can be opened. The lambda holds a shared
    // pointer, so the session lives as long as its loop.
    for (auto s2 : {client, server})
      asio::co_spawn(s2->get_executor(), [s2]() -> asio::awaitable<void> { (void)co_await s2->run(); }, asio::detached);
    int done = 0;
    YamuxStream a;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Opening, writing and accepting happen in one coroutine in this order, so accept is not
          // awaited before the client has sent something on the stream.
          a = std::move(*co_await client->open_stream());
          (void)co_await a.write_all(asio::buffer("x", 1));
          device = std::move(*co_await server->accept());
          // Takes the single "x" off again, so that the first byte respond() sees belongs to a
          // frame.
          char x;
          (void)co_await device.read_exact(asio::buffer(&x, 1));
          finished(io, done, 1);
        },
        asio::detached);
    // The coroutine above refers to locals of this constructor, so the constructor must wait for
    // it here.
    run_until(io, done, 1);
    calls.emplace(DeviceServiceClient::start(std::move(a), system_clock()));
    // The device serves on its session's strand, as the call client does on ours.
    asio::co_spawn(device.get_executor(), respond(device, stop), asio::detached);
  }
  ~Link() {
    stop = true;
    // The client goes before the session that carries its stream is aborted.
    calls.reset();
    client->abort();
    server->abort();
  }
  std::shared_ptr<YamuxSession> client, server;
  // Kept as a member because respond() holds a reference to it, as it does to `stop`.
  YamuxStream device;
  // Optional because the client can be started only when its stream exists, late in the
  // constructor.
  std::optional<DeviceServiceClient> calls;
  bool stop = false;
};

// Makes `n` pings strictly one after another and returns the time they took together. A failed
// call sets the flag and the loop goes on, so the caller has to check it.
BenchClock::duration ping_calls(asio::io_context& io, Link& link, std::size_t n, bool& failed) {
  int done = 0;
  BenchClock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = BenchClock::now();
        for (std::size_t i = 0; i < n; ++i) {
          auto r = co_await link.calls->ping(default_call_context());
          if (!r) failed = true;
        }
        // Read inside the coroutine, which leaves spawning it and stopping the context out of the
        // figure.
        took = BenchClock::now() - start;
        finished(io, done, 1);
      },
      asio::detached);
  run_until(io, done, 1);
  return took;
}

BenchClock::duration tcp_ping_pong(asio::io_context& io, tcp::socket& a, tcp::socket& b, std::size_t n,
                                   const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& reply) {
  int done = 0;
  BenchClock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The frame sizes are known beforehand, so each side reads exactly one frame without
        // parsing a length.
        std::vector<std::uint8_t> in(request.size());
        for (std::size_t i = 0; i < n; ++i) {
          co_await asio::async_read(b, asio::buffer(in), asio::use_awaitable);
          co_await asio::async_write(b, asio::buffer(reply), asio::use_awaitable);
        }
        finished(io, done, 2);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> in(reply.size());
        const auto start = BenchClock::now();
        for (std::size_t i = 0; i < n; ++i) {
          co_await asio::async_write(a, asio::buffer(request), asio::use_awaitable);
          co_await asio::async_read(a, asio::buffer(in), asio::use_awaitable);
        }
        took = BenchClock::now() - start;
        // Both coroutines count towards the end. Neither is then still using the buffers and
        // counters of this function when it returns.
        finished(io, done, 2);
      },
      asio::detached);
  run_until(io, done, 2);
  return took;
}

void BM_PingCallRoundTrip(benchmark::State& state) {
  corvane::bench::CountAllocations counting;
  asio::io_context io;
  // Declared after the context, and so destroyed before it.
  Link link(io);
  auto [a, b] = tcp_pair(io);
  const auto request = request_frame();
  const auto reply = reply_frame();
  constexpr std::size_t batch = 200;
  // Shared with the warm-up, so a ping that fails there spoils the run too.
  bool failed = false;
  (void)ping_calls(io, link, 20, failed);  // warm up
  double call_s = 0, tcp_s = 0, call_cpu = 0, tcp_cpu = 0;
  std::uint64_t allocations = 0, exceptions = 0;
  for (auto _ : state) {
    const auto a0 = corvane::bench::allocations_made();
    const auto e0 = corvane::bench::exceptions_thrown();
    const double c0 = thread_cpu_s();
    const auto c = ping_calls(io, link, batch, failed);
    const double c1 = thread_cpu_s();
    // Read before the TCP part starts, so that the allocations of the baseline are not counted as
    // those of the calls.
    allocations += corvane::bench::allocations_made() - a0;
    exceptions += corvane::bench::exceptions_thrown() - e0;
    // The baseline runs in the same iteration with the same number of exchanges, which lets the
    // totals be divided directly.
    const auto t = tcp_ping_pong(io, a, b, batch, request, reply);
    call_cpu += c1 - c0;
    // c1 ends the CPU time of the calls and starts that of the baseline.
    tcp_cpu += thread_cpu_s() - c1;
    call_s += std::chrono::duration<double>(c).count();
    tcp_s += std::chrono::duration<double>(t).count();
    // Only the calls enter the reported time. The baseline shows up in the counters.
    state.SetIterationTime(std::chrono::duration<double>(c).count());
  }
  if (failed) state.SkipWithError("a ping failed");
  // Ten iterations make 2,000 calls, so 0.1 s in total comes out as 50 us per call.
  const double calls = static_cast<double>(batch * state.iterations());
  state.counters["call_us"] = 1e6 * call_s / calls;
  state.counters["tcp_us"] = 1e6 * tcp_s / calls;
  state.counters["ratio"] = tcp_s > 0 ? call_s / tcp_s : 0;
  state.counters["cpu_ratio"] = tcp_cpu > 0 ? call_cpu / tcp_cpu : 0;
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / calls;
  state.counters["exceptions_per_call"] = static_cast<double>(exceptions) / calls;
}
// The iteration time is the one set by hand above. Five repetitions run, and their aggregates are
// reported in place of the single runs.
BENCHMARK(BM_PingCallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace corvane::bench::device_call_bench
