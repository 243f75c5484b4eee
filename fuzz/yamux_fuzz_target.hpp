/*
 * Plays the remote peer of a YamuxSession from one byte string. MemoryStream serves the bytes from
 * the third on as incoming data and discards what the session writes, so the input never reacts to
 * the session's output. fuzz_yamux_session opens one stream, accepts further ones and drains them
 * all on a single io_context, which runs until no work is left.
 */
#pragma once
// One fuzz input drives a whole multiplexed session: the bytes are what the peer sends,
// read in chunks whose sizes come from the input too. The session must end on its own,
// whatever the bytes, without unbounded buffering.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "shared/yamux.hpp"

namespace corvane::shared::fuzz {

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(asio::any_io_executor ex, std::span<const std::uint8_t> input, std::uint8_t chunk_seed)
      : ex_(ex), input_(input), seed_(chunk_seed) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    if (closed_) co_return ReadResult{asio::error::operation_aborted, 0};
    if (pos_ >= input_.size()) co_return ReadResult{asio::error::eof, 0};
    // Steps the chunk size, 1 to 64 bytes, modulo 256. Seed 0 becomes 41 and allows 42 bytes; the
    // next step gives 218, and 218 % 64 = 26 allows 27. The added 1 keeps a read into a non-empty
    // buffer from returning zero bytes without an error.
    seed_ = static_cast<std::uint8_t>(seed_ * 73 + 41);
    std::size_t n = std::min({buffer.size(), input_.size() - pos_, std::size_t{1} + seed_ % 64});
    std::memcpy(buffer.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return ReadResult{{}, n};
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> buffers) override {
    if (closed_) co_return asio::error::operation_aborted;
    for (auto& b : buffers) written_ += b.size();
    co_return boost::system::error_code{};
  }
  void shutdown_send() override {}
  void close() override { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::uint8_t seed_;
  bool closed_ = false;
  std::size_t written_ = 0;
};

inline void fuzz_yamux_session(const std::uint8_t* data, std::size_t size) {
  // The first byte's low bit picks the role and the second seeds the chunk sizes; an input of
  // exactly two bytes is a peer that closes at once.
  if (size < 2) return;
  asio::io_context io;
  YamuxConfig config;
  config.role = (data[0] & 1) ? YamuxRole::server : YamuxRole::client;
  config.max_streams = 8;
  config.accept_backlog = 4;
  auto session = YamuxSession::create(
      std::make_unique<MemoryStream>(io.get_executor(), std::span(data + 2, size - 2), data[1]), config);
  bool ended = false;
  auto drain = [](YamuxStream s) -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await s.read_some(asio::buffer(buf));
      if (!n || *n == 0) co_return;
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto own = co_await session->open_stream();
        if (own) asio::co_spawn(io, drain(std::move(*own)), asio::detached);
        // Spawned rather than awaited, because the accept loop ends only when accept() fails and
        // run() below would not start before that.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (;;) {
                auto in = co_await session->accept();
                if (!in) co_return;
                asio::co_spawn(io, drain(std::move(*in)), asio::detached);
              }
            },
            asio::detached);
        (void)co_await session->run();
        ended = true;
      },
      asio::detached);
  // Returns also when a coroutine is suspended with nothing left to wake it; ended is then still
  // false, which is how a stalled session is noticed.
  io.run();
  // Every input ends the session: the bytes run out at the latest.
  if (!ended) std::abort();
}

}  // namespace corvane::shared::fuzz
