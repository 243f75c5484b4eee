#include "shared/link.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace corvane::shared {

namespace {

LinkError incompatible() {
  return LinkError{LinkError::Kind::incompatible,
                   IoError{IoErrorKind::other, std::string(incompatible_device_protocol_text), std::nullopt}};
}

LinkError io(const YamuxError& e) { return LinkError{LinkError::Kind::io, to_io_error(e)}; }

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ECONNRESET: return IoErrorKind::connection_reset;
    case ECONNREFUSED: return IoErrorKind::connection_refused;
    case ECONNABORTED: return IoErrorKind::connection_aborted;
    case ENOTCONN: return IoErrorKind::not_connected;
    case EPIPE: return IoErrorKind::broken_pipe;
    case ETIMEDOUT: return IoErrorKind::timed_out;
    case EHOSTUNREACH: return IoErrorKind::host_unreachable;
    case ENETUNREACH: return IoErrorKind::network_unreachable;
    case ENETDOWN: return IoErrorKind::network_down;
    case EAGAIN: return IoErrorKind::would_block;
    case EINTR: return IoErrorKind::interrupted;
    default: return IoErrorKind::other;
  }
}

// Writes all of `bytes`, one piece at a time; a write that takes nothing is write-zero.
asio::awaitable<std::expected<void, LinkError>> write_fully(YamuxStream& s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await s.write_some(asio::buffer(bytes.data(), bytes.size()));
    if (!n) co_return std::unexpected(io(n.error()));
    if (*n == 0)
      co_return std::unexpected(
          LinkError{LinkError::Kind::io, IoError{IoErrorKind::write_zero, "failed to write whole buffer", std::nullopt}});
    bytes = bytes.subspan(*n);
  }
  co_return std::expected<void, LinkError>{};
}

}  // namespace

IoError to_io_error(const YamuxError& e) {
  using K = YamuxError::Kind;
  IoError out{IoErrorKind::other, e.message, std::nullopt};
  switch (e.kind) {
    case K::io:
      if (e.code.category() == boost::system::system_category() ||
          e.code.category() == boost::asio::error::get_system_category()) {
        out.kind = kind_of_errno(e.code.value());
        out.os_code = e.code.value();
      }
      break;
    case K::unexpected_eof: out.kind = IoErrorKind::unexpected_eof; break;
    case K::protocol: out.kind = IoErrorKind::invalid_data; break;
    case K::remote_go_away: out.kind = IoErrorKind::connection_aborted; break;
    case K::closed:
    case K::stream_closed: out.kind = IoErrorKind::broken_pipe; break;
    case K::aborted: out.kind = IoErrorKind::connection_aborted; break;
    case K::stream_reset: out.kind = IoErrorKind::connection_reset; break;
    case K::stream_limit: out.kind = IoErrorKind::other; break;
  }
  return out;
}

asio::awaitable<std::expected<void, LinkError>> confirm_device_protocol(YamuxStream& substream, std::uint8_t role) {
  auto preface = co_await write_fully(substream, device_protocol_preface);
  if (!preface) co_return preface;
  const std::array<std::uint8_t, 1> role_byte{role};
  auto written = co_await write_fully(substream, role_byte);
  if (!written) co_return written;
  auto flushed = co_await substream.flush();
  if (!flushed) co_return std::unexpected(io(flushed.error()));

  // Exactly nine bytes: the first frame after them must stay in the stream.
  std::array<std::uint8_t, 9> answer{};
  auto read = co_await substream.read_exact(asio::buffer(answer));
  if (!read) co_return std::unexpected(incompatible());
  if (answer != device_protocol_preface) co_return std::unexpected(incompatible());
  co_return std::expected<void, LinkError>{};
}

asio::awaitable<std::expected<void, LinkError>> run_preface_on_substreams(YamuxStream& controller_server,
                                                                          YamuxStream& device_client) {
  auto first =
      co_await confirm_device_protocol(controller_server, static_cast<std::uint8_t>(SubstreamRole::controller_server));
  if (!first) co_return first;
  auto second =
      co_await confirm_device_protocol(device_client, static_cast<std::uint8_t>(SubstreamRole::device_client));
  co_return second;
}

asio::awaitable<std::expected<std::uint8_t, LinkError>> answer_device_protocol(YamuxStream& substream) {
  std::array<std::uint8_t, 10> hello{};
  auto read = co_await substream.read_exact(asio::buffer(hello));
  if (!read) co_return std::unexpected(incompatible());
  if (!std::equal(device_protocol_preface.begin(), device_protocol_preface.end(), hello.begin()))
    co_return std::unexpected(incompatible());
  auto written = co_await write_fully(substream, device_protocol_preface);
  if (!written) co_return std::unexpected(written.error());
  auto flushed = co_await substream.flush();
  if (!flushed) co_return std::unexpected(io(flushed.error()));
  co_return hello[9];
}

}  // namespace corvane::shared
