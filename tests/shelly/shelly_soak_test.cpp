// Fifty plugs connect, are polled, drop at random and come back, some sessions are cancelled
// from outside; at the end no task, socket, pending request or registration is left.
#include <random>

#include "devices/connection_tasks.hpp"
#include "shelly_test_support.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

using Reply = test_peers::FakeShellyPlug::Reply;

TEST_F(ShellyTest, FiftyPlugsSoak) {
  shell.keep = false;
  // Runtimes of earlier tests stopped with tasks parked; only this test's tasks count here.
  const auto tasks_before = link_counters().connection_tasks.load();
  constexpr std::size_t kCount = 50;
  std::vector<test_peers::FakeShellyPlug*> all;
  for (std::size_t i = 0; i < kCount; ++i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "0000AA00%04zX", i);
    all.push_back(&add_plug(mac));
    ASSERT_TRUE(connect(known_plug(*all.back())));
  }
  ASSERT_TRUE(eventually([&] { return shelly_sessions(*app).size() == kCount; },
                         std::chrono::seconds(30)));
  std::mt19937 rng(50);
  std::vector<ShellyConnection> seen;
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 6; ++k) {
      auto& plug = *all[rng() % kCount];
      if (auto conn = shelly_connection_handle(*app, plug.mac())) seen.push_back(*conn);
      switch (rng() % 5) {
        case 0: plug.send_close(); break;
        case 1: plug.reset_connections(); break;
        case 2: plug.send_text("{broken"); break;
        case 3: {
          auto s = app::lock_app_state(*app);
          if (auto t = s->connection_tasks.find(plug.mac()); t != s->connection_tasks.end()) t->second.handle.abort();
          break;
        }
        default: plug.answer_once("Shelly.GetStatus", Reply::silent()); break;
      }
    }
    // Requests in flight while plugs come and go.
    for (int k = 0; k < 4; ++k) {
      auto& plug = *all[rng() % kCount];
      runtime->spawn(set_shelly_switch(*app, plug.mac(), rng() % 2 == 0));
    }
    advance(std::chrono::milliseconds(16000), std::chrono::milliseconds(1000));
  }
  for (auto* plug : all) run_advancing(force_disconnect_device(app, plug->mac(), "soak over", false));
  advance(std::chrono::milliseconds(12000), std::chrono::milliseconds(1000));
  EXPECT_TRUE(eventually([&] {
    auto s = app::lock_app_state(*app);
    return shelly_sessions(*app).size() == 0 && s->connection_tasks.empty();
  })) << [&] {
    // Which devices are left, and how their records stand.
    auto s = app::lock_app_state(*app);
    std::string left;
    for (const auto& [id, t] : s->connection_tasks)
      left += " task " + id + (t.handle.is_finished() ? " (finished)" : "") + " " +
              std::string(app::to_string(s->devices.at(id).connection_state));
    for (const auto& id : shelly_sessions(*app).device_ids()) left += " connection " + id;
    return left;
  }();
  EXPECT_TRUE(eventually([&] {
    for (auto* plug : all)
      if (plug->open_connections() != 0) return false;
    return true;
  }));
  // A request that took its handle just before its session ended still waits out its own
  // 10 s reply deadline; give every such one its time.
  const auto none_pending = [&] {
    for (const auto& conn : seen)
      if (conn.pending_count() != 0) return false;
    return true;
  };
  for (int i = 0; i < 15 && !none_pending(); ++i) advance(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000));
  for (const auto& conn : seen) EXPECT_EQ(conn.pending_count(), 0u);
  EXPECT_TRUE(eventually([&] { return link_counters().connection_tasks.load() == tasks_before; }));
}

}  // namespace
}  // namespace corvane::devices::test
