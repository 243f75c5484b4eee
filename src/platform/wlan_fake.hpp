#pragma once
// An in-process WLAN for tests: interfaces whose answers the test sets, and events it
// delivers to every registered client. Every call is recorded.
#include <functional>
#include <map>
#include <mutex>

#include "platform/wlan.hpp"

namespace corvane::platform {

struct FakeWlanInterface {
  std::expected<std::vector<WlanNetwork>, WlanCode> networks = std::vector<WlanNetwork>{};
  std::expected<void, WlanCode> scan = {};
  std::expected<std::string, WlanCode> connected = std::string();
  // SSID to key; a missing SSID has no saved key.
  std::map<std::string, std::string> keys;
  std::optional<WlanCode> key_error;
};

class FakeWlan final : public Wlan, public std::enable_shared_from_this<FakeWlan> {
 public:
  std::expected<std::unique_ptr<WlanClient>, WlanCode> open() override;

  // The interfaces in listing order.
  void set_interfaces(std::vector<std::pair<InterfaceKey, FakeWlanInterface>> interfaces);
  void update(InterfaceKey key, const std::function<void(FakeWlanInterface&)>& change);
  std::optional<WlanCode> open_error;
  std::optional<WlanCode> list_error;
  std::optional<WlanCode> register_error;
  std::optional<WlanCode> unregister_error;
  // Runs after a successful scan request, outside the lock (a test delivers its result).
  std::function<void(InterfaceKey)> on_scan_requested;

  // To every registered client; false when none is registered.
  bool deliver(const WlanEvent& event);
  std::size_t registrations() const;
  std::size_t open_clients() const;
  // "open", "list", "scan <key>", "networks <key>", "connected <key>", "key <key>",
  // "register", "unregister", "close" in call order.
  std::vector<std::string> calls() const;
  void clear_calls();

  // Used by the clients.
  struct Shared;
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct FakeWlan::Shared {
  mutable std::mutex mutex;
  std::vector<std::pair<InterfaceKey, FakeWlanInterface>> interfaces;
  std::map<std::uint64_t, std::function<void(const WlanEvent&)>> callbacks;
  std::uint64_t next_client = 1;
  std::size_t open_clients = 0;
  std::vector<std::string> calls;
};

}  // namespace corvane::platform
