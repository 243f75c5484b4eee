// Our mDNS querier reading answers, inside a network namespace of the bench's own (loopback
// only): the CPU time its thread spends on one answer that changes one instance's TXT, with 10
// instances browsed and with 300. Counters: the microseconds per answer of each and `ratio`,
// 300 over 10 (an answer's cost should not follow the number of devices).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "discovery/mdns_daemon.hpp"
#include "discovery/mdns_message.hpp"
#include "discovery/private_network.hpp"

namespace corvane::bench::mdns_querier_bench {

using namespace corvane::discovery;

// CPU seconds of one thread of this process, by the thread clock Linux gives every task id.
double thread_cpu(long tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string instance_name(std::size_t i) { return "Tablet " + std::to_string(i) + "._corvane-sync._tcp.local."; }

std::vector<mdns::ResourceRecord> answer(std::size_t i, const std::string& name) {
  const std::string host = "host-" + std::to_string(i) + ".local.";
  return {{std::string(kEndDeviceServiceType), 12, false, 4500, instance_name(i)},
          {instance_name(i), 33, false, 120, mdns::SrvData{0, 0, 5000, host}},
          {instance_name(i), 16, false, 4500,
           TxtProperties{{"name", name}, {"device_id", "0A1B2C3D"}, {"device_type", "Tablet"}, {"version", "3"}}},
          {host, 1, false, 120, mdns::Ipv4Bytes{10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}}};
}

struct Sender {
  Sender() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd); }
  void send(const std::vector<mdns::ResourceRecord>& records) const {
    auto bytes = mdns::encode_response(records);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = inet_addr("224.0.0.251");
    if (bytes) (void)::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int fd;
};

// Waits for `count` resolutions; false after 10 s.
bool take_resolutions(MdnsEventReceiver& events, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count > 0) {
    if (auto e = events.try_recv()) {
      if (std::holds_alternative<mdns_event::ServiceResolved>(*e)) --count;
    } else if (std::chrono::steady_clock::now() > until) {
      return false;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  return true;
}

// Querier CPU seconds per answer with `instances` browsed; negative when it went wrong.
double cpu_per_answer(std::size_t instances) {
  const auto before = thread_ids();
  auto daemon = create_mdns_querier();
  if (!daemon) return -1;
  long querier = 0;
  for (long id : thread_ids())
    if (!before.contains(id)) querier = id;
  auto events = (*daemon)->browse(kEndDeviceServiceType);
  if (!events) return -1;
  Sender sender;
  // One at a time: a burst would overflow the socket's buffer.
  for (std::size_t i = 0; i < instances; ++i) {
    sender.send(answer(i, "A"));
    if (!take_resolutions(*events, 1)) return -1;
  }
  constexpr std::size_t kAnswers = 3000;
  const double start = thread_cpu(querier);
  for (std::size_t n = 0; n < kAnswers; ++n) {
    sender.send(answer(n % instances, (n / instances) % 2 ? "A" : "B"));
    if (!take_resolutions(*events, 1)) return -1;
  }
  const double used = thread_cpu(querier) - start;
  if (auto stopped = (*daemon)->shutdown()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stopped->try_recv() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return used / kAnswers;
}

void BM_QuerierAnswerAmongInstances(benchmark::State& state) {
  if (auto entered = devices::test::enter_private_network(); !entered) {
    state.SkipWithError(("no private network namespace: " + entered.error()).c_str());
    return;
  }
  double few = 0, many = 0;
  for (auto _ : state) {
    few = cpu_per_answer(10);
    many = cpu_per_answer(300);
    if (few < 0 || many < 0) {
      state.SkipWithError("the querier did not resolve the answers");
      return;
    }
    state.SetIterationTime(many);
  }
  state.counters["answer_10_us"] = few * 1e6;
  state.counters["answer_300_us"] = many * 1e6;
  state.counters["ratio"] = few > 0 ? many / few : 0;
}
BENCHMARK(BM_QuerierAnswerAmongInstances)->Iterations(1)->UseManualTime();

}  // namespace corvane::bench::mdns_querier_bench
