// The media preview server against a plain loopback TCP copy of the same bytes (a 256 MiB
// file whole, and 1,000 small ranges), and the rule-feedback step per inference result with 1
// and 8 consumers of 10 rules against the rule evaluation alone. Compare within one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/camera_rule_evaluation.hpp"
#include "cameras/camera_rule_feedback.hpp"
#include "foundation/clock.hpp"
#include "media/preview_server.hpp"

namespace corvane::bench::camera_media_bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace corvane;

// 268,435,456 bytes, which the servers must deliver in full for each whole-file iteration.
constexpr std::size_t kBigFile = 256ull * 1024 * 1024;
constexpr std::size_t kSmallRange = 4096;
constexpr int kRanges = 1000;

// The path is worked out and the file made on the first call. Initialisation of a function static
// is thread-safe, so the plain server's thread and the bench thread may both call this.
const std::string& big_file() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "corvane-preview-bench.mp4";
    // A file left by an earlier run is reused when its size is exactly right. One that is missing
    // or was cut short is written again.
    if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != kBigFile) {
      std::ofstream out(p, std::ios::binary);
      std::vector<char> block(1 << 20);
      std::mt19937 rng(1);
      // The seed is fixed, so each rewrite gives the same bytes. One random block of 1 MiB is
      // written 256 times.
      for (auto& c : block) c = static_cast<char>(rng());
      for (std::size_t i = 0; i < kBigFile / block.size(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p.string();
  }();
  return path;
}

// Owns a running preview server for the big file and the two pieces of its URL that a raw socket
// client needs: the port to connect to and the path to ask for.
struct Preview {
  Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<media::PreviewServerState> state = std::make_shared<media::PreviewServerState>();
  std::string target;
  std::uint16_t port = 0;
  Preview() {
    // A failure to start the server throws here through value().
    auto url = media::get_media_preview_url(*state, runtime, big_file()).value();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
    target = url.substr(url.find('/', 7));
  }
  ~Preview() {
    // The server is shut down while its runtime still runs. Joining the threads before the members
    // are destroyed means none of them can touch the state afterwards.
    state->shutdown();
    runtime.stop();
    runtime.join();
  }
};

// A rate of answers that were errors or fell short is no figure: the run stops with an error.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "camera_media bench: %s\n", what.c_str());
  std::fflush(stderr);
  // Leaves without running destructors or exit handlers, so it does not wait for server threads
  // that are still busy. The message is flushed by hand before that.
  std::_Exit(1);
}

// The server answers only requests addressed to itself.
std::string request(const Preview& preview, const std::string& extra) {
  // Each header line in `extra` must bring its own line end, because the last "\r\n" here is the
  // blank line that closes the head.
  return "GET " + preview.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(preview.port) + "\r\n" + extra +
         "\r\n";
}

// Reads one answer, the head up to the blank line and then its Content-Length bytes, and
// stops the run unless it has the expected status and exactly `expected` body bytes arrive.
std::size_t read_answer(tcp::socket& s, asio::streambuf& buf, std::string_view status, std::size_t expected) {
  boost::system::error_code ec;
  // Returns the length up to and including the blank line. The buffer may already hold more than
  // that, namely the first bytes of the body.
  const std::size_t head = asio::read_until(s, buf, "\r\n\r\n", ec);
  if (ec) fail("no answer head: " + ec.message());
  std::string text(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(head));
  buf.consume(head);
  const std::string status_line = text.substr(0, text.find("\r\n"));
  if (!status_line.starts_with("HTTP/1.1 " + std::string(status))) fail("answer " + status_line);
  // Accepts the header name in either of two spellings. Both are 16 characters long with the colon
  // and space, which is why one offset serves below.
  const auto at = text.find("content-length: ") != std::string::npos ? text.find("content-length: ")
                                                                       : text.find("Content-Length: ");
  if (at == std::string::npos) fail("answer without a length: " + status_line);
  // stoull stops at the carriage return, so the rest of the head does not disturb the number.
  const std::size_t length = std::stoull(text.substr(at + 16));
  if (length != expected) fail("answer of " + std::to_string(length) + " bytes, not " + std::to_string(expected));
  // Body bytes that arrived together with the head count too. If 312 of 4,096 came that way, the
  // loop below reads the other 3,784 straight from the socket.
  std::size_t have = std::min(buf.size(), length);
  buf.consume(have);
  std::vector<char> sink(1 << 16);
  while (have < length) {
    // Each read is capped at what this answer still lacks, so bytes of a following answer on the
    // same connection stay in the socket.
    const std::size_t n = s.read_some(asio::buffer(sink.data(), std::min(sink.size(), length - have)), ec);
    if (ec) fail("answer cut off after " + std::to_string(have) + " bytes: " + ec.message());
    have += n;
  }
  return have;
}

void BM_PreviewServerWholeFile(benchmark::State& st) {
  Preview preview;
  asio::io_context io;
  for (auto _ : st) {
    // A new connection for each iteration, matching the plain bench, so connecting is part of both
    // times.
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), preview.port});
    asio::write(s, asio::buffer(request(preview, "Connection: close\r\n")));
    asio::streambuf buf;
    benchmark::DoNotOptimize(read_answer(s, buf, "200", kBigFile));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kBigFile));
}

void BM_PreviewServerSmallRanges(benchmark::State& st) {
  Preview preview;
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), preview.port});
  s.set_option(tcp::no_delay(true));
  // Shared by all answers on this connection. read_answer takes out exactly what belongs to one
  // answer, which leaves the buffer ready for the next.
  asio::streambuf buf;
  // The same seed as in the plain bench, so both ask for the same sequence of offsets.
  std::mt19937_64 rng(3);
  for (auto _ : st) {
    for (int i = 0; i < kRanges; ++i) {
      // The largest start is 268,431,359 and its range ends at byte 268,435,454, still inside the
      // file, so a full 4,096 bytes can be expected each time.
      const std::uint64_t first = rng() % (kBigFile - kSmallRange);
      // HTTP ranges include their last byte, hence the minus one: a start of 100 asks for bytes
      // 100-4195.
      const std::string req = request(preview, "Range: bytes=" + std::to_string(first) + "-" +
                                                   std::to_string(first + kSmallRange - 1) + "\r\n");
      asio::write(s, asio::buffer(req));
      benchmark::DoNotOptimize(read_answer(s, buf, "206", kSmallRange));
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kRanges * kSmallRange));
}

// The baseline: a bare loopback server that sends the asked bytes of the file with pread.
struct PlainServer {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which port() reads back for the client.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  bool ranges;
  explicit PlainServer(bool ranged) : ranges(ranged) {
    // Started in the constructor body, when the acceptor and `ranges` are already set, because the
    // thread reads both at once.
    thread = std::thread([this] {
      for (;;) {
        tcp::socket s(io);
        boost::system::error_code ec;
        // Connections are served one after another. An error here, such as the one caused by the
        // destructor's shutdown, ends the thread.
        acceptor.accept(s, ec);
        if (ec) return;
        s.set_option(tcp::no_delay(true), ec);
        const int fd = ::open(big_file().c_str(), O_RDONLY);
        std::vector<char> chunk(1 << 16);
        if (!ranges) {
          for (std::size_t off = 0; off < kBigFile; off += chunk.size()) {
            const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(off));
            asio::write(s, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
            if (ec) break;
          }
        } else {
          std::uint64_t first = 0;
          // A request is the bare offset, eight bytes in the machine's own byte order, which works
          // because both ends are this process. When the client closes, the read fails and the
          // thread returns to accept.
          while (!ec && asio::read(s, asio::buffer(&first, sizeof first), ec) == sizeof first) {
            const ssize_t n = ::pread(fd, chunk.data(), kSmallRange, static_cast<off_t>(first));
            asio::write(s, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
          }
        }
        ::close(fd);
      }
    });
  }
  // The thread uses the acceptor: it is woken from accept and joined before the acceptor goes.
  ~PlainServer() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Returns only when the thread has left its connection, so a client socket in range mode has
    // to be closed before the server is destroyed.
    thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

void BM_PlainTcpWholeFile(benchmark::State& st) {
  PlainServer server(false);
  asio::io_context io;
  std::vector<char> sink(1 << 16);
  for (auto _ : st) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    // Without a header there is no length to read, so the client counts up to the known file size.
    // The read overload used here throws if the connection ends early.
    std::size_t have = 0;
    while (have < kBigFile) have += s.read_some(asio::buffer(sink));
    benchmark::DoNotOptimize(have);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kBigFile));
}

void BM_PlainTcpSmallRanges(benchmark::State& st) {
  PlainServer server(true);
  asio::io_context io;
  // Declared after the server and therefore closed first. That ends the server's wait for another
  // offset, without which its destructor would hang in join.
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  s.set_option(tcp::no_delay(true));
  // Sized to one reply, since asio::read returns once the whole buffer is filled.
  std::vector<char> sink(kSmallRange);
  std::mt19937_64 rng(3);
  for (auto _ : st) {
    for (int i = 0; i < kRanges; ++i) {
      const std::uint64_t first = rng() % (kBigFile - kSmallRange);
      asio::write(s, asio::buffer(&first, sizeof first));
      asio::read(s, asio::buffer(sink));
    }
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kRanges * kSmallRange));
}

// Ten rules that share one box and differ in class id, 0 to 9.
std::vector<experience::CameraObjectRule> ten_rules() {
  std::vector<experience::CameraObjectRule> rules;
  for (int i = 0; i < 10; ++i) {
    experience::CameraObjectInsideBoxRule r;
    r.class_id = static_cast<std::uint8_t>(i);
    r.box = experience::CameraObjectNormalizedBox{0.1, 0.1, 0.8, 0.8};
    rules.emplace_back(r);
  }
  return rules;
}

shared::CameraInferenceResult sample_result() {
  shared::CameraInferenceResult result;
  result.frame_width = 1280;
  result.frame_height = 720;
  // Twelve detections over ten classes: i % 10 gives 0 to 9 and then 0 and 1 again, so two classes
  // occur twice.
  for (std::uint32_t i = 0; i < 12; ++i)
    result.detections.push_back({i % 10, std::nullopt, 0.8f, 0.2f, 0.2f, 0.3f, 0.3f});
  return result;
}

void BM_RuleEvaluationAlone(benchmark::State& st) {
  const auto rules = ten_rules();
  const auto result = sample_result();
  // Lives outside the loop, so each evaluation is given the same vector and not a new one.
  std::vector<std::uint8_t> counters;
  for (auto _ : st) benchmark::DoNotOptimize(devices::evaluate_camera_object_rules(counters, result, rules, 0.5f));
}

void BM_RuleFeedbackStep(benchmark::State& st) {
  auto runtime = std::make_shared<Runtime>(Runtime::Options{.threads = 1, .blocking_threads = 1});
  auto clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
  auto application = std::make_shared<app::Application>(runtime, clock, app::AppSettings{});
  application->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-bench")));
  {
    // The lock is held for this block alone and released before the timed calls start.
    auto s = app::lock_app_state(*application);
    // The benchmark argument is the number of consumers, so 8 registers "c0" to "c7".
    for (int i = 0; i < st.range(0); ++i) {
      auto progress = std::make_shared<app::CameraRuleProgress>();
      // One counter for each of the ten rules, with a progress object of its own for each
      // consumer.
      progress->counters.assign(10, 0);
      // The device id has to equal the one passed to the publish call below.
      s->camera_object_rule_feedback_consumers["c" + std::to_string(i)] =
          app::CameraObjectRuleFeedbackConsumer{"node", "AABBCCDD", ten_rules(), progress, 1, 0.5f};
    }
  }
  const auto result = sample_result();
  // Lists each class that sample_result contains.
  const std::vector<std::uint32_t> classes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (auto _ : st) cameras::publish_camera_object_rule_feedback(*application, "AABBCCDD", result, classes);
  // Stopped and joined here so that no runtime thread is left when the locals are destroyed.
  runtime->stop();
  runtime->join();
}

// Benchmarks run in the order they are registered, so each plain figure comes directly before the
// server figure it is compared with.
BENCHMARK(BM_PlainTcpWholeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewServerWholeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcpSmallRanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewServerSmallRanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleEvaluationAlone);
BENCHMARK(BM_RuleFeedbackStep)->Arg(1)->Arg(8);

}  // namespace corvane::bench::camera_media_bench
