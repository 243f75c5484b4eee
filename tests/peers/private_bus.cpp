/*
 * Runs a dbus-daemon and, on request, a python3-dbusmock process as children, with their files in
 * one temporary folder. start_daemon has to come first, since it sets the address that start_mock
 * and connect_when_owned use. The daemon reports its readiness through a pipe, while the mock's is
 * found by asking the daemon who owns a name. A child that fails to start raises no error here; it
 * shows when connect_when_owned returns false.
 */
#include "peers/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// Blocks until the child has exited, which also reaps it. The guard matters because kill with 0 or
// -1 would signal a whole group of processes; setting -1 afterwards makes a second stop do
// nothing.
void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& stem) {
  std::random_device rd;
  // The random number and the pid keep test processes that run side by side in separate folders.
  dir_ = std::filesystem::temp_directory_path() / (stem + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir_);
}

PrivateBus::~PrivateBus() {
  stop(mock_pid_);
  stop(daemon_pid_);
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(dir_, ec);
}

bool PrivateBus::tools_present() { return ::access(kDaemon, X_OK) == 0 && ::access(kPython, X_OK) == 0; }

void PrivateBus::start_daemon() {
  const auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  {
    // The inner scope closes the file, so the whole configuration is on disk before the daemon
    // reads it.
    std::ofstream conf(dir_ / "bus.conf");
    // The policy lets a client own any name, which the peers need to claim well-known service
    // names.
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address_
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
  }
  const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
  // The socket file appears before the daemon listens on it; the address it prints says it
  // accepts connections.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  // Both ends are close-on-exec; the child clears that flag on the write end alone, so the daemon
  // inherits it under the same number. For descriptor 7 the option reads --print-address=7.
  const std::string print_address = "--print-address=" + std::to_string(ready[1]);
  daemon_pid_ = ::fork();
  if (daemon_pid_ == 0) {
    // The daemon's own complaints (fd limits of a container) are not the test's business.
    if (int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, 2);
    ::fcntl(ready[1], F_SETFD, 0);
    ::execl(kDaemon, "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", print_address.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  // The deadline is set once, so interrupted calls and single-byte reads do not extend it. The
  // parent has closed its write end, so a daemon that dies ends the pipe at once instead of using
  // up the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    const int polled = ::poll(&p, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    // The printed address is read byte by byte and dropped, since address_ is already known; only
    // the newline counts.
    char c = 0;
    const ssize_t got = ::read(ready[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // A line means ready; an end without one means the daemon did not start.
    if (got != 1 || c == '\n') break;
  }
  ::close(ready[0]);
}

// The bus address is set in the child's environment only, so the test process keeps its own. If
// the log cannot be opened, the mock writes to the inherited output.
void PrivateBus::start_mock(const std::string& template_name, const std::string& log) {
  mock_pid_ = ::fork();
  if (mock_pid_ == 0) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    if (int quiet = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); quiet >= 0) {
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
    }
    ::execl(kPython, "python3", "-m", "dbusmock", "--system", "--template", template_name.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

void PrivateBus::stop_mock() { stop(mock_pid_); }

bool PrivateBus::connect_when_owned(const std::string& service,
                                    std::unique_ptr<sdbus::IConnection>& connection) const {
  try {
    connection = sdbus::createSessionBusConnectionWithAddress(address_);
    auto dbus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    for (int i = 0; i < 1000; ++i) {
      bool owned = false;
      // The daemon itself answers this, so it works before the mock is up. A name that is already
      // owned returns without a sleep.
      dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(service)
          .storeResultsTo(owned);
      if (owned) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (const sdbus::Error&) {
  }
  return false;
}

}  // namespace corvane::test_peers
