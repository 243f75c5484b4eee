#pragma once
// A private D-Bus daemon with a stand-in for the login manager (sleep inhibitors handed out as
// descriptors) or the session's screensaver (inhibit cookies). It records every call, tells
// which descriptors the client still holds, and can fail each method with a D-Bus error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/private_bus.hpp"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace corvane::test_peers {

class PowerBusPeer {
 public:
  enum class Service { login_manager, screensaver };
  struct Call {
    std::string method;
    std::vector<std::string> args;
  };

  explicit PowerBusPeer(Service service);
  ~PowerBusPeer();
  PowerBusPeer(const PowerBusPeer&) = delete;
  PowerBusPeer& operator=(const PowerBusPeer&) = delete;

  const std::string& address() const { return bus_.address(); }
  bool running() const { return static_cast<bool>(connection_); }

  // The method answers the D-Bus error `name` from now on.
  void fail(const std::string& method, std::string name);
  std::vector<Call> calls() const;
  // Inhibitor descriptors whose every copy the client has not yet closed.
  std::size_t open_inhibitors() const;
  // Screensaver cookies handed out and not un-inhibited.
  std::size_t active_cookies() const;

 private:
  std::optional<std::string> failure_of(const std::string& method) const;
  Service service_;
  PrivateBus bus_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> failures_;
  std::vector<int> inhibitor_read_ends_;
  std::map<std::uint32_t, bool> cookies_;
  std::uint32_t next_cookie_ = 1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace corvane::test_peers
