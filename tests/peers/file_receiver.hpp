#pragma once
// A device's one-shot file receiver: accepts one TLS connection on 127.0.0.1, takes the raw
// file bytes up to the console's close-notify and answers as told.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test_peers {

class FileReceiver {
 public:
  enum class Ending {
    ack_byte,     // one byte, then close-notify
    no_byte,      // close-notify only
    stall_ack,    // takes the bytes, then never answers
    stall_read,   // completes the handshake, then reads nothing
    close_early,  // closes after `close_after` bytes
  };
  struct Options {
    std::string cert_pem;
    std::string key_pem;
    Ending ending = Ending::ack_byte;
    std::size_t close_after = 0;
  };

  FileReceiver(boost::asio::any_io_executor ex, Options options);
  ~FileReceiver();

  std::uint16_t port() const;
  // Bytes received so far, and whether the console's close-notify arrived after them.
  std::vector<std::uint8_t> received() const;
  bool saw_close_notify() const;
  bool finished() const;  // the connection has ended on the receiver's side

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::test_peers
