#include "peers/power_bus_peer.hpp"

#include <fcntl.h>
#include <poll.h>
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

std::filesystem::path fresh_dir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("power-bus-" + std::to_string(rd()) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

PowerBusPeer::PowerBusPeer(Service service) : service_(service), dir_(fresh_dir()) {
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
    ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool logind = service_ == Service::login_manager;
  try {
    connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
    connection_->requestName(logind ? "org.freedesktop.login1" : "org.freedesktop.ScreenSaver");
    object_ = sdbus::createObject(*connection_, logind ? "/org/freedesktop/login1" : "/org/freedesktop/ScreenSaver");
    if (logind) {
      object_->registerMethod("Inhibit")
          .onInterface("org.freedesktop.login1.Manager")
          .implementedAs([this](const std::string& what, const std::string& who, const std::string& why,
                                const std::string& mode) -> sdbus::UnixFd {
            {
              std::lock_guard l(m_);
              calls_.push_back({"Inhibit", {what, who, why, mode}});
            }
            if (auto f = failure_of("Inhibit")) throw sdbus::Error(*f, "refused by the stand-in");
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "pipe");
            {
              std::lock_guard l(m_);
              inhibitor_read_ends_.push_back(ends[0]);
            }
            return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
          });
    } else {
      object_->registerMethod("Inhibit")
          .onInterface("org.freedesktop.ScreenSaver")
          .implementedAs([this](const std::string& app, const std::string& reason) -> std::uint32_t {
            {
              std::lock_guard l(m_);
              calls_.push_back({"Inhibit", {app, reason}});
            }
            if (auto f = failure_of("Inhibit")) throw sdbus::Error(*f, "refused by the stand-in");
            std::lock_guard l(m_);
            const auto cookie = next_cookie_++;
            cookies_[cookie] = true;
            return cookie;
          });
      object_->registerMethod("UnInhibit")
          .onInterface("org.freedesktop.ScreenSaver")
          .implementedAs([this](std::uint32_t cookie) {
            {
              std::lock_guard l(m_);
              calls_.push_back({"UnInhibit", {std::to_string(cookie)}});
            }
            if (auto f = failure_of("UnInhibit")) throw sdbus::Error(*f, "refused by the stand-in");
            std::lock_guard l(m_);
            cookies_.erase(cookie);
          });
    }
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  } catch (const sdbus::Error&) {
    object_.reset();
    connection_.reset();
  }
}

PowerBusPeer::~PowerBusPeer() {
  if (connection_) connection_->leaveEventLoop();
  object_.reset();
  connection_.reset();
  for (int fd : inhibitor_read_ends_) ::close(fd);
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    ::waitpid(daemon_pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PowerBusPeer::fail(const std::string& method, std::string name) {
  std::lock_guard l(m_);
  failures_[method] = std::move(name);
}

std::optional<std::string> PowerBusPeer::failure_of(const std::string& method) const {
  std::lock_guard l(m_);
  auto it = failures_.find(method);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

std::vector<PowerBusPeer::Call> PowerBusPeer::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

std::size_t PowerBusPeer::open_inhibitors() const {
  std::lock_guard l(m_);
  std::size_t open = 0;
  for (int fd : inhibitor_read_ends_) {
    pollfd p{fd, POLLIN, 0};
    // The read end reports hang-up once every copy of the write end is closed.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++open;
  }
  return open;
}

std::size_t PowerBusPeer::active_cookies() const {
  std::lock_guard l(m_);
  return cookies_.size();
}

}  // namespace corvane::test_peers
