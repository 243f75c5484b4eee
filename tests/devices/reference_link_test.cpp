// A whole device session against a device whose multiplexer behaves as the reference one:
// frames such a peer may send leave the link up, the console's service records what it does
// not answer, and a heartbeat failure stops the session's tasks with their records.
#include "device_test_support.hpp"
#include "peers/reference_device.hpp"

namespace corvane::devices::test {
namespace {

using shared::controller_service::ScreenCompleted;
using shared::device_service::Ping;
using test_peers::ReferenceDevice;

// Used both to hold pings back and to find them among the recorded calls.
constexpr std::size_t kPing = shared::device_method_index<Ping>;

// Runs sessions over real TCP while the deadlines follow the virtual clock. Most tests check the
// link from both ends: what the device received, and what the console logged.
class ReferenceLinkTest : public DeviceLinkTest {
 protected:
  // With this handler the text in ScreenCompleted chooses how soon the console answers, so a test
  // can keep one request open while others overtake it.
  ReferenceLinkTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.handle_controller_request = slow_or_fast; }) {}

  // The devices sit behind unique_ptr, so a returned reference stays valid when a later call makes
  // the vector grow.
  ReferenceDevice& add_reference_device(const std::string& id) {
    references_.push_back(
        std::make_unique<ReferenceDevice>(runtime->executor(), ReferenceDevice::Options{clock.get(), id}));
    return *references_.back();
  }
  // Connects over plain TCP; `held` methods go unanswered from the first call on.
  ReferenceDevice& ready_device(const std::string& id, std::vector<std::size_t> held = {}) {
    auto& device = add_reference_device(id);
    // Holds go in before the connect, because the first ping leaves as soon as the session is up
    // and would otherwise be answered.
    for (auto method : held) device.hold(method);
    // The endpoint must be IPv4, as to_v4 throws for any other address.
    const auto at = device.endpoint();
    auto entry = app::make_device_entry(id, "Device " + id, "RaspberryPi5", at.address().to_v4(), at.port());
    app::lock_app_state(*app)->devices[id] = entry;
    // EXPECT instead of ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure here the test goes on with an unready device.
    EXPECT_TRUE(connect(entry));
    EXPECT_TRUE(eventually([&] { return connected(id) && device.ready(); }));
    return device;
  }
  static bool called(const ReferenceDevice& device, std::size_t method) {
    for (auto& c : device.calls())
      if (c.method == method) return true;
    return false;
  }
  // Keeps the recorded order, which the test with overtaking replies depends on.
  static std::vector<std::uint64_t> reply_ids(const ReferenceDevice& device) {
    std::vector<std::uint64_t> out;
    for (auto& r : device.console_replies()) out.push_back(r.request_id);
    return out;
  }
  static std::vector<std::string> messages(const diagnostics::LogCapture& capture, std::string_view event) {
    std::vector<std::string> out;
    for (auto& r : capture.with_event(event)) out.push_back(r.message);
    return out;
  }

  std::vector<std::unique_ptr<ReferenceDevice>> references_;
};

// Each case sends its frame while a ping is open, then has that ping answered and a console
// request served, so both directions are shown to work after the frame.
TEST_F(ReferenceLinkTest, FramesTheReferenceMaySendLeaveTheLinkUp) {
  struct Case {
    const char* name;
    const char* device_id;
    std::function<void(ReferenceDevice&)> send;
  };
  // The log checks after the loop cover all cases together. A new case needs its own device id,
  // because the id is the key of the entry in the app state.
  const std::vector<Case> cases = {
      // A normal go-away ends the session instead (disconnect reasons test).
      {"window update on stream 0", "AABBCC02", [](ReferenceDevice& d) { d.send_window_update(0, 1u << 20); }},
  };
  diagnostics::LogCapture capture("debug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& device = ready_device(c.device_id, {kPing});
    ASSERT_TRUE(eventually([&] { return called(device, kPing); }));
    c.send(device);
    // Released only after the frame, so the answer has to cross a link that has already handled
    // it. Left held, the ping would fail within the 16 s below.
    device.release(kPing);
    ASSERT_TRUE(device.send_console_request(1, ScreenCompleted{"fast"}));
    EXPECT_TRUE(eventually([&] { return device.console_replies().size() == 1; }));
    // Past the held ping's deadline and the next ping.
    advance(std::chrono::seconds(16));
    EXPECT_TRUE(connected(c.device_id));
    // Still the first connection: a drop followed by a quick reconnect would also look connected,
    // but would count 2.
    EXPECT_EQ(device.connections(), 1u);
    EXPECT_FALSE(device.console_go_away());
    EXPECT_EQ(device.failure(), "");
  }
  EXPECT_TRUE(with_message(capture, "Device heartbeat failed").empty());
  EXPECT_TRUE(with_message(capture, "Yamux connection ended").empty());
}

// Request 1 has no time left and request 2 is sent twice, so neither request 1 nor the duplicate
// gets a reply. Request 3 overtakes the slow 2, which gives the reply order 3, 2.
TEST_F(ReferenceLinkTest, UnansweredRequestsAndUnknownRepliesAreRecordedAndTheLinkStaysUp) {
  diagnostics::LogCapture capture("debug");
  auto& device = ready_device("AABBCCDD");
  ASSERT_TRUE(device.send_console_request(1, ScreenCompleted{"fast"}, std::chrono::seconds(0)));
  ASSERT_TRUE(device.send_console_request(2, ScreenCompleted{"slow"}));
  // Reuses id 2 while the slow request is still open. It is refused with a record, and the first
  // request 2 still gets its answer.
  ASSERT_TRUE(device.send_console_request(2, ScreenCompleted{"fast-duplicate"}));
  device.send_device_reply(77, shared::make_reply<Ping>(shared::Unit{}));
  ASSERT_TRUE(device.send_console_request(3, ScreenCompleted{"fast"}));
  ASSERT_TRUE(eventually([&] { return device.console_replies().size() == 1; }));
  // The slow handler waits on virtual time, so its reply appears only after this step.
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return device.console_replies().size() == 2; }));
  EXPECT_EQ(reply_ids(device), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(messages(capture, "rpc.controller_server_task"),
            (std::vector<std::string>{"DeadlineExceeded", "DuplicateRequest"}));
  // The same event also carries ordinary messages such as ReceiveResponse, so the records are
  // filtered by their first words.
  std::vector<std::string> unknown;
  for (auto& m : messages(capture, "rpc.device_service_client"))
    if (m.starts_with("No in-flight")) unknown.push_back(m);
  EXPECT_EQ(unknown, std::vector<std::string>{"No in-flight request found for request_id = 77"});
  EXPECT_TRUE(connected("AABBCCDD"));
}

// A reply sent twice: the first answers the call, the copy finds no call left and is dropped.
TEST_F(ReferenceLinkTest, ASecondCopyOfAReplyIsAnUnknownIdAndDropped) {
  diagnostics::LogCapture capture("debug");
  auto& device = ready_device("AABBCCDD");
  ASSERT_TRUE(eventually([&] { return called(device, kPing); }));
  // Ends up as the id of the last ping recorded. The wait above guarantees that there is one.
  std::uint64_t answered = 0;
  for (auto& c : device.calls())
    if (c.method == kPing) answered = c.request_id;
  // The copy may go out only once the console has logged the real answer. Sent sooner, it could be
  // taken as the answer itself and no unknown id would be recorded.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : capture.with_event("rpc.device_service_client"))
      if (r.message == "ReceiveResponse" && r.kv()["request_id"] == answered) return true;
    return false;
  }));
  device.send_device_reply(answered, shared::make_reply<Ping>(shared::Unit{}));
  const std::string dropped = "No in-flight request found for request_id = " + std::to_string(answered);
  EXPECT_TRUE(eventually([&] { return !with_message(capture, dropped).empty(); }));
  EXPECT_TRUE(connected("AABBCCDD"));
}

// The ping is never released, so its 15 s deadline passes within the 16 s step. The failure has to
// stop the other two tasks of the session, with one debug record each.
TEST_F(ReferenceLinkTest, HeartbeatDeadlineStopsTheServerAndTheDriverWithTheirRecords) {
  diagnostics::LogCapture capture("debug");
  auto& device = ready_device("AABBCCDD", {kPing});
  ASSERT_TRUE(eventually([&] { return called(device, kPing); }));
  advance(std::chrono::seconds(16));
  // The checks below read the log without waiting, so this wait has to cover the records they look
  // for.
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Yamux task aborted").empty(); }));
  auto failed = with_message(capture, "Device heartbeat failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(fields_of(failed[0])["reason"], "heartbeat_deadline");
  for (const char* text : {"Controller server task aborted", "Yamux task aborted"}) {
    SCOPED_TRACE(text);
    auto records = with_message(capture, text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, diagnostics::Level::debug);
    EXPECT_EQ(records[0].event(), "rpc.run_device_connection_over_stream");
    EXPECT_EQ(fields_of(records[0])["device_id"], "AABBCCDD");
  }
  // The heartbeat ended through its own failure and was not stopped from outside, so it leaves no
  // such record.
  EXPECT_TRUE(with_message(capture, "Device heartbeat task aborted").empty());
  // Stopping the driver closed the byte stream under the reference.
  EXPECT_TRUE(eventually([&] { return device.console_ended_stream(0); }));
}

}  // namespace
}  // namespace corvane::devices::test
