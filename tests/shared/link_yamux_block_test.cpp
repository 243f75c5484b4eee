// A session's read blocks are mappings of their own; these tests refuse them, as a system
// out of memory or address space does, through an mmap of this program's own that otherwise
// passes every call to the kernel.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shared/link_support.hpp"
#include "shared/yamux.hpp"

namespace {
constexpr std::size_t read_block_bytes = 256 * 1024;  // the session's read block
std::atomic<bool> refuse_blocks{false};
std::atomic<int> blocks_refused{0};
}  // namespace

extern "C" void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) noexcept {
  if (len == read_block_bytes && (flags & MAP_ANONYMOUS) && refuse_blocks.load()) {
    blocks_refused.fetch_add(1);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}

namespace corvane::shared::read_block_test {
namespace {

using namespace test;

struct RefusedBlocks {
  RefusedBlocks() {
    blocks_refused = 0;
    refuse_blocks = true;
  }
  ~RefusedBlocks() { refuse_blocks = false; }
};

YamuxConfig server_config() {
  YamuxConfig c;
  c.role = YamuxRole::server;
  return c;
}

using RunResult = std::shared_ptr<std::optional<std::expected<void, YamuxError>>>;

void drive(std::shared_ptr<YamuxSession> s, RunResult out) {
  asio::co_spawn(
      s->get_executor(), [s, out]() -> asio::awaitable<void> { *out = co_await s->run(); }, asio::detached);
}

TEST(LinkYamuxReadBlock, ASessionWithoutOneEndsAtOnceWithTheCauseAndThePeerSeesTheEnd) {
  asio::io_context io;
  auto pair = make_tcp_pair(io.get_executor());
  std::shared_ptr<YamuxSession> client;
  {
    RefusedBlocks refused;
    client = YamuxSession::create(make_byte_stream(std::move(pair.client)), device_link_config());
    EXPECT_EQ(blocks_refused.load(), 1);
  }
  auto server = YamuxSession::create(make_byte_stream(std::move(pair.server)), server_config());
  auto server_result = std::make_shared<std::optional<std::expected<void, YamuxError>>>();
  drive(server, server_result);
  run_task(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(client->ended());
    auto opened = co_await client->open_stream();
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error().kind, YamuxError::Kind::io);
      EXPECT_EQ(opened.error().code, boost::system::errc::not_enough_memory);
    }
    auto ran = co_await client->run();
    EXPECT_FALSE(ran);
    if (!ran) {
      EXPECT_EQ(ran.error().kind, YamuxError::Kind::io);
      EXPECT_NE(ran.error().message.find("read block"), std::string::npos);
    }
    // The connection is closed: the peer's session ends as it does when a device goes away.
    co_await server->close();
    EXPECT_TRUE(server->ended());
  }());
}

TEST(LinkYamuxReadBlock, BodiesLeftUnreadStayIntactWhenNoSecondBlockCanBeHad) {
  asio::io_context io;
  auto pair = make_tcp_pair(io.get_executor());
  auto client = YamuxSession::create(make_byte_stream(std::move(pair.client)), device_link_config());
  auto server = YamuxSession::create(make_byte_stream(std::move(pair.server)), server_config());
  RefusedBlocks refused;
  auto cr = std::make_shared<std::optional<std::expected<void, YamuxError>>>();
  auto sr = std::make_shared<std::optional<std::expected<void, YamuxError>>>();
  drive(client, cr);
  drive(server, sr);
  auto pattern = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) + seed);
    return v;
  };
  // Together more than one block holds, each within its stream's window: nobody reads until
  // the first block is full of bodies and a second one was asked for.
  const auto a_sent = pattern(100'000, 1), b_sent = pattern(200'000, 2);
  run_task(io, [&]() -> asio::awaitable<void> {
    auto a = co_await client->open_stream();
    auto b = co_await client->open_stream();
    EXPECT_TRUE(co_await a->write_all(asio::buffer(a_sent)));
    EXPECT_TRUE(co_await b->write_all(asio::buffer(b_sent)));
    auto sa = co_await server->accept();
    auto sb = co_await server->accept();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    asio::steady_timer tick(io);
    while (blocks_refused.load() == 0 && std::chrono::steady_clock::now() < until) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(blocks_refused.load(), 1);
    std::vector<std::uint8_t> a_got(a_sent.size()), b_got(b_sent.size());
    EXPECT_TRUE(co_await sb->read_exact(asio::buffer(b_got)));
    EXPECT_TRUE(co_await sa->read_exact(asio::buffer(a_got)));
    EXPECT_TRUE(a_got == a_sent);
    EXPECT_TRUE(b_got == b_sent);
    EXPECT_FALSE(server->ended());
    EXPECT_TRUE(co_await client->close());
  }());
}

}  // namespace
}  // namespace corvane::shared::read_block_test
