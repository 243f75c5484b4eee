#include "peers/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& stem) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / (stem + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir_);
}

PrivateBus::~PrivateBus() {
  stop(mock_pid_);
  stop(daemon_pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool PrivateBus::tools_present() { return ::access(kDaemon, X_OK) == 0 && ::access(kPython, X_OK) == 0; }

void PrivateBus::start_daemon() {
  const auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  {
    std::ofstream conf(dir_ / "bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>"
         << address_
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
  }
  const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
  daemon_pid_ = ::fork();
  if (daemon_pid_ == 0) {
    // The daemon's own complaints (fd limits of a container) are not the test's business.
    if (int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0) ::dup2(quiet, 2);
    ::execl(kDaemon, "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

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
