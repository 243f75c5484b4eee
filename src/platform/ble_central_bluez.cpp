/*
 * Reaches Bluetooth LE devices through BlueZ on D-Bus and turns its replies and signals into the
 * central, adapter and peripheral interfaces. One BusLoop owns the connection and its thread;
 * adapters and peripherals share it and post jobs to it, and a coroutine waits on a one-shot
 * channel for the reply. Signals go the other way: the loop turns them into events for the streams
 * subscribed per adapter and settles waits for service resolution. Discovery must precede a read
 * or write, which look up the paths it stored. When the bus is lost, waits fail and streams close.
 */
#include "platform/ble_central_bluez.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "diagnostics/repeated_diagnostics.hpp"
#include "foundation/json.hpp"

namespace corvane::platform {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr std::string_view kDiagnosticEvent = "platform.bluez";
// Room per stream. Once it is full, deliver() drops the new event instead of blocking the loop
// thread.
constexpr std::size_t kEventCapacity = 1024;
const std::string kGone = "BlueZ is no longer on the bus";
// A marker compared by properties(), not a text for users; the leading control character keeps it
// apart from ordinary error messages. The literal is split because "\x01absent" would read the a
// and b as further hex digits.
const std::string kAbsent = "\x01" "absent";

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;
using EventSender = BoundedQueue<BleCentralEvent>::Sender;
using SteadyClock = std::chrono::steady_clock;

// The length test comes first, since the subtraction would wrap around for a text shorter than the
// tail.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

void dropped(std::string_view what, std::string_view detail) {
  diagnostics::record_background_diagnostic(diagnostics::Level::warn, kDiagnosticEvent,
                                            "Dropped a malformed BlueZ message",
                                            Json{{"message", std::string(what)}, {"error", std::string(detail)}});
}

// BlueZ's own texts pass unchanged so the callers' retry words see them; a bound that ran
// out says so.
std::string error_text(const sdbus::Error& e, std::string_view what) {
  // D-Bus error names are dotted, so only the tail is compared: org.freedesktop.DBus.Error.NoReply
  // for the call "Connect" becomes "Connect timed out". An error without a message falls back to
  // its name, so the caller does not get an empty text.
  const std::string& name = e.getName();
  if (ends_with(name, ".NoReply") || ends_with(name, ".Timeout") || ends_with(name, ".TimedOut"))
    return std::string(what) + " timed out";
  if (!e.getMessage().empty()) return e.getMessage();
  return name;
}

// Tells that the object or the interface asked for does not exist, as opposed to a call that
// reached it and failed. request() uses it for calls that set absent_is_marked.
bool unknown_object(const sdbus::Error& e) {
  const std::string& name = e.getName();
  return ends_with(name, ".UnknownObject") || ends_with(name, ".UnknownInterface") ||
         ends_with(name, ".UnknownMethod") || ends_with(name, ".UnknownProperty");
}

// Changes ASCII letters only and ignores the locale. The address cache and the peripheral lookup
// both compare addresses in this form, so a key that skips it would not be found.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::optional<std::array<std::uint8_t, 6>> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 6; ++i) {
    // Each byte takes two digits and a separator, so byte i starts at i * 3. For i = 5 that is 15:
    // the colon is checked at 14 and the digits are read at 15 and 16, the last of the 17
    // characters.
    const std::size_t at = i * 3;
    if (i != 0 && text[at - 1] != ':') return std::nullopt;
    const int hi = nibble(text[at]);
    const int lo = nibble(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Gives the owner of an object by its path: "/org/bluez/hci0/dev_X" yields "/org/bluez/hci0". A
// path directly below the root, or one without a slash, yields "/".
std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A typed value of a property map; a value of the wrong type is dropped and logged.
template <class T>
std::optional<T> value_of(const Props& props, const char* key, std::string_view what) {
  // A missing key is normal and gives none without a log entry, because a PropertiesChanged signal
  // carries just the properties that changed.
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  try {
    // The type is tested before the read; should the read still throw, control falls through to
    // the same log entry as a wrong type.
    if (it->second.containsValueOfType<T>()) return it->second.get<T>();
  } catch (const sdbus::Error&) {
  }
  dropped(what, std::string(key) + " has the type " + it->second.peekValueType());
  return std::nullopt;
}

// None means the property is missing or has the wrong type. A property that is present but has no
// usable entry gives an empty map, and the signal handler still sends an event for it. One bad
// entry does not discard the others.
std::optional<BleManufacturerData> manufacturer_data_of(const Props& props, std::string_view what) {
  auto raw = value_of<std::map<std::uint16_t, sdbus::Variant>>(props, "ManufacturerData", what);
  if (!raw) return std::nullopt;
  BleManufacturerData out;
  for (auto& [company, value] : *raw) {
    if (!value.containsValueOfType<std::vector<std::uint8_t>>()) {
      dropped(what, "ManufacturerData entry " + std::to_string(company) + " is no byte array");
      continue;
    }
    out.emplace(company, value.get<std::vector<std::uint8_t>>());
  }
  return out;
}

std::optional<BleServiceData> service_data_of(const Props& props, std::string_view what) {
  auto raw = value_of<std::map<std::string, sdbus::Variant>>(props, "ServiceData", what);
  if (!raw) return std::nullopt;
  BleServiceData out;
  for (auto& [key, value] : *raw) {
    // Keys must be in the full 36-character form. Two keys that differ only in letter case parse
    // to the same UUID, and emplace then keeps the first.
    auto uuid = BleUuid::parse(key);
    if (!uuid || !value.containsValueOfType<std::vector<std::uint8_t>>()) {
      dropped(what, "ServiceData entry " + key + " is malformed");
      continue;
    }
    out.emplace(*uuid, value.get<std::vector<std::uint8_t>>());
  }
  return out;
}

std::optional<std::vector<BleUuid>> uuids_of(const Props& props, std::string_view what) {
  auto raw = value_of<std::vector<std::string>>(props, "UUIDs", what);
  if (!raw) return std::nullopt;
  std::vector<BleUuid> out;
  for (const auto& text : *raw) {
    // A malformed text is skipped and logged while the rest keep their order.
    if (auto uuid = BleUuid::parse(text)) out.push_back(*uuid);
    else dropped(what, "UUID " + text + " is malformed");
  }
  return out;
}

// None when the address is missing or unreadable: such a device cannot be named.
std::optional<BlePeripheralProperties> device_properties(const Props& props, std::string_view what) {
  auto address_text = value_of<std::string>(props, "Address", what);
  if (!address_text) return std::nullopt;
  auto address = parse_address(*address_text);
  if (!address) {
    dropped(what, "Address " + *address_text + " is malformed");
    return std::nullopt;
  }
  BlePeripheralProperties out;
  out.address = *address;
  // Name and RSSI stay empty when BlueZ does not report them; only the address decides whether the
  // device has properties at all.
  out.local_name = value_of<std::string>(props, "Name", what);
  if (auto data = manufacturer_data_of(props, what)) out.manufacturer_data = std::move(*data);
  if (auto data = service_data_of(props, what)) out.service_data = std::move(*data);
  out.rssi = value_of<std::int16_t>(props, "RSSI", what);
  return out;
}

// Combines the flags that have a bit of their own and ignores the others: "read" and "notify" give
// 0x02 | 0x10 = 0x12.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
  std::uint8_t bits = 0;
  for (const auto& flag : flags) {
    if (flag == "read") bits |= ble_property::read;
    else if (flag == "write-without-response") bits |= ble_property::write_without_response;
    else if (flag == "write") bits |= ble_property::write;
    else if (flag == "notify") bits |= ble_property::notify;
    else if (flag == "indicate") bits |= ble_property::indicate;
  }
  return bits;
}

// The connection and everything that touches it live on one thread of their own: sd-bus is not
// thread-safe, and a bound on a call must run out even while no task is waiting on it.
class BusLoop {
 public:
  // The job runs on the loop thread; `alive` false: the bus is gone, touch nothing of it.
  using Job = std::function<void(bool alive)>;
  using Done = std::function<void(sdbus::MethodReply* reply, const sdbus::Error* error)>;
  using ResolvedSender = std::shared_ptr<OneShot<std::expected<void, std::string>>::Sender>;

  // The matches are registered before the thread starts, so the connection is not used from two
  // threads at once. The handlers capture this, which is why the object can be neither copied nor
  // moved.
  BusLoop(std::unique_ptr<sdbus::IConnection> connection, BluezSettings settings)
      : connection_(std::move(connection)), settings_(std::move(settings)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const std::string sender = std::string("type='signal',sender='") + kBluez + "'";
    slots_.push_back(connection_->addMatch(
        sender + ",interface='" + kObjectManager + "',member='InterfacesAdded'",
        [this](sdbus::Message& m) { on_interfaces_added(m); }));
    slots_.push_back(connection_->addMatch(
        sender + ",interface='" + kObjectManager + "',member='InterfacesRemoved'",
        [this](sdbus::Message& m) { on_interfaces_removed(m); }));
    slots_.push_back(connection_->addMatch(
        sender + ",interface='" + kProperties + "',member='PropertiesChanged'",
        [this](sdbus::Message& m) { on_properties_changed(m); }));
    // Comes from the bus itself, not from BlueZ, so it still arrives when the BlueZ process has
    // died. The arg0 filter keeps out the ownership changes of other names.
    slots_.push_back(connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sdbus::Message& m) { on_owner_changed(m); }));
    thread_ = std::thread([this] { run(); });
  }

  // Sets the flag, then wakes the loop, which may be sleeping in poll() without a limit. The join
  // lets run() answer the remaining jobs and waits before the members they use are destroyed. It
  // must not run on the loop thread, which cannot join itself.
  ~BusLoop() {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }

  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // The settings do not change after construction, so they are read without a lock.
  const BluezSettings& settings() const { return settings_; }

  // Takes a job from any thread. While the loop lives the job is queued for its thread; after that
  // it runs at once on the calling thread with alive false. A job must therefore not touch loop
  // state until it has checked the flag.
  void post(Job job) {
    {
      std::lock_guard l(m_);
      if (!dead_) {
        jobs_.push_back(std::move(job));
        // A moved-from std::function has no defined content, so it is emptied by hand; the test
        // below relies on that to tell a queued job from a refused one. The refused job runs
        // outside the lock, so it may post again.
        job = nullptr;
      }
    }
    if (job) job(false);
    else wake();
  }

  // Loop thread only. `done` runs on the loop thread with the reply or the error.
  void call(const std::string& path, const char* interface, const char* method,
            const std::function<void(sdbus::MethodCall&)>& fill, std::chrono::microseconds timeout, Done done) {
    try {
      // Each call gets a proxy of its own, which must live until the reply arrives, because
      // destroying it cancels the pending call. It is parked in proxies_ under an id that the
      // reply handler uses to find it.
      auto proxy = sdbus::createProxy(*connection_, kBluez, path);
      auto message = proxy->createMethodCall(interface, method);
      if (fill) fill(message);
      // Taken before the unique_ptr is moved into the map, as the call is still to be made through
      // it.
      sdbus::IProxy* raw = proxy.get();
      const std::uint64_t id = ++next_id_;
      proxies_.emplace(id, std::move(proxy));
      raw->callMethod(
          message,
          [this, id, done](sdbus::MethodReply& reply, const sdbus::Error* error) {
            // An error comes with a reply that holds no result, so the callback gets a null reply
            // then and must look at the error first.
            done(error ? nullptr : &reply, error);
            // Not destroyed here: its own handler is still on the stack.
            if (auto it = proxies_.find(id); it != proxies_.end()) {
              // Moved aside here and destroyed by run() once the handler has returned.
              graveyard_.push_back(std::move(it->second));
              proxies_.erase(it);
            }
          },
          static_cast<std::uint64_t>(timeout.count()));
    } catch (const sdbus::Error& e) {
      // A failure to create or send the call ends in the same callback as an error reply, so
      // callers handle both in one place. The callback runs before call() returns in this case.
      done(nullptr, &e);
    }
  }

  // Loop thread only: a stream of this adapter's events.
  void subscribe(const std::string& adapter, EventSender sender) { streams_[adapter].push_back(std::move(sender)); }
  // Drops the senders of all streams of this adapter, so their receivers end after draining what
  // is queued.
  void unsubscribe_all(const std::string& adapter) { streams_.erase(adapter); }

  // Loop thread only: completes when the device's services are resolved, it disconnects, goes
  // away, or the bound runs out.
  std::uint64_t await_resolved(const std::string& path, ResolvedSender sender) {
    const std::uint64_t id = ++next_id_;
    // The time limit starts at registration and covers the whole wait, including the query for the
    // current value that wait_resolved() sends next.
    resolving_.emplace(id, Resolving{path, SteadyClock::now() + settings_.resolve_timeout, std::move(sender)});
    return id;
  }
  // The first outcome wins. A signal, the reply to the query, a disconnect and the time limit can
  // all try to settle the same wait; the entry is removed before sending, so a later attempt finds
  // no id and does nothing.
  void finish_resolved(std::uint64_t id, std::expected<void, std::string> result) {
    auto it = resolving_.find(id);
    if (it == resolving_.end()) return;
    auto sender = std::move(it->second.sender);
    resolving_.erase(it);
    sender->send(std::move(result));
  }

  // Any thread: the address cache, learned from every device object seen.
  void learn(const std::string& path, const std::string& address) {
    std::lock_guard l(cache_m_);
    addresses_[path] = address;
    paths_[upper(address)] = path;
  }
  void forget(const std::string& path) {
    std::lock_guard l(cache_m_);
    auto it = addresses_.find(path);
    if (it == addresses_.end()) return;
    // The reverse entry goes only if it still names this path. If hci0 and then hci1 learned the
    // same address, it points below hci1, and forgetting the hci0 object must leave it in place.
    if (auto p = paths_.find(upper(it->second)); p != paths_.end() && p->second == path) paths_.erase(p);
    addresses_.erase(it);
  }
  std::optional<std::string> path_of(const std::string& address) const {
    std::lock_guard l(cache_m_);
    auto it = paths_.find(upper(address));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Resolving {
    std::string path;
    SteadyClock::time_point deadline;
    ResolvedSender sender;
  };

  void wake() {
    // Adds one to the eventfd counter, which makes poll() return. The result can be ignored: a
    // write refused because the counter is full still leaves the descriptor readable.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Each round runs the queued jobs, handles the bus messages that are ready, expires waits and
  // then sleeps until a message, a wake-up or the nearest time limit. It ends on a stop request or
  // a broken connection, and the part after the loop settles what is left.
  void run() {
    for (;;) {
      std::deque<Job> jobs;
      {
        std::lock_guard l(m_);
        if (stopping_) break;
        // The whole queue is taken under the lock and run without it, so a job may call post()
        // without a deadlock; what it posts waits for the next round.
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) run_job(job, true);
      bool broken = false;
      try {
        while (connection_->processPendingRequest()) graveyard_.clear();
      } catch (const sdbus::Error&) {
        // Only noted here, so that finished proxies are freed and overdue waits settled before the
        // loop ends.
        broken = true;
      }
      graveyard_.clear();
      expire_resolving();
      if (broken) break;
      // Asked for anew in each round, since the events and the timeout depend on what sd-bus has
      // queued and on its pending calls.
      const auto poll_data = connection_->getEventLoopPollData();
      int timeout = poll_data.getPollTimeout();
      if (!resolving_.empty()) {
        auto nearest = std::min_element(resolving_.begin(), resolving_.end(), [](const auto& a, const auto& b) {
                         return a.second.deadline < b.second.deadline;
                       })->second.deadline;
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll() would
        // spin until the limit had passed. An overdue wait gives a negative number, which the
        // clamp turns into 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - SteadyClock::now()).count();
        const int bound = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        // A negative timeout means sleep without limit, so it cannot go through min(): with -1 and
        // 250 the minimum would be -1 and the wait would not be expired in time.
        timeout = timeout < 0 ? bound : std::min(timeout, bound);
      }
      pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready > 0 && (fds[1].revents & POLLIN)) {
        // One read resets the counter however many wake-ups were added. That loses nothing,
        // because the next round takes the entire job queue.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      // A hang-up with input still pending does not end the loop yet; the next round processes the
      // remaining messages first.
      if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
        broken = true;
        break;
      }
    }
    // The bus is gone or the loop stops: everything waiting on it ends.
    std::deque<Job> left;
    {
      std::lock_guard l(m_);
      // Set in the same locked section that takes the last jobs. A job posted earlier is in that
      // batch and one posted later is refused by post(), so each is run once with alive false.
      dead_ = true;
      left.swap(jobs_);
    }
    for (auto& job : left) run_job(job, false);
    // Destroying the senders closes the streams, which is how their readers learn that the bus is
    // gone.
    streams_.clear();
    auto resolving = std::move(resolving_);
    for (auto& [id, r] : resolving) r.sender->send(std::unexpected(kGone));
    proxies_.clear();
    graveyard_.clear();
  }

  // An exception from a job is logged here; if it left the thread function it would end the
  // process.
  static void run_job(Job& job, bool alive) {
    try {
      job(alive);
    } catch (const std::exception& e) {
      dropped("job", e.what());
    }
  }

  void expire_resolving() {
    const auto now = SteadyClock::now();
    // The ids are collected first because finish_resolved() erases from the map, which would
    // invalidate the iterator of this loop. The two methods below do the same.
    std::vector<std::uint64_t> due;
    for (const auto& [id, r] : resolving_)
      if (r.deadline <= now) due.push_back(id);
    for (auto id : due) finish_resolved(id, std::unexpected(std::string("Service resolution timed out")));
  }

  void fail_resolving(const std::string& path, const std::string& why) {
    std::vector<std::uint64_t> due;
    // An empty path matches every wait; on_owner_changed() uses that when BlueZ leaves the bus.
    for (const auto& [id, r] : resolving_)
      if (path.empty() || r.path == path) due.push_back(id);
    for (auto id : due) finish_resolved(id, std::unexpected(why));
  }

  void resolved(const std::string& path) {
    std::vector<std::uint64_t> due;
    for (const auto& [id, r] : resolving_)
      if (r.path == path) due.push_back(id);
    for (auto id : due) finish_resolved(id, {});
  }

  void deliver(const std::string& adapter, const BleCentralEvent& event) {
    auto it = streams_.find(adapter);
    if (it == streams_.end()) return;
    auto& senders = it->second;
    // Each subscriber gets a copy of the event. One whose receiver is gone is removed here, so a
    // reader unsubscribes simply by dropping its receiver.
    for (auto s = senders.begin(); s != senders.end();) {
      auto sent = s->try_send(event);
      // A full stream loses this advertisement; the next one repeats it.
      if (!sent && std::holds_alternative<QueueClosed<BleCentralEvent>>(sent.error())) s = senders.erase(s);
      else ++s;
    }
    if (senders.empty()) streams_.erase(it);
  }

  // The address of a device object: as learned, else from BlueZ's path naming.
  std::optional<std::string> address_of(const std::string& path) {
    {
      std::lock_guard l(cache_m_);
      if (auto it = addresses_.find(path); it != addresses_.end()) return it->second;
    }
    const auto slash = path.rfind('/');
    std::string tail = slash == std::string::npos ? path : path.substr(slash + 1);
    // The expected tail is "dev_" and 17 characters, 21 in all: dev_AA_BB_CC_DD_EE_FF becomes
    // AA:BB:CC:DD:EE:FF. Any other name gives none instead of a made-up address.
    if (tail.size() != 21 || tail.rfind("dev_", 0) != 0) return std::nullopt;
    std::string address = tail.substr(4);
    std::replace(address.begin(), address.end(), '_', ':');
    if (!parse_address(address)) return std::nullopt;
    return upper(address);
  }

  // The handlers are noexcept because sd-bus calls them; a malformed message is logged and the
  // loop goes on to the next one.
  void on_interfaces_added(sdbus::Message& m) noexcept {
    try {
      sdbus::ObjectPath path;
      Interfaces interfaces;
      m >> path >> interfaces;
      auto device = interfaces.find(kDevice);
      // The signal also comes for services, characteristics and adapters; only device objects
      // count as a discovery.
      if (device == interfaces.end()) return;
      auto address = value_of<std::string>(device->second, "Address", "InterfacesAdded");
      if (!address || !parse_address(*address)) {
        if (address) dropped("InterfacesAdded", "Address " + *address + " is malformed");
        return;
      }
      // Learned before the event goes out, so a reader that asks for this peripheral at once finds
      // its path in the cache.
      learn(path, upper(*address));
      std::string adapter = parent_path(path);
      // The adapter that BlueZ names takes precedence over the one derived from the path.
      if (auto owner = value_of<sdbus::ObjectPath>(device->second, "Adapter", "InterfacesAdded")) adapter = *owner;
      BleCentralEvent event;
      event.kind = BleCentralEvent::Kind::device_discovered;
      event.peripheral = upper(*address);
      deliver(adapter, event);
    } catch (const std::exception& e) {
      dropped("InterfacesAdded", e.what());
    }
  }

  void on_interfaces_removed(sdbus::Message& m) noexcept {
    try {
      sdbus::ObjectPath path;
      std::vector<std::string> interfaces;
      m >> path >> interfaces;
      for (const auto& interface : interfaces) {
        if (interface == kAdapter) {
          // Closes the streams of the vanished adapter. The waits below it are found by the path
          // with a slash added, so that removing hci1 does not touch devices of hci10.
          streams_.erase(path);
          std::vector<std::uint64_t> due;
          for (const auto& [id, r] : resolving_)
            if (r.path.rfind(std::string(path) + "/", 0) == 0) due.push_back(id);
          for (auto id : due) finish_resolved(id, std::unexpected(std::string("Not connected: the adapter went away")));
        } else if (interface == kDevice) {
          // Without this, peripheral() would go on handing out the path of an object that no
          // longer exists.
          forget(path);
          fail_resolving(path, "Not connected: the device went away");
        }
      }
    } catch (const std::exception& e) {
      dropped("InterfacesRemoved", e.what());
    }
  }

  void on_properties_changed(sdbus::Message& m) noexcept {
    try {
      // The signal body does not say which object changed; the path is in the message header.
      const std::string path = m.getPath();
      std::string interface;
      Props changed;
      m >> interface >> changed;
      if (interface == kAdapter) {
        if (auto powered = value_of<bool>(changed, "Powered", "PropertiesChanged")) {
          BleCentralEvent event;
          event.kind = BleCentralEvent::Kind::state_update;
          event.state = *powered ? BleAdapterState::powered_on : BleAdapterState::powered_off;
          // An adapter's own path is the key of its streams, while device events below are filed
          // under the parent path.
          deliver(path, event);
        }
        return;
      }
      if (interface != kDevice) return;
      auto address = address_of(path);
      if (!address) {
        dropped("PropertiesChanged", "no address for " + path);
        return;
      }
      const std::string adapter = parent_path(path);
      using Kind = BleCentralEvent::Kind;
      // Set when the signal produced a data event. A change of name or signal strength in the same
      // signal then sends no separate update, while a signal with RSSI alone does.
      bool data = false;
      auto send = [&](BleCentralEvent event) {
        event.peripheral = *address;
        deliver(adapter, event);
      };
      if (auto values = manufacturer_data_of(changed, "PropertiesChanged")) {
        BleCentralEvent event;
        event.kind = Kind::manufacturer_data;
        event.manufacturer_data = std::move(*values);
        send(std::move(event));
        data = true;
      }
      if (auto values = service_data_of(changed, "PropertiesChanged")) {
        BleCentralEvent event;
        event.kind = Kind::service_data;
        event.service_data = std::move(*values);
        send(std::move(event));
        data = true;
      }
      if (auto values = uuids_of(changed, "PropertiesChanged")) {
        BleCentralEvent event;
        event.kind = Kind::services;
        event.services = std::move(*values);
        send(std::move(event));
      }
      if (auto connected = value_of<bool>(changed, "Connected", "PropertiesChanged")) {
        BleCentralEvent event;
        event.kind = *connected ? Kind::device_connected : Kind::device_disconnected;
        send(std::move(event));
        // A device that has dropped its connection will not resolve its services, so a waiting
        // discovery fails now and not at its time limit.
        if (!*connected) fail_resolving(path, "Not connected");
      }
      if (!data && (changed.count("Name") || changed.count("Alias") || changed.count("RSSI"))) {
        BleCentralEvent event;
        event.kind = Kind::device_updated;
        send(std::move(event));
      }
      // Only a change to true settles the waits; a change to false leaves them to the disconnect
      // or the time limit.
      if (auto services = value_of<bool>(changed, "ServicesResolved", "PropertiesChanged"); services && *services)
        resolved(path);
    } catch (const std::exception& e) {
      dropped("PropertiesChanged", e.what());
    }
  }

  void on_owner_changed(sdbus::Message& m) noexcept {
    try {
      std::string name, before, after;
      m >> name >> before >> after;
      // An empty new owner means that BlueZ has left the bus. Its arrival is ignored. The loop
      // itself keeps running, since the connection to the bus is still good.
      if (name != kBluez || !after.empty()) return;
      streams_.clear();
      fail_resolving({}, kGone);
    } catch (const std::exception& e) {
      dropped("NameOwnerChanged", e.what());
    }
  }

  // Declared ahead of the match slots, so it is destroyed after them; they belong to this
  // connection.
  std::unique_ptr<sdbus::IConnection> connection_;
  BluezSettings settings_;
  int wake_;
  std::vector<sdbus::Slot> slots_;
  std::thread thread_;

  // Guards the job queue and the two flags below, the state that other threads share with the
  // loop.
  std::mutex m_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool dead_ = false;

  // Loop thread only.
  std::uint64_t next_id_ = 0;
  // Calls that still wait for a reply, by id. The ids come from the same counter as those of the
  // resolution waits.
  std::map<std::uint64_t, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::vector<std::unique_ptr<sdbus::IProxy>> graveyard_;
  std::map<std::string, std::vector<EventSender>> streams_;
  std::map<std::uint64_t, Resolving> resolving_;

  // Separate from m_, so cache lookups from other threads do not compete with the job queue.
  mutable std::mutex cache_m_;
  std::map<std::string, std::string> addresses_;  // device path -> address
  std::map<std::string, std::string> paths_;      // upper-case address -> device path
};

// Reads a reply into a value on the loop thread. It may throw on a reply of the wrong shape;
// request() turns that into an error.
template <class T>
using Parse = std::function<std::expected<T, std::string>(sdbus::MethodReply&)>;

// Describes one method call. The interface and method pointers are used later on the loop thread,
// so they must point to text that lives as long as the program, as the constants and literals
// passed here do.
struct CallSpec {
  std::string path;
  const char* interface;
  const char* method;
  std::function<void(sdbus::MethodCall&)> fill;
  std::chrono::microseconds timeout;
  std::string what;  // names the call in a "timed out" text
  bool absent_is_marked = false;  // an unknown object gives kAbsent instead of its text
};

// One method call, its reply read on the loop thread.
template <class T>
Task<std::expected<T, std::string>> request(std::shared_ptr<BusLoop> loop, CallSpec spec, Parse<T> parse) {
  auto [tx, rx] = make_oneshot<std::expected<T, std::string>>();
  // The job is a std::function and so must be copyable; the shared pointer lets its copies refer
  // to the one sender.
  auto sender = std::make_shared<typename OneShot<std::expected<T, std::string>>::Sender>(std::move(tx));
  // The job holds a plain pointer on purpose: a shared one could make the loop thread release the
  // last reference and join itself. The loop stays alive because this coroutine keeps its own
  // reference while it waits.
  BusLoop* raw = loop.get();
  auto job = [raw, spec = std::move(spec), parse = std::move(parse), sender](bool alive) {
    if (!alive) {
      sender->send(std::unexpected(kGone));
      return;
    }
    raw->call(spec.path, spec.interface, spec.method, spec.fill, spec.timeout,
              [sender, parse, what = spec.what, marked = spec.absent_is_marked](sdbus::MethodReply* reply,
                                                                                const sdbus::Error* error) {
                if (error) {
                  // The marker is given only to callers that asked for it; the others receive
                  // BlueZ's own text for an unknown object.
                  sender->send(std::unexpected(marked && unknown_object(*error) ? kAbsent : error_text(*error, what)));
                  return;
                }
                try {
                  sender->send(parse(*reply));
                } catch (const std::exception& e) {
                  // The details go to the log, and the caller gets a short text such as "Malformed
                  // reply to Read".
                  dropped(what, e.what());
                  sender->send(std::unexpected("Malformed reply to " + what));
                }
              });
  };
  loop->post(std::move(job));
  auto got = co_await rx.recv();
  // The channel can also end without a result, for example when the job was dropped by an
  // exception; that is reported like a lost bus.
  if (!got) co_return std::unexpected(kGone);
  co_return std::move(*got);
}

// For methods whose success carries no value. The monostate stands in for void so that one
// request() template serves both kinds, and as_void() converts the result back.
Parse<std::monostate> no_reply() {
  return [](sdbus::MethodReply&) -> std::expected<std::monostate, std::string> { return std::monostate{}; };
}

std::expected<void, std::string> as_void(std::expected<std::monostate, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The conversion is exact and needs no cast: 250 ms becomes 250'000 µs, the unit sd-bus expects.
std::chrono::microseconds micros(std::chrono::milliseconds ms) { return ms; }

Task<std::expected<ManagedObjects, std::string>> managed_objects(std::shared_ptr<BusLoop> loop) {
  // Reads the settings while the loop pointer is still held; it is moved away in the last
  // statement.
  CallSpec spec{"/", kObjectManager, "GetManagedObjects", nullptr, micros(loop->settings().call_timeout),
                "GetManagedObjects"};
  Parse<ManagedObjects> parse = [](sdbus::MethodReply& reply) -> std::expected<ManagedObjects, std::string> {
    ManagedObjects objects;
    reply >> objects;
    return objects;
  };
  co_return co_await request<ManagedObjects>(std::move(loop), std::move(spec), std::move(parse));
}

class BluezPeripheral final : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<BusLoop> loop, std::string path, std::string address)
      : loop_(std::move(loop)), path_(std::move(path)), address_(std::move(address)) {}

  std::string address() const override { return address_; }

  // The last field of the call marks an unknown object, which is how a forgotten device is told
  // apart from a real failure. A device whose address cannot be read also ends up with no
  // properties.
  Task<std::expected<std::optional<BlePeripheralProperties>, std::string>> properties() override {
    using Result = std::optional<BlePeripheralProperties>;
    CallSpec spec{path_, kProperties, "GetAll",
                  [](sdbus::MethodCall& call) { call << std::string(kDevice); },
                  micros(loop_->settings().call_timeout), "Reading the device's properties", true};
    Parse<Props> parse = [](sdbus::MethodReply& reply) -> std::expected<Props, std::string> {
      Props props;
      reply >> props;
      return props;
    };
    auto got = co_await request<Props>(loop_, std::move(spec), std::move(parse));
    if (!got) {
      // A device BlueZ has forgotten has no properties rather than failing.
      if (got.error() == kAbsent) co_return Result{};
      co_return std::unexpected(std::move(got.error()));
    }
    co_return device_properties(*got, "Device1 properties");
  }

  Task<std::expected<void, std::string>> connect() override {
    CallSpec spec{path_, kDevice, "Connect", nullptr, micros(loop_->settings().connect_timeout), "Connect"};
    auto done = co_await request<std::monostate>(loop_, std::move(spec), no_reply());
    // BlueZ reports this as an error, but the state the caller wants is reached, so it counts as
    // success. The text must match exactly.
    if (!done && done.error() == "Already Connected") co_return std::expected<void, std::string>{};
    co_return as_void(std::move(done));
  }

  // Waits until BlueZ has finished its own discovery, then reads the result from the object tree.
  // An earlier snapshot could lack some characteristics. Calling it again replaces the stored
  // list.
  Task<std::expected<void, std::string>> discover_services() override {
    auto waited = co_await wait_resolved();
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    auto objects = co_await managed_objects(loop_);
    if (!objects) co_return std::unexpected(std::move(objects.error()));
    std::map<std::string, BleUuid> services;
    const std::string prefix = path_ + "/";
    // Services are gathered in a pass of their own because each characteristic below refers to its
    // service by path and needs the UUID found here.
    for (const auto& [path, interfaces] : *objects) {
      if (path.rfind(prefix, 0) != 0) continue;
      auto service = interfaces.find(kGattService);
      if (service == interfaces.end()) continue;
      auto text = value_of<std::string>(service->second, "UUID", "GattService1");
      auto uuid = text ? BleUuid::parse(*text) : std::nullopt;
      if (uuid) services.emplace(path, *uuid);
      else if (text) dropped("GattService1", "UUID " + *text + " is malformed");
    }
    std::vector<std::pair<BleCharacteristic, std::string>> found;
    for (const auto& [path, interfaces] : *objects) {
      if (path.rfind(prefix, 0) != 0) continue;
      auto characteristic = interfaces.find(kGattCharacteristic);
      if (characteristic == interfaces.end()) continue;
      const Props& props = characteristic->second;
      auto text = value_of<std::string>(props, "UUID", "GattCharacteristic1");
      auto uuid = text ? BleUuid::parse(*text) : std::nullopt;
      auto service_path = value_of<sdbus::ObjectPath>(props, "Service", "GattCharacteristic1");
      std::string owner = service_path ? std::string(*service_path) : parent_path(path);
      auto service = services.find(owner);
      // A service with an unreadable UUID is missing from the map, so its characteristics are
      // dropped with it. The others are still reported.
      if (!uuid || service == services.end()) {
        dropped("GattCharacteristic1", "characteristic " + std::string(path) + " has no readable UUID or service");
        continue;
      }
      auto flags = value_of<std::vector<std::string>>(props, "Flags", "GattCharacteristic1");
      // Without readable flags the characteristic is kept with no property bits set.
      BleCharacteristic c{*uuid, service->second, flags ? property_bits(*flags) : std::uint8_t(0)};
      found.emplace_back(c, path);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.uuid < b.first.uuid; });
    {
      std::lock_guard l(m_);
      // Swapped in only when complete, so a concurrent characteristics() sees the old list or the
      // new one, and a failed discovery leaves the old one.
      characteristics_ = std::move(found);
    }
    co_return std::expected<void, std::string>{};
  }

  std::vector<BleCharacteristic> characteristics() const override {
    std::lock_guard l(m_);
    std::vector<BleCharacteristic> out;
    for (const auto& [c, path] : characteristics_) out.push_back(c);
    return out;
  }

  Task<std::expected<void, std::string>> write(const BleCharacteristic& c, std::vector<std::uint8_t> value) override {
    // Fails before any bus traffic if the characteristic was not found by discovery.
    auto path = characteristic_path(c);
    if (!path) co_return std::unexpected(std::move(path.error()));
    CallSpec spec{*path, kGattCharacteristic, "WriteValue",
                  [value = std::move(value)](sdbus::MethodCall& call) {
                    std::map<std::string, sdbus::Variant> options;
                    // Asks for a write with response, so the reply comes once the peripheral has
                    // acknowledged the value.
                    options.emplace("type", sdbus::Variant(std::string("request")));
                    call << value << options;
                  },
                  micros(loop_->settings().transfer_timeout), "Write"};
    auto done = co_await request<std::monostate>(loop_, std::move(spec), no_reply());
    co_return as_void(std::move(done));
  }

  Task<std::expected<std::vector<std::uint8_t>, std::string>> read(const BleCharacteristic& c) override {
    auto path = characteristic_path(c);
    if (!path) co_return std::unexpected(std::move(path.error()));
    CallSpec spec{*path, kGattCharacteristic, "ReadValue",
                  [](sdbus::MethodCall& call) { call << std::map<std::string, sdbus::Variant>{}; },
                  micros(loop_->settings().transfer_timeout), "Read"};
    Parse<std::vector<std::uint8_t>> parse =
        [](sdbus::MethodReply& reply) -> std::expected<std::vector<std::uint8_t>, std::string> {
      std::vector<std::uint8_t> bytes;
      reply >> bytes;
      return bytes;
    };
    co_return co_await request<std::vector<std::uint8_t>>(loop_, std::move(spec), std::move(parse));
  }

  Task<std::expected<void, std::string>> disconnect() override {
    CallSpec spec{path_, kDevice, "Disconnect", nullptr, micros(loop_->settings().call_timeout), "Disconnect"};
    auto done = co_await request<std::monostate>(loop_, std::move(spec), no_reply());
    // A device that is already disconnected is what the caller asked for, so this error counts as
    // success.
    if (!done && done.error() == "Not Connected") co_return std::expected<void, std::string>{};
    co_return as_void(std::move(done));
  }

 private:
  // Registers for the change first, then reads the current value, so no change falls between.
  Task<std::expected<void, std::string>> wait_resolved() {
    auto [tx, rx] = make_oneshot<std::expected<void, std::string>>();
    auto sender = std::make_shared<OneShot<std::expected<void, std::string>>::Sender>(std::move(tx));
    BusLoop* raw = loop_.get();
    auto job = [raw, sender, path = path_](bool alive) {
      if (!alive) {
        sender->send(std::unexpected(kGone));
        return;
      }
      // Both steps run in one job on the loop thread, and signals are handled on that thread too,
      // so no signal can slip in between the registration and the query.
      const std::uint64_t id = raw->await_resolved(path, sender);
      raw->call(path, kProperties, "Get",
                [](sdbus::MethodCall& call) { call << std::string(kDevice) << std::string("ServicesResolved"); },
                micros(raw->settings().call_timeout),
                [raw, id](sdbus::MethodReply* reply, const sdbus::Error* error) {
                  if (error) {
                    raw->finish_resolved(id, std::unexpected(error_text(*error, "Service resolution")));
                    return;
                  }
                  try {
                    sdbus::Variant value;
                    *reply >> value;
                    // Only true settles the wait. With false or an unreadable value it stays
                    // registered until the signal comes, the device disconnects or the time limit
                    // passes.
                    if (value.containsValueOfType<bool>() && value.get<bool>()) raw->finish_resolved(id, {});
                  } catch (const std::exception& e) {
                    dropped("ServicesResolved", e.what());
                  }
                });
    };
    loop_->post(std::move(job));
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(kGone);
    co_return std::move(*got);
  }

  std::expected<std::string, std::string> characteristic_path(const BleCharacteristic& c) const {
    std::lock_guard l(m_);
    // The service is compared too, since two services may hold characteristics with the same UUID.
    // The property bits are not compared. If both UUIDs occur twice, the first entry is used.
    for (const auto& [known, path] : characteristics_)
      if (known.uuid == c.uuid && known.service_uuid == c.service_uuid) return path;
    return std::unexpected("Characteristic " + c.uuid.to_string() + " not found");
  }

  std::shared_ptr<BusLoop> loop_;
  std::string path_;
  std::string address_;
  mutable std::mutex m_;
  std::vector<std::pair<BleCharacteristic, std::string>> characteristics_;
};

class BluezAdapter final : public BleAdapter {
 public:
  BluezAdapter(std::shared_ptr<BusLoop> loop, std::string path) : loop_(std::move(loop)), path_(std::move(path)) {}

  Task<std::expected<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> peripherals() override {
    auto objects = co_await managed_objects(loop_);
    if (!objects) co_return std::unexpected(std::move(objects.error()));
    std::vector<std::shared_ptr<BlePeripheral>> out;
    for (const auto& [path, interfaces] : *objects) {
      auto device = interfaces.find(kDevice);
      // The object tree covers all adapters, so devices under another one are skipped here.
      if (device == interfaces.end() || parent_path(path) != path_) continue;
      auto address = value_of<std::string>(device->second, "Address", "Device1");
      if (!address || !parse_address(*address)) continue;
      // Fills the address cache, so that later calls of peripheral() need no listing.
      loop_->learn(path, upper(*address));
      out.push_back(std::make_shared<BluezPeripheral>(loop_, path, upper(*address)));
    }
    co_return out;
  }

  Task<std::expected<BleEventStream, std::string>> events() override {
    auto [sender, receiver] = make_bounded_queue<BleCentralEvent>(kEventCapacity);
    auto shared = std::make_shared<EventSender>(std::move(sender));
    BusLoop* raw = loop_.get();
    // Subscribes before the adapter is checked. The other way round, an adapter removed between
    // the two steps would leave a stream that missed its own end.
    auto job = [raw, shared, path = path_](bool alive) {
      if (alive) raw->subscribe(path, std::move(*shared));
    };
    loop_->post(std::move(job));
    // Leaves the job as the only holder, so the stream closes as soon as the loop lets go of the
    // sender or the job finds the bus gone.
    shared.reset();
    // The adapter must still be there, else nothing would ever end this stream.
    CallSpec spec{path_, kProperties, "Get",
                  [](sdbus::MethodCall& call) { call << std::string(kAdapter) << std::string("Powered"); },
                  micros(loop_->settings().call_timeout), "Reading the adapter"};
    Parse<std::monostate> parse = [](sdbus::MethodReply& reply) -> std::expected<std::monostate, std::string> {
      sdbus::Variant value;
      reply >> value;
      return std::monostate{};
    };
    auto checked = co_await request<std::monostate>(loop_, std::move(spec), std::move(parse));
    if (!checked) {
      auto drop = [raw, path = path_](bool alive) {
        if (alive) raw->unsubscribe_all(path);
      };
      loop_->post(std::move(drop));
      co_return std::unexpected(std::move(checked.error()));
    }
    co_return std::move(receiver);
  }

  Task<std::expected<void, std::string>> start_scan(std::vector<BleUuid> service_filter) override {
    // The filter is set before discovery starts, and a refused filter means that no scan is
    // started.
    CallSpec filter{path_, kAdapter, "SetDiscoveryFilter",
                    [service_filter = std::move(service_filter)](sdbus::MethodCall& call) {
                      std::map<std::string, sdbus::Variant> options;
                      options.emplace("Transport", sdbus::Variant(std::string("le")));
                      // Asks BlueZ to report repeated advertisement data as well. deliver()
                      // depends on such repeats when it drops an event for a full stream.
                      options.emplace("DuplicateData", sdbus::Variant(true));
                      // The UUIDs option is left out for an empty filter, so that no restriction
                      // by service applies.
                      if (!service_filter.empty()) {
                        std::vector<std::string> uuids;
                        for (const auto& u : service_filter) uuids.push_back(u.to_string());
                        options.emplace("UUIDs", sdbus::Variant(uuids));
                      }
                      call << options;
                    },
                    micros(loop_->settings().call_timeout), "SetDiscoveryFilter"};
    auto filtered = co_await request<std::monostate>(loop_, std::move(filter), no_reply());
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    CallSpec start{path_, kAdapter, "StartDiscovery", nullptr, micros(loop_->settings().call_timeout),
                   "StartDiscovery"};
    auto started = co_await request<std::monostate>(loop_, std::move(start), no_reply());
    co_return as_void(std::move(started));
  }

  Task<std::expected<void, std::string>> stop_scan() override {
    CallSpec stop{path_, kAdapter, "StopDiscovery", nullptr, micros(loop_->settings().call_timeout), "StopDiscovery"};
    auto stopped = co_await request<std::monostate>(loop_, std::move(stop), no_reply());
    co_return as_void(std::move(stopped));
  }

  Task<std::expected<std::shared_ptr<BlePeripheral>, std::string>> peripheral(std::string identifier) override {
    // Known devices are found without a round trip: the scanner asks on every advertisement.
    if (auto path = loop_->path_of(identifier); path && parent_path(*path) == path_)
      co_return std::make_shared<BluezPeripheral>(loop_, *path, upper(identifier));
    auto listed = co_await peripherals();
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // The listing holds upper-case addresses, so the identifier is brought to the same form before
    // the comparison.
    const std::string wanted = upper(std::move(identifier));
    for (auto& p : *listed)
      if (p->address() == wanted) co_return std::move(p);
    co_return std::unexpected("Unknown peripheral " + wanted);
  }

 private:
  std::shared_ptr<BusLoop> loop_;
  std::string path_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(std::shared_ptr<BusLoop> loop) : loop_(std::move(loop)) {}

  Task<std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string>> adapters() override {
    auto objects = co_await managed_objects(loop_);
    if (!objects) co_return std::unexpected(std::move(objects.error()));
    std::vector<std::string> paths;
    for (const auto& [path, interfaces] : *objects)
      if (interfaces.count(kAdapter)) paths.push_back(path);
    // Sorted as text, which gives a stable order but puts hci10 before hci2.
    std::sort(paths.begin(), paths.end());
    std::vector<std::shared_ptr<BleAdapter>> out;
    for (auto& path : paths) out.push_back(std::make_shared<BluezAdapter>(loop_, std::move(path)));
    co_return out;
  }

 private:
  std::shared_ptr<BusLoop> loop_;
};

}  // namespace

// Gives null when the bus cannot be reached or BlueZ is not on it, so callers must check the
// result. The connection is still used directly here, which is allowed because no loop thread
// exists yet.
std::shared_ptr<BleCentral> make_bluez_central(BluezSettings settings) {
  try {
    auto connection = settings.bus_address ? sdbus::createSessionBusConnectionWithAddress(*settings.bus_address)
                                           : sdbus::createSystemBusConnection();
    auto dbus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withTimeout(settings.call_timeout)
        .withArguments(std::string(kBluez)).storeResultsTo(owned);
    // The proxy refers to the connection, so it is released before the connection moves into the
    // loop and its thread starts.
    dbus.reset();
    if (!owned) return nullptr;
    auto loop = std::make_shared<BusLoop>(std::move(connection), std::move(settings));
    return std::make_shared<BluezCentral>(std::move(loop));
  } catch (const sdbus::Error&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::platform
