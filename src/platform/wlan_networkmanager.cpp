#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/wlan.hpp"

namespace corvane::platform {

std::string interface_key_text(InterfaceKey key) {
  std::string out(32, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(key & 0xF)];
    key >>= 4;
  }
  return out;
}

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kNmDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kNmProperties = "org.freedesktop.DBus.Properties";

constexpr std::uint32_t kDeviceTypeWifi = 2;
constexpr std::uint32_t kStateUnavailable = 20;
constexpr std::uint32_t kStateActivated = 100;
constexpr std::uint32_t kApFlagPrivacy = 0x1;
constexpr std::size_t kMaxSsid = 32;
constexpr std::size_t kMaxKey = 64;

using Props = std::map<std::string, sdbus::Variant>;
using ConnectionSettings = std::map<std::string, Props>;

bool ends_in(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

WlanCode code_for(const sdbus::Error& e) {
  const std::string& name = e.getName();
  if (ends_in(name, ".PermissionDenied") || ends_in(name, ".AccessDenied") || ends_in(name, ".NotAuthorized") ||
      ends_in(name, ".AuthFailed"))
    return kWlanAccessDenied;
  if (ends_in(name, ".NoReply") || ends_in(name, ".Timeout") || ends_in(name, ".TimedOut")) return kWlanTimeout;
  if (ends_in(name, ".ServiceUnknown") || ends_in(name, ".NameHasNoOwner")) return kWlanNotSupported;
  if (ends_in(name, ".UnknownMethod") || ends_in(name, ".UnknownObject") || ends_in(name, ".UnknownProperty") ||
      ends_in(name, ".InvalidArgs") || ends_in(name, ".InvalidSignature"))
    return kWlanInvalidData;
  return kWlanGenericFailure;
}

std::optional<InterfaceKey> key_from_mac(std::string_view mac) {
  InterfaceKey key = 0;
  int digits = 0;
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    key = (key << 4) | static_cast<unsigned>(v);
    ++digits;
  }
  if (digits != 12) return std::nullopt;
  return key;
}

std::unique_ptr<sdbus::IConnection> connect_bus(const NetworkManagerSettings& settings) {
  if (settings.bus_address) return sdbus::createSessionBusConnectionWithAddress(*settings.bus_address);
  return sdbus::createSystemBusConnection();
}

// Calls on one connection, each bounded.
class Bus {
 public:
  Bus(std::unique_ptr<sdbus::IConnection> connection, std::uint32_t timeout_ms)
      : connection_(std::move(connection)), timeout_(std::chrono::milliseconds(timeout_ms)) {}

  sdbus::IConnection& connection() { return *connection_; }

  sdbus::Variant property(const std::string& path, const char* interface, const char* name) {
    auto proxy = sdbus::createProxy(*connection_, kService, path);
    sdbus::Variant value;
    proxy->callMethod("Get").onInterface(kNmProperties).withTimeout(timeout_).withArguments(std::string(interface),
                                                                                           std::string(name))
        .storeResultsTo(value);
    return value;
  }
  Props properties(const std::string& path, const char* interface) {
    auto proxy = sdbus::createProxy(*connection_, kService, path);
    Props values;
    proxy->callMethod("GetAll").onInterface(kNmProperties).withTimeout(timeout_).withArguments(std::string(interface))
        .storeResultsTo(values);
    return values;
  }
  std::vector<sdbus::ObjectPath> paths(const std::string& path, const char* interface, const char* method) {
    auto proxy = sdbus::createProxy(*connection_, kService, path);
    std::vector<sdbus::ObjectPath> out;
    proxy->callMethod(method).onInterface(interface).withTimeout(timeout_).storeResultsTo(out);
    return out;
  }
  std::chrono::microseconds timeout() const { return timeout_; }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::chrono::microseconds timeout_;
};

// The key of a Wi-Fi device, none for another kind of device.
std::optional<InterfaceKey> wifi_device_key(Bus& bus, const std::string& path) {
  auto type = bus.property(path, kNmDevice, "DeviceType").get<std::uint32_t>();
  if (type != kDeviceTypeWifi) return std::nullopt;
  auto wireless = bus.properties(path, kWireless);
  for (const char* name : {"PermHwAddress", "HwAddress"}) {
    auto it = wireless.find(name);
    if (it == wireless.end()) continue;
    if (auto key = key_from_mac(it->second.get<std::string>())) return key;
  }
  // A device without a readable address still counts, keyed by its path.
  InterfaceKey key = 0;
  for (char c : path) key = key * 131 + static_cast<unsigned char>(c);
  return key;
}

template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const sdbus::Error& e) {
    return std::unexpected(code_for(e));
  } catch (const std::exception&) {
    return std::unexpected(kWlanInvalidData);
  }
}

// Follows NetworkManager's signals on a connection of its own.
class Registration {
 public:
  Registration(const NetworkManagerSettings& settings, std::function<void(const WlanEvent&)> callback)
      : signals_(connect_bus(settings)), lookup_(connect_bus(settings), settings.call_timeout_ms),
        callback_(std::move(callback)) {
    for (const auto& path : lookup_.paths(kManagerPath, kManager, "GetDevices")) learn(path);
    std::string sender = std::string("sender='") + kService + "'";
    slots_.push_back(signals_->addMatch(
        "type='signal'," + sender + ",interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        [this](sdbus::Message& m) { on_properties(m); }));
    slots_.push_back(signals_->addMatch(
        "type='signal'," + sender + ",interface='org.freedesktop.NetworkManager',member='DeviceAdded'",
        [this](sdbus::Message& m) { on_device(m, true); }));
    slots_.push_back(signals_->addMatch(
        "type='signal'," + sender + ",interface='org.freedesktop.NetworkManager',member='DeviceRemoved'",
        [this](sdbus::Message& m) { on_device(m, false); }));
    signals_->enterEventLoopAsync();
  }
  ~Registration() {
    try {
      signals_->leaveEventLoop();
    } catch (...) {
    }
    slots_.clear();
  }

 private:
  struct Known {
    InterfaceKey key;
    std::uint32_t state;
  };

  std::optional<InterfaceKey> learn(const std::string& path) {
    try {
      auto key = wifi_device_key(lookup_, path);
      if (!key) return std::nullopt;
      std::uint32_t state = lookup_.property(path, kNmDevice, "State").get<std::uint32_t>();
      std::lock_guard l(mutex_);
      devices_[path] = Known{*key, state};
      return key;
    } catch (...) {
      return std::nullopt;
    }
  }

  void deliver(WlanEvent event) noexcept {
    try {
      callback_(event);
    } catch (...) {
    }
  }

  void on_properties(sdbus::Message& m) noexcept {
    try {
      std::string interface;
      Props changed;
      m >> interface >> changed;
      const std::string path = m.getPath();
      std::optional<Known> known;
      {
        std::lock_guard l(mutex_);
        if (auto it = devices_.find(path); it != devices_.end()) known = it->second;
      }
      if (!known) return;
      if (interface == kWireless && changed.count("LastScan")) {
        deliver({WlanEventKind::scan_completed, known->key, std::nullopt});
      } else if (interface == kNmDevice) {
        auto it = changed.find("State");
        if (it == changed.end()) return;
        const auto state = it->second.get<std::uint32_t>();
        {
          std::lock_guard l(mutex_);
          devices_[path].state = state;
        }
        if (state == kStateActivated && known->state != kStateActivated)
          deliver({WlanEventKind::connected, known->key, std::nullopt});
        else if (known->state == kStateActivated && state != kStateActivated)
          deliver({WlanEventKind::disconnected, known->key, std::nullopt});
      }
    } catch (...) {
    }
  }

  void on_device(sdbus::Message& m, bool added) noexcept {
    try {
      sdbus::ObjectPath path;
      m >> path;
      if (added) {
        if (auto key = learn(path)) deliver({WlanEventKind::interface_arrived, *key, std::nullopt});
        return;
      }
      std::optional<InterfaceKey> key;
      {
        std::lock_guard l(mutex_);
        if (auto it = devices_.find(path); it != devices_.end()) {
          key = it->second.key;
          devices_.erase(it);
        }
      }
      if (key) deliver({WlanEventKind::interface_removed, *key, std::nullopt});
    } catch (...) {
    }
  }

  std::unique_ptr<sdbus::IConnection> signals_;
  Bus lookup_;
  std::function<void(const WlanEvent&)> callback_;
  std::mutex mutex_;
  std::map<std::string, Known> devices_;
  std::vector<sdbus::Slot> slots_;
};

class NetworkManagerClient final : public WlanClient {
 public:
  NetworkManagerClient(NetworkManagerSettings settings, std::unique_ptr<sdbus::IConnection> connection)
      : settings_(std::move(settings)), bus_(std::move(connection), settings_.call_timeout_ms) {}
  ~NetworkManagerClient() override { (void)unregister_notifications(); }

  std::expected<std::vector<InterfaceKey>, WlanCode> list_interfaces() override {
    return guarded([&]() -> std::expected<std::vector<InterfaceKey>, WlanCode> {
      std::vector<InterfaceKey> keys;
      std::map<InterfaceKey, std::string> paths;
      for (const auto& path : bus_.paths(kManagerPath, kManager, "GetDevices")) {
        auto key = wifi_device_key(bus_, path);
        if (!key) continue;
        keys.push_back(*key);
        paths.emplace(*key, path);
      }
      std::lock_guard l(mutex_);
      paths_ = std::move(paths);
      return keys;
    });
  }

  std::expected<void, WlanCode> request_scan(InterfaceKey interface) override {
    auto path = path_of(interface);
    if (!path) return std::unexpected(path.error());
    try {
      auto proxy = sdbus::createProxy(bus_.connection(), kService, *path);
      proxy->callMethod("RequestScan").onInterface(kWireless).withTimeout(bus_.timeout()).withArguments(Props{});
      return {};
    } catch (const sdbus::Error& e) {
      return refused_scan(*path, e);
    }
  }

  std::expected<std::vector<WlanNetwork>, WlanCode> available_networks(InterfaceKey interface) override {
    auto path = path_of(interface);
    if (!path) return std::unexpected(path.error());
    return guarded([&]() -> std::expected<std::vector<WlanNetwork>, WlanCode> {
      std::vector<WlanNetwork> out;
      for (const auto& ap : bus_.paths(*path, kWireless, "GetAllAccessPoints")) {
        auto props = bus_.properties(ap, kAccessPoint);
        auto ssid = props.at("Ssid").get<std::vector<std::uint8_t>>();
        if (ssid.empty()) continue;
        if (ssid.size() > kMaxSsid) return std::unexpected(kWlanInvalidData);
        const auto flags = props.at("Flags").get<std::uint32_t>();
        const auto wpa = props.at("WpaFlags").get<std::uint32_t>();
        const auto rsn = props.at("RsnFlags").get<std::uint32_t>();
        out.push_back({std::string(ssid.begin(), ssid.end()), (flags & kApFlagPrivacy) == 0 && wpa == 0 && rsn == 0});
      }
      return out;
    });
  }

  std::expected<std::string, WlanCode> connected_ssid(InterfaceKey interface) override {
    auto path = path_of(interface);
    if (!path) return std::unexpected(path.error());
    return guarded([&]() -> std::expected<std::string, WlanCode> {
      auto ap = bus_.property(*path, kWireless, "ActiveAccessPoint").get<sdbus::ObjectPath>();
      if (ap.empty() || ap == "/") return std::string();
      auto ssid = bus_.property(ap, kAccessPoint, "Ssid").get<std::vector<std::uint8_t>>();
      if (ssid.size() > kMaxSsid) return std::unexpected(kWlanInvalidData);
      return std::string(ssid.begin(), ssid.end());
    });
  }

  std::expected<std::optional<std::string>, WlanCode> saved_key(InterfaceKey interface,
                                                                std::string_view ssid) override {
    if (auto path = path_of(interface); !path) return std::unexpected(path.error());
    return guarded([&]() -> std::expected<std::optional<std::string>, WlanCode> {
      for (const auto& connection : bus_.paths(kSettingsPath, kSettings, "ListConnections")) {
        auto proxy = sdbus::createProxy(bus_.connection(), kService, connection);
        ConnectionSettings settings;
        proxy->callMethod("GetSettings").onInterface(kConnection).withTimeout(bus_.timeout()).storeResultsTo(settings);
        auto wifi = settings.find("802-11-wireless");
        if (wifi == settings.end()) continue;
        auto stored = wifi->second.find("ssid");
        if (stored == wifi->second.end()) continue;
        auto bytes = stored->second.get<std::vector<std::uint8_t>>();
        if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != ssid) continue;
        // Only a WPA or SAE pre-shared key is a key the devices can use.
        auto security = settings.find("802-11-wireless-security");
        if (security == settings.end()) return std::optional<std::string>();
        auto mgmt = security->second.find("key-mgmt");
        if (mgmt == security->second.end()) return std::optional<std::string>();
        const auto kind = mgmt->second.get<std::string>();
        if (kind != "wpa-psk" && kind != "sae") return std::optional<std::string>();
        ConnectionSettings secrets;
        proxy->callMethod("GetSecrets").onInterface(kConnection).withTimeout(bus_.timeout())
            .withArguments(std::string("802-11-wireless-security")).storeResultsTo(secrets);
        auto section = secrets.find("802-11-wireless-security");
        if (section == secrets.end()) return std::optional<std::string>();
        auto psk = section->second.find("psk");
        if (psk == section->second.end()) return std::optional<std::string>();
        auto key = psk->second.get<std::string>();
        if (key.size() > kMaxKey) return std::optional<std::string>();
        return std::optional<std::string>(std::move(key));
      }
      return std::optional<std::string>();
    });
  }

  std::expected<void, WlanCode> register_notifications(std::function<void(const WlanEvent&)> callback) override {
    std::lock_guard l(mutex_);
    if (registration_) return std::unexpected(kWlanGenericFailure);
    try {
      registration_ = std::make_unique<Registration>(settings_, std::move(callback));
      return {};
    } catch (const sdbus::Error& e) {
      return std::unexpected(code_for(e));
    } catch (const std::exception&) {
      return std::unexpected(kWlanGenericFailure);
    }
  }

  WlanCode unregister_notifications() override {
    std::unique_ptr<Registration> registration;
    {
      std::lock_guard l(mutex_);
      registration = std::move(registration_);
    }
    registration.reset();
    return 0;
  }

 private:
  std::expected<std::string, WlanCode> path_of(InterfaceKey interface) {
    {
      std::lock_guard l(mutex_);
      if (auto it = paths_.find(interface); it != paths_.end()) return it->second;
    }
    auto listed = list_interfaces();
    if (!listed) return std::unexpected(listed.error());
    std::lock_guard l(mutex_);
    if (auto it = paths_.find(interface); it != paths_.end()) return it->second;
    return std::unexpected(kWlanInvalidData);
  }

  // NetworkManager refuses a scan right after another one; its list is then as fresh as it
  // gets, so that counts as requested. A refusal on a radio that is off is told apart.
  std::expected<void, WlanCode> refused_scan(const std::string& path, const sdbus::Error& e) {
    const WlanCode code = code_for(e);
    if (code != kWlanGenericFailure) return std::unexpected(code);
    try {
      if (!bus_.property(kManagerPath, kManager, "WirelessEnabled").get<bool>()) return std::unexpected(kWlanRadioOff);
      if (bus_.property(path, kNmDevice, "State").get<std::uint32_t>() == kStateUnavailable)
        return std::unexpected(kWlanRadioOff);
    } catch (...) {
    }
    const std::string& message = e.getMessage();
    if (contains(message, "immediately") || contains(message, "previous scan") || contains(message, "in progress") ||
        contains(message, "too soon"))
      return {};
    return std::unexpected(code);
  }

  NetworkManagerSettings settings_;
  Bus bus_;
  std::mutex mutex_;
  std::map<InterfaceKey, std::string> paths_;
  std::unique_ptr<Registration> registration_;
};

class NetworkManagerWlan final : public Wlan {
 public:
  explicit NetworkManagerWlan(NetworkManagerSettings settings) : settings_(std::move(settings)) {}

  std::expected<std::unique_ptr<WlanClient>, WlanCode> open() override {
    try {
      auto connection = connect_bus(settings_);
      auto dbus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus")
          .withTimeout(std::chrono::milliseconds(settings_.call_timeout_ms)).withArguments(std::string(kService))
          .storeResultsTo(owned);
      if (!owned) return std::unexpected(kWlanNotSupported);
      return std::make_unique<NetworkManagerClient>(settings_, std::move(connection));
    } catch (const sdbus::Error& e) {
      const WlanCode code = code_for(e);
      return std::unexpected(code == kWlanGenericFailure ? kWlanNotSupported : code);
    } catch (const std::exception&) {
      return std::unexpected(kWlanNotSupported);
    }
  }

 private:
  NetworkManagerSettings settings_;
};

}  // namespace

std::shared_ptr<Wlan> make_networkmanager_wlan(NetworkManagerSettings settings) {
  return std::make_shared<NetworkManagerWlan>(std::move(settings));
}

}  // namespace corvane::platform
