// A code typed on a tablet until the next step's screen call, through the link, the console's
// service, the engine and the step executor, on the program's runtime: each leg of the way may
// wake at most one of the console's threads, since a runtime thread runs what it hands on itself
// unless its handler runs long. A thread woken for the path goes back to sleep once it is done,
// so the sleeps the console's threads took over the path count its wake-ups.
#include "step_test_support.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>

#include "experience/run_task.hpp"

namespace corvane::steps::test {
namespace {

using namespace std::chrono_literals;

const std::string kKeypadTablet = "AABBCCDD";

std::set<std::string> task_ids() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

// The threads of one runtime: what it started, told apart from the threads around it.
class ThreadSet {
 public:
  explicit ThreadSet(std::set<std::string> ids) : ids_(std::move(ids)) {}
  // Times the threads went to sleep since they started.
  long sleeps() const {
    long n = 0;
    for (const auto& id : ids_) {
      std::ifstream in("/proc/self/task/" + id + "/status");
      for (std::string line; std::getline(in, line);) {
        constexpr std::string_view key = "voluntary_ctxt_switches:";
        if (!line.starts_with(key)) continue;
        const auto v = line.find_first_not_of(" \t", key.size());
        long k = 0;
        if (v != std::string::npos) std::from_chars(line.data() + v, line.data() + line.size(), k);
        n += k;
      }
    }
    return n;
  }
  // Every thread sleeps and none went to sleep again over a short wait.
  bool quiet() const {
    const long before = sleeps();
    std::this_thread::sleep_for(5ms);
    for (const auto& id : ids_) {
      std::ifstream in("/proc/self/task/" + id + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread has ended
      if (stat[close + 2] != 'S') return false;
    }
    return sleeps() == before;
  }

 private:
  std::set<std::string> ids_;
};

// The console on the program's runtime; the tablet on a runtime of its own, so that its threads
// are not counted.
class CodeToScreen : public DeviceLinkTest {
 public:
  CodeToScreen() : DeviceLinkTest([this](devices::DeviceLinkServices& s) { FakePlugs::fill_link(s, &plugs); }, Runtime::Options{}) {
    auto own = task_ids();
    own.erase(std::to_string(::getpid()));
    console_threads.emplace(std::move(own));
    tablet_runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
    test_peers::SimDevice::Options o;
    o.clock = clock.get();
    o.device_id = kKeypadTablet;
    tablet.emplace(tablet_runtime->executor(), std::move(o));
    host = std::make_shared<AppStateHost>(app);
    steps = std::make_shared<RoomStepExecutor>(app);
  }
  ~CodeToScreen() override {
    tablet.reset();
    tablet_runtime->stop();
    tablet_runtime->join();
  }

  std::vector<ds::ChangeScreen> screens() const { return StepTest::received<ds::ChangeScreen>(*tablet); }

  experience::RunInputs run_inputs(const std::string& run_id,
                                   std::shared_ptr<const experience::ExperienceEngine> plan) {
    app::WorkflowRuntime record;
    record.experience_id = kExperience;
    record.run_id = run_id;
    record.state = app::WorkflowRuntimeState::running;
    record.trigger_sender.emplace(experience::kTriggerChannelCapacity);
    record.camera_inference_sender.emplace(experience::kStepBroadcastCapacity);
    experience::RunInputs in;
    in.host = host;
    in.steps = steps;
    in.clock = clock.get();
    in.plan = std::move(plan);
    in.run_id = run_id;
    in.experience_id = kExperience;
    in.trigger_sender = *record.trigger_sender;
    in.step_broadcast_sender = *record.camera_inference_sender;
    app::lock_app_state(*app)->workflow_runtimes[kExperience] = std::move(record);
    return in;
  }

  std::optional<ThreadSet> console_threads;
  std::shared_ptr<Runtime> tablet_runtime;
  std::optional<test_peers::SimDevice> tablet;
  std::shared_ptr<AppStateHost> host;
  FakePlugs plugs;
  std::shared_ptr<RoomStepExecutor> steps;
};

TEST_F(CodeToScreen, EachLegWakesAtMostOneConsoleThread) {
  ASSERT_TRUE(connect(known_device(kKeypadTablet, "RaspberryPi5", *tablet)));
  ASSERT_TRUE(eventually([&] {
    auto r = record(kKeypadTablet);
    return r && r->connection_state == app::DeviceConnectionState::Connected && r->device_client &&
           tablet->ready_sessions() == 1 && r->usage_state_known;
  }));

  NodeType::KeypadPuzzle keypad;
  keypad.device = kKeypadTablet;
  keypad.code = "4711";
  const std::vector<Node> nodes = {node("start", NodeType::Start{}), node("keypad", keypad),
                                   node("video", NodeType::Video{"v", kKeypadTablet}), node("end", NodeType::End{})};
  auto built = experience::ExperienceEngine::build(nodes, chain_edges(nodes));
  ASSERT_TRUE(built) << built.error();
  auto plan = std::make_shared<const experience::ExperienceEngine>(std::move(*built));

  // The way takes four legs (request in, engine, step executor, screen call) and the screen
  // call's answer coming back: five wake-ups at most. The fewest over several runs is taken, so
  // that a wake-up of the machine's own (a page fault, a signal) cannot fail the test.
  constexpr long kLegs = 5;
  const long most = kLegs;
  long fewest = std::numeric_limits<long>::max();
  std::string counts;
  std::uint64_t request_id = 1000;
  for (int run = 0; run < 8; ++run) {
    const std::size_t before = screens().size();
    auto finished = boost::asio::co_spawn(runtime->executor(),
                                          experience::run_experience(run_inputs("run-" + std::to_string(run), plan)),
                                          boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return screens().size() == before + 1; })) << "no puzzle";
    const auto puzzle = screens().back();
    ASSERT_TRUE(std::holds_alternative<shared::screen::Puzzle>(puzzle.screen));
    ASSERT_TRUE(eventually([&] { return console_threads->quiet(); }));

    const long slept = console_threads->sleeps();
    ASSERT_TRUE(tablet->send_console_request(++request_id, cs::CodeEntered{"4711", puzzle.screen_id}));
    ASSERT_TRUE(eventually([&] { return screens().size() == before + 2; })) << "no next screen";
    ASSERT_TRUE(eventually([&] { return console_threads->quiet(); }));
    const long woken = console_threads->sleeps() - slept;
    fewest = std::min(fewest, woken);
    counts += std::to_string(woken) + " ";

    const auto video = screens().back();
    ASSERT_TRUE(std::holds_alternative<shared::screen::Video>(video.screen));
    ASSERT_TRUE(tablet->send_console_request(++request_id, cs::ScreenCompleted{video.screen_id}));
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    finished.get();
  }
  EXPECT_LE(fewest, most) << "wake-ups per run: " << counts;
}

}  // namespace
}  // namespace corvane::steps::test
