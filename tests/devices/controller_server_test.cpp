// The console's service on a live link: replies in the order handlers finish, cancels,
// duplicate request ids and expired deadlines.
#include "device_test_support.hpp"

namespace corvane::devices::test {
namespace {

using shared::controller_service::ScreenCompleted;

class ControllerServerTest : public DeviceLinkTest {
 protected:
  ControllerServerTest() : DeviceLinkTest([](DeviceLinkServices& s) { s.handle_controller_request = slow_or_fast; }) {}
  test_peers::SimDevice& ready_device() {
    auto& sim = add_device("AABBCCDD");
    EXPECT_TRUE(connect(known_device("AABBCCDD", "RaspberryPi5", sim)));
    EXPECT_TRUE(eventually([&] { return connected("AABBCCDD") && sim.ready_sessions() == 1; }));
    return sim;
  }
  static shared::ControllerServiceRequest screen(const char* id) { return ScreenCompleted{id}; }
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
  ASSERT_TRUE(sim.send_console_request(3, screen("slow-expires"), std::chrono::seconds(2)));
  ASSERT_TRUE(sim.send_console_request(4, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 1; }));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 2; }));
  advance(std::chrono::seconds(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  const auto hops = shared::YamuxSession::strand_hops();
  for (std::uint64_t id = 2; id <= 21; ++id) ASSERT_TRUE(sim.send_console_request(id, screen("fast")));
  ASSERT_TRUE(eventually([&] { return sim.console_replies().size() == 21; }));
  EXPECT_EQ(shared::YamuxSession::strand_hops(), hops);
}

}  // namespace
}  // namespace corvane::devices::test
