// The experience lock of a run over 10 simulated tablets on loopback, taken through the mutation
// worker, against the same 10 tablets answering 10 bare start_experience calls.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/mutation_queue.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/link_services.hpp"
#include "experience/graph.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"
#include "runs/run_control.hpp"
#include "shared/rpc_call.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::run_lock_bench {

using namespace corvane;
// Measures a lock request from the benchmark thread to the worker's reply, and the bare device
// calls the same way. Each benchmark builds its own venue, whose constructor brings up the
// runtime, the mutation worker and the tablets, and returns only once the app state shows every
// tablet ready. The benchmark thread stays outside the runtime and blocks on futures while the
// coroutines run there. A lock needs a preparing record before it and a release after it, so each
// full iteration goes through all three.
constexpr int kTablets = 10;

struct Venue {
  Venue() {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 2, .blocking_threads = 1});
    app = bench::make_bench_app(runtime, clock, shell);
    devices::DeviceLinkServices services;
    services.pinned_certificate_pem = cert.cert_pem;
    services.for_each_room_display = [](app::Application&) {};
    services.schedule_room_assignment_reconcile = [](app::Application&, const std::string&, const std::string&) {};
    test_support::fill_link_stand_ins(services);
    devices::install_link_services(*app, std::move(services));
    auto [sender, receiver] = app::MutationQueue::make(app::kMutationQueueCapacity);
    app::install_mutation_sender_slot(*app).set(std::move(sender));
    runtime->spawn(app::run_mutation_worker(app, std::move(receiver)));
    runs::install_run_control(*app);

    Json nodes_json = Json::array();
    for (int i = 0; i < kTablets; ++i) {
      char id[9];
      // Eight hex digits and the terminator fill the buffer exactly: i = 0 gives "A1000000", i = 9
      // gives "A1000009".
      std::snprintf(id, sizeof id, "%08X", 0xA1000000 + i);
      test_peers::SimDevice::Options options;
      options.clock = clock.get();
      options.cert_pem = cert.cert_pem;
      options.key_pem = cert.key_pem;
      options.device_id = id;
      sims.push_back(std::make_unique<test_peers::SimDevice>(runtime->executor(), std::move(options)));
      const auto endpoint = sims.back()->endpoint();
      auto entry = app::make_device_entry(id, std::string("Tablet ") + id, "Tablet", endpoint.address().to_v4(),
                                          endpoint.port());
      // The entry goes into the map before its connection task starts, and the guard is a
      // temporary, so the lock is already free when the next statement runs.
      app::lock_app_state(*app)->devices[id] = entry;
      devices::spawn_device_connection_task_inner(app, entry, app::DeviceConnectionState::Connecting,
                                                  devices::DeviceConnectionMode::Normal, std::nullopt);
      ids.push_back(id);
      nodes_json.push_back(Json{{"id", std::string("v") + id}, {"type", "video"}, {"data", Json{{"device", id}, {"hash", "h"}}}});
    }
    nodes = *experience::read_nodes(nodes_json);
    // One deadline of 20 seconds covers all the tablets together, not each of them.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!all_ready()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the tablets did not connect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Venue() {
    // Teardown runs from the users of the runtime down to the runtime itself: the sender leaves
    // its slot and the simulators go while the executor they were given still runs, and only then
    // are the threads stopped and joined.
    app::install_mutation_sender_slot(*app).set(std::nullopt);
    sims.clear();
    runtime->stop();
    runtime->join();
  }

  // One lock covers the whole pass, so the answer describes a single moment. The check for a
  // device client is what lets clients() dereference it later without a test of its own.
  bool all_ready() {
    auto s = app::lock_app_state(*app);
    for (const auto& id : ids) {
      auto it = s->devices.find(id);
      if (it == s->devices.end() || it->second.connection_state != app::DeviceConnectionState::Connected ||
          !it->second.device_client || !it->second.usage_state_known)
        return false;
    }
    return true;
  }

  // Blocks the caller until the task has finished on the runtime, and get() rethrows what the task
  // threw. Call it from outside the runtime, since a runtime thread waiting here could run no
  // other task.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
  }

  // The preparing record that a lock attempt needs.
  std::string add_preparing_run() {
    app::WorkflowRuntime r;
    r.experience_id = "bench";
    r.run_id = "run-" + std::to_string(++runs_made);
    r.state = app::WorkflowRuntimeState::preparing;
    // Every iteration overwrites the record under the same key, so the map doesn't grow with the
    // iteration count, while the run id is new each time: run-1, run-2 and so on.
    app::lock_app_state(*app)->workflow_runtimes["bench"] = r;
    return r.run_id;
  }

  // Copies the clients out in the order of ids, so that the calls can be made without holding the
  // app state lock.
  std::vector<shared::DeviceServiceClient> clients() {
    std::vector<shared::DeviceServiceClient> out;
    auto s = app::lock_app_state(*app);
    for (const auto& id : ids) out.push_back(*s->devices.at(id).device_client);
    return out;
  }

  test_peers::TestCertificate cert = test_peers::make_test_certificate("device");
  // The system clock isn't owned here, hence the deleter that does nothing.
  std::shared_ptr<Clock> clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
  bench::QuietShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<app::Application> app;
  std::vector<std::unique_ptr<test_peers::SimDevice>> sims;
  std::vector<std::string> ids;
  std::vector<experience::Node> nodes;
  int runs_made = 0;
};

// The builder captures run_id and nodes by reference. That holds because both are by-value
// parameters kept in this coroutine's frame, which lives until the awaited reply is in. The nodes
// are moved out, so the builder is good for one call.
Task<std::expected<std::string, std::string>> lock_once(app::Application& app, std::string run_id,
                                                        std::vector<experience::Node> nodes) {
  co_return co_await app::send_mutation<std::string>(app, [&](OneShot<app::RunIdReply>::Sender reply) -> app::MutationRequest {
    return app::mutation::LockExperienceDevices{"bench", run_id, std::move(nodes), std::move(reply)};
  });
}

// Each call is awaited before the next begins, so the time is the sum of the round trips. The
// clock is taken by reference and must outlive the task.
Task<int> start_each(Clock& clock, std::vector<shared::DeviceServiceClient> clients) {
  int started = 0;
  for (auto& client : clients) {
    auto answer = co_await client.start_experience(shared::default_call_context(clock), "bench");
    started += answer.has_value();
  }
  co_return started;
}

void BM_LockTenTablets(benchmark::State& s) {
  Venue venue;
  for (auto _ : s) {
    const auto run_id = venue.add_preparing_run();
    auto locked = venue.run(lock_once(*venue.app, run_id, venue.nodes));
    if (!locked) {
      s.SkipWithError(locked.error().c_str());
      break;
    }
    s.PauseTiming();
    // The release is kept out of the measured time but must finish before the next iteration locks
    // the same tablets for another run.
    auto released = venue.run(app::request_experience_unlock(*venue.app, "bench", run_id));
    if (!released) s.SkipWithError(released.error().c_str());
    s.ResumeTiming();
  }
}
// The work happens on the runtime's threads while this one waits, so wall time is what counts;
// this thread's CPU time would miss most of it.
BENCHMARK(BM_LockTenTablets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the lock's device work alone, one start_experience call to each tablet in turn.
void BM_TenBareStartExperienceCalls(benchmark::State& s) {
  Venue venue;
  auto clients = venue.clients();
  for (auto _ : s) {
    const int started = venue.run(start_each(*venue.clock, clients));
    // With fewer answers the baseline would stand for less work than the lock does, so the
    // benchmark ends with an error instead of a figure.
    if (started != kTablets) {
      s.SkipWithError("a tablet did not answer");
      break;
    }
  }
}
BENCHMARK(BM_TenBareStartExperienceCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace corvane::bench::run_lock_bench
