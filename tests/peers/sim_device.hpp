#pragma once
// A simulated end device: accepts the console over TCP or TLS, runs the server side of the
// multiplexed session, answers the preface on both substreams and serves the device's
// service with replies scripted per method (value, failure, delay, silence, reset).

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "shared/messages.hpp"
#include "shared/yamux.hpp"

namespace corvane::test_peers {

namespace asio = boost::asio;

struct SimReply {
  enum class Kind { value, failure, silence, reset_stream, close_session };
  Kind kind = Kind::value;
  std::optional<shared::DeviceServiceResponse> response;  // value; empty: the method's default result
  shared::CallFailure failure;
  std::chrono::nanoseconds delay{0};  // before answering, on the device's clock

  static SimReply value(shared::DeviceServiceResponse r, std::chrono::nanoseconds delay = {}) {
    SimReply s;
    s.response = std::move(r);
    s.delay = delay;
    return s;
  }
  static SimReply default_value(std::chrono::nanoseconds delay = {}) {
    SimReply s;
    s.delay = delay;
    return s;
  }
  static SimReply fail(shared::IoErrorKind kind, std::string detail) {
    SimReply s;
    s.kind = Kind::failure;
    s.failure = shared::CallFailure{kind, std::move(detail)};
    return s;
  }
  static SimReply silence() { return SimReply{Kind::silence, std::nullopt, {}, {}}; }
  static SimReply reset() { return SimReply{Kind::reset_stream, std::nullopt, {}, {}}; }
  static SimReply close_session() { return SimReply{Kind::close_session, std::nullopt, {}, {}}; }
};

struct SeenCall {
  std::uint64_t request_id = 0;
  std::size_t method = 0;
  shared::CallContext context;  // deadline on the device's clock
  shared::DeviceServiceRequest request;
  std::chrono::system_clock::time_point at{};  // arrival, on the wall clock other processes share
};

class SimDevice {
 public:
  struct Options {
    Clock* clock = nullptr;  // defaults to the system clock
    // TLS: the device presents this certificate and key.
    std::optional<std::string> cert_pem;
    std::optional<std::string> key_pem;
    // What the device answers to the preface (default: the nine preface bytes).
    std::optional<std::vector<std::uint8_t>> preface_answer;
    bool close_after_preface_answer = false;
    // Bytes written right after the preface answer on the device-client substream.
    std::vector<std::uint8_t> after_preface;
    // Extra streams the device opens after the preface (the console must reset them).
    int open_own_streams = 0;
    // Reads the preface but never answers it.
    bool silent_preface = false;
    // Answer to DeviceService.device_id (unscripted: the empty text).
    std::optional<std::string> device_id;
    // How long an orderly close of the device's session waits for the console to end the
    // connection before the device drops it.
    std::chrono::milliseconds close_timeout{5000};
    // The loopback address it listens on (any of 127.0.0.0/8), and the port (0: any free one).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
  };

  SimDevice(asio::any_io_executor ex, Options options);
  ~SimDevice();

  asio::ip::tcp::endpoint endpoint() const;

  // Reply used for a method until changed; unscripted methods answer their default result.
  void script(std::size_t method_index, SimReply reply);
  template <class Method>
  void on(SimReply reply) {
    script(shared::device_method_index<Method>, std::move(reply));
  }

  // Replies for a method's next calls, in order; the last one stays for every call after them.
  // Wins over a single scripted reply.
  void script_sequence(std::size_t method_index, std::vector<SimReply> replies);
  template <class Method>
  void on_sequence(std::vector<SimReply> replies) {
    script_sequence(shared::device_method_index<Method>, std::move(replies));
  }

  // A reply computed from each request, used for a method that has no scripted reply (a
  // scripted reply wins, so tests can put an error over a modelled peer).
  using Responder = std::function<SimReply(const shared::DeviceServiceRequest&)>;
  void respond(std::size_t method_index, Responder responder);

  std::vector<SeenCall> calls() const;
  // The calls from the `first`-th on: a poll that copies only what is new.
  std::vector<SeenCall> calls_from(std::size_t first) const;
  std::vector<std::uint64_t> cancels() const;
  std::vector<std::uint8_t> roles() const;  // role bytes in the order received
  std::size_t connections() const;
  // Forgets the calls and console replies recorded so far, for a device kept up for hours:
  // calls_from() counts from here.
  void forget_records();

  // Ends every session in order (go-away) or drops every connection at once.
  void close_sessions();
  void drop_connections();
  // Drops every connection with a TCP reset (the console reads "connection reset by peer").
  void reset_connections();
  // Refuses new connections from the moment it returns; open ones stay.
  void stop_listening();
  void stop();
  // Ready once the listening socket and every connection are closed and nothing of the device
  // is left, after stop() or destruction. The runtime has to run until then: stopped earlier, a
  // connection whose end was posted stays open.
  std::shared_future<void> released() const { return released_; }
  // Sessions whose substreams are both open and answered.
  std::size_t ready_sessions() const;

  // Calls into the console's service on the newest session's controller-server substream.
  // `deadline` is relative; the replies arrive in console_replies().
  bool send_console_request(std::uint64_t request_id, shared::ControllerServiceRequest request,
                            std::chrono::nanoseconds deadline = std::chrono::seconds(10));
  // The same over an earlier session's substream (0: the first session accepted), which may
  // still be open while the console already counts a newer connection.
  bool send_console_request_on(std::size_t session, std::uint64_t request_id, shared::ControllerServiceRequest request,
                               std::chrono::nanoseconds deadline = std::chrono::seconds(10));
  bool send_console_cancel(std::uint64_t request_id);
  std::vector<shared::ControllerCallReply> console_replies() const;
  // Half-closes the newest session's controller-server substream.
  void close_console_stream();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_future<void> released_;
};

}  // namespace corvane::test_peers
