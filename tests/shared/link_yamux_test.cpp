/*
 * Checks the Yamux session and its header code over loopback TCP, with two sessions facing each
 * other or with one session facing a bare socket on which the test reads and writes frames itself.
 * A detached coroutine usually runs run() and stores its outcome in a shared result, while the
 * test body is a coroutine that run_task drives to its end. The session makes progress only while
 * the io_context runs, so bodies wait for the outcome before leaving. Inside them the checks are
 * EXPECT with co_return, since the ASSERT macros use a plain return, which a coroutine does not
 * allow.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <numeric>

#include "shared/link_support.hpp"
#include "shared/yamux.hpp"

namespace corvane::shared {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using yamux::FrameType;
namespace flag = yamux::flag;

// Only the role differs from the defaults. The other side uses device_link_config(), which acts as
// the client and so opens streams with odd ids.
YamuxConfig server_config() {
  YamuxConfig c;
  c.role = YamuxRole::server;
  return c;
}

struct SessionPair {
  std::shared_ptr<YamuxSession> client;
  std::shared_ptr<YamuxSession> server;
};

// A socket that reads only by waiting, as a TLS stream does.
class WaitingReads final : public ByteStream {
 public:
  explicit WaitingReads(tcp::socket s) : inner_(std::move(s)) {}
  // Only the five operations overridden here are forwarded. Any other virtual of ByteStream keeps
  // the base's behaviour even where AsioByteStream has its own, and that is the whole difference
  // from the bare stream.
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer b) override { return inner_.read_some(b); }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> b) override {
    return inner_.write_all(b);
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  void close() override { inner_.close(); }

 private:
  AsioByteStream<tcp::socket> inner_;
};

// Lets the same transfer run over either way of reading: the wrapper when waiting_reads is set,
// the plain stream otherwise.
std::unique_ptr<ByteStream> byte_stream(tcp::socket s, bool waiting_reads) {
  if (waiting_reads) return std::make_unique<WaitingReads>(std::move(s));
  return make_byte_stream(std::move(s));
}

// Neither run() is started here; the caller hands both sessions to drive(). The io_context must
// outlive the returned pair, whose sockets use its executor.
SessionPair make_sessions(asio::io_context& io, bool client_waits = false, bool server_waits = false) {
  auto pair = make_tcp_pair(io.get_executor());
  return {YamuxSession::create(byte_stream(std::move(pair.client), client_waits), device_link_config()),
          YamuxSession::create(byte_stream(std::move(pair.server), server_waits), server_config())};
}

// Drives a session in the background; the result lands in `out`.
void drive(std::shared_ptr<YamuxSession> s, std::shared_ptr<std::optional<std::expected<void, YamuxError>>> out) {
  // The closure holds copies of both pointers and co_spawn keeps it until the coroutine ends, so
  // session and result stay alive even if the caller drops its own handles.
  asio::co_spawn(
      s->get_executor(),
      [s, out]() -> asio::awaitable<void> { *out = co_await s->run(); }, asio::detached);
}

using RunResult = std::shared_ptr<std::optional<std::expected<void, YamuxError>>>;
// The optional is empty until run() returns, which tells a running session from one that ended. In
// `**result` the first star passes the shared_ptr and the second the optional, leaving the
// expected, which is true for a clean end.
RunResult new_result() { return std::make_shared<std::optional<std::expected<void, YamuxError>>>(); }

TEST(LinkYamuxHeader, RoundTripsBigEndianFields) {
  // Distinct bytes in the multi-byte fields make a swapped order show: the id 0x01020304 must go
  // out as 1, 2, 3, 4, and syn with ack gives the flags 0x0003, sent as 0, 3.
  yamux::FrameHeader h{0, FrameType::window_update, flag::syn | flag::ack, 0x01020304, 0xA0B0C0D0};
  auto b = yamux::encode_header(h);
  EXPECT_EQ((std::vector<std::uint8_t>(b.begin(), b.end())),
            (std::vector<std::uint8_t>{0, 1, 0, 3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  auto back = yamux::decode_header(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(LinkYamuxHeader, RejectsUnknownVersionAndType) {
  struct Case {
    std::uint8_t version, type;
    const char* error;
  };
  // Each case breaks one field and keeps the other valid. 4 is the first value past the known
  // types 0 to 3, and 255 is the largest a byte holds.
  for (auto c : {Case{1, 0, "unsupported yamux version 1"}, Case{0, 4, "unknown yamux frame type 4"},
                 Case{0, 255, "unknown yamux frame type 255"}}) {
    // Naming two of the twelve elements sets version and type and zeroes the other ten, so nothing
    // else in the header can be the cause of the refusal.
    std::array<std::uint8_t, 12> b{c.version, c.type};
    auto r = yamux::decode_header(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  for (std::uint8_t t = 0; t <= 3; ++t) {
    std::array<std::uint8_t, 12> b{0, t};
    EXPECT_TRUE(yamux::decode_header(b));
  }
}

// What a write that the socket took only in part leaves for the rest of it.
TEST(LinkYamuxHeader, SkippedBytesLeaveTheRestOfTheGatheredWrite) {
  const std::array<std::uint8_t, 12> header{};
  const std::vector<std::uint8_t> body(30);
  const std::vector<std::uint8_t> tail(5);
  struct Case {
    std::size_t skip;
    std::vector<std::size_t> left;  // sizes of the buffers left
  };
  // The buffers hold 12, 30 and 5 bytes, 47 in all. Skipping 7 leaves 5 of the header; skipping 12
  // ends right on an edge, and the used-up buffer must vanish, not stay with size 0; skipping 41
  // takes the header and 29 body bytes, leaving 1.
  const Case cases[] = {
      {0, {12, 30, 5}}, {7, {5, 30, 5}}, {12, {30, 5}}, {41, {1, 5}}, {42, {5}}, {46, {1}}, {47, {}},
  };
  for (const auto& c : cases) {
    const std::array<asio::const_buffer, 3> whole{asio::buffer(header), asio::buffer(body), asio::buffer(tail)};
    // skip_bytes gets a copy that it may change, so `whole` keeps the original ends for the
    // comparison below.
    auto pieces = whole;
    const auto rest = skip_bytes(pieces, c.skip);
    std::vector<std::size_t> sizes;
    for (const auto& b : rest) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.left) << c.skip;
    if (!rest.empty()) {
      // The first buffer left ends where its original ended.
      const auto* end = static_cast<const std::uint8_t*>(rest.front().data()) + rest.front().size();
      // What is left comes from the end of the list, so its first buffer came from index 3 -
      // rest.size(): after skipping 7 three are left and the index is 0, after skipping 41 two are
      // left and it is 1.
      const auto& from = whole[3 - rest.size()];
      EXPECT_EQ(end, static_cast<const std::uint8_t*>(from.data()) + from.size()) << c.skip;
    }
  }
}

TEST(LinkYamux, ClientStreamsTakeOddIdsAndCarryDataBothWays) {
  asio::io_context io;
  auto [client, server] = make_sessions(io);
  auto cr = new_result(), sr = new_result();
  drive(client, cr);
  drive(server, sr);
  // The closure is a temporary that is called at once. Its captures stay valid because run_task
  // blocks inside the same full expression until the coroutine is done.
  run_task(io, [&]() -> asio::awaitable<void> {
    auto a = co_await client->open_stream();
    auto b = co_await client->open_stream();
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 3u);
    EXPECT_TRUE(co_await a->write_all(asio::buffer(std::string_view("hello"))));
    EXPECT_TRUE(co_await b->write_all(asio::buffer(std::string_view("world"))));
    auto sa = co_await server->accept();
    auto sb = co_await server->accept();
    EXPECT_EQ(sa->id(), 1u);
    EXPECT_EQ(sb->id(), 3u);
    std::array<char, 5> buf{};
    // Stream 3 is read first although stream 1 got its data earlier: an unread body on one stream
    // must not hold up another.
    EXPECT_TRUE(co_await sb->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 5), "world");
    EXPECT_TRUE(co_await sa->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 5), "hello");
    EXPECT_TRUE(co_await sa->write_all(asio::buffer(std::string_view("back!"))));
    EXPECT_TRUE(co_await a->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 5), "back!");
    auto closed = co_await client->close();
    EXPECT_TRUE(closed);
  }());
  // Only the client's result is checked, as it is the client that closed. run_task has stopped the
  // io_context, so a result missing here could not arrive later.
  ASSERT_TRUE(cr->has_value());
  EXPECT_TRUE(**cr);
}

TEST(LinkYamux, TransfersMoreThanTheWindowFromOtherThreads) {
  struct Case {
    const char* name;
    bool client_waits;  // the client's byte stream reads only by waiting
    bool server_waits;
  };
  const std::vector<Case> cases = {
      {"both read without waiting", false, false},
      {"the sender's stream reads only by waiting", true, false},
      {"the receiver's stream reads only by waiting", false, true},
  };
  // Twelve times the 256 KiB stream window and 17 bytes more, so the sender depends on repeated
  // grants and the last frame is a short one.
  constexpr std::size_t size = 3 * 1024 * 1024 + 17;
  std::vector<std::uint8_t> data(size);
  // The uint8_t start value wraps after 255, so the data repeats 0 to 255.
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four threads; callers run outside the session's strand.
    asio::io_context io;
    auto [client, server] = make_sessions(io, c.client_waits, c.server_waits);
    auto cr = new_result(), sr = new_result();
    drive(client, cr);
    drive(server, sr);
    run_task(
        io,
        [&]() -> asio::awaitable<void> {
          auto a = co_await client->open_stream();
          if (!a) {
            ADD_FAILURE() << a.error().message;
            co_return;
          }
          // The reader stops only at a read of 0 or an error, so the stream has to be closed after
          // the last byte. Without that the reader would wait until the guard in run_task stops
          // everything.
          auto writer = [&]() -> asio::awaitable<bool> {
            auto w = co_await a->write_all(asio::buffer(data));
            auto closed = co_await a->close();
            co_return w && closed;
          };
          auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto s = co_await server->accept();
            std::vector<std::uint8_t> got;
            if (!s) co_return got;
            std::vector<std::uint8_t> buf(100000);
            for (;;) {
              auto n = co_await s->read_some(asio::buffer(buf));
              if (!n || *n == 0) break;
              got.insert(got.end(), buf.begin(), buf.begin() + *n);
            }
            co_return got;
          };
          // Both have to run together: the data is larger than the window, so a writer awaited
          // alone would stall for grants that only reading brings. The result holds the writer's
          // bool and the reader's bytes.
          auto [ok, got] = co_await (writer() && reader());
          EXPECT_TRUE(ok);
          EXPECT_EQ(got.size(), data.size());
          EXPECT_TRUE(got == data);
          client->abort();
        }(),
        4);
  }
}

// ---- against a raw peer -----------------------------------------------------------------

struct RawPeer {
  // Declared first and so destroyed last, since the session and the peer socket both use its
  // executor.
  asio::io_context io;
  std::shared_ptr<YamuxSession> session;
  tcp::socket peer{io};
  RunResult result = new_result();

  // The peer socket starts out unopened and takes over the accepted end by move. drive() only
  // queues run(); nothing is exchanged until run_task runs io.
  explicit RawPeer(YamuxConfig config = device_link_config()) {
    auto pair = make_tcp_pair(io.get_executor());
    session = YamuxSession::create(make_byte_stream(std::move(pair.client)), config);
    peer = std::move(pair.server);
    drive(session, result);
  }
  // Reads frames until one matches, skipping window updates the session sends on its own.
  asio::awaitable<std::optional<RawFrame>> next(FrameType type) {
    // Frames of other types are read and dropped, so a test that needs them must ask for them
    // first. The loop also ends with nullopt, at the end of the stream or on a header that does
    // not decode.
    for (;;) {
      auto f = co_await read_raw_frame(peer);
      if (!f || f->header.type == type) co_return f;
    }
  }
  // Polls each millisecond without a limit of its own. If run() never ends, the 30-second guard in
  // run_task is what stops the wait. Bodies call this before reading the result, which would
  // otherwise be an empty optional.
  asio::awaitable<void> wait_end() {
    while (!result->has_value()) {
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

TEST(LinkYamux, ProtocolViolationsEndTheSessionWithProtocolErrorGoAway) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // The raw peer plays the server, so the streams it opens have even ids.
  auto syn = raw_frame(FrameType::window_update, flag::syn, 2, 0);
  auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // raw_frame fills in the right version and takes its type from the enum, so the bad values are
  // patched into the encoded bytes: byte 1 is the type, byte 0 the version.
  std::vector<std::uint8_t> unknown_type = raw_frame(FrameType::data, 0, 2, 0);
  unknown_type[1] = 7;
  std::vector<std::uint8_t> bad_version = raw_frame(FrameType::ping, flag::syn, 0, 1);
  bad_version[0] = 1;
  // A window is 262144 bytes. 200000 fit and 70000 more make 270000, so the overrun comes from the
  // sum while each frame alone would pass. The length 0xFFFFFFFF must be refused on the header
  // alone, as no body follows it. Stream 5 is odd, which is the parity of the session under test.
  const std::vector<Case> cases = {
      {"unknown frame type", unknown_type, "yamux protocol error: unknown yamux frame type 7"},
      {"unknown version", bad_version, "yamux protocol error: unsupported yamux version 1"},
      {"frame length beyond bound", raw_frame(FrameType::data, 0, 2, 0xFFFFFFFF),
       "yamux protocol error: data frame of 4294967295 bytes exceeds the receive window"},
      {"more than the window",
       cat(cat(syn, raw_frame(FrameType::data, 0, 2, 200000, std::vector<std::uint8_t>(200000))),
           raw_frame(FrameType::data, 0, 2, 70000, std::vector<std::uint8_t>(70000))),
       "yamux protocol error: peer exceeded the stream receive window"},
      {"odd id from the server", raw_frame(FrameType::window_update, flag::syn, 5, 0),
       "yamux protocol error: peer opened stream 5 with our parity"},
      {"second SYN", cat(syn, syn), "yamux protocol error: second SYN for stream 2"},
      {"stream frame on stream 0", raw_frame(FrameType::data, 0, 0, 0),
       "yamux protocol error: stream frame on stream 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    run_task(p.io, [&]() -> asio::awaitable<void> {
      co_await write_raw(p.peer, c.bytes);
      auto f = co_await p.next(FrameType::go_away);
      EXPECT_TRUE(f);
      if (f) { EXPECT_EQ(f->header.length, 1u); }  // protocol error
      // The go-away can reach the peer before run() has returned, so seeing the frame does not yet
      // mean that the result is set.
      co_await p.wait_end();
    }());
    ASSERT_TRUE(p.result->has_value());
    ASSERT_FALSE(**p.result);
    EXPECT_EQ((*p.result)->error().kind, YamuxError::Kind::protocol);
    EXPECT_EQ((*p.result)->error().message, c.error);
  }
}

TEST(LinkYamux, AnswersPingWithTheSameValue) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    // A ping has no body and carries its value in the length field, which is why the answer is
    // checked through header.length.
    co_await write_raw(p.peer, raw_frame(FrameType::ping, flag::syn, 0, 0xDEADBEEF));
    auto f = co_await p.next(FrameType::ping);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_TRUE(f->header.has(flag::ack));
      EXPECT_EQ(f->header.length, 0xDEADBEEFu);
    }
    p.session->abort();
    co_await p.wait_end();
  }());
}

TEST(LinkYamux, SplitsLargeWritesAndWaitsForTheWindow) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.session->open_stream();
    auto syn = co_await p.next(FrameType::window_update);
    EXPECT_TRUE(syn && syn->header.has(flag::syn) && syn->header.stream_id == 1);
    std::vector<std::uint8_t> big(300 * 1024, 7);
    // Set only once write_all has finished as a whole, so false means that the writer is still
    // held back.
    bool written = false;
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps the closure for
    // as long as the detached coroutine runs.
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await s->write_all(asio::buffer(big));
          written = r.has_value();
        },
        asio::detached);
    std::size_t got = 0;
    // Stops at exactly one window, 262144 of the 307200 bytes. Waiting for one more data frame
    // would hang, because the session may send nothing further before the peer grants more.
    while (got < 256 * 1024) {
      auto f = co_await p.next(FrameType::data);
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_LE(f->header.length, 16384u);
      got += f->header.length;
    }
    EXPECT_EQ(got, 256u * 1024);
    EXPECT_FALSE(written);  // the window is used up
    // 307200 - 262144 leaves 45056 bytes, less than the 65536 granted, so this one update is
    // enough to finish the write.
    co_await write_raw(p.peer, raw_frame(FrameType::window_update, 0, 1, 64 * 1024));
    while (got < big.size()) {
      auto f = co_await p.next(FrameType::data);
      if (!f) break;
      got += f->header.length;
    }
    EXPECT_EQ(got, big.size());
    p.session->abort();
    // Waiting suspends this coroutine, which lets the spawned writer resume and set `written`
    // before it is checked.
    co_await p.wait_end();
    EXPECT_TRUE(written);
  }());
}

TEST(LinkYamux, GrantsWindowAsTheReaderConsumes) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.session->open_stream();
    (void)co_await p.next(FrameType::window_update);  // SYN
    // The ACK has length 0, so it accepts the stream without adding to what the session may send.
    co_await write_raw(p.peer, raw_frame(FrameType::window_update, flag::ack, 1, 0));
    // Exactly one window, so after this frame the peer has no credit left and depends on the grant
    // checked below.
    std::vector<std::uint8_t> chunk(256 * 1024, 1);
    co_await write_raw(p.peer, raw_frame(FrameType::data, 0, 1, chunk.size(), chunk));
    std::vector<std::uint8_t> buf(chunk.size());
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    // The reader has taken all 262144 bytes, so the first update after the SYN has to give the
    // whole window back in one grant.
    auto wu = co_await p.next(FrameType::window_update);
    EXPECT_TRUE(wu);
    if (wu) { EXPECT_EQ(wu->header.length, 256u * 1024); }
    // The window is back: another full window is accepted.
    co_await write_raw(p.peer, raw_frame(FrameType::data, 0, 1, chunk.size(), chunk));
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    p.session->abort();
    co_await p.wait_end();
  }());
}

// The peer counts every grant it sees and sends as far as they reach.
TEST(LinkYamux, BusyStreamsGrowWithinTheConnectionWindow) {
  constexpr std::uint32_t window = yamux::initial_stream_window;
  constexpr std::size_t total = 4 * 1024 * 1024;
  constexpr std::size_t chunk = 64 * 1024;
  for (const int busy : {1, 2}) {
    SCOPED_TRACE(busy);
    YamuxConfig config = device_link_config();
    config.max_streams = 2;
    // Each of the two allowed streams may need its first window, which leaves one of the three
    // spare. A single busy stream can grow into it; with two busy streams the total must still
    // stay within three.
    config.connection_receive_window = 3 * window;  // room for one stream to double
    RawPeer p(config);
    run_task(p.io, [&]() -> asio::awaitable<void> {
      std::vector<YamuxStream> streams;
      std::map<std::uint32_t, std::int64_t> credit;  // what the peer may still send
      for (int i = 0; i < busy; ++i) {
        auto s = co_await p.session->open_stream();
        auto syn = co_await p.next(FrameType::window_update);
        EXPECT_TRUE(s && syn);
        if (!s || !syn) co_return;
        // The SYN is itself a window update and may already raise the window through its length,
        // so the starting credit is the first window plus that length.
        credit[s->id()] = window + syn->header.length;
        co_await write_raw(p.peer, raw_frame(FrameType::window_update, flag::ack, s->id(), 0));
        streams.push_back(std::move(*s));
      }
      int readers_done = 0;
      // The vector is complete by now. The readers keep references to its elements, which adding
      // another stream would invalidate if the vector had to reallocate.
      for (auto& s : streams) {
        asio::co_spawn(
            p.io,
            [&]() -> asio::awaitable<void> {
              std::vector<std::uint8_t> buf(chunk);
              std::size_t got = 0;
              while (got < total) {
                auto r = co_await s.read_some(asio::buffer(buf));
                if (!r || *r == 0) break;
                got += *r;
              }
              EXPECT_EQ(got, total);
              ++readers_done;
            },
            asio::detached);
      }
      std::int64_t most_outstanding = 0;
      std::uint32_t largest_grant = 0;
      // A timer that never expires serves as a signal: the coroutine below cancels it to wake the
      // sending loop whenever a grant arrives.
      asio::steady_timer granted(p.io, asio::steady_timer::time_point::max());
      asio::co_spawn(
          p.io,
          [&]() -> asio::awaitable<void> {
            while (auto f = co_await read_raw_frame(p.peer)) {
              // Without the contains() check, credit[] would add an entry for an unknown id, and
              // the sending loop would then start sending on it.
              if (f->header.type != FrameType::window_update || !credit.contains(f->header.stream_id)) continue;
              credit[f->header.stream_id] += f->header.length;
              largest_grant = std::max(largest_grant, f->header.length);
              // After the setup, credit goes up only here, so adding it up right after each grant
              // catches every peak.
              std::int64_t sum = 0;
              for (const auto& [id, c] : credit) sum += c;
              most_outstanding = std::max(most_outstanding, sum);
              granted.cancel();
            }
          },
          asio::detached);
      std::map<std::uint32_t, std::size_t> sent;
      const std::vector<std::uint8_t> body(chunk, 5);
      for (;;) {
        bool more = false, wrote = false;
        // This loop and the grant reader share `credit` without a lock. run_task uses a single
        // thread here, so they can switch only at a co_await.
        for (auto& [id, c] : credit) {
          const auto left = total - sent[id];
          more |= left > 0;
          if (left == 0 || c == 0) continue;
          // With 262144 of credit and plenty left to send, n is the chunk of 65536, and four such
          // frames use the credit up. As n never exceeds c, the credit cannot go negative, which
          // the cast to size_t relies on.
          const auto n = std::min({left, chunk, static_cast<std::size_t>(c)});
          co_await write_raw(p.peer, raw_frame(FrameType::data, 0, id, static_cast<std::uint32_t>(n),
                                               std::vector<std::uint8_t>(body.begin(), body.begin() + n)));
          c -= static_cast<std::int64_t>(n);
          sent[id] += n;
          wrote = true;
        }
        if (!more) break;
        // Writing is the only co_await in the pass above, so when nothing was written no grant can
        // have slipped in between the look at the credit and this wait. That matters because a
        // cancel with nobody waiting is not remembered. as_tuple turns the cancellation into a
        // value instead of an exception.
        if (!wrote) {
          granted.expires_at(asio::steady_timer::time_point::max());
          (void)co_await granted.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }
      // The last bytes may still be unread when sending is done. The readers also use streams and
      // a counter that belong to this coroutine, so they have to finish before it ends.
      EXPECT_TRUE(co_await eventually([&] { return readers_done == busy; }));
      EXPECT_LE(most_outstanding, std::int64_t{3} * window);
      // Without growth a grant never reaches a whole first window.
      EXPECT_GT(largest_grant, window);
      EXPECT_FALSE(p.result->has_value());  // the session never saw the peer overrun it
      p.session->abort();
      co_await p.wait_end();
    }());
  }
}

TEST(LinkYamux, GoAwayNormalEndsCleanlyAndBufferedDataStaysReadable) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.session->open_stream();
    (void)co_await p.next(FrameType::window_update);
    co_await write_raw(p.peer, raw_frame(FrameType::data, flag::ack, 1, 4, bytes_of("tail")));
    co_await write_raw(p.peer, raw_frame(FrameType::go_away, 0, 0, 0));
    // A go-away stops new streams only; the session ends when the peer closes the connection.
    co_await write_raw(p.peer, raw_frame(FrameType::data, 0, 1, 4, bytes_of("more")));
    // Only the sending side is shut, which the session sees as an end of stream. A full close with
    // received bytes still unread could reset the connection instead.
    p.peer.shutdown(tcp::socket::shutdown_send);
    co_await p.wait_end();
    std::array<char, 4> buf{};
    // run() has already ended here, so both bodies must come from what the stream had buffered.
    // Only when they are used up does a read return 0, and a write fails.
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 4), "tail");
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 4), "more");
    auto eof = co_await s->read_some(asio::buffer(buf));
    EXPECT_TRUE(eof && *eof == 0);
    auto w = co_await s->write_all(asio::buffer(buf));
    EXPECT_FALSE(w);
  }());
  ASSERT_TRUE(p.result->has_value());
  EXPECT_TRUE(**p.result);
}

TEST(LinkYamux, EndOfStreamBetweenFramesIsCleanInsideAFrameIsAnError) {
  {
    RawPeer p;
    run_task(p.io, [&]() -> asio::awaitable<void> {
      p.peer.close();
      co_await p.wait_end();
    }());
    EXPECT_TRUE(**p.result);
  }
  {
    RawPeer p;
    run_task(p.io, [&]() -> asio::awaitable<void> {
      auto half = raw_frame(FrameType::ping, flag::syn, 0, 1);
      // 7 of the 12 header bytes, so the connection ends inside a header, not between two frames.
      half.resize(7);
      co_await write_raw(p.peer, half);
      p.peer.shutdown(tcp::socket::shutdown_send);
      co_await p.wait_end();
    }());
    ASSERT_FALSE(**p.result);
    EXPECT_EQ((*p.result)->error().kind, YamuxError::Kind::unexpected_eof);
    EXPECT_EQ((*p.result)->error().message, "unexpected end of file");
  }
}

TEST(LinkYamux, ConnectionResetCarriesTheSystemText) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    p.peer.set_option(asio::socket_base::linger(true, 0));  // RST on close
    p.peer.close();
    co_await p.wait_end();
  }());
  ASSERT_FALSE(**p.result);
  EXPECT_EQ((*p.result)->error().kind, YamuxError::Kind::io);
  // This is the system's own text for ECONNRESET, so the expected string depends on the platform.
  EXPECT_EQ((*p.result)->error().message, "Connection reset by peer");
}

TEST(LinkYamux, FinEndsReadsAndRstFailsThem) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto a = co_await p.session->open_stream();
    auto b = co_await p.session->open_stream();
    // Streams 1 and 3 are a and b, by their order of opening. The FIN comes with two bytes: the
    // first read must return those two, and only the second reports the end.
    co_await write_raw(p.peer, raw_frame(FrameType::data, flag::ack | flag::fin, 1, 2, bytes_of("ok")));
    co_await write_raw(p.peer, raw_frame(FrameType::window_update, flag::rst, 3, 0));
    std::array<char, 8> buf{};
    auto n = co_await a->read_some(asio::buffer(buf));
    EXPECT_TRUE(n && *n == 2);
    auto eof = co_await a->read_some(asio::buffer(buf));
    EXPECT_TRUE(eof && *eof == 0);
    // Half-closed by the peer: we may still write.
    EXPECT_TRUE(co_await a->write_all(asio::buffer(std::string_view("x"))));
    auto r = co_await b->read_some(asio::buffer(buf));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().kind, YamuxError::Kind::stream_reset); }
    p.session->abort();
    co_await p.wait_end();
  }());
}

TEST(LinkYamux, DroppedHandlesAndRefusedInboundStreamsAreReset) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    {
      // Leaving this block destroys the only handle while the stream is still open, and that alone
      // must send the RST read next.
      auto s = co_await p.session->open_stream();
      auto syn = co_await p.next(FrameType::window_update);
      EXPECT_TRUE(syn && syn->header.has(flag::syn));
    }
    auto rst = co_await p.next(FrameType::window_update);
    EXPECT_TRUE(rst && rst->header.has(flag::rst) && rst->header.stream_id == 1);

    // The device opens a stream; the console accepts and drops it.
    co_await write_raw(p.peer, raw_frame(FrameType::window_update, flag::syn, 2, 0));
    {
      auto in = co_await p.session->accept();
      EXPECT_TRUE(in);
      if (in) { EXPECT_EQ(in->id(), 2u); }
    }
    // The stream was accepted and dropped in quick succession, yet the peer must see the ACK first
    // and the RST after it.
    auto ack = co_await p.next(FrameType::window_update);
    EXPECT_TRUE(ack && ack->header.has(flag::ack) && ack->header.stream_id == 2);
    auto rst2 = co_await p.next(FrameType::window_update);
    EXPECT_TRUE(rst2 && rst2->header.has(flag::rst) && rst2->header.stream_id == 2);
    p.session->abort();
    co_await p.wait_end();
  }());
}

TEST(LinkYamux, InboundBeyondTheBacklogIsResetNotQueued) {
  auto config = device_link_config();
  config.accept_backlog = 2;
  RawPeer p(config);
  run_task(p.io, [&]() -> asio::awaitable<void> {
    // Nobody calls accept(), so streams 2 and 4 fill the backlog of two and stream 6 is the one to
    // be refused.
    for (std::uint32_t id : {2u, 4u, 6u})
      co_await write_raw(p.peer, raw_frame(FrameType::window_update, flag::syn, id, 0));
    int acks = 0;
    std::uint32_t reset_id = 0;
    // Runs until both ACKs and the reset are in, whatever their order. If the connection ends
    // early it stops, and the checks below report what is missing.
    while (acks < 2 || reset_id == 0) {
      auto f = co_await p.next(FrameType::window_update);
      if (!f) break;
      if (f->header.has(flag::ack)) ++acks;
      if (f->header.has(flag::rst)) reset_id = f->header.stream_id;
    }
    EXPECT_EQ(acks, 2);
    EXPECT_EQ(reset_id, 6u);
    p.session->abort();
    co_await p.wait_end();
  }());
}

TEST(LinkYamux, StreamLimitRefusesTheNextOpen) {
  auto config = device_link_config();
  config.max_streams = 3;
  RawPeer p(config);
  run_task(p.io, [&]() -> asio::awaitable<void> {
    // Keeps the handles alive. A dropped handle resets its stream, and then the limit might not be
    // reached by the fourth open.
    std::vector<YamuxStream> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await p.session->open_stream();
      EXPECT_TRUE(s);
      if (s) open.push_back(std::move(*s));
    }
    auto extra = co_await p.session->open_stream();
    EXPECT_FALSE(extra);
    if (!extra) { EXPECT_EQ(extra.error().kind, YamuxError::Kind::stream_limit); }
    if (!extra) { EXPECT_EQ(extra.error().message, "maximum number of streams reached"); }
    p.session->abort();
    co_await p.wait_end();
  }());
}

TEST(LinkYamux, CancellingRunAbortsAndPendingReadsFail) {
  asio::io_context io;
  auto pair = make_tcp_pair(io.get_executor());
  // No RawPeer here, because its constructor already drives run(); this test has to call run()
  // itself to be able to cancel it.
  auto session = YamuxSession::create(make_byte_stream(std::move(pair.client)), device_link_config());
  run_task(io, [&]() -> asio::awaitable<void> {
    auto s = co_await session->open_stream();
    std::array<char, 4> buf{};
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    // The timer wins; run() is cancelled, which aborts the session.
    auto r = co_await (session->run() || t.async_wait(asio::use_awaitable));
    // The index names the operand that finished first: 0 would be run(), 1 is the timer.
    EXPECT_EQ(r.index(), 1u);
    auto read = co_await s->read_some(asio::buffer(buf));
    EXPECT_FALSE(read);
    if (!read) { EXPECT_EQ(read.error().kind, YamuxError::Kind::aborted); }
    // The peer sees the connection go.
    auto f = co_await read_raw_frame(pair.server);  // SYN
    // The SYN went out while run() was still going and waits in the peer's receive buffer, so it
    // is read first; only the next read finds the end.
    auto end = co_await read_raw_frame(pair.server);
    EXPECT_FALSE(end);
  }());
}

TEST(LinkYamux, CancelledReadLeavesTheStreamUsable) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.session->open_stream();
    std::array<char, 4> buf{};
    asio::steady_timer t(p.io, std::chrono::milliseconds(10));
    // The timer wins after 10 ms and the read is cancelled. The data is sent only after that, so
    // all four bytes must reach the next read and none may be lost to the cancelled one.
    auto r = co_await (s->read_some(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    co_await write_raw(p.peer, raw_frame(FrameType::data, flag::ack, 1, 4, bytes_of("late")));
    EXPECT_TRUE(co_await s->read_exact(asio::buffer(buf)));
    EXPECT_EQ(std::string(buf.data(), 4), "late");
    p.session->abort();
    co_await p.wait_end();
  }());
}

}  // namespace
}  // namespace corvane::shared

namespace corvane::shared {
namespace {
using namespace test;
TEST(LinkYamux, OrderlyCloseSendsGoAwayAndEndsWhenThePeerCloses) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    // This body waits in close(), which is to end when the peer closes, so the peer's part needs a
    // coroutine of its own. It checks for code 0, the normal go-away, before closing.
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto f = co_await p.next(yamux::FrameType::go_away);
          EXPECT_TRUE(f);
          if (f) { EXPECT_EQ(f->header.length, 0u); }
          p.peer.close();
        },
        asio::detached);
    auto r = co_await p.session->close();
    EXPECT_TRUE(r);
  }());
}
}  // namespace
}  // namespace corvane::shared
namespace corvane::shared {
namespace {
using namespace test;
TEST(LinkYamux, PendingReadSeesTheCleanEnd) {
  RawPeer p;
  run_task(p.io, [&]() -> asio::awaitable<void> {
    auto s = co_await p.session->open_stream();
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          // The delay lets read_some below get into its wait first. Without it the end could
          // already be there when the read starts, which is not the case meant here.
          asio::steady_timer t(p.io, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
          p.peer.shutdown(tcp::socket::shutdown_send);
        },
        asio::detached);
    std::array<char, 4> buf{};
    auto r = co_await s->read_some(asio::buffer(buf));
    // A clean end is a successful read of 0 bytes. The text is built only if the check fails, and
    // it reads error() only when there is one.
    EXPECT_TRUE(r && *r == 0) << (r ? std::string("bytes") : r.error().message);
  }());
}
}  // namespace
}  // namespace corvane::shared
namespace corvane::shared {
namespace {
using namespace test;
using yamux::FrameType;
namespace flag = yamux::flag;

// Bodies may go from the socket straight into a waiting reader's buffer, on a guess that the
// next frame is like the last: every way the guess or the reads can fall must still hand each
// stream exactly its bytes, in order.
TEST(LinkYamux, BodiesArriveIntactWhateverTheFramesAndReadsLookLike) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> frames;  // body sizes on stream 1, in order
    std::size_t read_size;              // the reader's buffer
    std::size_t write_piece;            // the peer writes its bytes in pieces of this size
    bool between;                       // a frame for stream 3 and a ping after every third frame
    bool fin_last;                      // the last frame carries FIN
  };
  // Larger than any wire sequence built below: 12 frames of 16384 bytes with their 12-byte headers
  // make 196752. A piece of this size therefore sends everything in one write.
  const std::size_t whole = std::size_t{1} << 20;
  // The peer never waits for grants, so the bodies on one stream must stay within its 262144-byte
  // window; the largest case has 12 * 16384 = 196608. A reader of 1000 bytes needs at least 17
  // reads for each body, and one of 21384 has room for a whole body and 5000 bytes of the next.
  const std::vector<Case> cases = {
      {"equal frames", std::vector<std::uint32_t>(12, 16384), 65536, whole, false, false},
      {"equal frames in odd pieces", std::vector<std::uint32_t>(12, 16384), 65536, 7001, false, true},
      {"headers cut across pieces", std::vector<std::uint32_t>(6, 16384), 65536, 16390, false, false},
      {"sizes change", {16384, 16384, 5000, 16384, 16384, 1, 16384, 16384, 16384, 2000, 16384}, 40000, 9000, false,
       true},
      {"other stream and pings between", std::vector<std::uint32_t>(12, 16384), 65536, 3000, true, false},
      {"reader smaller than a frame", std::vector<std::uint32_t>(8, 16384), 1000, whole, false, true},
      {"reader between two frames", std::vector<std::uint32_t>(10, 16384), 16384 + 5000, 20000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    run_task(p.io, [&]() -> asio::awaitable<void> {
      auto one = co_await p.session->open_stream();
      auto three = co_await p.session->open_stream();
      std::vector<std::uint8_t> wire, sent, sent_three;
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        std::vector<std::uint8_t> body(c.frames[i]);
        // `sent` grows only after the body is filled, so its size is the offset at which this
        // frame starts. With equal frames of 16384, frame 0 begins 0, 13, 26 and frame 1 begins 1,
        // 14, 27, so swapped or shifted bodies do not compare equal.
        for (auto& b : body) b = static_cast<std::uint8_t>(sent.size() * 7 + (&b - body.data()) * 13 + i);
        sent.insert(sent.end(), body.begin(), body.end());
        std::uint16_t flags = i == 0 ? flag::ack : 0;
        if (c.fin_last && i + 1 == c.frames.size()) flags |= flag::fin;
        auto f = raw_frame(FrameType::data, flags, 1, c.frames[i], body);
        wire.insert(wire.end(), f.begin(), f.end());
        // With 12 frames this holds after indexes 2, 5, 8 and 11, which gives stream 3 four bodies
        // of 100 bytes.
        if (c.between && i % 3 == 2) {
          std::vector<std::uint8_t> other(100, static_cast<std::uint8_t>(i));
          sent_three.insert(sent_three.end(), other.begin(), other.end());
          // The size is exactly 100 only after the first body for stream 3, so the ACK is sent
          // once, on that stream's first frame.
          auto o = raw_frame(FrameType::data, sent_three.size() == 100 ? flag::ack : 0, 3, 100, other);
          auto ping = raw_frame(FrameType::ping, flag::syn, 0, 7);
          wire.insert(wire.end(), o.begin(), o.end());
          wire.insert(wire.end(), ping.begin(), ping.end());
        }
      }
      auto writer = [&]() -> asio::awaitable<bool> {
        for (std::size_t at = 0; at < wire.size(); at += c.write_piece) {
          const auto end = std::min(wire.size(), at + c.write_piece);
          co_await write_raw(p.peer, std::vector<std::uint8_t>(wire.begin() + at, wire.begin() + end));
          // Lets the reader catch up, so pieces also arrive one by one.
          asio::steady_timer pause(p.io, std::chrono::microseconds(300));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_return true;
      };
      auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> got, buf(c.read_size);
        // Stops by count and not at the end of the stream, because without fin_last no end ever
        // comes and another read would hang.
        while (got.size() < sent.size()) {
          auto n = co_await one->read_some(asio::buffer(buf));
          EXPECT_TRUE(n && *n > 0);
          if (!n || *n == 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
        }
        co_return got;
      };
      // Running both at once lets bodies arrive while a read is already waiting, as well as
      // between two reads.
      auto [wrote, got] = co_await (writer() && reader());
      EXPECT_TRUE(wrote);
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
      std::array<std::uint8_t, 1> more{};
      if (c.fin_last) {
        auto end = co_await one->read_some(asio::buffer(more));
        EXPECT_TRUE(end && *end == 0);
      }
      if (!sent_three.empty()) {
        std::vector<std::uint8_t> other(sent_three.size());
        // Stream 3 is read only after stream 1 is finished, so its bodies had to be kept whole
        // while stream 1 was being read around them.
        EXPECT_TRUE(co_await three->read_exact(asio::buffer(other)));
        EXPECT_TRUE(other == sent_three);
      }
      // A header read from the wrong position would most likely have ended the session with a
      // protocol error, so it must still be running here.
      EXPECT_FALSE(p.session->ended());
      p.session->abort();
      co_await p.wait_end();
    }());
  }
}

}  // namespace
}  // namespace corvane::shared
