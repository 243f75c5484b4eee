// What the back end hands the editor and the run flow, written as the back end writes it into
// fixtures/backend_payloads.json, which the front end's readers are tested against
// (frontend/src/lib/service/editor_payloads.test.ts, frontend/src/lib/experiences/scan_notice.test.ts,
// frontend/src/lib/preferences/preferences_rules.test.ts, frontend/src/lib/service/network_readiness.test.ts). A change of shape fails here until the
// file is written again with UPDATE_BACKEND_FIXTURE=1, and then fails there if a reader
// no longer takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend_fixture.hpp"
#include "experience/repeat_validation.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/local_status.hpp"
#include "experience_test_support.hpp"
#include "storage/settings_commands.hpp"
#include "storage/settings_records.hpp"

namespace corvane::experience::test {
namespace {

namespace es = corvane::experience_storage;

Json payloads() {
  // A loop from the timer back to the start: one invalid repeat edge.
  const std::vector<Json> nodes = {
      parse(R"({"id":"start","type":"start","position":{"x":0,"y":0},"data":{}})"),
      parse(R"({"id":"t1","type":"timer","position":{"x":0,"y":100},"data":{"node_name":"Wait","duration":5}})"),
      parse(R"({"id":"end_1","type":"end_step","position":{"x":0,"y":200},"data":{}})")};
  const std::vector<Json> edges = {
      parse(R"({"id":"e1","source":"start","target":"t1"})"),
      parse(R"({"id":"e2","source":"t1","target":"end_1"})"),
      parse(R"({"id":"r1","source":"t1","target":"start","sourceHandle":"repeat","type":"repeat",)"
            R"("data":{"mode":"number_of_times","repeat_count":2}})")};

  es::ExperienceLocalStatus status;
  status.experience_id = "6f1c2a34-0b5d-4e0a-9c77-1d2e3f405162";
  status.state = es::LocalStatusState::checkpoint_waiting;
  status.pending_revision_count = 2;
  status.backup_pending = true;

  es::LocalExperienceRecord record;
  record.experience_id = status.experience_id;
  record.content.name = "Vault";
  record.content.start_message = "The Experience Has Begun";
  record.content.nodes = Json(nodes);
  record.sync.content_hash = "a3f1";

  Json out = Json::object();
  out["validate_repeat_edges"] = validate_repeat_edges(nodes, edges);
  out["experience-local-status"] = es::to_json(status);
  out["create_experience"] = es::to_json(record);
  // window_load's notice: a record that did not parse, set aside; a folder put there by hand.
  es::ExperienceStorage::ScanNotices notices;
  notices.set_aside.push_back({"0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4", std::nullopt, "malformed_json:..."});
  notices.skipped.push_back({"old backup", "old backup", "invalid_experience_directory:..."});
  notices.skipped.push_back({"6fa459ea-ee8a-4ca4-894e-db77e160355e", "Vault copy", "experience_id_directory_mismatch:..."});
  notices.quarantine = "/data/Corvane Controller/locations/bG9jLTE/experiences-quarantine";
  out["experience_scan_notice"] = es::scan_notices_json(notices);
  // What update_preferences and the network commands answer: the record after their write.
  out["preferences"] = storage::to_json(storage::Preferences{.require_device = false,
                                                             .show_unavailable_devices_room_menu = true,
                                                             .selected_network = "Venue",
                                                             .manual_networks = {"Office", "Venue"}});
  // What get_settings answers (window_load carries the same two network members): the selected
  // network known ready, still being looked up, and not known while the store does not answer.
  Json settings = Json::array();
  const std::pair<bool, storage::NetworkCredentialStatus> readiness[] = {
      {true, storage::NetworkCredentialStatus::known},
      {false, storage::NetworkCredentialStatus::looking_up},
      {false, storage::NetworkCredentialStatus::store_not_answering}};
  std::uint64_t revision = 6;
  for (const auto& [ready, status] : readiness) {
    storage::PreferencesReadiness read{.preferences = {.selected_network = "Venue", .manual_networks = {"Venue"}},
                                       .network_ready = ready,
                                       .credential_status = status,
                                       .credential_revision = revision++};
    settings.push_back(storage::to_json(storage::SettingsSnapshot{.scope_generation = 3,
                                                                 .preferences = read.preferences,
                                                                 .network_ready = read.network_ready,
                                                                 .network_credentials = storage::network_credentials_json(read)}));
  }
  out["get_settings"] = std::move(settings);
  return out;
}

const std::string kFile = std::string(CORVANE_EXPERIENCE_FIXTURES) + "/backend_payloads.json";

TEST(BackendPayloads, FixtureIsWhatTheBackEndWrites) {
  const Json now = payloads();
  test_support::expect_backend_fixture(kFile, now);
  // The loop of a zero count is refused with its reason.
  ASSERT_EQ(now["validate_repeat_edges"]["edges"].size(), 1u);
  EXPECT_FALSE(now["validate_repeat_edges"]["edges"][0]["valid"].get<bool>());
}

}  // namespace
}  // namespace corvane::experience::test
