// The window's batches of page events: a burst of device reports reaches the page as the last
// state, other events are never folded and keep their order, an answer follows exactly the
// events sent before it, and a batch leaves at most once a frame.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/frontend.hpp"
#include "foundation/json.hpp"
#include "shared/types_json.hpp"
#include "shell/page_event_queue.hpp"

namespace corvane::shell {
namespace {

using Clock = PageEventQueue::Clock;
using namespace std::chrono_literals;

std::shared_ptr<const platform::EventPayload> text(std::string t) { return std::make_shared<const TextPayload>(std::move(t)); }

// A snapshot that carries its version, as the device table's does.
class VersionedPayload final : public platform::EventPayload {
 public:
  explicit VersionedPayload(std::uint64_t v) : v_(v) {}
  std::string json() const override { return "{\"snapshotVersion\":" + std::to_string(v_) + "}"; }
  std::optional<std::uint64_t> snapshot_version() const override { return v_; }

 private:
  std::uint64_t v_;
};

std::shared_ptr<const platform::EventPayload> version(std::uint64_t v) { return std::make_shared<const VersionedPayload>(v); }

using Delivered = std::vector<std::pair<std::string, std::string>>;

Delivered drain(PageEventQueue& q, std::optional<std::uint64_t> up_to = std::nullopt) {
  Delivered out;
  for (auto& e : q.take(Clock::now(), up_to)) out.emplace_back(e.name, e.payload->json());
  return out;
}

TEST(PageEventQueue, ABurstOfOneSnapshotLeavesTheLastInTheFirstOnesPlace) {
  PageEventQueue q;
  EXPECT_TRUE(q.push("workflow-started", text("1")));
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(q.push("room-assignment-state-updated", text("[" + std::to_string(i) + "]")));
  EXPECT_FALSE(q.push("step-started", text("2")));
  EXPECT_FALSE(q.push("room-assignment-state-updated", text("[21]")));
  EXPECT_EQ(drain(q), (Delivered{{"workflow-started", "1"}, {"room-assignment-state-updated", "[21]"}, {"step-started", "2"}}));
  EXPECT_TRUE(q.empty());
  // The next event starts a batch of its own.
  EXPECT_TRUE(q.push("room-assignment-state-updated", text("[22]")));
}

TEST(PageEventQueue, EventsThatAreNoSnapshotAreNeverFolded) {
  PageEventQueue q;
  // A device connects and is gone again within one frame: both notices, in order, and the table
  // as it stands after both.
  const std::vector<std::pair<std::string, std::shared_ptr<const platform::EventPayload>>> sent = {
      {"devices-updated", version(1)},
      {"device-lifecycle-notify", text(R"({"kind":"connected","deviceId":"A"})")},
      {"devices-updated", version(2)},
      {"device-lifecycle-notify", text(R"({"kind":"disconnected","deviceId":"A"})")},
      {"devices-updated", version(3)},
      {"timer-state-changed", text("t1")},
      {"timer-state-changed", text("t1")},
      {"camera-stream-state", text("s1")},
      {"camera-stream-state", text("s2")},
  };
  for (const auto& [name, payload] : sent) q.push(name, payload);
  EXPECT_EQ(drain(q), (Delivered{{"devices-updated", R"({"snapshotVersion":3})"},
                                 {"device-lifecycle-notify", R"({"kind":"connected","deviceId":"A"})"},
                                 {"device-lifecycle-notify", R"({"kind":"disconnected","deviceId":"A"})"},
                                 {"timer-state-changed", "t1"},
                                 {"timer-state-changed", "t1"},
                                 {"camera-stream-state", "s1"},
                                 {"camera-stream-state", "s2"}}));
}

TEST(PageEventQueue, ALowerVersionSentSecondDoesNotReplaceAHigherOne) {
  // Two publishers write after letting the table go: version 6 may be sent before version 5.
  PageEventQueue q;
  q.push("devices-updated", version(6));
  q.push("devices-updated", version(5));
  q.push("bluetooth-devices-updated", text("{}"));
  EXPECT_EQ(drain(q), (Delivered{{"devices-updated", R"({"snapshotVersion":6})"}, {"bluetooth-devices-updated", "{}"}}));
  q.push("devices-updated", version(7));
  q.push("devices-updated", version(7));
  q.push("devices-updated", version(9));
  EXPECT_EQ(drain(q), (Delivered{{"devices-updated", R"({"snapshotVersion":9})"}}));
}

TEST(PageEventQueue, AnAnswerTakesTheEventsSentBeforeItAndLeavesTheLater) {
  PageEventQueue q;
  q.push("step-started", text("a"));
  q.push("devices-updated", version(1));
  const auto answered = q.mark();
  q.push("step-finished", text("b"));
  q.push("devices-updated", version(2));
  // The snapshot waiting in front of the answer carries the newer table.
  EXPECT_EQ(drain(q, answered), (Delivered{{"step-started", "a"}, {"devices-updated", R"({"snapshotVersion":2})"}}));
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(drain(q), (Delivered{{"step-finished", "b"}}));
  // An answer with nothing sent before it takes nothing.
  q.push("step-started", text("c"));
  EXPECT_TRUE(drain(q, answered).empty());
}

TEST(PageEventQueue, ABatchLeavesAtMostOnceAFrame) {
  PageEventQueue q;
  const auto t0 = Clock::now();
  EXPECT_EQ(q.wait(t0), Clock::duration::zero());  // the first event goes at once
  q.push("step-started", text("a"));
  ASSERT_EQ(q.take(t0).size(), 1u);
  EXPECT_EQ(q.wait(t0), PageEventQueue::kFrame);
  EXPECT_EQ(q.wait(t0 + 10ms), PageEventQueue::kFrame - 10ms);
  EXPECT_EQ(q.wait(t0 + PageEventQueue::kFrame), Clock::duration::zero());
  // An empty take is no batch: the frame still counts from the last one.
  EXPECT_TRUE(q.take(t0 + 5ms).empty());
  EXPECT_EQ(q.wait(t0 + 10ms), PageEventQueue::kFrame - 10ms);
}

// The table's own publisher: two devices that report within one frame both reach the page,
// each with its last state, in the one devices-updated that leaves.
class QueueShell final : public platform::Shell {
 public:
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view event, std::string payload) override {
    queue.push(std::string(event), text(std::move(payload)));
    return {};
  }
  std::expected<void, std::string> emit_event_payload(std::string_view event,
                                                      std::shared_ptr<const platform::EventPayload> payload) override {
    queue.push(std::string(event), std::move(payload));
    return {};
  }
  void request_exit(std::int32_t) override {}
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
  PageEventQueue queue;
};

TEST(PageEventQueue, TwoDevicesReportingInOneFrameBothReachThePage) {
  QueueShell shell;
  auto runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1, .bus_threads = 1});
  auto app = std::make_shared<app::Application>(runtime, std::shared_ptr<corvane::Clock>(&system_clock(), [](corvane::Clock*) {}),
                                                app::AppSettings{}, &shell);
  app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
  auto report = [&](const std::string& id, std::uint32_t percent) {
    {
      auto state = app::lock_app_state(*app);
      auto it = state->devices.find(id);
      if (it == state->devices.end())
        it = state->devices.emplace(id, app::make_device_entry(id, "Tablet " + id, "Tablet", std::nullopt, 0)).first;
      it->second.battery_status = shared::battery_status::Battery{percent};
    }
    app::publish_devices_snapshot(*app);
  };
  for (std::uint32_t p = 90; p < 100; ++p) report("0000000A", p);
  report("0000000B", 40);
  report("0000000A", 100);
  report("0000000B", 41);

  auto batch = shell.queue.take(Clock::now());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].name, "devices-updated");
  const Json page = Json::parse(batch[0].payload->json());
  EXPECT_EQ(page["snapshotVersion"], 13);
  auto battery = [](std::uint32_t percent) {
    Json out = shared::to_named_json(shared::BatteryStatus{shared::battery_status::Battery{percent}});
    return out;
  };
  EXPECT_EQ(page["devices"]["0000000A"]["battery_status"], battery(100));
  EXPECT_EQ(page["devices"]["0000000B"]["battery_status"], battery(41));
  runtime->stop();
  runtime->join();
}

}  // namespace
}  // namespace corvane::shell
