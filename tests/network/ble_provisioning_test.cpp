// The provisioning command: its skips, the slot and the mark, the attempts with the restart
// before the last, the cool-down and the notices; an end device simulated on the in-process
// central, other exchanges scripted. Virtual time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "network/ble_provisioning.hpp"
#include "network/end_device_provisioning.hpp"
#include "network/network_commands.hpp"
#include "network_support.hpp"
#include "support/link_stand_ins.hpp"
#include "peers/shelly_ble_peripheral.hpp"
#include "peers/sim_end_device_ble.hpp"
#include "network/shelly_provisioning.hpp"
#include "devices/wifi_readiness.hpp"
#include "platform/wlan_fake.hpp"
#include "platform/shell.hpp"

namespace corvane::network {
namespace {

using Bytes = std::vector<std::uint8_t>;
using devices::RequestSource;
using shelly::ShellyBleRpcError;
using Kind = ShellyBleRpcError::Kind;

// Sixteen upper-case hex digits, the eight identifier bytes of the advertisement below written as
// text. Device lookups compare ids exactly, so the same digits in lower case count as an unknown
// device.
constexpr const char* kProvisionedTablet = "A1B2C3D4E5F60718";
constexpr const char* kProvisionedPlug = "AABBCCDDEEFF";
constexpr const char* kProvisionedPassword = "pa55-Wörd-known";

// Keeps what the application emits, in order. Events arrive from the runtime's threads while the
// test thread collects them, so both sides take the mutex.
class EventShell final : public platform::Shell {
 public:
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view event, std::string payload) override {
    std::lock_guard l(m);
    events.emplace_back(std::string(event), std::move(payload));
    return {};
  }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
  // Hands over the events and leaves the list empty, so each call returns what came since the
  // previous one. Tests call it and drop the result to discard events caused by their own setup.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard l(m);
    return std::exchange(events, {});
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};

// The tablet advertisement carrying the identifier, no SSID.
Bytes tablet_advertisement(std::string_view id) {
  Bytes out{0x16, 0x00};
  // Two hex digits make one byte: "A1" becomes 0xA1, so 16 digits give 8 bytes and the whole
  // advertisement is 11 bytes long. An id with fewer digits makes substr or stoi throw.
  for (std::size_t i = 0; i < 16; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(id.substr(i, 2)), nullptr, 16)));
  out.push_back(0x00);
  return out;
}

// Answers for the scripted exchanges, taken from the front, one per attempt. A test must queue at
// least as many as the command will ask for, because front() on an empty deque is undefined. The
// exchanges run on runtime threads, hence the mutex.
struct Scripted {
  std::mutex m;
  std::deque<std::expected<void, std::string>> end_device;
  std::deque<std::expected<ShellyProvisionResult, ShellyBleRpcError>> shelly;
  std::vector<std::string> calls;  // "<attempt>@<adapter generation tag>"
  // A plain pointer with no ownership: the clock has to outlive the run that sleeps on it.
  Clock* hang_on = nullptr;         // set: the end-device exchange waits for an hour
};

// Runs the whole command against an application with fake surroundings. A test first calls
// install(), then selects a network, lists a device and publishes an adapter, leaving out a step
// when its absence is the case under test. Then provision() runs the command to its end, and
// event_names() and record_end() show what it told the window and the log.
class BleProvisioningTest : public testing::NetworkFixture {
 protected:
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1});
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared before app, so it is destroyed after it; the application is given only its address.
  EventShell shell;
  std::shared_ptr<app::Application> app;
  std::shared_ptr<platform::FakeBleAdapter> adapter = std::make_shared<platform::FakeBleAdapter>();
  std::shared_ptr<test_peers::SimEndDeviceGatt> gatt = std::make_shared<test_peers::SimEndDeviceGatt>();
  std::shared_ptr<Scripted> script;
  std::shared_ptr<NetworkCredentialManager> creds;

  // Manages the state and the credentials but no BLE services: install() adds those, so publish()
  // works only after it.
  void SetUp() override {
    NetworkFixture::SetUp();
    app = std::make_shared<app::Application>(runtime, clock, app::AppSettings{}, &shell);
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
    CredentialBackends backends;
    // The manager gets the fixture's own store, which is how setting store->refuse_reads later
    // makes its password reads fail.
    backends.store = [s = store] { return s; };
    creds = std::make_shared<NetworkCredentialManager>(access(), host, backends);
    app->manage(creds);
  }
  void TearDown() override {
    // Worker threads must be gone before the members are destroyed, since coroutines on them use
    // the shell, the script and the clock.
    runtime->stop();
    runtime->join();
  }
  // Real exchanges, or scripted ones when `scripted`.
  void install(bool scripted) {
    // Left empty unless scripted, in which case script stays null and tests must not touch it.
    BleProvisioningServices services;
    if (scripted) {
      script = std::make_shared<Scripted>();
      // A coroutine lambda reads its captures through the closure, not from its own frame. The
      // stored function therefore has to outlive every exchange it starts; s alone does not keep a
      // running one valid.
      services.end_device = [s = script](std::shared_ptr<platform::BleAdapter> a, std::string, std::string,
                                         std::string, std::uint8_t attempt) -> Task<std::expected<void, std::string>> {
        // The wait comes before the lock, because a std::mutex must not be held across a
        // suspension that may resume on another thread. A run dropped here has recorded no call
        // and used up no answer.
        if (s->hang_on) co_await s->hang_on->sleep_for(std::chrono::hours(1));
        std::lock_guard l(s->m);
        // The adapter's address serves as its tag, so a test can tell which adapter an attempt was
        // given, provided both adapters are alive at the same time.
        s->calls.push_back(std::to_string(attempt) + "@" + std::to_string(reinterpret_cast<std::uintptr_t>(a.get())));
        auto r = s->end_device.front();
        s->end_device.pop_front();
        co_return r;
      };
      services.shelly = [s = script](std::shared_ptr<platform::BleAdapter> a, std::string, std::string, std::string,
                                     std::uint8_t attempt)
          -> Task<std::expected<ShellyProvisionResult, ShellyBleRpcError>> {
        std::lock_guard l(s->m);
        s->calls.push_back(std::to_string(attempt) + "@" + std::to_string(reinterpret_cast<std::uintptr_t>(a.get())));
        auto r = s->shelly.front();
        s->shelly.pop_front();
        co_return r;
      };
    }
    // The device links as the program fills them for this module, the others' slots stood in.
    devices::DeviceLinkServices links;
    fill_network_link_services(links);
    test_support::fill_link_stand_ins(links);
    devices::install_link_services(*app, std::move(links));
    install_ble_provisioning(*app, std::move(services));
  }
  void publish(std::shared_ptr<platform::BleAdapter> a) { app->state<BleAdapterSlot>().publish(std::move(a)); }
  void select_network() { ASSERT_TRUE(select_network_with_password(*creds, "Venue", kProvisionedPassword).has_value()); }
  // Lists a device as if the scanner had found it, replacing an entry with the same id. A kind
  // other than the two names compared here becomes a tablet.
  void device(const std::string& id, const char* kind, const char* name) {
    app::BluetoothDevice d;
    d.id = id;
    d.display_name = name;
    const std::string k = kind;
    d.kind = k == "shelly_plug" ? app::BleDeviceType::shelly_plug
             : k == "raspberry_pi" ? app::BleDeviceType::raspberry_pi
                                   : app::BleDeviceType::tablet;
    d.device_type = k == "shelly_plug" ? "Shelly Plug" : "Tablet";
    // Plugs advertise no Wi-Fi state.
    if (d.kind != app::BleDeviceType::shelly_plug) d.wifi_state = "Connected";
    app::lock_app_state(*app)->bluetooth_devices[id] = d;
  }
  // The peripheral's address has nothing in common with the device id; the id appears only in the
  // manufacturer data, so the exchange has to recognise the tablet by its advertisement.
  void add_tablet_peripheral() {
    auto p = std::make_shared<platform::FakeBlePeripheral>("AA:BB:CC:DD:EE:01", "room tablet",
                                                           test_peers::SimEndDeviceGatt::table(), gatt);
    p->manufacturer_data[kDeviceCompanyId] = tablet_advertisement(kProvisionedTablet);
    adapter->add(p);
  }
  // Runs a task to its end on the runtime, moving virtual time 100 ms for each millisecond or so
  // of real waiting, so pauses between attempts pass quickly. An exception from the task is
  // rethrown by get(). There is no time limit: a task that waits for something other than the
  // clock can block the test forever.
  template <class T>
  T pump(Task<T> task) {
    auto f = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      clock->advance(std::chrono::milliseconds(100));
    return f.get();
  }
  std::expected<void, std::string> provision(const std::string& id, RequestSource source = RequestSource::device_button) {
    return pump(run_connect_bluetooth_operation(app, id, source));
  }
  // Goes through the whole command, retries included. It also gives the plug test a way to call
  // provision(), whose name a local string hides there.
  std::expected<void, std::string> provision_shelly_wifi_once(const std::string& id) { return provision(id); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : shell.take()) {
      // These two carry a JSON object or boolean and are kept as raw text. Other events must carry
      // a JSON string, which is unquoted here; a different payload makes get() throw.
      if (name == "bluetooth-devices-updated" || name == "ble-operation-busy-changed") out.push_back(name + " " + payload);
      else out.push_back(name + " " + Json::parse(payload).get<std::string>());
    }
    return out;
  }
  // Expects exactly one finished or failed record since the log was last cleared, then clears it.
  // Other log lines of the same run must be read before this call. Cancelled runs are not counted.
  Json record_end() {
    auto ends = log.with_event("command.connect_bluetooth_to_network.finished");
    auto failed = log.with_event("command.connect_bluetooth_to_network.failed");
    ends.insert(ends.end(), failed.begin(), failed.end());
    EXPECT_EQ(ends.size(), 1u);
    log.clear();
    return ends.empty() ? Json() : ends.back().kv();
  }
};

// Follows one successful run through the real key exchange, then a request that falls into the
// cool-down, then the end of that cool-down.
TEST_F(BleProvisioningTest, EndDeviceOverTheCentralThenCooldownAndItsExpiry) {
  install(false);
  select_network();
  device(kProvisionedTablet, "tablet", "Room 1 tablet");
  add_tablet_peripheral();
  publish(adapter);
  shell.take();

  ASSERT_TRUE(provision(kProvisionedTablet).has_value());
  EXPECT_EQ(gatt->ssid(), "Venue");
  EXPECT_EQ(gatt->password(), kProvisionedPassword);
  auto events = event_names();
  // The order matters to the window: the busy state encloses everything else, and the end of
  // provisioning and the start of the cool-down arrive in one list, so the device never appears
  // free in between.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "ble-operation-busy-changed true");
  // Event names hold no spaces, so the text after the first one is the complete JSON payload.
  EXPECT_EQ(Json::parse(events[1].substr(events[1].find(' ') + 1))[kProvisionedTablet]["provisioning"], true);
  EXPECT_EQ(Json::parse(events[2].substr(events[2].find(' ') + 1))[kProvisionedTablet]["provisioning"], false);
  EXPECT_EQ(Json::parse(events[2].substr(events[2].find(' ') + 1))[kProvisionedTablet]["provisioning_cooldown"], true);
  EXPECT_EQ(events[3], "connect-notify Successfully set network for device 'Room 1 tablet'.");
  EXPECT_EQ(events[4], "ble-operation-busy-changed false");
  auto end = record_end();
  EXPECT_EQ(end["outcome"], "completed");
  EXPECT_EQ(end["request_source"], "device_button");
  EXPECT_EQ(end["ssid"], "Venue");
  EXPECT_EQ(end["device_name"], "Room 1 tablet");
  EXPECT_EQ(end["transport"], "bluetooth");
  EXPECT_EQ(app::lock_app_state(*app)->provisioning_devices.size(), 0u);

  // A second request inside the cool-down is skipped before the network is read.
  ASSERT_TRUE(provision(kProvisionedTablet, RequestSource::ensure_device).has_value());
  end = record_end();
  EXPECT_EQ(end["outcome"], "skipped");
  EXPECT_EQ(end["reason"], "provisioning_cooldown");
  // An upper bound rather than an exact value, since pump() may move the clock between the start
  // of the cool-down and this request.
  EXPECT_LE(end["remaining_ms"].get<std::uint64_t>(), 15000u);
  EXPECT_TRUE(event_names().empty());

  // Its expiry task publishes the list once more without the cool-down.
  for (int i = 0; i < 200 && app::lock_app_state(*app)->provisioning_cooldowns.contains(kProvisionedTablet); ++i) {
    // Up to 200 steps of 100 ms make 20 s of virtual time, enough to pass the 15 s cool-down. The
    // short real sleep lets the expiry task run on its own thread.
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 1000 && shell.events.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  events = event_names();
  // Only the list is published: the expiry does not take the slot, so there is no busy event, and
  // it gives no notice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0].substr(events[0].find(' ') + 1))[kProvisionedTablet]["provisioning_cooldown"], false);

  // Nothing carries the password.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kProvisionedPassword), std::string::npos) << line;
}

// Walks through the command's checks one after another. A skip answers with success and a reason
// in the record; a missing network, password or adapter answers with an error.
TEST_F(BleProvisioningTest, SkipsAndNetworkErrors) {
  install(true);
  device(kProvisionedTablet, "tablet", "Tablet");
  device("plug-1", "shelly_plug", "Plug");
  publish(adapter);
  // Without a selected network: the error text, the slot never taken.
  shell.take();
  EXPECT_EQ(provision(kProvisionedTablet).error(), "Select a network in Preferences before provisioning a device.");
  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(record_end()["outcome"], "failed");
  select_network();
  // The password unreadable: the store that did not answer is named; another failure is passed on.
  for (const auto& [failure, answer] :
       {std::pair{"Secret Service did not answer within 25000 ms",
                  "Unable to load the selected network preference: network_credential_store_no_answer"},
        std::pair{"keyring locked", "Unable to load the selected network preference: keyring locked"}}) {
    SCOPED_TRACE(failure);
    // Without an answer from the store the command reports a fixed code in place of the text;
    // "keyring locked" comes through unchanged. The log keeps the raw failure in both cases.
    store->refuse_reads = failure;
    shell.take();
    EXPECT_EQ(provision(kProvisionedTablet).error(), answer);
    EXPECT_TRUE(event_names().empty());
    // Read before record_end(), which empties the log.
    auto skipped = log.with_event("provisioning.device_state");
    ASSERT_FALSE(skipped.empty());
    EXPECT_EQ(skipped.back().kv()["error"], failure);
    EXPECT_EQ(record_end()["outcome"], "failed");
  }
  store->refuse_reads.reset();

  struct Row {
    std::string id;
    const char* reason;
  };
  // A leading space or lower-case digits make the id unknown: it is neither trimmed nor
  // case-folded. "plug-1" is listed, so it passes the lookup and fails only on the form of its id.
  const Row rows[] = {{std::string(" ") + kProvisionedTablet, "unknown_device"},
                      {"a1b2c3d4e5f60718", "unknown_device"},
                      {"plug-1", "invalid_device_id"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(provision(r.id).has_value());
    EXPECT_EQ(record_end()["reason"], r.reason);
  }
  // The slot held elsewhere: skipped, no busy event.
  {
    // The copy shares its lock with the managed permit, so holding it here makes the command find
    // the slot taken. The lock is released at the end of the block.
    AsyncMutex permit = app->state<BleOperationPermit>().permit;
    auto held = permit.try_lock();
    shell.take();
    EXPECT_TRUE(provision(kProvisionedTablet).has_value());
    EXPECT_EQ(record_end()["reason"], "adapter_busy");
    EXPECT_TRUE(event_names().empty());
  }
  // Already being provisioned: skipped after the slot was taken and given back.
  app::lock_app_state(*app)->provisioning_devices.insert(kProvisionedTablet);
  // Unlike the busy adapter above, this skip shows a pair of busy events, because the mark is
  // checked only once the slot is held.
  EXPECT_TRUE(provision(kProvisionedTablet).has_value());
  EXPECT_EQ(record_end()["reason"], "already_provisioning");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"ble-operation-busy-changed true", "ble-operation-busy-changed false"}));
  // The mark was set by hand; left in place, it would make the next request a skip too.
  app::lock_app_state(*app)->provisioning_devices.clear();

  // No adapter: one failure notice and the display text as the answer.
  app->state<BleAdapterSlot>().publish(nullptr);
  EXPECT_EQ(provision(kProvisionedTablet).error(), "No BLE adapter available");
  auto events = event_names();
  EXPECT_NE(std::find(events.begin(), events.end(), "error-notify Failed to set network for device 'Tablet'."),
            events.end());
  EXPECT_TRUE(script->calls.empty());
  EXPECT_EQ(record_end()["outcome"], "failed");
}

// Shows the plan for a tablet: a transient failure is retried on the same adapter, a second one
// asks the scanner to restart, and the third attempt, the last, uses the adapter published after
// that. A final error ends the run at any point.
TEST_F(BleProvisioningTest, EndDeviceRecoveryPlan) {
  install(true);
  select_network();
  device(kProvisionedTablet, "tablet", "Tablet");
  publish(adapter);
  auto fresh = std::make_shared<platform::FakeBleAdapter>();
  const std::string first = "@" + std::to_string(reinterpret_cast<std::uintptr_t>(adapter.get()));
  const std::string second = "@" + std::to_string(reinterpret_cast<std::uintptr_t>(fresh.get()));

  // Transient then success: one warning, then the cool-down.
  script->end_device = {std::unexpected(std::string("le-connection-abort-by-local")), std::expected<void, std::string>{}};
  // One failure and one success: both calls carry the first adapter's tag, so no restart was asked
  // for after a single failure.
  ASSERT_TRUE(provision(kProvisionedTablet).has_value());
  EXPECT_EQ(log.with_event("lib.provision_tablet_wifi_with_recovery").size(), 1u);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"1" + first, "2" + first}));
  // The success started a cool-down, and the next request would otherwise be skipped and report
  // success.
  app::lock_app_state(*app)->provisioning_cooldowns.clear();
  log.clear();

  // A final failure ends at once.
  script->calls.clear();
  // Only one answer is queued, as an invalid key is not worth a second attempt.
  script->end_device = {std::unexpected(std::string("Invalid device public key length: 3"))};
  EXPECT_EQ(provision(kProvisionedTablet).error(), "BLE provisioning failed: Invalid device public key length: 3");
  EXPECT_EQ(script->calls.size(), 1u);
  log.clear();

  // Two transient failures and no scanner to restart.
  script->end_device = {std::unexpected(std::string("Not connected")),
                        std::unexpected(std::string("Device X not found in scan results"))};
  // Nobody listens for restart requests here, so the third attempt never happens, and the answer
  // joins the last attempt's error with the reason the recovery failed. Failed runs start no
  // cool-down, so none has to be cleared between these cases.
  EXPECT_EQ(provision(kProvisionedTablet).error(),
            "BLE provisioning failed: Device X not found in scan results; BLE backend recovery failed: BLE scanner is "
            "unavailable for restart");
  log.clear();

  // Two transient failures, a scanner that publishes a new adapter, attempt 3 on it.
  script->calls.clear();
  // Subscribed before the run starts; with no subscriber the restart is refused, as in the case
  // above.
  auto receiver = app::lock_app_state(*app)->ble_restart_sender->subscribe();
  std::atomic<bool> stop{false};
  // Plays the scanner: it answers the first restart request with the fresh adapter and ends. The
  // flag lets it end when no request comes.
  std::thread scanner([&] {
    while (!stop) {
      if (receiver.try_recv()) {
        app->state<BleAdapterSlot>().publish(fresh);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  script->end_device = {std::unexpected(std::string("timed out")), std::unexpected(std::string("timed out")),
                        std::unexpected(std::string("Not connected"))};
  EXPECT_EQ(provision(kProvisionedTablet).error(), "BLE provisioning failed: Not connected");
  // Set before the join, which would otherwise wait forever had the command never asked for a
  // restart.
  stop = true;
  scanner.join();
  EXPECT_EQ(script->calls, (std::vector<std::string>{"1" + first, "2" + first, "3" + second}));
  EXPECT_EQ(log.with_event("lib.provision_tablet_wifi_with_recovery").size(), 3u);
}

// Checks for each outcome of a plug's exchange the number of attempts, the single notice shown
// and, where given, the exact error.
TEST_F(BleProvisioningTest, ShellyOutcomesAndNotices) {
  install(true);
  select_network();
  device(kProvisionedPlug, "shelly_plug", "Plug A");
  publish(adapter);
  shell.take();

  struct Row {
    std::deque<std::expected<ShellyProvisionResult, ShellyBleRpcError>> script;
    const char* notice;
    std::size_t attempts;
    std::optional<std::string> error;
  };
  const std::string connected =
      "error-notify Shelly device 'Plug A' is already connected to a network. Please reset the device to change its network.";
  const std::string failed = "error-notify Failed to set network for device 'Plug A'.";
  // The quote inside the state is there to show that the error text escapes it: ap"x appears as
  // Some("ap\"x").
  ShellyProvisionResult already{true, {std::string("ap\"x"), true, true, true}};
  // The kind of error decides. A plug that demands authentication counts as already connected, and
  // so does one that reports itself provisioned, although its exchange succeeded. A transport
  // error is final even with a text that would be retried for a tablet. Only DeviceNotFound leads
  // to a second attempt here.
  Row rows[] = {
      {{std::unexpected(ShellyBleRpcError::of(Kind::AuthRequired))}, connected.c_str(), 1, std::nullopt},
      {{already}, connected.c_str(), 1, "Shelly device is already provisioned: Some(\"ap\\\"x\")"},
      {{std::unexpected(ShellyBleRpcError::of(Kind::Transport, "Device not found in scan results"))}, failed.c_str(), 1,
       std::nullopt},
      {{std::unexpected(ShellyBleRpcError::of(Kind::DeviceNotFound, kProvisionedPlug)), ShellyProvisionResult{}},
       "connect-notify Successfully set network for device 'Plug A'.", 2, std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.notice);
    // Keeps the rows independent of their order, since a successful one starts a cool-down.
    app::lock_app_state(*app)->provisioning_cooldowns.clear();
    script->calls.clear();
    script->shelly = r.script;
    auto result = provision(kProvisionedPlug);
    EXPECT_EQ(script->calls.size(), r.attempts);
    auto events = event_names();
    std::vector<std::string> notices;
    for (auto& e : events)
      if (e.starts_with("error-notify") || e.starts_with("connect-notify")) notices.push_back(e);
    EXPECT_EQ(notices, std::vector<std::string>{r.notice});
    if (r.error) {
      EXPECT_EQ(result.error(), *r.error);
    }
    EXPECT_EQ(record_end()["outcome"], result ? "completed" : "failed");
    // A plug has no Wi-Fi state in the list, and even a successful run must not invent one.
    EXPECT_FALSE(app::lock_app_state(*app)->bluetooth_devices.at(kProvisionedPlug).wifi_state);
  }
}

// Calls the registered handler directly to check how its JSON arguments are read.
TEST_F(BleProvisioningTest, CommandArguments) {
  install(true);
  const auto* spec = app::find_command("connect_bluetooth_to_network");
  ASSERT_TRUE(spec);
  auto handler = app->commands().async_handler("connect_bluetooth_to_network");
  ASSERT_TRUE(handler);
  // Source names are matched exactly, so upper case is refused as a bad argument, and no finished
  // record appears.
  auto answer = pump((*handler)(app, *spec, Json{{"deviceId", "X"}, {"requestSource", "DEVICE_BUTTON"}}));
  EXPECT_EQ(answer.kind, platform::CommandAnswer::Kind::error);
  EXPECT_TRUE(log.with_event("command.connect_bluetooth_to_network.finished").empty());
  // A null source is accepted and recorded as "unknown". The device is not listed, which is a
  // skip, so the answer is a JSON null and not an error.
  answer = pump((*handler)(app, *spec, Json{{"deviceId", "X"}, {"requestSource", nullptr}}));
  EXPECT_EQ(answer.kind, platform::CommandAnswer::Kind::json);
  EXPECT_EQ(answer.body, "null");
  auto end = record_end();
  EXPECT_EQ(end["request_source"], "unknown");
  EXPECT_EQ(end["reason"], "unknown_device");
}

// Uses the real plug exchange against a simulated GATT server, in three runs: success, already
// provisioned and refused.
TEST_F(BleProvisioningTest, ShellyPlugOverItsBleRpc) {
  install(false);
  select_network();
  const std::string mac = "A1B2C3D4E5F6";
  device(mac, "shelly_plug", "Bar plug");
  // Hides the fixture's member of the same name, which simulates the end device and plays no part
  // here.
  auto gatt = std::make_shared<test_peers::FakeShellyGatt>();
  auto plug = std::make_shared<platform::FakeBlePeripheral>("A1:B2:C3:D4:E5:F6", "ShellyPlugUSG4-a1b2c3d4e5f6",
                                                            test_peers::shelly_gatt_table(), gatt);
  adapter->add(plug);
  publish(adapter);
  std::string provision = "none";
  bool refuse = false;
  // Captures by reference, so assigning provision or refuse between runs changes what the plug
  // answers next. Each reply repeats the request's id, as JSON-RPC requires.
  gatt->answer = [&](const Json& request) {
    Json result = Json::object();
    const auto method = request["method"].get<std::string>();
    if (method == "Shelly.GetDeviceInfo") result = Json{{"provision", provision}, {"auth_en", false}};
    if (method == "BLE.GetConfig") result = Json{{"enable", true}};
    if (method == "WiFi.SetConfig" && refuse)
      return Json{{"id", request["id"]}, {"error", {{"code", 401}, {"message", "unauthorized"}}}}.dump();
    return Json{{"id", request["id"]}, {"result", result}}.dump();
  };
  shell.take();

  ASSERT_TRUE(provision_shelly_wifi_once(mac).has_value());
  auto requests = gatt->requests();
  // Device info and BLE configuration are read first, and the Wi-Fi configuration is sent last,
  // hence index 2 below.
  ASSERT_EQ(requests.size(), 3u);
  auto set = Json::parse(requests[2]);
  EXPECT_EQ(set["method"], "WiFi.SetConfig");
  EXPECT_EQ(set["params"].dump(), shelly_station_config("Venue", kProvisionedPassword).dump());
  auto caps = log.with_event("provisioning.device_state");
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.back().kv()["provision"], "none");
  // The plug's BLE configuration has no "rpc" part, and the missing value is logged as null, not
  // as false.
  EXPECT_EQ(caps.back().kv()["ble_rpc_enable"], nullptr);
  EXPECT_FALSE(plug->connected());
  app::lock_app_state(*app)->provisioning_cooldowns.clear();
  log.clear();

  // Already provisioned: no configuration sent, the already-connected notice.
  provision = "complete";
  auto before = gatt->requests().size();
  EXPECT_EQ(provision_shelly_wifi_once(mac).error(), "Shelly device is already provisioned: Some(\"complete\")");
  // Both capability reads still take place; only the third request, WiFi.SetConfig, is left out.
  EXPECT_EQ(gatt->requests().size() - before, 2u);
  log.clear();

  // A refused configuration is final and counts as already connected.
  provision = "none";
  refuse = true;
  shell.take();
  // The failed run before this one started no cool-down; otherwise this request would be skipped
  // and report success.
  EXPECT_FALSE(provision_shelly_wifi_once(mac).has_value());
  auto events = event_names();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "error-notify Shelly device 'Bar plug' is already connected to a network. Please reset the device "
                      "to change its network."),
            events.end());
  // No recovery record means that the refusal was not retried.
  EXPECT_TRUE(log.with_event("lib.provision_shelly_wifi_with_recovery").empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kProvisionedPassword), std::string::npos) << line;
}

TEST(ShellyStationConfig, EmptyPasswordIsNull) {
  // An empty password is sent as null, not as "". Comparing the dumped text also fixes the order
  // of the keys.
  EXPECT_EQ(shelly_station_config("S", "").dump(), R"({"config":{"sta":{"enable":true,"ssid":"S","pass":null}}})");
  // A "provision" value that is not a string is treated as absent, without an error. The two
  // "enable" values are kept apart: the outer one is for BLE, the one under "rpc" for its RPC.
  auto c = shelly_capabilities(Json{{"provision", 3}, {"auth_en", true}}, Json{{"enable", false}, {"rpc", {{"enable", true}}}});
  EXPECT_FALSE(c.provision);
  EXPECT_EQ(c.auth_en, true);
  EXPECT_EQ(c.ble_enable, false);
  EXPECT_EQ(c.ble_rpc_enable, true);
}

// Takes its arguments by value so that the coroutine frame owns them for as long as the spawned
// task lives. The result is dropped, since the test looks only at the side effects.
Task<void> provision_and_forget(std::shared_ptr<app::Application> app, std::string id) {
  auto run = run_connect_bluetooth_operation(std::move(app), std::move(id), RequestSource::device_button);
  (void)co_await std::move(run);
}

// Aborts a run in the middle of its exchange and checks that everything it had taken is given
// back, without a notice or a cool-down.
TEST_F(BleProvisioningTest, DroppedRunGivesBackTheSlotAndTheMark) {
  install(true);
  select_network();
  device(kProvisionedTablet, "tablet", "Tablet");
  publish(adapter);
  // Nothing advances the clock in this test, so the exchange stays asleep until the abort. For the
  // same reason the task is spawned directly: pump() would move time on.
  script->hang_on = clock.get();
  shell.take();
  auto task = spawn_task(runtime->executor(), provision_and_forget(app, kProvisionedTablet));
  // A sleeper on the clock shows that the run has reached the exchange and so holds both the slot
  // and the mark. The wait is limited to about five seconds of real time.
  for (int i = 0; i < 5000 && clock->sleeper_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(app::lock_app_state(*app)->provisioning_devices.contains(kProvisionedTablet));
  task.abort();
  for (int i = 0; i < 5000 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(task.is_finished());
  auto events = event_names();
  // At least the busy state on, the list with the mark, the list without it and the busy state
  // off. The last two must come in that order, as the mark is removed before the slot is released.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), "ble-operation-busy-changed false");
  const auto& list = events[events.size() - 2];
  EXPECT_EQ(Json::parse(list.substr(list.find(' ') + 1))[kProvisionedTablet]["provisioning"], false);
  for (const auto& e : events) EXPECT_FALSE(e.starts_with("error-notify") || e.starts_with("connect-notify")) << e;
  EXPECT_TRUE(app::lock_app_state(*app)->provisioning_devices.empty());
  EXPECT_TRUE(app::lock_app_state(*app)->provisioning_cooldowns.empty());
  EXPECT_EQ(log.with_event("command.connect_bluetooth_to_network.cancelled").size(), 1u);
  // The lock can be taken again, so the aborted run left no permit behind.
  EXPECT_TRUE(app->state<BleOperationPermit>().permit.try_lock().has_value());
}

TEST(ProvisioningClassification, TransientTexts) {
  EXPECT_TRUE(classify_ble_error("Operation failed with ATT error: 0x0e"));
  EXPECT_TRUE(classify_ble_error("Device A not found in scan results"));
  EXPECT_FALSE(classify_ble_error(""));
  // The same ATT text is transient for a tablet; for a plug the Transport kind rules out a retry
  // whatever the text says.
  EXPECT_FALSE(classify_shelly_ble_error(ShellyBleRpcError::of(Kind::Transport, "Operation failed with ATT error")));
  EXPECT_TRUE(classify_shelly_ble_error(ShellyBleRpcError::of(Kind::Protocol, "read Timeout")));
  EXPECT_FALSE(classify_shelly_ble_error(ShellyBleRpcError::of(Kind::AuthRequired)));
  EXPECT_EQ(debug_text(std::nullopt), "None");
  // Backslash and newline are both escaped, so the text stays on one line.
  EXPECT_EQ(debug_text(std::string("a\\b\n")), "Some(\"a\\\\b\\n\")");
  CooldownMap map;
  const SteadyTime now{};
  // 14,999,200 microseconds are 14,999.2 ms. The record says 15000, so the rest is rounded up;
  // rounding to the nearest would give 14999.
  map["X"] = now + std::chrono::microseconds(14'999'200);
  diagnostics::LogCapture capture;
  auto record = diagnostics::OperationRecord::start("command.connect_bluetooth_to_network");
  EXPECT_TRUE(skip_if_provisioning_cooldown(map, "X", now, record));
  EXPECT_EQ(capture.with_event("command.connect_bluetooth_to_network.finished").at(0).kv()["remaining_ms"], 15000);
  // By now the entry has run out, but the deadline passed in (20 s) is not the one stored (14.9992
  // s), so it stays. This keeps the expiry task of an earlier cool-down from removing a later one;
  // the call below passes the matching deadline and succeeds.
  EXPECT_FALSE(clear_expired_provisioning_cooldown(map, "X", now + std::chrono::seconds(20), now + std::chrono::seconds(20)));
  EXPECT_TRUE(clear_expired_provisioning_cooldown(map, "X", now + std::chrono::microseconds(14'999'200),
                                                  now + std::chrono::seconds(20)));
}

// The automatic Wi-Fi check of a Raspberry Pi needs the selected network with its password;
// without either it skips the device and says why.
TEST_F(BleProvisioningTest, WifiCheckSkipsWithoutTheSelectedCredential) {
  install(true);
  NetworkOptions options;
  options.wlan = std::make_shared<platform::FakeWlan>();
  install_network(*app, std::move(options));
  device("PI01", "raspberry_pi", "Box");
  struct Row {
    const char* name;
    const char* preferences;  // written before the check; null: nothing selected
    const char* error;
  };
  // The order counts: the first row relies on no preferences having been written, and the second
  // leaves its file behind. "Lost" is selected but has no stored password.
  const Row rows[] = {
      {"nothing selected", nullptr, "network_not_selected"},
      {"selected without its password", R"({"preferences":{"selected_network":"Lost","manual_networks":[]}})",
       "network_credential_unavailable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.preferences) storage::testing::write_text(path(storage::SettingsStoreKind::preferences), r.preferences);
    log.clear();
    pump(devices::ensure_raspberry_pi_connected(app, "PI01", RequestSource::ensure_device));
    auto lines = log.with_event("lib.ensure_raspberry_pi_connected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, diagnostics::Level::warn);
    EXPECT_EQ(lines[0].message, "Network preferences unavailable, skipping device");
    EXPECT_EQ(lines[0].kv()["device_id"], "PI01");
    EXPECT_EQ(lines[0].kv()["error"], r.error);
    // The skip comes before any exchange and leaves no provisioning mark, so a later check can
    // start afresh.
    EXPECT_TRUE(script->calls.empty());
    EXPECT_FALSE(app::lock_app_state(*app)->provisioning_devices.contains("PI01"));
  }
}

}  // namespace
}  // namespace corvane::network
