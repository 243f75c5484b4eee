/*
 * Forks a Python service onto a private bus and steers it through a control object on that same
 * bus. The constructor starts the daemon, then the service, then connects to the bus for the
 * service's name; the other methods make synchronous calls over the connection kept in control_.
 * Without that connection they do nothing or return empty results.
 */
#include "peers/slow_bus_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::test_peers {

namespace {

constexpr const char* kControlPath = "/tech/corvane/test/Control";
constexpr const char* kControl = "tech.corvane.test.Control";

}  // namespace

SlowBusPeer::SlowBusPeer(Service service, std::chrono::seconds delay)
    : name_(service == Service::login_manager ? "org.freedesktop.login1" : "org.freedesktop.secrets"),
      bus_("slow-bus-") {
  if (!PrivateBus::tools_present()) return;
  bus_.start_daemon();
  const std::string address = bus_.address();
  const std::string kind = service == Service::login_manager            ? "login1"
                           : service == Service::secret_service_and_screensaver ? "secrets+screensaver"
                                                                                : "secrets";
  const std::string seconds = std::to_string(delay.count());
  const std::string log = (bus_.dir() / "service.log").string();
  // The strings are built before the fork, so the child only redirects its output and calls execl.
  // If execl fails, _exit ends the child without running the exit handlers inherited from the
  // parent.
  service_pid_ = ::fork();
  if (service_pid_ == 0) {
    if (int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl("/usr/bin/python3", "python3", CORVANE_SLOW_BUS_SERVICE, address.c_str(), kind.c_str(), seconds.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::unique_ptr<sdbus::IConnection> connection;
  // control_ is set only on success, and running() reports just that.
  if (bus_.connect_when_owned(name_, connection)) control_ = std::move(connection);
}

SlowBusPeer::~SlowBusPeer() {
  control_.reset();
  // A failed fork leaves -1 here, and kill(-1) would signal every process it may reach. waitpid
  // reaps the child; bus_ is destroyed after this body, so the service ends before its bus object
  // does.
  if (service_pid_ > 0) {
    ::kill(service_pid_, SIGTERM);
    ::waitpid(service_pid_, nullptr, 0);
  }
}

void SlowBusPeer::release() {
  if (!control_) return;
  auto proxy = sdbus::createProxy(*control_, name_, kControlPath);
  proxy->callMethod("Release").onInterface(kControl);
}

void SlowBusPeer::hang() {
  if (!control_) return;
  auto proxy = sdbus::createProxy(*control_, name_, kControlPath);
  proxy->callMethod("Hang").onInterface(kControl);
}

std::size_t SlowBusPeer::pending() const {
  // Zero also stands for a service that never came up; running() tells the two apart.
  if (!control_) return 0;
  auto proxy = sdbus::createProxy(*control_, name_, kControlPath);
  std::uint32_t n = 0;
  proxy->callMethod("Pending").onInterface(kControl).storeResultsTo(n);
  return n;
}

std::vector<std::string> SlowBusPeer::calls() const {
  std::vector<std::string> out;
  if (!control_) return out;
  auto proxy = sdbus::createProxy(*control_, name_, kControlPath);
  proxy->callMethod("Calls").onInterface(kControl).storeResultsTo(out);
  return out;
}

std::vector<SlowBusPeer::Item> SlowBusPeer::items() const {
  std::vector<Item> out;
  if (!control_) return out;
  auto proxy = sdbus::createProxy(*control_, name_, kControlPath);
  // This type has to match the signature of the reply, a(sa{ss}ay).
  std::vector<sdbus::Struct<std::string, std::map<std::string, std::string>, std::vector<std::uint8_t>>> raw;
  proxy->callMethod("Items").onInterface(kControl).storeResultsTo(raw);
  for (auto& r : raw) {
    const auto& bytes = r.get<2>();
    // Built from the byte range, so zero bytes inside a secret are kept.
    out.push_back(Item{r.get<0>(), r.get<1>(), std::string(bytes.begin(), bytes.end())});
  }
  return out;
}

}  // namespace corvane::test_peers
