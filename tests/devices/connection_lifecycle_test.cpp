// Connection tasks against simulated devices on loopback: transports, identity, faults of the
// device, forced disconnects and reconnects.
#include "device_test_support.hpp"

#include <future>

#include "devices/device_records.hpp"
#include "shared/tls_connector.hpp"

namespace corvane::devices::test {
namespace {

using app::DeviceConnectionState;
using shared::device_service::Ping;

// It adds nothing to the shared fixture and only gives these tests their suite name.
class ConnectionLifecycleTest : public DeviceLinkTest {};

TEST_F(ConnectionLifecycleTest, PlainTcpDeviceConnectsAndIsAnnounced) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  // The simulated device has to exist first, because the record is built from it.
  auto entry = known_device("AABBCCDD", "Camera Sensor", sim);
  // A true result only says that an attempt was started. Its outcome arrives later on the runtime,
  // which is why the tests wait with eventually.
  ASSERT_TRUE(connect(entry));
  // Both conditions are awaited together, since the state and the registered handle are separate
  // pieces of information and the checks below rely on a finished set-up.
  ASSERT_TRUE(eventually([&] { return connected("AABBCCDD") && handle_registered("AABBCCDD"); }));
  // The device sees one substream for each of the two roles, in this order and without repeats.
  EXPECT_EQ(sim.roles(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(shell.lifecycle("AABBCCDD"), std::vector<std::string>{"connected"});
  EXPECT_FALSE(with_message(capture, "Established plain TCP connection, starting yamux session").empty());
  auto r = record("AABBCCDD");
  ASSERT_TRUE(r && r->device_client);
  // The connected set-up told the device who controls it and asked for its usage state.
  ASSERT_TRUE(eventually([&] {
    // The list is filled from the runtime's side, so it is looked at under its mutex.
    std::lock_guard l(m);
    return !reconciles.empty();
  }));
  EXPECT_EQ(reconciles.front(), "AABBCCDD:device-connected");
  bool told_controller = false;
  // The calls are scanned once without waiting: the controller update must have reached the device
  // before the reconcile awaited above was noted.
  for (auto& c : sim.calls())
    if (auto* u = std::get_if<shared::device_service::UpdateConnectedController>(&c.request))
      told_controller = u->controller_id == "Controller-test";
  EXPECT_TRUE(told_controller);
  // The heartbeat pings at once.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<Ping>) return true;
    return false;
  }));
  // devices-updated carries the record as Connected (published just after the state changes).
  ASSERT_TRUE(eventually([&] {
    // Nothing may have been published yet, so null is ruled out before the fields are read.
    auto newest = shell.newest_devices_update();
    return !newest.is_null() && newest["devices"]["AABBCCDD"]["connection_state"] == "Connected";
  }));
}

TEST_F(ConnectionLifecycleTest, TlsDeviceWithThePinnedCertificateConnects) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("A1B2C3D4E5F6", /*tls=*/true);
  auto entry = known_device("A1B2C3D4E5F6", "Tablet", sim);
  ASSERT_TRUE(connect(entry));
  ASSERT_TRUE(eventually([&] { return connected("A1B2C3D4E5F6"); }));
  EXPECT_FALSE(with_message(capture, "Established TLS connection, starting yamux session").empty());
  // The connector's own messages reach the log under its target.
  bool connector = false;
  for (auto& rec : capture.records())
    if (rec.target == kConnectorTarget && rec.message.rfind("TLS handshake performed for client", 0) == 0)
      connector = true;
  EXPECT_TRUE(connector);
}

TEST_F(ConnectionLifecycleTest, TlsDeviceWithAnotherCertificateFailsDuringTlsConnect) {
  diagnostics::LogCapture capture("debug");
  // The device presents a valid key pair of its own that is not the pinned one, so the failure
  // comes from the comparison and not from a broken handshake partner.
  auto other = test_peers::make_test_certificate("impostor");
  test_peers::SimDevice::Options o;
  o.cert_pem = other.cert_pem;
  o.key_pem = other.key_pem;
  // The device shares the test clock, so its timers and the controller's follow the same time.
  o.clock = clock.get();
  o.device_id = "A1B2C3D4";
  // Built by hand because it needs its own certificate, then handed to the fixture's list, which
  // keeps it alive for the rest of the test.
  devices_.push_back(std::make_unique<test_peers::SimDevice>(runtime->executor(), o));
  auto entry = known_device("A1B2C3D4", "AndroidTV", *devices_.back());
  ASSERT_TRUE(connect(entry));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  auto failed = with_message(capture, "Device control connection failed").front();
  const std::string message = fields_of(failed)["error"]["message"];
  // The elapsed milliseconds are left out of the comparison; the phase name is what matters.
  EXPECT_EQ(message.rfind("connection attempt failed during tls_connect after ", 0), 0u) << message;
  // Exactly one event is allowed, so the page must not be told "connected" before the failure.
  EXPECT_TRUE(eventually([&] { return shell.lifecycle("A1B2C3D4") == std::vector<std::string>{"connectionFailed"}; }));
  EXPECT_EQ(state_of("A1B2C3D4"), DeviceConnectionState::Disconnected);
}

class NoDeviceCertificateTest : public DeviceLinkTest {
 protected:
  // The callback edits the link services while the base fixture is being built, so the application
  // starts without a certificate.
  NoDeviceCertificateTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.pinned_certificate_pem.clear(); }) {}
};

// A build without the pinned certificate warns once at start-up, and a TLS device's attempt
// fails with that reason before any handshake.
TEST_F(NoDeviceCertificateTest, TlsDevicesFailWithTheReason) {
  // The skip looks at the settings of the build itself, not at the copy cleared by the fixture.
  // The test applies only to a build that has no certificate.
  if (!shared::build_device_link_settings().pinned_certificate_pem.empty()) GTEST_SKIP() << "built with a certificate";
  diagnostics::LogCapture capture("debug");
  warn_if_no_device_certificate(*app);
  auto warned = capture.with_event("rpc.device_certificate_missing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, diagnostics::Level::warn);
  EXPECT_EQ(warned[0].message, "This console was built without the device certificate; TLS devices cannot connect.");
  auto& sim = add_device("A1B2C3D4E5F6", /*tls=*/true);
  ASSERT_TRUE(connect(known_device("A1B2C3D4E5F6", "Tablet", sim)));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  Json error = fields_of(with_message(capture, "Device control connection failed").front())["error"];
  // The reason appears as the message itself, not wrapped in a phase such as tls_connect.
  EXPECT_EQ(error["message"], "This console was built without the device certificate; TLS devices cannot connect.");
  // The device saw no connection at all, so the attempt ended before dialling.
  EXPECT_EQ(sim.connections(), 0u);
}

// A usage-state read answered with another method's reply is no usage state: the record stays
// unknown and the link stays up.
TEST_F(ConnectionLifecycleTest, UsageStateAnsweredByAnotherMethodIsNotApplied) {
  auto& sim = add_device("AABBCCDD");
  // The reply is well formed and successful but belongs to another method, so only a check of the
  // reply's type can catch it.
  sim.on<shared::device_service::GetUsageState>(
      test_peers::SimReply::value(shared::make_reply<shared::device_service::Fullname>("not a usage state")));
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  ASSERT_TRUE(eventually([&] {
    for (auto& c : sim.calls())
      if (c.method == shared::device_method_index<shared::device_service::GetUsageState>) return true;
    return false;
  }));
  // Seeing the request is not enough, as its reply may still be on the way. The reconcile marks
  // the point in the set-up after which the record can be judged.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return !reconciles.empty();
  }));
  auto r = record("AABBCCDD");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->usage_state_known);
  EXPECT_TRUE(connected("AABBCCDD"));
}

// The reported id is what the device says about itself, while record_id is what discovery stored.
// A null error marks a case that must connect.
struct IdentityCase {
  const char* reported;
  const char* record_id;
  const char* error;  // expected prefix of the set-up error's cause
};

TEST_F(ConnectionLifecycleTest, IdentityCheck) {
  // Ids of 8 and 12 hex digits connect in these tests, so the 10-digit one is wrong by length and
  // the one with an X by its characters. The last row shows that only the reported id is
  // upper-cased: a lower-case record id does not match AABBCCD2 even though the digits agree.
  const IdentityCase cases[] = {
      {" aabbccdd \n", "AABBCCDD", nullptr},  // trimmed, upper-cased
      {"AABBCCDDEE", "AABBCCDDEE", "device reported invalid id format: AABBCCDDEE"},
      {"AABBCCDX", "AABBCCDX", "device reported invalid id format: AABBCCDX"},
      {"11223344", "AABBCCD1", "device identity mismatch: discovered=AABBCCD1 reported=11223344"},
      {"aabbccd2", "aabbccd2", "device identity mismatch: discovered=aabbccd2 reported=AABBCCD2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    // A fresh capture for each case ensures that the first failure found below belongs to this
    // case and not to an earlier one.
    diagnostics::LogCapture capture("debug");
    test_peers::SimDevice::Options o;
    // The device is told to report this id even where it differs from the id it is registered
    // under.
    o.device_id = c.reported;
    auto& sim = add_device(c.record_id, false, o);
    auto entry = known_device(c.record_id, "RaspberryPi5", sim);
    ASSERT_TRUE(connect(entry));
    if (!c.error) {
      ASSERT_TRUE(eventually([&] { return connected(c.record_id); }));
      auto ok = with_message(capture, "Device server identity ok");
      ASSERT_FALSE(ok.empty());
      EXPECT_EQ(fields_of(ok.front())["device_id"], "AABBCCDD");
      continue;
    }
    ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
    Json error = fields_of(with_message(capture, "Device control connection failed").front())["error"];
    const std::string message = error["message"];
    // The outer text names the phase and the expected cause is then looked for further along, so
    // the elapsed time in between may vary.
    EXPECT_EQ(message.rfind("connection attempt failed during device_client_setup after ", 0), 0u) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_FALSE(handle_registered(c.record_id));
    // The failed task must also take itself out of the table of tasks, which happens a little
    // after the failure is logged.
    EXPECT_TRUE(eventually([&] { return !task_registered(c.record_id); }));
  }
}

TEST_F(ConnectionLifecycleTest, WrongPrefaceAnswerFailsNegotiation) {
  diagnostics::LogCapture capture("debug");
  test_peers::SimDevice::Options o;
  // The device does answer, but with the wrong bytes. The cause therefore reads "failed during",
  // where a silent device gives "timed out during".
  o.preface_answer = std::vector<std::uint8_t>{'Q', 'X', 'R', 'P', 'C', 'M', 'U', 'X', '2'};
  auto& sim = add_device("AABBCCDD", false, o);
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPiZero2W", sim)));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  Json error = fields_of(with_message(capture, "Device control connection failed").front())["error"];
  // The top message tells the user what to do, and the technical reason moves into the list of
  // causes.
  EXPECT_EQ(error["message"], "Device protocol negotiation failed; update the controller and device software together");
  ASSERT_FALSE(error["causes"].empty());
  EXPECT_EQ(error["causes"][0].get<std::string>().rfind("connection attempt failed during confirm_device_protocol", 0),
            0u);
  // Only "start" and "substreams_ready" were recorded for the session, then the set-up failure
  // (whose record may follow the failure's log line).
  std::vector<std::string> phases;
  auto read_phases = [&] {
    // The list is rebuilt on each poll; without clearing it, earlier records would be counted
    // again. Waiting stops at three records, and the exact comparison afterwards also catches a
    // surplus one.
    phases.clear();
    for (auto& r : capture.with_event("device.transport_diagnostic")) phases.push_back(fields_of(r)["phase"]);
    return phases.size() >= 3;
  };
  EXPECT_TRUE(eventually(read_phases));
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "substreams_ready", "connection_setup_failed"}));
}

TEST_F(ConnectionLifecycleTest, SilentPrefaceTimesOutWithTheAttemptBudget) {
  diagnostics::LogCapture capture("debug");
  test_peers::SimDevice::Options o;
  o.silent_preface = true;
  auto& sim = add_device("AABBCCDD", false, o);
  ASSERT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
  // A timer must be waiting on the manual clock before it is moved, or the advance could pass
  // before the timeout was set.
  ASSERT_TRUE(eventually([&] { return manual->sleeper_count() > 0 && sim.connections() == 1; }));
  // A short real pause lets the attempt get from the accepted connection to the protocol check.
  // Moving the clock sooner could end it in an earlier phase, and the cause would then name that
  // phase.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  manual->advance(std::chrono::seconds(15));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  Json error = fields_of(with_message(capture, "Device control connection failed").front())["error"];
  EXPECT_EQ(error["message"], "Device protocol negotiation failed; update the controller and device software together");
  // The clock moves once, by the full 15 s budget, so the text can be compared exactly.
  EXPECT_EQ(error["causes"][0], "connection attempt timed out during confirm_device_protocol after 15000ms");
  EXPECT_EQ(fields_of(with_message(capture, "Device control connection failed").front())["mode"], "Normal");
}

TEST_F(ConnectionLifecycleTest, ProtocolVersionTwoFailsBeforeAnythingIsSent) {
  diagnostics::LogCapture capture("debug");
  auto& sim = add_device("AABBCCDD");
  auto entry = known_device("AABBCCDD", "RaspberryPi5", sim);
  entry.protocol_version = 2;
  // Reading the number also draws it. If this call gets n and the failed attempt draws none, the
  // next call must get n + 1.
  const auto before = next_connection_number();
  ASSERT_TRUE(connect(entry));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  EXPECT_EQ(fields_of(with_message(capture, "Device control connection failed").front())["error"]["message"],
            "Incompatible device protocol; update the controller and device software together");
  EXPECT_EQ(next_connection_number(), before + 1);  // the failed attempt drew no number
  // No role was announced, so the version check comes before any substream is opened.
  EXPECT_TRUE(sim.roles().empty());
}

TEST_F(ConnectionLifecycleTest, NoAddressFailsAtOnce) {
  diagnostics::LogCapture capture("debug");
  // The record has neither an address nor a usable port, and no simulated device stands behind it.
  auto entry = app::make_device_entry("AABBCCDD", "x", "RaspberryPi5", std::nullopt, 0);
  // The entry is put into the state by hand. The lock is a temporary that is released at the end
  // of this statement, before connect is called.
  app::lock_app_state(*app)->devices["AABBCCDD"] = entry;
  ASSERT_TRUE(connect(entry));
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
  EXPECT_EQ(fields_of(with_message(capture, "Device control connection failed").front())["error"]["message"],
            "No address for device");
  // The attempt must stop before the dialling step, which would have logged this line.
  EXPECT_TRUE(with_message(capture, "Trying connection on addr").empty());
}

TEST_F(ConnectionLifecycleTest, ConnectionIdsAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = make_connection_id();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout the hyphens sit at 8, 13, 18 and 23. Index 14 thus holds the
    // version digit and index 19 the variant, whose top two bits allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(ConnectionLifecycleTest, ConnectionNumbersAreConsecutive) {
  const auto a = next_connection_number();
  const auto b = next_connection_number();
  // It holds as long as nothing else draws a number in between; no connection is attempted in this
  // test.
  EXPECT_EQ(b, a + 1);
  EXPECT_GE(a, 1u);
}

// A room-display refresh that holds its runtime thread until the test lets it go, as a costly
// clean-up does. The latch outlives the fixture: late clean-ups still pass through it.
struct CleanUpLatch {
  std::promise<void> open;
  // A shared future lets several clean-ups wait on one signal, and those that come after the
  // release pass straight through. It is initialised from the promise, so it has to be declared
  // after it.
  std::shared_future<void> let_go = open.get_future().share();
  std::atomic<bool> released{false};
  // Counts each clean-up that has arrived and is not lowered again, so after the release it gives
  // the total.
  std::atomic<int> held{0};
  void release() {
    // Both the test and the fixture's destructor call release, and setting a promise twice throws.
    // The exchange lets only the first caller through.
    if (!released.exchange(true)) open.set_value();
  }
};

class HeldCleanUpTest : public DeviceLinkTest {
 public:
  HeldCleanUpTest() : HeldCleanUpTest(std::make_shared<CleanUpLatch>()) {}
  // The latch is needed in two places, the base's callback and the member, so the public
  // constructor makes it and passes it on. Bases are initialised before members, so the callback
  // has its copy before the pointer is moved away.
  explicit HeldCleanUpTest(std::shared_ptr<CleanUpLatch> l)
      : DeviceLinkTest([l](DeviceLinkServices& s) {
          s.for_each_room_display = [l](app::Application&) {
            ++l->held;
            l->let_go.wait();
          };
        }),
        latch(std::move(l)) {}
  // Runs before the base fixture is torn down, so a test that stopped early does not leave a
  // runtime thread waiting for good.
  ~HeldCleanUpTest() override { latch->release(); }

  std::shared_ptr<CleanUpLatch> latch;
};

TEST_F(HeldCleanUpTest, OtherWorkRunsWhileFailedAttemptsWaitForTheirCleanUp) {
  // Attempts that fail together, as after every device dropped: their records and clean-ups
  // take their turns, so the runtime's other thread stays free for the page.
  std::vector<std::string> ids = {"0A0A0A01", "0A0A0A02", "0A0A0A03", "0A0A0A04"};
  std::vector<app::DeviceEntry> records;
  for (const auto& id : ids) {
    auto& sim = add_device(id);
    records.push_back(known_device(id, "RaspberryPi5", sim));
    // Stopped only after the record has been built from it, so each attempt has a real address
    // that refuses the connection.
    sim.stop();  // refused from now on
  }
  for (const auto& r : records) ASSERT_TRUE(connect(r));
  // From here one runtime thread is blocked inside a clean-up, which is the situation under test.
  ASSERT_TRUE(eventually([&] { return latch->held.load() >= 1; }));
  auto other = []() -> Task<int> { co_return 7; };
  // This small task goes to the same executor as the connection attempts. It can finish only if a
  // thread is left for it.
  auto answered = boost::asio::co_spawn(runtime->executor(), other(), boost::asio::use_future);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "every runtime thread was held by a clean-up";
  EXPECT_EQ(answered.get(), 7);
  // One clean-up is held and the other three have not entered theirs. With no turn-taking, a
  // second one could have taken the remaining thread.
  EXPECT_EQ(latch->held.load(), 1);
  latch->release();
  ASSERT_TRUE(eventually([&] {
    // The lock is kept while all four ids are checked, so they are judged at one moment. A device
    // is done only when it is Disconnected and its task has gone.
    auto s = app::lock_app_state(*app);
    for (const auto& id : ids)
      if (s->devices.at(id).connection_state != DeviceConnectionState::Disconnected || s->connection_tasks.contains(id))
        return false;
    return true;
  }));
  // Four attempts give four clean-ups: taking turns delays them but neither drops nor merges any.
  EXPECT_EQ(latch->held.load(), 4);
}

}  // namespace
}  // namespace corvane::devices::test
