#pragma once
// An end device whose multiplexer is the reference peer, not the console's own: it answers
// the preface on each substream the console opens, serves the device's service (replies held
// per method on request), calls the console's service, and sends multiplexer frames of its
// own when a test asks. Accepts plain TCP on loopback; the newest connection is the one acted
// on. Its work runs on a strand of its own; every method may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "shared/messages.hpp"

namespace corvane::test_peers {

class ReferenceDevice {
 public:
  struct Options {
    Clock* clock = nullptr;  // defaults to the system clock
    std::string device_id;   // the answer to DeviceService.device_id
  };
  struct Call {
    std::uint64_t request_id = 0;
    std::size_t method = 0;
  };

  ReferenceDevice(boost::asio::any_io_executor ex, Options options);
  ~ReferenceDevice();
  ReferenceDevice(const ReferenceDevice&) = delete;
  ReferenceDevice& operator=(const ReferenceDevice&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;

  // Calls of the method go unanswered while held; release answers those held, in order.
  void hold(std::size_t method_index);
  void release(std::size_t method_index);

  // Multiplexer frames of the device's own, on the newest connection.
  void send_go_away(std::uint32_t code);
  void send_window_update(std::uint32_t stream_id, std::uint32_t delta);
  // A reply on the device-client substream for a request id the console may never have used.
  void send_device_reply(std::uint64_t request_id, shared::DeviceServiceResponse response);
  // A call into the console's service; `deadline` is relative. False before the substreams are ready.
  bool send_console_request(std::uint64_t request_id, shared::ControllerServiceRequest request,
                            std::chrono::nanoseconds deadline = std::chrono::seconds(10));

  std::vector<Call> calls() const;
  std::vector<shared::ControllerCallReply> console_replies() const;
  std::size_t connections() const;
  bool ready() const;  // the newest connection answered both prefaces
  // The console's byte stream of a connection (0: the first accepted) has ended.
  bool console_ended_stream(std::size_t connection) const;
  // What the console did on the newest connection.
  std::optional<std::uint32_t> console_go_away() const;
  std::string failure() const;  // why the reference stopped reading, if not the end

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::test_peers
