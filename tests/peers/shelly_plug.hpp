#pragma once
// A Shelly plug as its WebSocket JSON-RPC endpoint (ws://127.0.0.1:<port>/rpc) behaves: it
// records every request and answers per method by script; tests also make it send
// notifications, pings, binary and close frames, malformed text, or reset the connection.
// It runs on a thread of its own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/json.hpp"

namespace corvane::test_peers {

class FakeShellyPlug {
 public:
  // How the plug answers one request.
  struct Reply {
    enum class Kind { result, error, raw, silent, held };
    Kind kind = Kind::result;
    Json value;       // result: the result; error: the error object
    std::string raw;  // raw: sent as is, "%ID%" replaced by the request id
    static Reply result(Json v) { return {Kind::result, std::move(v), {}}; }
    static Reply error(Json e) { return {Kind::error, std::move(e), {}}; }
    static Reply raw_text(std::string t) { return {Kind::raw, nullptr, std::move(t)}; }
    static Reply silent() { return {Kind::silent, nullptr, {}}; }
    // Kept until release_held(); then answered with the method's standing reply.
    static Reply held() { return {Kind::held, nullptr, {}}; }
  };

  // `mac`: 12 upper-case hex digits; the default answers report it. `port`: where it listens
  // (0: any free one), so that a plug started again is found where it was.
  explicit FakeShellyPlug(std::string mac = "AABBCCDDEEFF", std::uint16_t port = 0);
  ~FakeShellyPlug();
  FakeShellyPlug(const FakeShellyPlug&) = delete;
  FakeShellyPlug& operator=(const FakeShellyPlug&) = delete;

  boost::asio::ip::address_v4 address() const;
  std::uint16_t port() const;
  const std::string& mac() const { return mac_; }

  // The output of its switch 0, as its default answers to Switch.Set change it and to
  // Shelly.GetStatus report it; a plug that restores its last state comes back with it on.
  bool output() const;
  void set_output(bool on);
  // The address its default status reports as its Wi-Fi address (10.0.0.23 unless set).
  void set_wifi_address(std::string address);

  // The standing reply of a method (the defaults cover the session's methods).
  void answer(const std::string& method, Reply reply);
  // The method answers its default reply again.
  void clear_answer(const std::string& method);
  // Used once, before the standing reply, in the order queued.
  void answer_once(const std::string& method, Reply reply);

  // Every request received (parsed), and their exact texts, in arrival order.
  std::vector<Json> requests() const;
  std::vector<std::string> request_texts() const;
  // When each request arrived, on the wall clock, so that other processes can be compared with it.
  std::vector<std::chrono::system_clock::time_point> request_times() const;
  std::vector<std::string> methods() const;
  std::size_t count(const std::string& method) const;
  std::size_t connections() const;       // accepted so far
  std::size_t open_connections() const;  // still open
  std::vector<std::string> targets() const;  // the HTTP targets of the handshakes
  std::size_t held_count() const;

  // Sends the held answers (indices into the held list, in this order; all when empty).
  void release_held(std::vector<std::size_t> order = {});

  // To every open connection.
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void send_ping(const std::string& payload);
  void send_close();
  void reset_connections();  // abortive close
  // Pongs received (payloads).
  std::vector<std::string> pongs() const;
  // Stops accepting; open connections stay.
  void stop_listening();

  struct Connection;

 private:
  void run_acceptor();
  // Under m_: a default Switch.Set also switches the output.
  Json default_result(const std::string& method, const Json& request);
  void handle_request(const std::shared_ptr<Connection>& conn, const std::string& text);
  std::string reply_text(const Json& request, const Reply& reply) const;
  void for_each_open(const std::function<void(const std::shared_ptr<Connection>&)>& fn);

  std::string mac_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex m_;
  std::map<std::string, Reply> standing_;
  std::map<std::string, std::deque<Reply>> once_;
  std::vector<Json> requests_;
  std::vector<std::string> texts_;
  std::vector<std::chrono::system_clock::time_point> arrivals_;
  std::vector<std::string> targets_;
  std::vector<std::string> pongs_;
  std::vector<std::pair<std::weak_ptr<Connection>, Json>> held_;
  std::vector<std::weak_ptr<Connection>> open_;
  std::size_t accepted_ = 0;
  bool output_ = false;
  std::string wifi_address_ = "10.0.0.23";
};

}  // namespace corvane::test_peers
