/*
 * Plays the server end of a Yamux link over one TCP socket. run() reads a 12-byte header at a
 * time, updates the per-stream records and answers through frame(), which encodes and hands the
 * bytes to write(). Writes are queued and sent by a single drain() coroutine, so the reader never
 * waits for its own replies. The state has no lock, so calls must stay on the socket's executor.
 */
#include "peers/yamux_reference_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace corvane::test_peers {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
constexpr std::uint32_t kInitialWindow = 256 * 1024;
constexpr std::uint32_t kProtocolError = 1;

// The first byte is widened before the shift, so a value of 0x80 or more does not land in the sign
// bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

YamuxReferencePeer::YamuxReferencePeer(asio::ip::tcp::socket socket) : YamuxReferencePeer(std::move(socket), Options{}) {}

YamuxReferencePeer::YamuxReferencePeer(asio::ip::tcp::socket socket, Options options)
    : socket_(std::move(socket)), options_(options) {}

// Header fields are big-endian. A window update with ACK on stream 1 and delta 0 becomes 00 01 00
// 02, 00 00 00 01, 00 00 00 00. Only data frames carry a body; for the others the length field is
// the value itself.
void YamuxReferencePeer::frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                               const std::string& body) {
  std::vector<std::uint8_t> b{0, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  for (std::uint32_t v : {id, length})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), body.begin(), body.end());
  write(std::move(b));
}

void YamuxReferencePeer::write(std::vector<std::uint8_t> bytes) {
  if (ended_) return;
  out_.push_back(std::move(bytes));
  if (writing_) return;
  // Set before the coroutine starts, so a second write() in the meantime only queues and no two
  // async_write calls overlap on the socket. The peer must outlive the detached coroutine; idle()
  // tells when it is done.
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), drain(), asio::detached);
}

asio::awaitable<void> YamuxReferencePeer::drain() {
  while (!out_.empty()) {
    // Moved into the coroutine, so the buffer stays put while write() appends to the queue.
    auto next = std::move(out_.front());
    out_.pop_front();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(next), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  out_.clear();
  writing_ = false;
}

void YamuxReferencePeer::send_go_away(std::uint32_t code) {
  local_go_away_ = true;
  frame(kGoAway, 0, 0, code);
}

void YamuxReferencePeer::send_window_update(std::uint32_t stream_id, std::uint32_t delta, std::uint16_t flags) {
  frame(kWindowUpdate, flags, stream_id, delta);
}

void YamuxReferencePeer::send_data(std::uint32_t stream_id, const std::string& bytes, std::uint16_t flags) {
  frame(kData, flags, stream_id, static_cast<std::uint32_t>(bytes.size()), bytes);
}

void YamuxReferencePeer::send_ping(std::uint32_t value) { frame(kPing, kSyn, 0, value); }

std::optional<std::uint32_t> YamuxReferencePeer::open_stream() {
  if (go_away_code_ || local_go_away_) return std::nullopt;
  const auto id = next_id_;
  next_id_ += 2;
  // The record must exist before the frame leaves, since run() drops an acknowledgement for an
  // unknown stream. Ids run 2, 4, 6.
  streams_[id];
  frame(kWindowUpdate, kSyn, id, 0);
  return id;
}

void YamuxReferencePeer::close() {
  ended_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> YamuxReferencePeer::run() {
  std::array<std::uint8_t, 12> h{};
  std::vector<std::uint8_t> body;
  for (;;) {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Zero bytes read means the end fell between frames. An end after, say, 5 of the 12 header
      // bytes is a failure.
      if (ec == asio::error::eof && n == 0) {
        end_of_stream_ = true;
        if (options_.close_on_end_of_stream) close();
      } else {
        failure_ = ec.message();
        close();
      }
      co_return;
    }
    const std::uint8_t type = h[1];
    const std::uint16_t flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    const std::uint32_t id = be32(&h[4]);
    const std::uint32_t length = be32(&h[8]);
    if (h[0] != 0 || type > kGoAway) {
      failure_ = "bad frame header";
      // The socket stays open on this path so that the queued go-away can still be written.
      send_go_away(kProtocolError);
      co_return;
    }
    if (type == kPing) {
      if (flags & kSyn) frame(kPing, kAck, 0, length);
      if (flags & kAck) pongs_.push_back(length);
      continue;
    }
    if (type == kGoAway) {
      go_away_code_ = length;
      if (length != 0) {
        failure_ = "go-away with code " + std::to_string(length);
        close();
        co_return;
      }
      continue;  // normal: no new streams, the open ones run on
    }
    // Data and window updates belong to a stream.
    if (flags & kSyn) {
      if (local_go_away_) {
        frame(kWindowUpdate, kRst, id, 0);
      } else {
        streams_[id];
        frame(kWindowUpdate, kAck, id, 0);
      }
    }
    const bool data = type == kData;
    if (data) {
      // The body is read even for a stream that is not known; otherwise its bytes would be taken
      // for the next header.
      body.resize(length);
      if (length > 0) {
        auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        (void)n2;
        if (ec2) {
          failure_ = "end inside a frame";
          close();
          co_return;
        }
      }
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;  // unknown or gone: dropped
    auto& st = it->second;
    if (flags & kAck) st.acked = true;
    if (data && length > 0) {
      st.received.append(body.begin(), body.end());
      // Consumed at once; the window goes back once half of it is used.
      auto& used = unacked_[id];
      used += length;
      // The threshold is 131072 bytes. Three frames of 50000 reach 150000, so the third returns
      // 150000 in one update and the count restarts at 0.
      if (used >= kInitialWindow / 2) {
        frame(kWindowUpdate, 0, id, used);
        used = 0;
      }
    }
    if (flags & kFin) st.fin = true;
    if (flags & kRst) st.rst = true;
    // Called last, so the handler sees the stream's bytes and flags up to date. The view points
    // into the buffer that the next data frame overwrites.
    if (data && length > 0 && on_data_)
      on_data_(id, std::string_view(reinterpret_cast<const char*>(body.data()), length));
  }
}

}  // namespace corvane::test_peers
