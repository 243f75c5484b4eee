/*
 * Remembers the last reported reachability of services and turns network interface data into JSON.
 * A reachability report reads and replaces the service's entry in the process-wide diagnostics
 * state under its lock, then logs after the lock is released. The interface half touches no shared
 * state: it orders the adapters, formats their addresses as text and sorts those.
 */
#include "diagnostics/service_diagnostics.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::diagnostics {

void record_service_reachability(std::string_view service, const Json& status) {
  // Stays true for a service without an entry, so its first report is logged as well.
  bool changed = true;
  {
    auto state = diagnostics_runtime_state().lock_or_die("diagnostics runtime state lock poisoned");
    std::string name(service);
    if (auto it = state->services.find(name); it != state->services.end()) {
      // An entry without a status compares as JSON null.
      const Json* stored = find_member(it->second, "status");
      changed = !json_equal(stored ? *stored : Json(), status);
    }
    // The entry is replaced even when the status is unchanged, so the time tells when the service
    // was last reported, not when it last changed.
    Json entry = Json::object();
    entry["status"] = status;
    entry["observed_elapsed_ms"] = app_elapsed_ms();
    state->services.insert_or_assign(std::move(name), std::move(entry));
  }
  if (!changed) return;
  Json fields = Json::object();
  fields["service"] = std::string(service);
  fields["status"] = status;
  log_event(Level::info, kDiagnosticsTarget, "network.service_changed", "Service reachability changed", fields);
}

IpAddress IpAddress::v4_from(std::array<std::uint8_t, 4> b) {
  IpAddress out;
  // Fills the first four bytes; the other twelve stay zero and v6 stays false.
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::v6_from(std::array<std::uint8_t, 16> b) {
  IpAddress out;
  out.v6 = true;
  out.bytes = b;
  return out;
}

std::string format_ip_address(const IpAddress& address) {
  // Large enough for the longest IPv6 text and its terminator, so IPv4 fits too. A failed
  // conversion gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.v6) {
    in6_addr a{};
    std::memcpy(&a, address.bytes.data(), 16);
    if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) return {};
  } else {
    in_addr a{};
    std::memcpy(&a, address.bytes.data(), 4);
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return {};
  }
  return buf;
}

Json local_interface_entries(const std::vector<NetworkAdapter>& adapters) {
  std::vector<const NetworkAdapter*> order;
  order.reserve(adapters.size());
  for (const auto& a : adapters) order.push_back(&a);
  // Ties keep the scan's order: the pointers run in the vector's order. (std::stable_sort would
  // bring libstdc++'s deprecated temporary buffer into the Clang build.)
  std::sort(order.begin(), order.end(), [](const NetworkAdapter* a, const NetworkAdapter* b) {
    return a->index != b->index ? a->index < b->index : std::less<>{}(a, b);
  });
  Json out = Json::array();
  for (const NetworkAdapter* adapter : order) {
    std::vector<std::string> texts;
    texts.reserve(adapter->addresses.size());
    for (const auto& address : adapter->addresses) texts.push_back(format_ip_address(address));
    // Text order is not numeric order: an address starting with 10 comes before one starting with
    // 9, because '1' sorts before '9'.
    std::sort(texts.begin(), texts.end());
    Json entry = Json::object();
    entry["name"] = adapter->name;
    entry["index"] = adapter->index;
    entry["addresses"] = std::move(texts);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace corvane::diagnostics
