// The payloads of the page's events whose writers the devices and experience fixtures do not
// reach: room assignments, the Wi-Fi scan, the cloud state, a replaced record, camera signalling,
// the run's step and repeat events and a notice. This suite links every module that writes them.
// They are checked in as fixtures/page_event_payloads.json, which the front end's event checks
// are tested against (frontend/src/lib/service/events.test.ts); a change of shape fails here until
// the file is written again with UPDATE_BACKEND_FIXTURE=1, and then fails there until
// the page's checks follow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/backend_fixture.hpp"
#include "app/page_events.hpp"
#include "devices/controller_service.hpp"
#include "experience_storage/local_status.hpp"
#include "experience_storage/records.hpp"
#include "foundation/json.hpp"
#include "network/wifi_scanner.hpp"
#include "rooms/rooms.hpp"
#include "runs/engine_events.hpp"
#include "shelly/shelly_power_off.hpp"
#include "steps/step_execution.hpp"
#include "sync/experience_sync.hpp"

namespace corvane::rooms::test {
namespace {

namespace es = experience_storage;
namespace ev = experience::runtime_event;

// The directory comes from a macro the build has to define. It is made a std::string first,
// because two string literals cannot be joined with +.
const std::string kPageEventFixture = std::string(CORVANE_PAGE_EVENT_FIXTURES) + "/page_event_payloads.json";

// The first entry fills in the desired and the live side with the same tablet; the second sets
// nothing but its room id. Together they fix how a set field and one left at its default are
// written.
Json written_room_assignments() {
  RoomAssignmentState live;
  live.room_id = "room-vault";
  live.desired_device_id = "7AB1E7A5C0FFEE01";
  live.desired_device_label = "Vault tablet";
  live.live_device_id = "7AB1E7A5C0FFEE01";
  live.live_owner_controller_id = "Controller-3d1219c7c4c5";
  live.live_room_id = "room-vault";
  live.live_state_source = LiveStateSource::rpc;
  live.status = RoomAssignmentStatus::assigned_live;
  RoomAssignmentState empty;
  empty.room_id = "room-lobby";
  return to_json(std::vector<RoomAssignmentState>{live, empty});
}

// The current and the stale names do not overlap, and an issue is set while scanning is false, so
// the payload shows a finished scan that still has old names and a reason to report.
Json written_wifi_scan() {
  network::WifiScanSnapshot snapshot;
  snapshot.revision = 4;
  snapshot.networks = {"Venue", "Venue-Guest"};
  snapshot.stale_networks = {"Office"};
  snapshot.scanning = false;
  snapshot.issue = network::WifiScanIssue::radio_off;
  return network::to_json(snapshot);
}

Json written_cloud_state() {
  sync::ExperienceSyncState state;
  state.scope_generation = 3;
  state.service = sync::SyncService::available;
  es::ExperienceHeadSummary head;
  head.experience_id = "6f1c2a34-0b5d-4e0a-9c77-1d2e3f405162";
  head.current_revision_id = "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4";
  head.current_content_hash = "a3f1";
  head.name = "Vault";
  head.modified_at = "2026-03-01T10:00:00Z";
  head.modified_by.display_name = "Ada";
  head.advanced_by = es::AuthenticatedActor{"u1", "Ada"};
  state.catalog.push_back(head);
  // The quotes are part of the value, which is four characters long, so the fixture also shows
  // them escaped.
  state.catalog_etag = "\"v7\"";
  state.catalog_fetched_at = "2026-03-01T10:00:05Z";
  es::LocalExperienceFact fact;
  // This fact shares its id with the head in the catalog. The second fact below has an id the
  // catalog lacks and sets nothing else, which puts the default form of its fields into the
  // fixture too.
  fact.experience_id = head.experience_id;
  fact.pending_revision_count = 1;
  fact.last_backed_up_at = "2026-03-01T09:59:00Z";
  fact.error = Json{{"code", "request_timed_out"}, {"retryable", true}};
  state.facts.push_back(fact);
  state.facts.push_back(es::LocalExperienceFact{.experience_id = "a1b2c3d4-0000-4000-8000-000000000001"});
  state.first_catalog_reconciled = true;
  state.last_error = app::ExperienceCloudError{.code = "offline", .retryable = true};
  return sync::to_json(state);
}

// The writer hands back text, so it is parsed before it can be compared as a value. EXPECT is used
// because ASSERT works only in functions that return void; after a failed parse a null value goes
// into the payloads and the test has already failed.
Json written_replaced_record() {
  es::LocalExperienceRecord record;
  record.experience_id = "6f1c2a34-0b5d-4e0a-9c77-1d2e3f405162";
  record.sync.content_hash = "a3f1";
  auto parsed = parse_json(sync::record_replaced_payload(record, 3));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json();
}

// Each call starts with its own empty ActiveSteps, so the finished event for story_1 is written
// without the started one having been seen, and the order of the calls below does not matter. Only
// the payload is kept; the caller picks the key it is filed under.
Json written_engine_event(const experience::ExperienceRuntimeEvent& event) {
  runs::ActiveSteps active;
  return runs::forward_engine_event(event, "6f1c2a34-0b5d-4e0a-9c77-1d2e3f405162", "run-7", active).payload;
}

// Each payload is filed under the page's name for its event, so a renamed event changes the result
// just as a changed payload does. Two payloads under one name would leave only the later one.
TEST(PageEventPayloads, TheCheckedInPayloadsAreTheOnesTheBackEndWrites) {
  Json payloads = Json::object();
  payloads[page_events::kRoomAssignmentStateUpdated] = written_room_assignments();
  payloads[page_events::kWifiScanUpdate] = written_wifi_scan();
  payloads[page_events::kExperienceCloudState] = written_cloud_state();
  payloads[page_events::kExperienceRecordReplaced] = written_replaced_record();
  payloads[page_events::kCameraStreamOffer] = devices::camera_stream_offer_payload(
      "0A1B2C3D", "session-1", shared::WebRtcSessionDescription{shared::WebRtcSdpType::offer, "v=0"});
  payloads[page_events::kCameraStreamIceCandidate] = devices::camera_stream_ice_candidate_payload(
      "0A1B2C3D", "session-1", shared::WebRtcIceCandidate{"candidate:1 1 udp 1 192.168.1.21 5000 typ host", 0, std::nullopt});
  payloads[page_events::kCameraStreamState] = devices::camera_stream_state_payload(
      "0A1B2C3D", "session-1", shared::CameraStreamState{shared::CameraStreamStatus::failed, "no camera"});
  payloads[page_events::kStepStarted] = written_engine_event(ev::StepStarted{"start", "story_1"});
  payloads[page_events::kStepFinished] = written_engine_event(ev::StepFinished{"story_1"});
  // r1 carries a number and r2 none, so both forms of an entry are written in one payload.
  payloads[page_events::kRepeatFired] =
      written_engine_event(ev::RepeatFired{"r1", {{"r1", 2}, {"r2", std::nullopt}}, 2});
  payloads[page_events::kRepeatCountersUpdated] = written_engine_event(ev::RepeatCountersUpdated{{{"r1", 0}}});
  // This writer also returns text. The assertion ends the test before a failed parse could be
  // dereferenced two lines down.
  auto notice = parse_json(page_events::notice_payload("Failed to identify device 'Vault box'."));
  ASSERT_TRUE(notice) << notice.error();
  payloads[page_events::kErrorNotify] = *notice;

  payloads[page_events::kShellyPlugsWaiting] = shelly::plugs_waiting_payload(
      shelly::PlugPassRun{"exp-vault", "run-7", shelly::PlugPassPhase::stop}, {{"3C6105C0FFEE", "Fog machine"}});
  payloads[page_events::kPersistentNotice] = shelly::persistent_notice_payload(
      "3C6105C0FFEE", shelly::could_not_switch_off_text("Fog machine", shelly::ShellySwitchFailureKind::no_answer));
  payloads[page_events::kPropPowerConfirmed] =
      steps::prop_power_confirmed_payload("exp-vault", "run-7", "prop_1", "3C6105C0FFEE", true);

  // The comparison comes last because it takes the whole object: a payload added after it would
  // never reach the file.
  test_support::expect_backend_fixture_by_name(kPageEventFixture, payloads);
}

}  // namespace
}  // namespace corvane::rooms::test
