#pragma once
// A dbus-daemon of its own in a fresh temporary folder, for the peers that stand in for system
// services; optionally python3-dbusmock playing a template on it as the system bus.
#include <filesystem>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
}

namespace corvane::test_peers {

class PrivateBus {
 public:
  // The folder is "<stem><random><pid>" under the temporary directory; nothing starts yet.
  explicit PrivateBus(const std::string& stem);
  // Stops the mock, then the daemon, and removes the folder.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // dbus-daemon and python3 are where the peers run them from.
  static bool tools_present();

  const std::filesystem::path& dir() const { return dir_; }
  // Empty until the daemon starts.
  const std::string& address() const { return address_; }

  // Starts the daemon and waits (up to 5 s) for its socket.
  void start_daemon();
  // `python3 -m dbusmock --system --template <template_name>`, its output to `log`.
  void start_mock(const std::string& template_name, const std::string& log = "/dev/null");
  void stop_mock();
  // A connection to the bus, then up to 10 s for `service` to have an owner; false when it
  // never does or the bus does not answer (`connection` stays as far as it got).
  bool connect_when_owned(const std::string& service, std::unique_ptr<sdbus::IConnection>& connection) const;

 private:
  std::filesystem::path dir_;
  std::string address_;
  int daemon_pid_ = -1;
  int mock_pid_ = -1;
};

}  // namespace corvane::test_peers
