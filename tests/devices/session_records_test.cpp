// What the console's service and the session's stop record: requests that arrive already
// expired, duplicate request ids, and the tasks a heartbeat failure stops.
#include <algorithm>

#include "device_test_support.hpp"

namespace corvane::devices::test {
namespace {

using shared::controller_service::ScreenCompleted;
using shared::device_service::Ping;

// Drives a simulated device against the console's link and compares what was logged with what was
// answered. Each test opens its LogCapture before calling ready_device, so records written from
// the first connection on are caught. Requests then go in through the simulated device, and
// slow_or_fast, installed as the controller request handler, decides when a reply appears. The
// helpers reduce replies and records to request ids, which are the key that ties the two sides
// together.
class SessionRecordsTest : public DeviceLinkTest {
 protected:
  SessionRecordsTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.handle_controller_request = slow_or_fast; }) {}
  // Waits for both ends, the console's connected state and the device's count of ready sessions,
  // because one can be reached before the other. The checks are EXPECT since ASSERT cannot be used
  // in a function that returns a value, so a failed connect is reported here but the test goes on.
  test_peers::SimDevice& ready_device() {
    auto& sim = add_device("AABBCCDD");
    EXPECT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
    EXPECT_TRUE(eventually([&] { return connected("AABBCCDD") && sim.ready_sessions() == 1; }));
    return sim;
  }
  static std::vector<std::uint64_t> ids(const std::vector<shared::ControllerCallReply>& replies) {
    std::vector<std::uint64_t> out;
    for (auto& r : replies) out.push_back(r.request_id);
    return out;
  }
  static std::vector<std::pair<std::string, std::uint64_t>> server_records(const diagnostics::LogCapture& capture) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& r : capture.with_event("rpc.controller_server_task"))
      out.emplace_back(r.message, r.kv()["request_id"].get<std::uint64_t>());
    return out;
  }
};

TEST_F(SessionRecordsTest, ExpiredOnArrivalAndDuplicateRequestsAreRecordedAndUnanswered) {
  diagnostics::LogCapture capture("debug");
  auto& sim = ready_device();
  // A handler that answers at once still gets no reply out when the deadline had passed.
  ASSERT_TRUE(sim.send_console_request(1, ScreenCompleted{"fast"}, std::chrono::seconds(0)));
  // Request 2 stays pending on the slow handler, so its id is still in use when the next line
  // sends it again. The duplicate gets a record but no reply, and the first request keeps its
  // right to answer.
  ASSERT_TRUE(sim.send_console_request(2, ScreenCompleted{"slow"}));
  ASSERT_TRUE(sim.send_console_request(2, ScreenCompleted{"fast-duplicate"}));
  ASSERT_TRUE(sim.send_console_request(3, ScreenCompleted{"fast"}));
  // The single reply at this point is request 3, as 1 had expired and 2 is still waiting. Settling
  // this before the clock moves fixes the reply order checked below as 3, then 2.
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 2; }));
  ASSERT_TRUE(sim.send_console_cancel(3));  // answered already
  ASSERT_TRUE(eventually([&] { return server_records(capture).size() == 3; }));
  EXPECT_EQ(ids(sim.console_replies()), (std::vector<std::uint64_t>{3, 2}));
  using Record = std::pair<std::string, std::uint64_t>;
  // Each request has its own stream, so the records come in whatever order the streams are served.
  auto records = server_records(capture);
  // Ids 1, 2 and 3 each appear once in the expected list, so sorting by id alone gives one
  // definite order.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.second < b.second; });
  EXPECT_EQ(records,
            (std::vector<Record>{{"DeadlineExceeded", 1},
                                 {"DuplicateRequest", 2},
                                 {"Received cancellation, but response handler is already complete.", 3}}));
  EXPECT_TRUE(connected("AABBCCDD"));
}

TEST_F(SessionRecordsTest, HeartbeatDeadlineStopsTheServerAndTheDriverWithTheirRecords) {
  diagnostics::LogCapture capture("debug");
  auto& sim = ready_device();
  // With pings left unanswered, moving the clock forward is what makes the heartbeat fail.
  sim.on<Ping>(test_peers::SimReply::silence());
  advance(std::chrono::seconds(10), std::chrono::milliseconds(100));
  advance(std::chrono::seconds(16), std::chrono::milliseconds(500));
  // Only the Yamux record is waited for. The loop below reads the controller server record at
  // once, so it relies on that one having been written by then.
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Yamux task aborted").empty(); }));
  for (const char* text : {"Controller server task aborted", "Yamux task aborted"}) {
    SCOPED_TRACE(text);
    auto records = with_message(capture, text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, diagnostics::Level::debug);
    EXPECT_EQ(records[0].event(), "rpc.run_device_connection_over_stream");
    EXPECT_EQ(fields_of(records[0])["device_id"], "AABBCCDD");
  }
  EXPECT_TRUE(with_message(capture, "Device heartbeat task aborted").empty());  // it ended on its own
}

}  // namespace
}  // namespace corvane::devices::test
