#pragma once
// The far side of a multiplexed link as the published Yamux reference behaves, written from
// the frame format alone (no code of the console's multiplexer): server role, streams the
// console opens are acknowledged, pings answered, a normal go-away stops new streams only, a
// window update on stream 0 is ignored, and the end of the byte stream closes the connection.
// Everything runs on the io_context of its socket; read its state from there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test_peers {

class YamuxReferencePeer {
 public:
  struct Options {
    // The reference closes its side once the console's byte stream ends; a peer that
    // lingers keeps it open until the test ends.
    bool close_on_end_of_stream = true;
  };
  struct Stream {
    std::string received;
    bool fin = false;  // the console finished sending
    bool rst = false;
    bool acked = false;
  };

  explicit YamuxReferencePeer(boost::asio::ip::tcp::socket socket);
  YamuxReferencePeer(boost::asio::ip::tcp::socket socket, Options options);

  // Reads frames until the byte stream ends or the console breaks the protocol.
  boost::asio::awaitable<void> run();

  // Called with each piece of stream data as it arrives (after it is recorded), so a layer
  // above can answer it.
  using DataHandler = std::function<void(std::uint32_t stream_id, std::string_view bytes)>;
  void on_data(DataHandler handler) { on_data_ = std::move(handler); }

  // Frames of our own, written in the order asked.
  void send_go_away(std::uint32_t code);
  void send_window_update(std::uint32_t stream_id, std::uint32_t delta, std::uint16_t flags = 0);
  void send_data(std::uint32_t stream_id, const std::string& bytes, std::uint16_t flags = 0);
  void send_ping(std::uint32_t value);
  // Opens a stream of our own (even ids); false once the console has gone away.
  std::optional<std::uint32_t> open_stream();

  // What the console did.
  const std::map<std::uint32_t, Stream>& streams() const { return streams_; }
  std::optional<std::uint32_t> go_away_code() const { return go_away_code_; }
  bool end_of_stream() const { return end_of_stream_; }  // the console shut its sending side
  bool ended() const { return ended_; }
  const std::vector<std::uint32_t>& pongs() const { return pongs_; }
  std::string failure() const { return failure_; }  // why we stopped reading, if not the end
  bool go_away_sent() const { return local_go_away_; }
  bool idle() const { return !writing_; }  // no write of ours is under way

  void close();

 private:
  void write(std::vector<std::uint8_t> bytes);
  boost::asio::awaitable<void> drain();
  void frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
             const std::string& body = {});

  boost::asio::ip::tcp::socket socket_;
  Options options_;
  std::map<std::uint32_t, Stream> streams_;
  std::map<std::uint32_t, std::uint32_t> unacked_;  // bytes received since our last window update
  std::deque<std::vector<std::uint8_t>> out_;
  bool writing_ = false;
  std::uint32_t next_id_ = 2;
  std::optional<std::uint32_t> go_away_code_;
  bool local_go_away_ = false;
  bool end_of_stream_ = false;
  bool ended_ = false;
  std::vector<std::uint32_t> pongs_;
  std::string failure_;
  DataHandler on_data_;
};

}  // namespace corvane::test_peers
