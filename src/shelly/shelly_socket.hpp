#pragma once
// A plug's WebSocket behind a small interface, so that the session code stays free of Beast.
// All operations run on the socket's own strand; reads come only from the reader, writes only
// under the connection's writer lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "foundation/runtime.hpp"

namespace corvane::shelly {

// The WebSocket message limit; a larger message fails the read.
inline constexpr std::size_t kShellyMessageLimit = 1024 * 1024;

struct ShellyWsMessage {
  enum class Kind : std::uint8_t { text, binary, close, end };
  Kind kind = Kind::end;
  std::string data;  // text and binary: the payload; close: a rendering of code and reason
};

class ShellySocket {
 public:
  virtual ~ShellySocket() = default;
  // The socket's strand; the reader runs on it.
  virtual Executor executor() const = 0;
  // Pings are answered by the socket itself with the same payload while a read waits. Only
  // from a task running on executor(); cancellable.
  virtual Task<std::expected<ShellyWsMessage, std::string>> read() = 0;
  // Writes hop onto the strand and run to their end even when the caller is cancelled.

  virtual Task<std::expected<void, std::string>> write_text(std::string text) = 0;
  // A Close message without code or reason.
  virtual Task<std::expected<void, std::string>> close() = 0;
  // Drops the TCP link at once; pending operations end with an error.
  virtual void shutdown() noexcept = 0;
};

// Opens TCP to address:port and performs the client handshake for `url`'s host and "/rpc";
// the error is the library's description.
Task<std::expected<std::shared_ptr<ShellySocket>, std::string>> open_shelly_socket(Executor ex,
                                                                                  boost::asio::ip::address_v4 address,
                                                                                  std::uint16_t port);

}  // namespace corvane::shelly
