// A 200 MiB film (by its name; it delays each run's preparation) through the upload command's
// path to a simulated device's receiver, against a bare TLS copy of the same bytes in 1 MiB writes
// to the same receiver. Read the pair as a ratio; the paired benchmark gives it in one run
// ("speed_ratio": the copy's time over the upload's) with the exceptions one upload throws.
#include <benchmark/benchmark.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/connection_tasks.hpp"
#include "devices/controller_service.hpp"
#include "device_management/media_transfer.hpp"
#include "devices/link_services.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "peers/file_receiver.hpp"
#include "peers/sim_device.hpp"
#include "peers/test_certs.hpp"
#include "shared/tls_connector.hpp"
#include "throw_count.hpp"
#include "support/link_stand_ins.hpp"

namespace corvane::bench::media_upload_bench {

using namespace corvane;
namespace asio = boost::asio;
// Times one file on its way to a simulated device in the same process, through the upload command
// and as a plain TLS write. World, built on first use, holds what the benchmarks share: the
// runtime, the application with its connected device, and the file on disk. Each pass first asks
// World for a new receiver, which also sets the port the simulated device answers with, then runs
// a coroutine on the runtime and blocks until it ends.
constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
// One id ties the parts together: the simulated device, its entry in the application state, the
// workflow step and the upload call all use it.
constexpr const char* kPi = "0A1B2C3D";

struct World {
  // The same certificate is pinned for the device link, served by each receiver and passed to the
  // bare copy.
  World() : cert(test_peers::make_test_certificate("device")) {
    runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 3, .blocking_threads = 1});
    app = bench::make_bench_app(runtime, bench::real_clock(), shell);
    devices::DeviceLinkServices services;
    services.pinned_certificate_pem = cert.cert_pem;
    test_support::fill_link_stand_ins(services);
    devices::install_link_services(*app, std::move(services));
    devices::install_end_device_service(*app);
    test_peers::SimDevice::Options o;
    o.device_id = kPi;
    // Must exist before the device entry below, which takes its address and port from the
    // simulator's endpoint.
    sim = std::make_unique<test_peers::SimDevice>(runtime->executor(), o);
    auto e = app::make_device_entry(kPi, kPi, "RaspberryPi5", sim->endpoint().address().to_v4(), sim->endpoint().port());
    app::lock_app_state(*app)->devices[kPi] = e;
    devices::spawn_device_connection_task_inner(app, e, app::DeviceConnectionState::Connecting,
                                                devices::DeviceConnectionMode::Normal, std::nullopt);
    // The lock is a temporary that ends with the condition, so the sleep runs without it and other
    // threads can reach the state between polls.
    while (app::lock_app_state(*app)->devices[kPi].connection_state != app::DeviceConnectionState::Connected)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app::WorkflowRuntime run;
    run.experience_id = "e1";
    run.run_id = "r1";
    path = std::filesystem::temp_directory_path() / "corvane-upload-bench.mp4";
    // The run's step that plays the film on the Pi: an upload sends only what a step plays.
    run.nodes.push_back(Json{{"id", "n1"}, {"type", "video_playback"}, {"data", {{"device", kPi}, {"video", path.string()}}}});
    // The key and the run id set above are the "e1" and "r1" that the benchmarks pass to
    // upload_file.
    app::lock_app_state(*app)->workflow_runtimes["e1"] = run;
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1024 * 1024, 'm');
    // Writes 200 chunks of 1 MiB. A size that is not a multiple of the chunk would be rounded
    // down, and the byte counts reported below would no longer match the file.
    for (std::size_t i = 0; i < kFileBytes / chunk.size(); ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ~World() {
    {
      // The inner block releases the lock before the simulator and the runtime are taken down.
      auto s = app::lock_app_state(*app);
      for (auto& t : s->connection_tasks) t.second.handle.abort();
    }
    // The simulator works on the runtime's executor, so it goes before the runtime stops.
    sim.reset();
    runtime->stop();
    runtime->join();
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  // The caller owns the receiver and must keep it until the transfer ends. An upload learns its
  // port from the reply registered here; the bare copy reads the port from the object itself.
  std::unique_ptr<test_peers::FileReceiver> receiver() {
    auto r = std::make_unique<test_peers::FileReceiver>(
        runtime->executor(), test_peers::FileReceiver::Options{cert.cert_pem, cert.key_pem});
    sim->on<shared::device_service::StartReceiveFileServer>(
        test_peers::SimReply::value(shared::make_reply<shared::device_service::StartReceiveFileServer>(r->port())));
    return r;
  }
  template <class T>
  T run(Task<T> task) {
    // get() blocks the calling thread and rethrows what the task threw. Call it from outside the
    // runtime's threads, since a blocked one could not help to finish the task.
    return asio::co_spawn(asio::make_strand(runtime->executor()), std::move(task), asio::use_future).get();
  }

  test_peers::TestCertificate cert;
  std::shared_ptr<Runtime> runtime;
  // Declared before app, which is made with it, so World drops its reference to app first.
  bench::QuietShell shell;
  std::shared_ptr<app::Application> app;
  std::unique_ptr<test_peers::SimDevice> sim;
  std::filesystem::path path;
};

// The benchmarks call this before their loops, so building the world and writing the file stay out
// of the timing.
World& world() {
  static World w;
  return w;
}

// The same bytes over a bare TLS connection: read, write, close-notify, one-byte answer.
Task<bool> bare_copy(asio::ip::tcp::endpoint endpoint, std::string pem, std::filesystem::path path) {
  auto stream = co_await shared::connect_rpc_stream(endpoint, pem, {});
  if (!stream) co_return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1024 * 1024);
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
    auto [ec, w] = co_await asio::async_write(stream->tls(), asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  std::fclose(f);
  // Marks the peer's close-notify as already received, so async_shutdown sends ours and returns
  // without waiting for the other side's.
  SSL_set_shutdown(stream->tls().native_handle(), SSL_RECEIVED_SHUTDOWN);
  co_await stream->tls().async_shutdown(asio::as_tuple(asio::use_awaitable));
  // Clears that mark again; with it still set, the read below would report end of stream at once
  // instead of waiting for the answer byte.
  SSL_set_shutdown(stream->tls().native_handle(), SSL_SENT_SHUTDOWN);
  char ack;
  co_await stream->async_read_some(asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
  co_return true;
}

void BM_UploadCommand(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = w.receiver();
    auto result = w.run(device_management::upload_file(w.app, w.path.string(), kPi, "e1", "r1"));
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Wall time is used because the transfer runs on the runtime's threads while the benchmark's own
// thread waits in run().
BENCHMARK(BM_UploadCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each upload followed by a bare copy, so both see the same load on a busy machine.
void BM_UploadAgainstBareCopy(benchmark::State& state) {
  auto& w = world();
  double upload_s = 0, copy_s = 0;
  std::uint64_t exceptions = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    {
      // Created before t0, so its setup is not in upload_s, and destroyed with this block before
      // the copy's receiver is made.
      auto r = w.receiver();
      const auto e0 = bench::exceptions_thrown();
      const auto t0 = Clock::now();
      auto result = w.run(device_management::upload_file(w.app, w.path.string(), kPi, "e1", "r1"));
      upload_s += std::chrono::duration<double>(Clock::now() - t0).count();
      // Adds the difference of a running count taken around the upload, so what the copy throws is
      // left out.
      exceptions += bench::exceptions_thrown() - e0;
      if (!result) state.SkipWithError(result.error().c_str());
    }
    auto r = w.receiver();
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), r->port());
    const auto t0 = Clock::now();
    if (!w.run(bare_copy(ep, w.cert.cert_pem, w.path))) state.SkipWithError("copy failed");
    copy_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_ms"] = 1e3 * upload_s / n;
  state.counters["copy_ms"] = 1e3 * copy_s / n;
  // Below 1 the upload is the slower one: a 2.0 s copy against a 2.5 s upload gives 0.8.
  state.counters["speed_ratio"] = upload_s > 0 ? copy_s / upload_s : 0;
  state.counters["exceptions_per_upload"] = static_cast<double>(exceptions) / n;
}
BENCHMARK(BM_UploadAgainstBareCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BareTlsCopy(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = w.receiver();
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), r->port());
    if (!w.run(bare_copy(ep, w.cert.cert_pem, w.path))) state.SkipWithError("copy failed");
  }
  // Counts the file's bytes only, without TLS overhead: five iterations make 1000 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BareTlsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace corvane::bench::media_upload_bench
