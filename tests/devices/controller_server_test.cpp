// The console's service on a live link: replies in the order handlers finish, cancels,
// duplicate request ids and expired deadlines.
#include "device_test_support.hpp"

namespace corvane::devices::test {
namespace {

using shared::controller_service::ScreenCompleted;

// Fixture whose devices connect to a console that answers through slow_or_fast. The tests steer
// that handler by screen id: "fast" replies without the clock moving, while ids starting with
// "slow" stay open until advance moves the test clock.
class ControllerServerTest : public DeviceLinkTest {
 protected:
  ControllerServerTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.handle_controller_request = slow_or_fast; }) {}
  // Waits for both the connected state and one ready session, because a console request sent
  // earlier would race the connection setup.
  test_peers::SimDevice& ready_device() {
    auto& sim = add_device("AABBCCDD");
    EXPECT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
    EXPECT_TRUE(eventually([&] { return connected("AABBCCDD") && sim.ready_sessions() == 1; }));
    return sim;
  }
  static shared::ControllerServiceRequest screen(const char* id) { return ScreenCompleted{id}; }
  // Keeps arrival order, so comparing the result with a list checks the sequence of replies as
  // well as their ids.
  static std::vector<std::uint64_t> ids(const std::vector<shared::ControllerCallReply>& replies) {
    std::vector<std::uint64_t> out;
    for (auto& r : replies) out.push_back(r.request_id);
    return out;
  }
};

TEST_F(ControllerServerTest, RepliesInTheOrderHandlersFinish) {
  auto& sim = ready_device();
  ASSERT_TRUE(sim.send_console_request(1, screen("slow")));
  ASSERT_TRUE(sim.send_console_request(2, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  // Request 1 was sent first but is still waiting on the clock, so the lone reply carries id 2.
  // This shows that a slow handler does not hold up a later one.
  EXPECT_EQ(ids(sim.console_replies()), std::vector<std::uint64_t>{2});
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 2; }));
  EXPECT_EQ(ids(sim.console_replies()), (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(ControllerServerTest, CancelledDuplicateAndExpiredRequestsGetNoReply) {
  auto& sim = ready_device();
  ASSERT_TRUE(sim.send_console_request(1, screen("slow-cancelled")));
  ASSERT_TRUE(sim.send_console_cancel(1));
  ASSERT_TRUE(sim.send_console_request(2, screen("slow-first")));
  ASSERT_TRUE(sim.send_console_request(2, screen("slow-duplicate")));
  // The 2 second deadline runs out inside the 6 second advance below, before the slow handler
  // would have finished.
  ASSERT_TRUE(sim.send_console_request(3, screen("slow-expires"), std::chrono::seconds(2)));
  ASSERT_TRUE(sim.send_console_request(4, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 2; }));
  // Absence can't be waited for, so the clock moves again and a short real pause gives a late
  // reply for 1, 3 or the second 2 the chance to show up.
  advance(std::chrono::seconds(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Six sends lead to two replies: 4 at once, then a single 2 after the advance.
  EXPECT_EQ(ids(sim.console_replies()), (std::vector<std::uint64_t>{4, 2}));
  // A cancel for a request that has been answered changes nothing; the link stays up.
  ASSERT_TRUE(sim.send_console_cancel(4));
  ASSERT_TRUE(sim.send_console_request(5, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 3; }));
  EXPECT_TRUE(connected("AABBCCDD"));
}

TEST_F(ControllerServerTest, RequestsAndRepliesUseTheLinkWithoutStartingTasksOnIt) {
  auto& sim = ready_device();
  ASSERT_TRUE(sim.send_console_request(1, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  // The baseline is read after one complete exchange, which keeps the hops of connecting out of
  // the comparison.
  const auto hops = shared::YamuxSession::strand_hops();
  for (std::uint64_t id = 2; id <= 21; ++id) ASSERT_TRUE(sim.send_console_request(id, screen("fast")));
  // Ids 2 to 21 add 20 replies to the first one, making 21. Waiting for them all means the counter
  // is compared after the traffic is over.
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 21; }));
  EXPECT_EQ(shared::YamuxSession::strand_hops(), hops);
}

// Atomic because handlers raise it while the test thread reads it. It outlives each test, so it
// has to be reset before use.
std::atomic<int> g_handled{0};

// Counts on entry, before delegating, so a handler that started but never finished would still be
// noticed.
Task<shared::ControllerServiceResponse> counting(std::shared_ptr<ControllerServer> server, shared::CallContext context,
                                                 shared::ControllerServiceRequest request) {
  g_handled.fetch_add(1);
  co_return co_await slow_or_fast(std::move(server), context, std::move(request));
}

class HeldRequestTest : public DeviceLinkTest {
 protected:
  HeldRequestTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.handle_controller_request = counting; }) {
    g_handled = 0;
  }
};

struct HeldCase {
  const char* record_id;
  const char* reported;  // the device's answer to the identity question
  bool passes;
};

// A device that calls the console before it has answered who it is: nothing is handled until
// the check passes, and a failed check drops the call with the link.
TEST_F(HeldRequestTest, CallsBeforeTheIdentityCheckWaitForIt) {
  // The first device reports the id it is recorded under and passes; the second is recorded as
  // AABBCCD1 but reports 11223344 and fails. The record ids differ because both devices live in
  // the same fixture.
  const HeldCase cases[] = {{"AABBCCDD", "AABBCCDD", true}, {"AABBCCD1", "11223344", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    g_handled = 0;
    diagnostics::LogCapture capture("debug");
    test_peers::SimDevice::Options o;
    o.device_id = c.reported;
    auto& sim = add_device(c.record_id, false, o);
    // The identity answer is held back for 2 seconds, which opens the window in which the console
    // call arrives first.
    sim.on<shared::device_service::DeviceId>(test_peers::SimReply::value(
        shared::make_reply<shared::device_service::DeviceId>(c.reported), std::chrono::seconds(2)));
    ASSERT_TRUE(connect(known_device(c.record_id, "RaspberryPi5", sim)));
    // Waits for the session alone: waiting for the connected state here would stall, as the
    // identity check is still open.
    ASSERT_TRUE(eventually([&] { return sim.ready_sessions() == 1; }));
    ASSERT_TRUE(sim.send_console_request(1, ScreenCompleted{"fast"}));
    // Real time passes but the test clock does not, so the identity answer is still pending when
    // the counter is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_handled.load(), 0);
    EXPECT_TRUE(sim.console_replies().empty());
    // Three seconds exceed the 2 second delay, so the answer is delivered and the check is
    // decided.
    advance(std::chrono::seconds(3));
    if (c.passes) {
      ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
      EXPECT_EQ(g_handled.load(), 1);
      EXPECT_TRUE(connected(c.record_id));
      continue;
    }
    // The logged failure marks the end of the check; testing for zero handled calls before it
    // would prove nothing.
    ASSERT_TRUE(eventually([&] { return !with_message(capture, "Device control connection failed").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_handled.load(), 0);
    EXPECT_TRUE(sim.console_replies().empty());
    EXPECT_FALSE(handle_registered(c.record_id));
  }
}

}  // namespace
}  // namespace corvane::devices::test
