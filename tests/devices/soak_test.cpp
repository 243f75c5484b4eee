// Two hundred simulated devices connect, heartbeat and are disconnected at random for a
// minute; afterwards nothing of theirs is left over.
#include <malloc.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "device_test_support.hpp"

namespace corvane::devices::test {
namespace {

// The count includes ".", ".." and the descriptor opendir itself holds, so three open files give
// 6. The surplus is the same on each call and cancels out when two counts are compared. If the
// directory cannot be opened the result is 0.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What each descriptor is, for the message when some are left over.
std::string descriptor_targets() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink writes no terminator, so the text is cut by the returned length; a failed call
      // shows as "?".
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      out += std::string(" ") + e->d_name + "=" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?");
      const int fd = std::atoi(e->d_name);
      sockaddr_in self{}, peer{};
      socklen_t len = sizeof self;
      int listening = 0;
      socklen_t olen = sizeof listening;
      // getsockname fails for files and pipes, so only IPv4 sockets get the port details.
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_family == AF_INET) {
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &olen);
        // The previous call may have overwritten len, so it is set again to the full size before
        // the peer is read.
        len = sizeof peer;
        const bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
        out += "(port " + std::to_string(ntohs(self.sin_port)) +
               (listening ? ", listening" : connected ? ", peer " + std::to_string(ntohs(peer.sin_port)) : ", unconnected") + ")";
      }
    }
    closedir(d);
  }
  return out;
}

// Counts bytes in allocated blocks, after free memory has been handed back to the system, so two
// readings compare what is still held.
std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Text that is not a number becomes 0 through atoi, and the random phase then ends before its
// first action.
std::chrono::seconds soak_duration() {
  if (const char* s = std::getenv("CORVANE_SOAK_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return std::chrono::seconds(60);
}

struct SoakWorld {
  explicit SoakWorld(std::size_t count) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 3, .blocking_threads = 1});
    // The clock is a reference this object does not own, hence the deleter that does nothing.
    clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
    shell.keep = false;
    app = std::make_shared<app::Application>(runtime, clock, app::AppSettings{}, &shell);
    app->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-soak")));
    DeviceLinkServices services;
    test_support::fill_link_stand_ins(services);
    install_link_services(*app, std::move(services));
    for (std::size_t i = 0; i < count; ++i) {
      char id[9];
      // Eight hex digits and the terminator fill the nine bytes: device 0 is A0000000 and device
      // 199 is A00000C7.
      std::snprintf(id, sizeof id, "%08zX", 0xA0000000 + i);
      test_peers::SimDevice::Options o;
      o.device_id = id;
      // The simulated device has to exist before its entry is made, since the entry takes address
      // and port from its endpoint.
      sims.push_back(std::make_unique<test_peers::SimDevice>(runtime->executor(), o));
      auto e = app::make_device_entry(id, id, "RaspberryPi5", sims.back()->endpoint().address().to_v4(),
                                      sims.back()->endpoint().port());
      app::lock_app_state(*app)->devices[id] = e;
      entries.push_back(e);
    }
  }
  // Tears down in a fixed order: devices first, then the runtime's threads, then the application,
  // and the runtime last. The release futures are taken before sims is cleared because the devices
  // are gone afterwards. The 20 seconds are one deadline shared by all devices, not a limit for
  // each.
  void shut_down() {
    std::vector<std::shared_future<void>> released;
    for (auto& sim : sims) released.push_back(sim->released());
    sims.clear();
    // Their last connections end on the runtime: stopped first, those stay open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& r : released) EXPECT_EQ(r.wait_until(until), std::future_status::ready);
    runtime->stop();
    runtime->join();
    app.reset();
    runtime.reset();
  }
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<Clock> clock;
  // Declared before app, which holds a pointer to it, so that it is destroyed after app.
  EventShell shell;
  std::shared_ptr<app::Application> app;
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  // Entries as first made, used for ids and for spawning; the current connection state is read
  // from the locked application state instead.
  std::vector<app::DeviceEntry> entries;
};

// Takes its baselines before the world exists and compares with them at the end, as the link
// counters need not start at zero. The world lives in an inner scope, so it is fully gone when
// descriptors and heap are measured again. In between, each device gets a connection task, random
// actions disturb them, and a last forced disconnect ends all of them before the counters and the
// state maps are checked.
TEST(DeviceConnectionsSoak, TwoHundredDevicesConnectHeartbeatAndDisconnectAtRandom) {
  constexpr std::size_t kDevices = 200;
  const std::size_t fds_before = open_descriptors();
  const std::string fds_before_targets = descriptor_targets();
  const std::size_t heap_before = heap_in_use();
  const auto& counters = link_counters();
  const auto tasks_before = counters.connection_tasks.load();
  const auto session_tasks_before = counters.session_tasks.load();
  const auto sessions_before = counters.sessions.load();
  const auto started_before = counters.sessions_started.load();
  {
    SoakWorld world(kDevices);
    for (auto& e : world.entries)
      ASSERT_TRUE(spawn_device_connection_task_inner(world.app, e, app::DeviceConnectionState::Connecting,
                                                     DeviceConnectionMode::Normal, std::nullopt));
    std::mt19937 rng(20261216);
    std::vector<std::future<void>> pending;
    const auto until = std::chrono::steady_clock::now() + soak_duration();
    std::size_t actions = 0;
    while (std::chrono::steady_clock::now() < until) {
      // One action per 25 ms gives at most 2400 in the default 60 seconds, or about 12 for each of
      // the 200 devices.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::size_t i = rng() % kDevices;
      auto& sim = *world.sims[i];
      const std::string& id = world.entries[i].device_id;
      // Cases 0 to 2 break the link from the device's side and 3 and 4 from the console's, so a
      // forced disconnect comes up in two draws of six. The rest try to connect again.
      switch (rng() % 6) {
        case 0: sim.reset_connections(); break;
        case 1: sim.drop_connections(); break;
        case 2: sim.close_sessions(); break;
        case 3:
        case 4:
          pending.push_back(boost::asio::co_spawn(world.runtime->executor(),
                                                  force_disconnect_device(world.app, id, "soak", rng() % 2 == 0),
                                                  boost::asio::use_future));
          break;
        default:
          (void)spawn_device_connection_task_inner(world.app, world.entries[i], app::DeviceConnectionState::Connecting,
                                                   DeviceConnectionMode::Normal, std::nullopt);
      }
      ++actions;
    }
    // get waits for each forced disconnect and rethrows what it threw. The list is then cleared
    // because it is reused below, and a future can be read only once.
    for (auto& f : pending) f.get();
    pending.clear();
    // Every device is connected again or on its way; then all are ended for good.
    std::size_t connected = 0;
    {
      // This count only feeds the summary line. The block releases the lock before the final
      // disconnects are started.
      auto s = app::lock_app_state(*world.app);
      for (auto& [id, e] : s->devices) connected += e.connection_state == app::DeviceConnectionState::Connected;
    }
    for (auto& e : world.entries)
      pending.push_back(boost::asio::co_spawn(world.runtime->executor(),
                                              force_disconnect_device(world.app, e.device_id, "soak over", false),
                                              boost::asio::use_future));
    for (auto& f : pending) f.get();
    // The counters are polled, since tasks and sessions may still be winding down when the
    // disconnect calls have returned. The state maps are read only after this.
    EXPECT_TRUE(eventually([&] { return counters.connection_tasks.load() == tasks_before; }, std::chrono::seconds(20)));
    EXPECT_TRUE(eventually([&] { return counters.sessions.load() == sessions_before; }, std::chrono::seconds(20)));
    EXPECT_TRUE(
        eventually([&] { return counters.session_tasks.load() == session_tasks_before; }, std::chrono::seconds(20)));
    {
      auto s = app::lock_app_state(*world.app);
      EXPECT_TRUE(s->connection_tasks.empty());
      EXPECT_TRUE(s->forced_disconnect_signals.empty());
      EXPECT_TRUE(s->device_connections.empty());
      EXPECT_TRUE(s->camera_backend_states.empty());
      for (auto& [id, e] : s->devices) {
        EXPECT_EQ(e.connection_state, app::DeviceConnectionState::Disconnected) << id;
        EXPECT_FALSE(e.device_client) << id;
      }
    }
    // Every session of the console was a connection a device accepted, and every one ended (the
    // counters above). A connection cut while its handshake runs, by a drop, a reset or a forced
    // disconnect, was accepted and never became a session: the two counts may differ by those.
    std::size_t accepted = 0;
    // Has to be read before shut_down, which destroys the simulated devices.
    for (auto& sim : world.sims) accepted += sim->connections();
    const std::size_t sessions = counters.sessions_started.load() - started_before;
    EXPECT_LE(sessions, accepted);
    // A total of at least 200 means one session per device on average; it does not show that each
    // device had one.
    EXPECT_GE(sessions, kDevices);
    std::cout << "soak: " << actions << " random actions, " << sessions << " sessions of " << accepted << " accepted connections, " << connected
              << " devices connected at the end of the random phase\n";
    world.shut_down();
  }
  // The streamed text is built only on failure, so the listing after the run shows what is open at
  // that moment, next to the one saved at the start.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_before; }, std::chrono::seconds(5)))
      << open_descriptors() << " descriptors open, " << fds_before << " before\nbefore:" << fds_before_targets
      << "\nafter:" << descriptor_targets();
  const std::size_t heap_after = heap_in_use();
  // The allocator keeps some arenas; the margin is a few megabytes, not the soak's traffic.
  EXPECT_LT(heap_after, heap_before + 4 * 1024 * 1024) << "before " << heap_before << ", after " << heap_after;
}

}  // namespace
}  // namespace corvane::devices::test
