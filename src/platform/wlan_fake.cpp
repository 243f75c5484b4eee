#include "platform/wlan_fake.hpp"

namespace corvane::platform {

namespace {

class FakeWlanClient final : public WlanClient {
 public:
  FakeWlanClient(std::shared_ptr<FakeWlan> wlan, std::uint64_t id) : wlan_(std::move(wlan)), id_(id) {}
  ~FakeWlanClient() override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->callbacks.erase(id_);
    --s->open_clients;
    s->calls.push_back("close");
  }

  std::expected<std::vector<InterfaceKey>, WlanCode> list_interfaces() override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("list");
    if (wlan_->list_error) return std::unexpected(*wlan_->list_error);
    std::vector<InterfaceKey> keys;
    for (const auto& [key, _] : s->interfaces) keys.push_back(key);
    return keys;
  }

  std::expected<void, WlanCode> request_scan(InterfaceKey interface) override {
    std::expected<void, WlanCode> result = std::unexpected(kWlanInvalidData);
    {
      auto s = wlan_->shared();
      std::lock_guard l(s->mutex);
      s->calls.push_back("scan " + interface_key_text(interface));
      if (auto* i = find(*s, interface)) result = i->scan;
    }
    if (result && wlan_->on_scan_requested) wlan_->on_scan_requested(interface);
    return result;
  }

  std::expected<std::vector<WlanNetwork>, WlanCode> available_networks(InterfaceKey interface) override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("networks " + interface_key_text(interface));
    if (auto* i = find(*s, interface)) return i->networks;
    return std::unexpected(kWlanInvalidData);
  }

  std::expected<std::string, WlanCode> connected_ssid(InterfaceKey interface) override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("connected " + interface_key_text(interface));
    if (auto* i = find(*s, interface)) return i->connected;
    return std::unexpected(kWlanInvalidData);
  }

  std::expected<std::optional<std::string>, WlanCode> saved_key(InterfaceKey interface, std::string_view ssid) override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("key " + interface_key_text(interface));
    auto* i = find(*s, interface);
    if (!i) return std::unexpected(kWlanInvalidData);
    if (i->key_error) return std::unexpected(*i->key_error);
    auto it = i->keys.find(std::string(ssid));
    if (it == i->keys.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  std::expected<void, WlanCode> register_notifications(std::function<void(const WlanEvent&)> callback) override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("register");
    if (wlan_->register_error) return std::unexpected(*wlan_->register_error);
    s->callbacks[id_] = std::move(callback);
    return {};
  }

  WlanCode unregister_notifications() override {
    auto s = wlan_->shared();
    std::lock_guard l(s->mutex);
    s->calls.push_back("unregister");
    s->callbacks.erase(id_);
    return wlan_->unregister_error.value_or(0);
  }

 private:
  static FakeWlanInterface* find(FakeWlan::Shared& s, InterfaceKey key) {
    for (auto& [k, i] : s.interfaces)
      if (k == key) return &i;
    return nullptr;
  }

  std::shared_ptr<FakeWlan> wlan_;
  std::uint64_t id_;
};

}  // namespace

std::expected<std::unique_ptr<WlanClient>, WlanCode> FakeWlan::open() {
  std::uint64_t id;
  {
    std::lock_guard l(shared_->mutex);
    shared_->calls.push_back("open");
    if (open_error) return std::unexpected(*open_error);
    id = shared_->next_client++;
    ++shared_->open_clients;
  }
  return std::make_unique<FakeWlanClient>(shared_from_this(), id);
}

void FakeWlan::set_interfaces(std::vector<std::pair<InterfaceKey, FakeWlanInterface>> interfaces) {
  std::lock_guard l(shared_->mutex);
  shared_->interfaces = std::move(interfaces);
}

void FakeWlan::update(InterfaceKey key, const std::function<void(FakeWlanInterface&)>& change) {
  std::lock_guard l(shared_->mutex);
  for (auto& [k, i] : shared_->interfaces)
    if (k == key) change(i);
}

bool FakeWlan::deliver(const WlanEvent& event) {
  std::vector<std::function<void(const WlanEvent&)>> callbacks;
  {
    std::lock_guard l(shared_->mutex);
    for (const auto& [_, c] : shared_->callbacks) callbacks.push_back(c);
  }
  for (auto& c : callbacks) c(event);
  return !callbacks.empty();
}

std::size_t FakeWlan::registrations() const {
  std::lock_guard l(shared_->mutex);
  return shared_->callbacks.size();
}

std::size_t FakeWlan::open_clients() const {
  std::lock_guard l(shared_->mutex);
  return shared_->open_clients;
}

std::vector<std::string> FakeWlan::calls() const {
  std::lock_guard l(shared_->mutex);
  return shared_->calls;
}

void FakeWlan::clear_calls() {
  std::lock_guard l(shared_->mutex);
  shared_->calls.clear();
}

}  // namespace corvane::platform
