#pragma once
// A port for a peer that goes away and comes back on it (a device or plug losing power): below
// the range the system gives outgoing connections and listeners of port 0, so that no other
// socket, of this process or another test's, takes the port while the peer is away.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>

namespace corvane::test_peers {

struct PortWindow {
  std::uint16_t first = 1024;
  std::uint16_t end = 1024;  // one past the last
};

// Up to 8,000 ports just below the system's outgoing range, above the ports services keep.
inline PortWindow returnable_ports() {
  unsigned low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  const unsigned end = low > 2048 ? low : 2048;
  const unsigned first = end > 9024 ? end - 8000 : 1024;
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(end)};
}

// `listen(port)` on the window's ports from a random one on, until one does not throw (a port
// in use): what it made, or the last failure once every port was tried.
template <class Listen>
auto on_returnable_port(Listen listen) -> decltype(listen(std::uint16_t{})) {
  const PortWindow w = returnable_ports();
  const unsigned size = w.end - w.first;
  thread_local std::minstd_rand random(std::random_device{}());
  const unsigned start = static_cast<unsigned>(random()) % size;
  std::exception_ptr last;
  for (unsigned i = 0; i < size; ++i) {
    try {
      return listen(static_cast<std::uint16_t>(w.first + (start + i) % size));
    } catch (...) {
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

}  // namespace corvane::test_peers
