/*
 * Plays either the login manager or the screensaver on a bus of its own and keeps records that a
 * test can query. Each handler notes the call, then looks for an error set by fail(), and only
 * then grants or releases something: a pipe's write end for the login manager, a numbered cookie
 * for the screensaver. Handlers run on the connection's event loop thread while queries come from
 * the test's thread, so they share their records under m_.
 */
#include "peers/power_bus_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

PowerBusPeer::PowerBusPeer(Service service) : service_(service), bus_("power-bus-") {
  bus_.start_daemon();
  const bool logind = service_ == Service::login_manager;
  try {
    connection_ = sdbus::createSessionBusConnectionWithAddress(bus_.address());
    connection_->requestName(logind ? "org.freedesktop.login1" : "org.freedesktop.ScreenSaver");
    object_ = sdbus::createObject(*connection_, logind ? "/org/freedesktop/login1" : "/org/freedesktop/ScreenSaver");
    if (logind) {
      object_->registerMethod("Inhibit")
          .onInterface("org.freedesktop.login1.Manager")
          .implementedAs([this](const std::string& what, const std::string& who, const std::string& why,
                                const std::string& mode) -> sdbus::UnixFd {
            {
              // The lock ends before failure_of, which takes the same non-recursive mutex and
              // would deadlock. Refused calls are recorded too.
              std::lock_guard l(m_);
              calls_.push_back({"Inhibit", {what, who, why, mode}});
            }
            if (auto f = failure_of("Inhibit")) throw sdbus::Error(*f, "refused by the stand-in");
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "pipe");
            {
              std::lock_guard l(m_);
              // The read end stays here as a probe for open_inhibitors; the client gets the write
              // end.
              inhibitor_read_ends_.push_back(ends[0]);
            }
            // adopt_fd passes ownership to the UnixFd, so this process's copy closes with it. A
            // copy left open here would hide the client's close.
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
            // Cookies count up from 1 and a released number is not handed out next: after 1 is
            // released, the next is still 2.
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
            // Erasing an unknown cookie does nothing, so a repeated UnInhibit succeeds and still
            // shows up in calls().
            cookies_.erase(cookie);
          });
    }
    // The methods are in place before the event loop starts to serve requests.
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  } catch (const sdbus::Error&) {
    // The object depends on the connection and goes first. The null connection_ then makes
    // running() false.
    object_.reset();
    connection_.reset();
  }
}

PowerBusPeer::~PowerBusPeer() {
  // Stops the loop thread first, so no handler can touch the members while they are torn down.
  if (connection_) connection_->leaveEventLoop();
  object_.reset();
  connection_.reset();
  for (int fd : inhibitor_read_ends_) ::close(fd);
}

// The name must match the D-Bus method exactly, such as "UnInhibit". A second call for the same
// method replaces its error.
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

// Nothing is written to the pipes, so a zero-timeout poll returns 0 while a write end is open.
// Three granted and one closed gives 2.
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
