#include "platform/power_requests.hpp"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::platform {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";

std::string error_text(const sdbus::Error& e) {
  std::string text = e.getName();
  if (!e.getMessage().empty()) text += ": " + e.getMessage();
  return text;
}

std::expected<std::unique_ptr<sdbus::IConnection>, std::string> open_bus(const std::optional<std::string>& address,
                                                                         bool system) {
  try {
    if (address) return sdbus::createSessionBusConnectionWithAddress(*address);
    return system ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return std::unexpected(error_text(e));
  }
}

}  // namespace

struct PowerRequest::Impl {
  std::string reason;
  std::unique_ptr<sdbus::IConnection> system;
  std::string system_error;
  std::unique_ptr<sdbus::IConnection> session;
  std::string session_error;
  std::optional<sdbus::UnixFd> inhibitor;
  std::optional<std::uint32_t> cookie;
};

PowerRequest::PowerRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PowerRequest::~PowerRequest() { (void)close(); }

std::expected<std::unique_ptr<PowerRequest>, std::string> PowerRequest::create(const PowerBusSettings& settings,
                                                                               std::string reason) {
  auto impl = std::make_unique<Impl>();
  impl->reason = std::move(reason);
  auto system = open_bus(settings.system_bus_address, true);
  if (system) impl->system = std::move(*system);
  else impl->system_error = system.error();
  auto session = open_bus(settings.session_bus_address, false);
  if (session) impl->session = std::move(*session);
  else impl->session_error = session.error();
  if (!impl->system && !impl->session) return std::unexpected(impl->system_error);
  return std::unique_ptr<PowerRequest>(new PowerRequest(std::move(impl)));
}

std::expected<void, std::string> PowerRequest::set_system_required() {
  if (!impl_->system) return std::unexpected(impl_->system_error);
  try {
    auto proxy = sdbus::createProxy(*impl_->system, kLogindService, kLogindPath);
    sdbus::UnixFd fd;
    proxy->callMethod("Inhibit")
        .onInterface(kLogindManager)
        .withArguments(std::string("sleep:idle"), std::string(kInhibitorWho), impl_->reason, std::string("block"))
        .storeResultsTo(fd);
    impl_->inhibitor = std::move(fd);
    return {};
  } catch (const sdbus::Error& e) {
    return std::unexpected(error_text(e));
  }
}

std::expected<void, std::string> PowerRequest::set_display_required() {
  if (!impl_->session) return std::unexpected(impl_->session_error);
  try {
    auto proxy = sdbus::createProxy(*impl_->session, kScreenSaverService, kScreenSaverPath);
    std::uint32_t cookie = 0;
    proxy->callMethod("Inhibit")
        .onInterface(kScreenSaverInterface)
        .withArguments(std::string(kInhibitorWho), impl_->reason)
        .storeResultsTo(cookie);
    impl_->cookie = cookie;
    return {};
  } catch (const sdbus::Error& e) {
    return std::unexpected(error_text(e));
  }
}

std::expected<void, std::string> PowerRequest::clear_display_required() {
  if (!impl_->cookie) return {};
  const std::uint32_t cookie = *impl_->cookie;
  impl_->cookie.reset();
  if (!impl_->session) return std::unexpected(impl_->session_error);
  try {
    auto proxy = sdbus::createProxy(*impl_->session, kScreenSaverService, kScreenSaverPath);
    proxy->callMethod("UnInhibit").onInterface(kScreenSaverInterface).withArguments(cookie);
    return {};
  } catch (const sdbus::Error& e) {
    return std::unexpected(error_text(e));
  }
}

std::expected<void, std::string> PowerRequest::clear_system_required() {
  if (!impl_->inhibitor) return {};
  // Closing the descriptor is what releases a logind inhibitor.
  impl_->inhibitor->reset();
  impl_->inhibitor.reset();
  return {};
}

std::expected<void, std::string> PowerRequest::close() {
  if (!impl_) return {};
  impl_->inhibitor.reset();
  impl_->cookie.reset();
  impl_->system.reset();
  impl_->session.reset();
  return {};
}

}  // namespace corvane::platform
