// Multiplexer cost on loopback: a call-sized round trip and one stream's throughput, each
// against plain TCP moving the same bytes. The "ratio" counters are yamux time / TCP time;
// "cpu_ratio" compares the thread's CPU time instead, which a busy machine disturbs less.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <ctime>
#include <vector>

#include "shared/yamux.hpp"

namespace corvane::bench::yamux_bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::shared;
using Clock = std::chrono::steady_clock;

// CPU time of this thread: user and kernel, without the time it waited for a core.
double thread_cpu_s() {
  // The clock covers only the calling thread. That is enough here because run_until runs the
  // context on this thread, so the work of both ends is counted.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The same size goes out and comes back, so one round trip carries 128 payload bytes.
constexpr std::size_t call_bytes = 64;              // a small call frame and its reply
// Short runs, yamux and TCP taking turns, so a busy machine slows both alike.
constexpr std::size_t bulk_total = 4 * 1024 * 1024;
// Must divide bulk_total evenly: the writers send whole chunks, here 64 of them, while the readers
// stop at bulk_total. A remainder would stay in the connection and be read by the next run.
constexpr std::size_t bulk_chunk = 64 * 1024;

// Connects two sockets on one thread without deadlock: the listening socket's backlog completes
// the connect before accept is called. Port 0 lets the system pick a free port. Nagle's algorithm
// is off at both ends, so small writes are not held back waiting for an acknowledgement.
std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  c.connect(a.local_endpoint());
  auto s = a.accept();
  c.set_option(tcp::no_delay(true));
  s.set_option(tcp::no_delay(true));
  return {std::move(c), std::move(s)};
}

// Runs handlers until `done` holds; the sessions' own loops never let the context go idle.
void run_until(asio::io_context& io, const int& done, int wanted) {
  while (done < wanted) io.run_one();
}

// One open stream and the sessions that carry it: a is the client's end, b the server's. A
// benchmark reuses the same pair for all its iterations, so each run must read everything it was
// sent.
struct YamuxPair {
  std::shared_ptr<YamuxSession> client, server;
  YamuxStream a, b;
};

YamuxPair yamux_pair(asio::io_context& io) {
  int done = 0;
  auto [c, s] = tcp_pair(io);
  YamuxConfig server_config;
  server_config.role = YamuxRole::server;
  YamuxPair p{YamuxSession::create(make_byte_stream(std::move(c)), device_link_config()),
              YamuxSession::create(make_byte_stream(std::move(s)), server_config), {}, {}};
  // Both run loops are spawned before the stream is opened. The lambda captures the session by
  // value and co_spawn keeps the lambda, so the session lives at least as long as its loop.
  for (auto s2 : {p.client, p.server})
    asio::co_spawn(s2->get_executor(), [s2]() -> asio::awaitable<void> { (void)co_await s2->run(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        p.a = std::move(*co_await p.client->open_stream());
        (void)co_await p.a.write_all(asio::buffer("x", 1));
        p.b = std::move(*co_await p.server->accept());
        // Takes the opening byte off the stream again. Left there, it would shift every later
        // fixed-size read by one byte.
        char x;
        (void)co_await p.b.read_exact(asio::buffer(&x, 1));
        ++done;
      },
      asio::detached);
  // The coroutine refers to this function's locals, so the function must not return before done is
  // raised.
  run_until(io, done, 1);
  return p;
}

// Runs `n` round trips over yamux; returns the elapsed time.
Clock::duration yamux_round_trips(asio::io_context& io, YamuxPair& p, std::size_t n) {
  int done = 0;
  Clock::duration took{};
  // The echoing end: it answers n messages and finishes by itself, which leaves the stream empty
  // for the next batch.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(call_bytes);
        for (std::size_t i = 0; i < n; ++i) {
          (void)co_await p.b.read_exact(asio::buffer(buf));
          (void)co_await p.b.write_all(asio::buffer(buf));
        }
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(call_bytes, 7);
        // Started inside the coroutine, so the time spent spawning it is left out. Each message
        // waits for its echo before the next is sent, so this measures latency with one message in
        // flight.
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
          (void)co_await p.a.write_all(asio::buffer(buf));
          (void)co_await p.a.read_exact(asio::buffer(buf));
        }
        took = Clock::now() - start;
        ++done;
      },
      asio::detached);
  // Waits for both ends, not just the timed one, since both coroutines use references to done and
  // p.
  run_until(io, done, 2);
  return took;
}

// Mirrors yamux_round_trips step by step, with the same sizes, order and timing points, so that
// the ratio shows only the multiplexer's cost. A change to one belongs in the other too.
Clock::duration tcp_round_trips(asio::io_context& io, tcp::socket& a, tcp::socket& b, std::size_t n) {
  int done = 0;
  Clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(call_bytes);
        for (std::size_t i = 0; i < n; ++i) {
          co_await asio::async_read(b, asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_write(b, asio::buffer(buf), asio::use_awaitable);
        }
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(call_bytes, 7);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
          co_await asio::async_write(a, asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_read(a, asio::buffer(buf), asio::use_awaitable);
        }
        took = Clock::now() - start;
        ++done;
      },
      asio::detached);
  run_until(io, done, 2);
  return took;
}

void BM_CallRoundTrip(benchmark::State& state) {
  asio::io_context io;
  auto p = yamux_pair(io);
  auto [a, b] = tcp_pair(io);
  // One benchmark iteration is 200 round trips, and the reported time is for the whole batch. The
  // counters divide it again: a 10 ms batch gives 50 us a round trip.
  constexpr std::size_t batch = 200;
  double yamux_s = 0, tcp_s = 0, yamux_cpu = 0, tcp_cpu = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_s();
    const auto y = yamux_round_trips(io, p, batch);
    // Ends the yamux reading and starts the TCP one, so no CPU time falls between the two.
    const double c1 = thread_cpu_s();
    const auto t = tcp_round_trips(io, a, b, batch);
    yamux_cpu += c1 - c0;
    tcp_cpu += thread_cpu_s() - c1;
    yamux_s += std::chrono::duration<double>(y).count();
    tcp_s += std::chrono::duration<double>(t).count();
    state.SetIterationTime(std::chrono::duration<double>(y).count());  // one batch
  }
  state.counters["yamux_us"] = 1e6 * yamux_s / (batch * state.iterations());
  state.counters["tcp_us"] = 1e6 * tcp_s / (batch * state.iterations());
  state.counters["ratio"] = tcp_s > 0 ? yamux_s / tcp_s : 0;
  state.counters["cpu_ratio"] = tcp_cpu > 0 ? yamux_cpu / tcp_cpu : 0;
  p.client->abort();
  p.server->abort();
}
// With manual time the minimum of 0.5 s counts yamux time only; the TCP batches come on top of it.
BENCHMARK(BM_CallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

// `on_strands`: each end runs on its session's strand, as the call client does; else on the
// context, each operation hopping to the strand.
Clock::duration yamux_bulk(asio::io_context& io, YamuxPair& p, bool on_strands) {
  int done = 0;
  Clock::duration took{};
  // Taken before the coroutines are spawned, unlike in the round trips, so their start is
  // included; tcp_bulk does the same.
  const auto start = Clock::now();
  const auto writer_ex = on_strands ? p.a.get_executor() : asio::any_io_executor(io.get_executor());
  const auto reader_ex = on_strands ? p.b.get_executor() : asio::any_io_executor(io.get_executor());
  asio::co_spawn(
      writer_ex,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(bulk_chunk, 1);
        for (std::size_t sent = 0; sent < bulk_total; sent += bulk_chunk) (void)co_await p.a.write_all(asio::buffer(buf));
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      reader_ex,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(bulk_chunk);
        std::size_t got = 0;
        while (got < bulk_total) {
          auto n = co_await p.b.read_some(asio::buffer(buf));
          // A failed or empty read ends the loop, and done is still raised, so run_until does not
          // wait for bytes that will not come.
          if (!n || *n == 0) break;
          got += *n;
        }
        // The reader stops the clock, because a finished write does not yet mean that the data has
        // arrived.
        took = Clock::now() - start;
        ++done;
      },
      asio::detached);
  run_until(io, done, 2);
  return took;
}

// The plain TCP counterpart of yamux_bulk, with the same chunks and the same start and stop
// points. Both its ends run directly on the context.
Clock::duration tcp_bulk(asio::io_context& io, tcp::socket& a, tcp::socket& b) {
  int done = 0;
  Clock::duration took{};
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(bulk_chunk, 1);
        for (std::size_t sent = 0; sent < bulk_total; sent += bulk_chunk)
          co_await asio::async_write(a, asio::buffer(buf), asio::use_awaitable);
        ++done;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(bulk_chunk);
        std::size_t got = 0;
        while (got < bulk_total) got += co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
        took = Clock::now() - start;
        ++done;
      },
      asio::detached);
  run_until(io, done, 2);
  return took;
}

void BM_StreamThroughput(benchmark::State& state) {
  asio::io_context io;
  auto p = yamux_pair(io);
  auto [a, b] = tcp_pair(io);
  double yamux_s = 0, tcp_s = 0, yamux_cpu = 0, tcp_cpu = 0;
  // Swapped after every iteration, so that in 40 iterations each side goes first 20 times and
  // neither gains from its position.
  bool yamux_first = true;
  // Shared by both positions in the loop, so the CPU time is added up the same way whichever side
  // goes first.
  auto timed_yamux = [&] {
    const double c0 = thread_cpu_s();
    const auto took = yamux_bulk(io, p, state.range(0) != 0);
    yamux_cpu += thread_cpu_s() - c0;
    return took;
  };
  for (auto _ : state) {
    Clock::duration y{}, t{};
    if (yamux_first) y = timed_yamux();
    const double c0 = thread_cpu_s();
    t = tcp_bulk(io, a, b);
    tcp_cpu += thread_cpu_s() - c0;
    if (!yamux_first) y = timed_yamux();
    yamux_first = !yamux_first;
    yamux_s += std::chrono::duration<double>(y).count();
    tcp_s += std::chrono::duration<double>(t).count();
    state.SetIterationTime(std::chrono::duration<double>(y).count());
  }
  // The library divides these bytes by the manual time, so its own rate is that of yamux alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bulk_total));
  // Each iteration moves 4 MiB: 40 iterations are 160 MiB, and 0.5 s of yamux time would give 320
  // MiB/s.
  state.counters["yamux_MiB_s"] = state.iterations() * (bulk_total / 1048576.0) / yamux_s;
  state.counters["tcp_MiB_s"] = state.iterations() * (bulk_total / 1048576.0) / tcp_s;
  // A ratio of times, not of rates: 2 means that yamux took twice as long as TCP.
  state.counters["ratio"] = tcp_s > 0 ? yamux_s / tcp_s : 0;
  state.counters["cpu_ratio"] = tcp_cpu > 0 ? yamux_cpu / tcp_cpu : 0;
  p.client->abort();
  p.server->abort();
}
// Argument 0: the ends on the context; 1: on their sessions' strands.
BENCHMARK(BM_StreamThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Arg(0)->Arg(1);

}  // namespace corvane::bench::yamux_bench
