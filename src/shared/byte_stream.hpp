#pragma once
// The byte stream a multiplexed session runs over: plain TCP, TLS over TCP, or
// an in-memory stream in tests. One read and one write may be in flight at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::shared {

namespace asio = boost::asio;

namespace detail {
// asio::transfer_all hands the socket at most 64 KiB per call; a gathered batch of frames goes
// in one system call instead.
struct TransferAllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{1} << 30;
  }
};
}  // namespace detail

struct ReadResult {
  boost::system::error_code error;  // asio::error::eof at the end of the stream
  std::size_t bytes = 0;
};
using WriteResult = ReadResult;

// The buffers without their first `n` bytes; the first one left is shortened in place.
inline std::span<const asio::const_buffer> skip_bytes(std::span<asio::const_buffer> buffers, std::size_t n) {
  std::size_t i = 0;
  while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
  if (i < buffers.size()) buffers[i] += n;
  return buffers.subspan(i);
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte unless it fails.
  virtual asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) = 0;
  // Reads what has arrived, into the buffers in order, without waiting: would_block when
  // nothing has. A stream that cannot read this way answers operation_not_supported.
  virtual ReadResult try_read_some(std::span<const asio::mutable_buffer> buffers) {
    (void)buffers;
    return ReadResult{asio::error::operation_not_supported, 0};
  }
  // The socket to wait on until a read without waiting would find bytes or the end; null
  // for a stream that cannot be read that way. The wait is the caller's own asynchronous
  // operation, with no coroutine of the stream's in between.
  virtual asio::ip::tcp::socket* readable_socket() { return nullptr; }
  // Writes every byte of the buffers.
  virtual asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> buffers) = 0;
  // Writes what the transport takes now without waiting: no error once all went, would_block
  // with the bytes taken when only some did. A stream that cannot write this way answers
  // operation_not_supported.
  virtual WriteResult try_write_some(std::span<const asio::const_buffer> buffers) {
    (void)buffers;
    return WriteResult{asio::error::operation_not_supported, 0};
  }
  // Ends our sending direction where the transport allows it without a round trip.
  virtual void shutdown_send() = 0;
  // Drops the connection; pending operations complete with an error.
  virtual void close() = 0;
};

// Adapts an Asio stream (tcp::socket, ssl::stream<tcp::socket>) that has lowest_layer().
template <class S>
class AsioByteStream final : public ByteStream {
 public:
  explicit AsioByteStream(S stream) : stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    try {
      auto [ec, n] = co_await stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
      // A TLS peer that drops TCP without close_notify: the frame layer above decides
      // whether the end came at a clean boundary.
      if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
      co_return ReadResult{ec, n};
    } catch (const boost::system::system_error& e) {
      co_return ReadResult{e.code(), 0};
    }
  }

  ReadResult try_read_some(std::span<const asio::mutable_buffer> buffers) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      const std::size_t n = ec ? 0 : stream_.read_some(buffers, ec);
      return ReadResult{n > 0 ? boost::system::error_code{} : ec, n};
    }
    // TLS decrypts record by record into one buffer at a time.
    return ByteStream::try_read_some(buffers);
  }

  asio::ip::tcp::socket* readable_socket() override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) return &stream_;
    return nullptr;
  }

  WriteResult try_write_some(std::span<const asio::const_buffer> buffers) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      boost::system::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
      if (ec) return WriteResult{ec, 0};
      // One system call takes the usual write whole.
      std::size_t n = stream_.write_some(buffers, ec);
      if (ec || n == asio::buffer_size(buffers)) return WriteResult{ec, n};
      // More pieces than one call takes, or the socket took only part: the rest as far as it goes.
      std::vector<asio::const_buffer> rest(buffers.begin(), buffers.end());
      n += asio::write(stream_, skip_bytes(rest, n), detail::TransferAllAtOnce{}, ec);
      return WriteResult{ec, n};
    }
    return ByteStream::try_write_some(buffers);
  }

  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> buffers) override {
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      // A plain socket usually takes the whole write at once: no completion to wait for.
      const auto now = try_write_some(buffers);
      const auto ec = now.error;
      if (!ec) co_return ec;
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      std::vector<asio::const_buffer> rest;
      std::size_t skip = now.bytes;
      for (const auto& b : buffers) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.push_back(b + skip);
        skip = 0;
      }
      co_return co_await write_async(rest);
    }
    co_return co_await write_async(buffers);
  }

  void shutdown_send() override {
    boost::system::error_code ec;
    // A plain socket derives from its lowest layer; a TLS stream only wraps one.
    if constexpr (std::is_base_of_v<typename S::lowest_layer_type, S>) {
      stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
    }
    // TLS: close_notify needs a read of the answer; the go-away frame already said goodbye.
  }

  void close() override {
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }

  S& stream() { return stream_; }

 private:
  template <class Buffers>
  asio::awaitable<boost::system::error_code> write_async(const Buffers& buffers) {
    try {
      auto [ec, n] =
          co_await asio::async_write(stream_, buffers, detail::TransferAllAtOnce{}, asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return ec;
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    }
  }

  S stream_;
};

template <class S>
std::unique_ptr<ByteStream> make_byte_stream(S stream) {
  return std::make_unique<AsioByteStream<S>>(std::move(stream));
}

}  // namespace corvane::shared
