#pragma once
// A bus service that answers each call only after a delay (the Secret Service or the login
// manager, played by slow_bus_service.py on a dbus-daemon of its own), with a control object
// that answers at once: how many calls wait, which came, what was stored, and a release that
// answers every waiting call.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/private_bus.hpp"

namespace sdbus {
class IConnection;
}

namespace corvane::test_peers {

class SlowBusPeer {
 public:
  // The Secret Service alone, or with the session's screensaver on the same bus (one gate).
  enum class Service { secret_service, secret_service_and_screensaver, login_manager };
  struct Item {
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;
  };

  // Starts hanging; `running()` tells whether the service came up.
  explicit SlowBusPeer(Service service, std::chrono::seconds delay = std::chrono::seconds(20));
  ~SlowBusPeer();
  SlowBusPeer(const SlowBusPeer&) = delete;
  SlowBusPeer& operator=(const SlowBusPeer&) = delete;

  bool running() const { return static_cast<bool>(control_); }
  const std::string& address() const { return bus_.address(); }

  // Answers every waiting call now, and later calls at once.
  void release();
  // Delays every call again, as at the start.
  void hang();
  // Calls received and not yet answered.
  std::size_t pending() const;
  // "Interface.Method" of every call received, in order.
  std::vector<std::string> calls() const;
  // The Secret Service's stored items.
  std::vector<Item> items() const;

 private:
  std::string name_;
  PrivateBus bus_;
  pid_t service_pid_ = -1;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IConnection> control_;
};

}  // namespace corvane::test_peers
