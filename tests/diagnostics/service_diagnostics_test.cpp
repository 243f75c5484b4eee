/*
 * Checks when a service's reachability is logged, and pins the JSON and text forms of local
 * network addresses. The reachability tests work on the runtime state shared through the fixture:
 * each report is compared with the stored status, a difference is logged, and the observation time
 * is renewed either way. The tests of adapters and addresses call functions on literal input and
 * need no fixture.
 */
#include "diagnostics/service_diagnostics.hpp"

#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using testing::event_fields;
using testing::keys_of;

using testing::parse;

class ServiceReachability : public DiagnosticsTest {
 protected:
  // The entry is copied while the temporary lock is still held, so the caller can read it freely.
  // It throws if the service has no entry yet.
  Json entry(const std::string& name) { return diagnostics_runtime_state().lock_or_die()->services.at(name); }
};

TEST_F(ServiceReachability, LogsOnlyTransitions) {
  struct Step {
    const char* status;
    bool logged;
  };
  // The first status is logged because nothing is stored yet. Swapping the order of the keys is no
  // change, but going from 200 to 200.0 is one, although the numbers are equal. A status may also
  // be a plain string.
  const Step steps[] = {
      {R"({"reachable":true,"healthy":false,"http_status":503})", true},
      {R"({"reachable":false,"healthy":false})", true},
      {R"({"healthy":false,"reachable":false})", false},
      {R"({"reachable":true,"healthy":true,"http_status":200})", true},
      {R"({"reachable":true,"healthy":true,"http_status":200.0})", true},
      {R"("text status")", true},
      {R"("text status")", false},
  };
  for (const auto& s : steps) {
    // Each step must see only the line it caused itself.
    capture.clear();
    advance_ms(1000);
    record_service_reachability("api_health", parse(s.status));
    auto lines = capture.with_event("network.service_changed");
    ASSERT_EQ(lines.size(), s.logged ? 1u : 0u) << s.status;
    // The time moves on even when the status is the same and nothing is logged.
    EXPECT_EQ(entry("api_health")["observed_elapsed_ms"], app_elapsed_ms()) << s.status;
    EXPECT_EQ(keys_of(entry("api_health")), (std::vector<std::string>{"status", "observed_elapsed_ms"}));
    if (s.logged) {
      EXPECT_EQ(lines[0].message, "Service reachability changed");
      EXPECT_EQ(lines[0].target, kDiagnosticsTarget);
      EXPECT_EQ(keys_of(event_fields(lines[0])), (std::vector<std::string>{"service", "status"}));
    }
  }
}

// An entry may exist before its service was ever observed. Its null status must not hide the first
// real one.
TEST_F(ServiceReachability, SeededNullStatusCountsAsAChange) {
  diagnostics_runtime_state().lock_or_die()->services["cloud_api"] = parse(R"({"status":null,"observed_elapsed_ms":null})");
  record_service_reachability("cloud_api", parse(R"({"reachable":true,"healthy":true})"));
  EXPECT_EQ(capture.with_event("network.service_changed").size(), 1u);
}

// Both services repeat their old status after the move to another location. Only experience_sync
// is logged again, so the count is one; cloud_api keeps its stored status and stays silent.
TEST_F(ServiceReachability, ExperienceSyncLoggedAgainAfterLocationChange) {
  set_process_context(parse(R"({"user_id":"u","location_id":"l1"})"));
  const Json status = parse(R"({"availability":"available","last_error":null})");
  record_service_reachability("experience_sync", status);
  record_service_reachability("cloud_api", parse("{}"));
  set_process_context(parse(R"({"user_id":"u","location_id":"l2"})"));
  capture.clear();
  record_service_reachability("experience_sync", status);
  record_service_reachability("cloud_api", parse("{}"));
  EXPECT_EQ(capture.with_event("network.service_changed").size(), 1u);
}

// Adapters are ordered by index, and the two that share index 2 keep eth0 before eth0-alias. IPv4
// addresses come before IPv6 ones, as lo shows with its input the other way round. Duplicate
// addresses are kept, and an adapter without addresses still gets its entry.
TEST(LocalInterfaceEntries, SortsAddressesAndAdapters) {
  std::vector<NetworkAdapter> adapters{
      {"wlan0", 3, {IpAddress::v4_from({192, 168, 1, 20}), IpAddress::v6_from({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
      {"lo", 1, {IpAddress::v6_from({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), IpAddress::v4_from({127, 0, 0, 1})}},
      {"eth0", 2, {}},
      {"eth0-alias", 2, {IpAddress::v4_from({10, 0, 0, 2}), IpAddress::v4_from({10, 0, 0, 2})}},
  };
  EXPECT_EQ(dump_compact(local_interface_entries(adapters)),
            R"([{"name":"lo","index":1,"addresses":["127.0.0.1","::1"]},)"
            R"({"name":"eth0","index":2,"addresses":[]},)"
            R"({"name":"eth0-alias","index":2,"addresses":["10.0.0.2","10.0.0.2"]},)"
            R"({"name":"wlan0","index":3,"addresses":["192.168.1.20","fe80::1"]}])");
}

// The longest run of zero groups becomes "::", and between equal runs the first one wins, as in
// 2001:db8::1:0:0:1. A single zero group is written as 0. Hex digits are lower case, and a mapped
// IPv4 address ends in dotted form.
TEST(LocalInterfaceEntries, Ipv6TextForm) {
  const std::pair<std::array<std::uint8_t, 16>, const char*> cases[] = {
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
      {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_ip_address(IpAddress::v6_from(bytes)), text);
}

}  // namespace
}  // namespace corvane::diagnostics
