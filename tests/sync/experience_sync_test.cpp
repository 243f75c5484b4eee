// The sync engine against the simulated cloud service and the real store.
#include <gtest/gtest.h>

#include <fstream>

#include "sync/experience_sync_support.hpp"
#include "throw_count.hpp"

namespace corvane::sync::sync_test {
namespace {

using namespace std::chrono_literals;

// --- rules without I/O ------------------------------------------------------------------------

TEST(UploadBackoffRules, BaseDelaysFollowTheTable) {
  // The delay doubles from 1 to 8 seconds, goes on to 15 and 30, and stays at 60 from the sixth
  // repeat on. The last row checks that even the largest count gives the ceiling and does not
  // overflow.
  const std::vector<std::pair<std::uint64_t, int>> table = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 15},
                                                            {5, 30}, {6, 60}, {7, 60}, {UINT64_MAX, 60}};
  for (auto [failures, seconds] : table) EXPECT_EQ(upload_backoff_base(failures).count(), seconds) << failures;
}

// The delay is the base times the jitter factor, or Retry-After if that is longer, with
// Retry-After capped at a day. For six earlier failures the base is 60 s, and 60 × 0.8 gives 48 s;
// with five, the base of 30 s beats a Retry-After of 3 s.
TEST(UploadBackoffRules, JitterAndRetryAfterBoundTheDelay) {
  struct Case {
    const char* name;
    std::uint64_t failures;
    double factor;
    std::optional<std::uint64_t> retry_after;
    Duration expected;
  };
  const std::vector<Case> cases = {
      {"low jitter", 0, 0.8, std::nullopt, 800ms},
      {"high jitter", 0, 1.2, std::nullopt, 1200ms},
      {"seventh failure", 6, 0.8, std::nullopt, 48s},
      {"longer Retry-After wins", 0, 1.2, 300, 300s},
      {"shorter Retry-After loses", 5, 1.0, 3, 30s},
      {"huge Retry-After is held at a day", 0, 1.0, UINT64_MAX, std::chrono::hours(24)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload_backoff_delay(upload_backoff_base(c.failures), c.factor, c.retry_after), c.expected) << c.name;
  // One second below the largest time point plus a day would overflow the signed tick count, so
  // the sum has to stop at the maximum.
  EXPECT_EQ(saturating_add(SteadyTime::max() - 1s, std::chrono::hours(24)), SteadyTime::max());
}

// The status alone does not decide: malformed_request without a status is a refusal, while
// session_expired with 401 is not. Sign-in, scope and retryable failures say nothing against the
// revision, and quarantining it for them would take it out of the upload queue.
TEST(UploadRefusalRules, OnlyCloudRefusalsAreQuarantined) {
  auto error = [](std::string code, bool retryable, std::optional<std::uint16_t> status) {
    ExperienceCloudError e = cloud_error(std::move(code), retryable);
    e.status = status;
    return e;
  };
  const std::vector<std::pair<ExperienceCloudError, bool>> table = {
      {error("invalid_revision", false, 400), true},
      {error("malformed_request", false, std::nullopt), true},
      {error("conflict", false, 409), true},
      {error("login_required", false, std::nullopt), false},
      {error("account_operation_failed", false, std::nullopt), false},
      {error("session_expired", false, 401), false},
      {error("stale_scope", false, std::nullopt), false},
      {error("experience_storage_unavailable", true, 503), false},
  };
  for (const auto& [e, refused] : table) EXPECT_EQ(is_cloud_refusal(e), refused) << e.code;
}

// The comparison is case-sensitive. The refusal carries the id and the hash of the actual head, so
// the caller learns what it would have overwritten.
TEST(ReviewedHead, OnlyTheExactIdPasses) {
  ExperienceRevisionMetadata head;
  head.revision_id = "aaaa-bbbb";
  head.content_hash = "h";
  EXPECT_TRUE(ensure_reviewed_head_current(head, "aaaa-bbbb").has_value());
  auto refused = ensure_reviewed_head_current(head, "AAAA-BBBB");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "current_head_changed");
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().current_head_revision_id, "aaaa-bbbb");
  EXPECT_EQ(refused.error().current_head_content_hash, "h");
}

// --- publication ------------------------------------------------------------------------------

class SyncPublication : public SyncFixture {};

// The key order is checked on the raw text, because the parsed object sorts its keys and would
// hide it.
TEST_F(SyncPublication, CloudStateIsWholeAndInOrder) {
  create(uuid(1));
  ASSERT_TRUE(refresh().has_value());
  auto published = events(kCloudStateEvent);
  ASSERT_FALSE(published.empty());
  const std::vector<std::string> keys = {"scope_generation", "service", "catalog", "catalog_etag",
                                         "catalog_fetched_at", "catalog_refreshing", "first_catalog_reconciled",
                                         "facts", "last_error"};
  for (auto& raw : shell.events_named(kCloudStateEvent)) {
    // Each search starts where the last key was found, so a key that is present but too early
    // fails as well.
    std::size_t at = 0;
    for (const auto& key : keys) {
      auto found = raw.second.find("\"" + key + "\":", at);
      ASSERT_NE(found, std::string::npos) << key << " in " << raw.second;
      at = found;
    }
  }
  const auto& last = published.back();
  EXPECT_EQ(last["scope_generation"], scope().generation);
  EXPECT_EQ(last["service"], "available");
  EXPECT_EQ(last["first_catalog_reconciled"], true);
  EXPECT_EQ(last["catalog_refreshing"], false);
  ASSERT_EQ(last["facts"].size(), 1u);
  EXPECT_EQ(last["facts"][0]["experience_id"], uuid(1));
  // The drain's event shows the experience uploading; the cycle's last shows it done.
  bool uploading_seen = false;
  for (const auto& payload : published)
    for (const auto& fact : payload["facts"]) uploading_seen = uploading_seen || fact["uploading"] == true;
  EXPECT_TRUE(uploading_seen);
  EXPECT_EQ(last["facts"][0]["uploading"], false);
}

// The first refresh uses up what was due; the second cycle, with no flag set and no time passed,
// has nothing to do and so nothing to publish.
TEST_F(SyncPublication, NothingDueEmitsNothing) {
  ASSERT_TRUE(refresh().has_value());
  const auto before = shell.events_named(kCloudStateEvent).size();
  ASSERT_TRUE(cycle({false, false, false}).has_value());
  EXPECT_EQ(shell.events_named(kCloudStateEvent).size(), before);
}

TEST_F(SyncPublication, StaleScopeEmitsNothing) {
  // The application's scope is still the same afterwards, but the manager no longer holds it, and
  // that is enough to refuse the event.
  run(sync->stop_and_reset());
  const auto before = shell.events_named(kCloudStateEvent).size();
  auto emitted = run(sync->emit_state(*app, scope()));
  ASSERT_FALSE(emitted.has_value());
  EXPECT_EQ(emitted.error().code, "stale_scope");
  EXPECT_EQ(shell.events_named(kCloudStateEvent).size(), before);
}

// --- catalog refresh --------------------------------------------------------------------------

class SyncRefresh : public SyncFixture {};

TEST_F(SyncRefresh, OutcomesByAnswerAndCache) {
  // Each row starts from no catalog file. An empty reply list leaves the answer to the simulated
  // service itself, so the 304 of the second row comes from a tag that really matches. A 304 with
  // nothing cached is unusable: it is followed by one more fetch without a tag, and a second 304
  // ends in catalog_cache_missing.
  struct Case {
    const char* name;
    bool cache_first;
    std::vector<CloudReply> replies;
    std::size_t fetches;
    // Whether the first request carries If-None-Match.
    bool tagged;
    std::optional<std::string> error;
    SyncService service;
  };
  const std::vector<Case> cases = {
      {"no cache, 200", false, {}, 1, false, std::nullopt, SyncService::available},
      {"cached tag, 304", true, {}, 1, true, std::nullopt, SyncService::available},
      {"no cache, 304 then 200", false, {CloudReply::raw(304, "")}, 2, false, std::nullopt, SyncService::available},
      {"no cache, 304 twice", false, {CloudReply::raw(304, ""), CloudReply::raw(304, "")}, 2, false,
       "catalog_cache_missing", SyncService::unknown},
      {"service refuses", false, {CloudReply::error(404, "location_not_found")}, 1, false, "location_not_found",
       SyncService::unavailable},
  };
  // A single revision, so that a successful refresh has exactly one catalog entry to show.
  peer.put_experience_revision(kLocation, cloud_revision(uuid(9), uuid(90), std::nullopt, "Cloud"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file goes first and the scope is prepared after it; otherwise the tag and the reconciled
    // flag of the previous row would carry over into this one.
    std::filesystem::remove(catalog_file());
    ASSERT_TRUE(run(sync->prepare_scope(*app, scope())));
    if (c.cache_first) { ASSERT_TRUE(refresh().has_value()); }
    const auto fetched_before = state().snapshot.catalog_fetched_at;
    // Comes after the optional first refresh, so that its request is not counted among this row's
    // fetches.
    peer.clear_requests();
    for (const auto& reply : c.replies) peer.script(kPrefix, reply);
    // Virtual time has to move, or the new fetch time could equal the old one and the check for a
    // changed value would fail.
    clock->advance(2s);
    auto refreshed = run(sync->refresh_catalog(*app, scope()));
    auto s = state();
    auto seen = peer.requests_to(kPrefix);
    ASSERT_EQ(seen.size(), c.fetches);
    EXPECT_EQ(seen.front().headers.contains("if-none-match"), c.tagged);
    if (seen.size() > 1) { EXPECT_FALSE(seen.back().headers.contains("if-none-match")); }
    EXPECT_FALSE(s.snapshot.catalog_refreshing);
    EXPECT_EQ(s.snapshot.service, c.service);
    ASSERT_TRUE(s.catalog_refresh_due_at.has_value());
    // The next refresh is a full period away after a failure too, so a service that refuses is not
    // asked again at once.
    EXPECT_EQ(*s.catalog_refresh_due_at, clock->steady_now() + kCatalogRefreshPeriod);
    if (c.error) {
      ASSERT_FALSE(refreshed.has_value());
      EXPECT_EQ(refreshed.error().code, *c.error);
      ASSERT_TRUE(s.snapshot.last_error.has_value());
      EXPECT_EQ(s.snapshot.last_error->code, *c.error);
      // A failed refresh must not count as the first reconcile, since uploads wait for that.
      EXPECT_EQ(s.snapshot.first_catalog_reconciled, false);
    } else {
      ASSERT_TRUE(refreshed.has_value()) << refreshed.error().code;
      EXPECT_TRUE(s.snapshot.first_catalog_reconciled);
      EXPECT_FALSE(s.snapshot.last_error.has_value());
      ASSERT_EQ(s.snapshot.catalog.size(), 1u);
      EXPECT_EQ(s.snapshot.catalog_etag, peer.catalog_etag(kLocation));
      EXPECT_NE(s.snapshot.catalog_fetched_at, fetched_before);
      ASSERT_TRUE(s.cached_catalog.has_value());
      // The stored copy and the published list have to agree, because the next refresh may be
      // answered with a 304 and then rests on the stored one.
      EXPECT_EQ(s.cached_catalog->experiences, s.snapshot.catalog);
    }
  }
}

TEST_F(SyncRefresh, StorageFailureKeepsServiceAndCatalog) {
  ASSERT_TRUE(refresh().has_value());
  const auto before = state();
  // The cache file cannot be replaced by a directory's rename.
  std::filesystem::remove(catalog_file());
  // The inner entry makes the target a directory that is not empty, so putting a file in its place
  // fails whatever rights the test runs with.
  std::filesystem::create_directories(catalog_file() / "x");
  auto refreshed = run(sync->refresh_catalog(*app, scope()));
  ASSERT_FALSE(refreshed.has_value());
  auto s = state();
  // The cloud did answer, so the service still counts as available although the refresh as a whole
  // failed. The error has no status because it comes from the disk and not from a reply.
  EXPECT_EQ(s.snapshot.service, SyncService::available);
  ASSERT_TRUE(s.snapshot.last_error.has_value());
  EXPECT_EQ(s.snapshot.last_error->code, refreshed.error().code);
  EXPECT_FALSE(s.snapshot.last_error->status.has_value());
  EXPECT_FALSE(s.snapshot.catalog_refreshing);
  EXPECT_EQ(s.snapshot.catalog_fetched_at, before.snapshot.catalog_fetched_at);
}

TEST_F(SyncRefresh, MalformedCacheStartsWithoutOne) {
  // The text is cut short and has a number as its tag. Such a cache may cost one full fetch but
  // must not stop the scope from being prepared.
  std::filesystem::create_directories(catalog_file().parent_path());
  { std::ofstream(catalog_file()) << "{\"format_version\": 1, \"etag\": 7"; }
  ASSERT_TRUE(run(sync->prepare_scope(*app, scope())));
  EXPECT_FALSE(state().cached_catalog.has_value());
  peer.clear_requests();
  ASSERT_TRUE(refresh().has_value());
  // A tag without its catalog would invite a 304 that nothing could be built from.
  EXPECT_FALSE(peer.requests_to(kPrefix).front().headers.contains("if-none-match"));
}

// --- the drain --------------------------------------------------------------------------------

class SyncDrain : public SyncFixture {};

TEST_F(SyncDrain, SixExperiencesAtMostFourInFlight) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 6; ++i) ids.push_back(uuid(i));
  for (const auto& id : ids) create(id);
  ASSERT_TRUE(refresh().has_value());  // nothing to upload before the first reconcile? all uploaded here
  // Everything went up in the reconciled cycle; make six more pending revisions and hold them.
  for (const auto& id : ids) {
    // A save has to name the content hash it was based on, so the record is read again after the
    // first upload.
    auto record = local(id);
    es::ExperienceContentPatch patch;
    patch.name = "Changed";
    auto saved = run(es::save_local_experience(handle(), id, record.sync.content_hash, patch,
                                               es::ExperienceSaveReason::editor_exit, false, {}));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // A held reply keeps its upload open, which makes the number in flight something the test can
    // count.
    peer.script(upload_path(id), CloudReply::held());
  }
  // Runs in the background because it cannot end before the test releases the replies.
  auto running = start_task(sync->run_sync_cycle(*app, scope(), {true, false, false}));
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& id : ids) n += peer.held_count(upload_path(id));
    return n;
  };
  ASSERT_TRUE(eventually([&] { return held() == 4; }));
  // Four have been reached; this real pause gives a fifth upload the time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(held(), 4u);
  // Each finished upload lets the next experience start; never more than four wait at once.
  std::size_t most = 0;
  // Releases go in id order, which works as long as the next id is among the four in flight. If
  // the drain began with others, no slot would come free and the wait would time out.
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] {
      most = std::max(most, held());
      return peer.held_count(upload_path(id)) == 1;
    })) << id;
    peer.release(upload_path(id));
  }
  EXPECT_LE(most, 4u);
  // The bounded wait comes before get(), which would hang the test if the cycle were stuck.
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(running.get().has_value());
  for (const auto& id : ids) {
    EXPECT_EQ(pending(id), 0u) << id;
    // A missing head becomes a null value with no name, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(peer.experience_head(kLocation, id).value_or(json())["name"], "Changed") << id;
  }
}

// The upload moved the head after the catalog was fetched, so the catalog is known to be out of
// date. The new head is kept aside, the tag is dropped from both the snapshot and the cache, and a
// refresh falls due at once.
TEST_F(SyncDrain, AdvancedHeadIsKnownUntilTheNextRefresh) {
  ASSERT_TRUE(refresh().has_value());
  const std::string id = uuid(1);
  create(id);
  ASSERT_TRUE(cycle().has_value());
  auto s = state();
  EXPECT_EQ(pending(id), 0u);
  ASSERT_TRUE(s.advanced_heads.contains(id));
  EXPECT_EQ(s.advanced_heads[id].revision_id, peer.experience_head(kLocation, id).value()["current_revision_id"]);
  EXPECT_FALSE(s.snapshot.catalog_etag.has_value());
  EXPECT_FALSE(s.cached_catalog->etag.has_value());
  // Exact equality works because virtual time has not moved since the upload.
  EXPECT_EQ(s.catalog_refresh_due_at, clock->steady_now());
  EXPECT_EQ(s.snapshot.service, SyncService::available);
  EXPECT_EQ(local(id).sync.base_cloud_revision_id, s.advanced_heads[id].revision_id);
  // Without any flag the cycle still refreshes, and the fetched catalog then replaces the head
  // kept aside.
  ASSERT_TRUE(cycle({false, false, false}).has_value());  // the refresh is due
  EXPECT_TRUE(state().advanced_heads.empty());
}

TEST_F(SyncDrain, BackupOnlyLeavesTheHeadAlone) {
  const std::string id = uuid(1);
  create(id);
  // Someone else's head is there first: this lineage's upload is a backup only.
  peer.put_experience_revision(kLocation, cloud_revision(id, uuid(50), std::nullopt, "Theirs"));
  ASSERT_TRUE(refresh().has_value());
  auto s = state();
  EXPECT_EQ(pending(id), 0u);
  // No head was moved, so the catalog is still right and its tag is kept.
  EXPECT_TRUE(s.advanced_heads.empty());
  EXPECT_TRUE(s.snapshot.catalog_etag.has_value());
  auto record = local(id);
  EXPECT_EQ(record.sync.known_cloud_head_revision_id, uuid(50));
  // The local lineage does not descend from the foreign head, so it gets no base. That its content
  // is in the cloud is recorded separately, as the last backed-up revision.
  EXPECT_FALSE(record.sync.base_cloud_revision_id.has_value());
  EXPECT_TRUE(record.sync.last_backed_up_revision_id.has_value());
}

TEST_F(SyncDrain, RetryableFailuresBackOffWithJitter) {
  ASSERT_TRUE(refresh().has_value());
  const std::string id = uuid(1);
  create(id);
  // The stored count starts at 0 for the first failure. The limits are 0.8 and 1.2 times the base:
  // 1 s gives 800 to 1200 ms, and 2 s gives 1600 to 2400 ms. In the last two steps Retry-After
  // outweighs the jittered base, so both limits are the same.
  struct Step {
    CloudReply reply;
    std::uint64_t failures;
    Duration low, high;
  };
  const std::vector<Step> steps = {
      {CloudReply::error(409, "experience_storage_unavailable"), 0, 800ms, 1200ms},
      {CloudReply::error(409, "experience_storage_unavailable"), 1, 1600ms, 2400ms},
      {CloudReply::error(409, "experience_storage_unavailable", "300"), 2, 300s, 300s},
      {CloudReply::error(409, "experience_storage_unavailable", "18446744073709551615"), 3,
       std::chrono::hours(24), std::chrono::hours(24)},
  };
  for (const auto& step : steps) {
    peer.script(upload_path(id), step.reply);
    ASSERT_TRUE(cycle({true, false, false}).has_value());
    auto s = state();
    ASSERT_TRUE(s.upload_backoff.contains(id));
    const auto& backoff = s.upload_backoff[id];
    EXPECT_EQ(backoff.failures, step.failures);
    const Duration wait = backoff.retry_at - clock->steady_now();
    EXPECT_GE(wait, step.low);
    EXPECT_LE(wait, step.high);
    EXPECT_EQ(s.snapshot.service, SyncService::unavailable);
    EXPECT_EQ(s.snapshot.last_error.value_or(ExperienceCloudError{}).code, "experience_storage_unavailable");
    EXPECT_EQ(s.experience_errors[id].code, "experience_storage_unavailable");
    // A retryable failure leaves the revision in the queue; only a refusal takes it out.
    EXPECT_EQ(pending(id), 1u);
    // Not yet due: a requested cycle leaves it out.
    const auto uploads = requests_to("POST", upload_path(id));
    ASSERT_TRUE(cycle({true, false, false}).has_value());
    EXPECT_EQ(requests_to("POST", upload_path(id)), uploads);
    // Advances by exactly the remaining wait, so the next pass also shows that an upload is due at
    // the retry time itself and not just after it.
    clock->advance(wait);
  }
  // Due again: the upload goes through and clears what the failures left.
  ASSERT_TRUE(cycle({false, false, false}).has_value());
  auto s = state();
  EXPECT_EQ(pending(id), 0u);
  EXPECT_FALSE(s.upload_backoff.contains(id));
  EXPECT_FALSE(s.experience_errors.contains(id));
  EXPECT_EQ(s.snapshot.service, SyncService::available);
  EXPECT_FALSE(s.snapshot.last_error.has_value());
}

TEST_F(SyncDrain, ResetBackoffMakesEveryExperienceEligible) {
  ASSERT_TRUE(refresh().has_value());
  const std::string id = uuid(1);
  create(id);
  peer.script(upload_path(id), CloudReply::error(409, "experience_storage_unavailable", "300"));
  ASSERT_TRUE(cycle().has_value());
  ASSERT_EQ(pending(id), 1u);
  // The clock has not moved and 300 seconds are still to wait; the third flag alone makes the
  // upload possible.
  ASSERT_TRUE(cycle({true, false, true}).has_value());
  EXPECT_EQ(pending(id), 0u);
}

TEST_F(SyncDrain, RefusalQuarantinesTheRevisionAndItsDescendants) {
  ASSERT_TRUE(refresh().has_value());
  const std::string id = uuid(1);
  auto record = create(id);
  // Each save builds on the one before, so the queue becomes a chain: the creation, "Second" and
  // "Third".
  for (const char* name : {"Second", "Third"}) {
    es::ExperienceContentPatch patch;
    patch.name = name;
    auto saved = run(es::save_local_experience(handle(), id, local(id).sync.content_hash, patch,
                                               es::ExperienceSaveReason::editor_exit, false, {}));
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  ASSERT_EQ(pending(id), 3u);
  // Just one refusal is scripted. The single POST checked below shows that the two descendants
  // left the queue without being sent.
  peer.script(upload_path(id), CloudReply::error(400, "invalid_revision"));
  ASSERT_TRUE(cycle().has_value());
  EXPECT_EQ(pending(id), 0u);
  EXPECT_EQ(requests_to("POST", upload_path(id)), 1u);
  auto s = state();
  EXPECT_EQ(s.experience_errors[id].code, "invalid_revision");
  EXPECT_EQ(s.experience_errors[id].status, 400);
  // A refusal leaves no retry time: the same revision would be refused again.
  EXPECT_FALSE(s.upload_backoff.contains(id));
  EXPECT_TRUE(std::filesystem::exists(location_dir() / "experiences" / id / "quarantine"));
}

TEST_F(SyncDrain, NothingBeforeTheFirstReconcile) {
  const std::string id = uuid(1);
  create(id);
  // The catalog fetch fails, so the cycle ends before the drain. Until the cloud's heads are
  // known, the revision stays queued and no upload is sent.
  peer.script(kPrefix, CloudReply::error(409, "experience_storage_unavailable"));
  EXPECT_FALSE(cycle({true, true, false}).has_value());
  EXPECT_EQ(pending(id), 1u);
  EXPECT_EQ(requests_to("POST", upload_path(id)), 0u);
}

// --- completion of journalled actions ---------------------------------------------------------

class SyncRecovery : public SyncFixture {
 protected:
  // Not constant: the table tests give each case an id of its own.
  std::string id = uuid(1);
  std::string backed_up;   // the first upload, the cloud's head before the action
  std::string resolution;  // the promoted revision
  // An experience backed up once, a promotion that reached the cloud, and the journal naming it.
  void journalled(const std::string& name = "Restored") {
    // The order matters. The upload has to come first, because its head is the parent of the
    // resolution; the resolution is then placed straight in the cloud, so the local store knows of
    // it only through the journal.
    create(id);
    ASSERT_TRUE(refresh().has_value());
    backed_up = peer.experience_head(kLocation, id).value()["current_revision_id"];
    resolution = es::new_uuid_v4();
    peer.put_experience_revision(kLocation, cloud_revision(id, resolution, backed_up, name));
    write_journal(local(id).sync.content_hash);
  }
  // Takes the hash as a parameter so that a test can plant one that does not match the local copy.
  // Called again, it puts a new journal in place for the same experience.
  void write_journal(const std::string& expected_local_hash) {
    es::CloudActionJournal j;
    j.experience_id = id;
    j.resolution_revision_id = resolution;
    j.source_revision_id = backed_up;
    j.expected_current_revision_id = backed_up;
    j.expected_local_content_hash = expected_local_hash;
    j.source_device_id = app::core_test::kTestControllerId;
    j.kind = RevisionKind::restore;
    j.created_at = "2026-01-01T00:00:00Z";
    auto written = run(es::record_cloud_action(handle(), es::request_scope_of(scope()), j));
    ASSERT_TRUE(written.has_value()) << written.error();
  }
};

TEST_F(SyncRecovery, FixturesAndOutcomes) {
  // The arrange step runs after journalled() and spoils one condition. A journal may be completed
  // only if the cloud's head is the resolution, the local copy has the expected hash and the
  // answer is about the right experience; otherwise it stays for a later attempt.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool adopted;
    bool journal_left;
  };
  const std::vector<Case> cases = {
      {"head is the resolution", [] {}, true, false},
      {"local changed", [this] { write_journal("sha256:another"); }, false, true},
      {"head moved on",
       [this] {
         // The new revision has the resolution as its parent, so the promotion did succeed but is
         // no longer the head.
         peer.put_experience_revision(kLocation, cloud_revision(id, es::new_uuid_v4(), resolution, "Later"));
       },
       false, true},
      {"no cached catalog",
       [this] {
         // Deleting the file is not enough, since the manager has the catalog in memory; preparing
         // the scope again makes it forget that copy.
         std::filesystem::remove(catalog_file());
         ASSERT_TRUE(run(sync->prepare_scope(*app, scope())));
       },
       false, true},
      {"wrong experience answered",
       [this] {
         // A real answer in which only the experience id is wrong, so nothing but the check of
         // that id can reject it.
         json other = peer.experience_revision(kLocation, id, resolution).value();
         other["metadata"]["experience_id"] = uuid(2);
         peer.script(head_path(id), CloudReply::raw(200, other.dump()));
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the table is the index, so the five rows use uuid(100) to
    // uuid(104). They share one store and one cloud, and journals left by earlier rows are still
    // there.
    id = uuid(static_cast<int>(&c - cases.data()) + 100);
    journalled();
    c.arrange();
    const bool refresh_first = std::string(c.name) != "no cached catalog";
    if (refresh_first) {
      // The catalog learns the head, then the same cycle completes what it can.
      ASSERT_TRUE(refresh().has_value());
    } else {
      // Calls the completion step directly, because a refresh would fetch the very catalog this
      // row has removed.
      ASSERT_TRUE(run(sync->import_cloud_revision(*app, scope())).has_value());
    }
    const auto replaced = events(kRecordReplacedEvent);
    bool announced = false;
    // The list still holds the events of earlier rows, so only those that name this experience
    // count.
    for (const auto& e : replaced) announced = announced || e["experience_id"] == id;
    EXPECT_EQ(announced, c.adopted);
    EXPECT_EQ(journal(id).has_value(), c.journal_left);
    auto record = local(id);
    EXPECT_EQ(record.content.name, c.adopted ? "Restored" : "Demo");
    // The base moves together with the content: an action that was not completed must change
    // neither.
    EXPECT_EQ(record.sync.base_cloud_revision_id == resolution, c.adopted);
    EXPECT_EQ(record.experience_id, id);
  }
}

TEST_F(SyncRecovery, RecordReplacedPayload) {
  journalled();
  ASSERT_TRUE(refresh().has_value());
  auto raw = shell.events_named(kRecordReplacedEvent);
  ASSERT_EQ(raw.size(), 1u);
  const auto record = local(id);
  // Compared as text, which fixes the key order and rules out extra fields.
  EXPECT_EQ(raw[0].second, R"({"experience_id":")" + id + R"(","content_hash":")" + record.sync.content_hash +
                               R"(","scope_generation":)" + std::to_string(scope().generation) + "}");
}

TEST_F(SyncRecovery, MalformedJournalIsSkippedAndKept) {
  journalled();
  // Overwrites the journal in place. One unreadable file must not fail the whole cycle, nor may it
  // be deleted, since it is the record of an unfinished action.
  const auto path = location_dir() / "experiences" / id / "cloud-action.json";
  { std::ofstream(path) << "{not json"; }
  ASSERT_TRUE(refresh().has_value());
  EXPECT_TRUE(events(kRecordReplacedEvent).empty());
  EXPECT_EQ(local(id).content.name, "Demo");
  // Looks at the path, because journal() would answer nullopt for a broken file as well as for a
  // missing one.
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SyncRecovery, AdoptionAlreadyDoneOnlyRemovesTheJournal) {
  journalled();
  ASSERT_TRUE(refresh().has_value());
  ASSERT_FALSE(journal(id).has_value());
  // Stopped between the adoption and the removal: the journal came back.
  write_journal("sha256:the-hash-before-the-restore");
  peer.clear_requests();
  ASSERT_TRUE(refresh().has_value());
  EXPECT_FALSE(journal(id).has_value());
  // The local record is proof enough, so the head is not downloaded again.
  EXPECT_EQ(requests_to("GET", head_path(id)), 0u);
  // One event from the real adoption and one from this completion: the replacement is announced
  // again, since a stop in between may have swallowed the first.
  EXPECT_EQ(events(kRecordReplacedEvent).size(), 2u);
  EXPECT_EQ(local(id).content.name, "Restored");
}

// --- promote and adopt ------------------------------------------------------------------------

class SyncPromotion : public SyncRecovery {
 protected:
  // Backed up twice: the first revision is the one to restore, the second the reviewed head.
  void two_heads() {
    // Afterwards backed_up is still the first revision, while head_now() gives the second.
    create(id);
    ASSERT_TRUE(refresh().has_value());
    backed_up = peer.experience_head(kLocation, id).value()["current_revision_id"];
    es::ExperienceContentPatch patch;
    patch.name = "Second";
    auto saved = run(es::save_local_experience(handle(), id, local(id).sync.content_hash, patch,
                                               es::ExperienceSaveReason::editor_exit, false, {}));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_TRUE(cycle().has_value());
  }
  std::string head_now() { return peer.experience_head(kLocation, id).value()["current_revision_id"]; }
  CloudActionRequest restore_request(std::string expected_current) {
    // The local hash is read at the time of the call, so an edit made later makes the request out
    // of date.
    return CloudActionRequest{id, backed_up, std::move(expected_current), local(id).sync.content_hash,
                              RevisionKind::restore};
  }
  std::expected<CloudActionJournal, ExperienceCloudError> begin(CloudActionRequest request) {
    // Holds the action lock for the whole of begin_cloud_action and lets it go on return.
    AsyncMutex lock = run(sync->lock_cloud_action(id));
    auto guard = run(lock.lock());
    return run(sync->begin_cloud_action(*app, scope(), std::move(request)));
  }
};

TEST_F(SyncPromotion, RestoreAfterALostAnswerUsesTheSameResolution) {
  two_heads();
  auto journal_made = begin(restore_request(head_now()));
  ASSERT_TRUE(journal_made.has_value()) << journal_made.error().code;
  // The same action again finds the stored journal.
  auto again = begin(restore_request(head_now()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->resolution_revision_id, journal_made->resolution_revision_id);
  // Differs from the stored action in the local hash alone, and that is enough to make it another
  // action. It is turned away and the stored journal stays.
  auto other = begin(CloudActionRequest{id, backed_up, head_now(), "sha256:x", RevisionKind::restore});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "cloud_action_pending");
  EXPECT_FALSE(other.error().status.has_value());

  // The cloud makes the change but the answer is lost, so the client cannot tell whether it
  // happened. The journal has to survive this, because it names the resolution to look for.
  peer.script(promote_path(id), CloudReply::applied_then_dropped());
  auto lost = run(sync->promote_and_adopt(*app, scope(), *journal_made));
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(journal(id).has_value());
  EXPECT_EQ(head_now(), journal_made->resolution_revision_id);
  // The dropped answer sent the session offline; a new sign-in brings it back.
  call("auth_logout");
  login_quiet();

  auto done = run(sync->promote_and_adopt(*app, scope(), *journal_made));
  ASSERT_TRUE(done.has_value()) << done.error().code;
  // Counts both calls: the second finds the resolution already at the head and goes on to the
  // adoption without promoting again.
  EXPECT_EQ(requests_to("POST", promote_path(id)), 1u);
  EXPECT_FALSE(journal(id).has_value());
  EXPECT_EQ(done->record.content.name, "Demo");
  EXPECT_EQ(done->record.sync.base_cloud_revision_id, journal_made->resolution_revision_id);
  EXPECT_EQ(done->head.current_revision_id, journal_made->resolution_revision_id);
  EXPECT_EQ(done->head.experience_id, id);
}

TEST_F(SyncPromotion, OutcomesThatEndTheAction) {
  struct Case {
    const char* name;
    bool reviewed_is_stale;
    bool local_changed;
    std::string code;
    bool journal_left;
    std::size_t promotions;
  };
  // In the first row the request expects the first revision while the head is the second, so the
  // cloud is asked once, refuses, and the journal goes. In the second row the changed copy is
  // noticed before any promotion is sent, and the journal stays.
  const std::vector<Case> cases = {
      {"the cloud refuses a moved head", true, false, "current_head_changed", false, 1},
      {"the local copy changed", false, true, "local_version_changed", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id = uuid(static_cast<int>(&c - cases.data()) + 200);
    two_heads();
    CloudActionRequest request = restore_request(c.reviewed_is_stale ? backed_up : head_now());
    request.kind = RevisionKind::resolution;
    auto made = begin(request);
    ASSERT_TRUE(made.has_value());
    if (c.local_changed) {
      // Edited after the journal was written, so the hash stored there is the old one.
      es::ExperienceContentPatch patch;
      patch.name = "Edited meanwhile";
      ASSERT_TRUE(run(es::save_local_experience(handle(), id, local(id).sync.content_hash, patch,
                                                es::ExperienceSaveReason::editor_exit, false, {}))
                      .has_value());
    }
    // Clears the uploads of the preparation, so that the count covers this call alone.
    peer.clear_requests();
    auto result = run(sync->promote_and_adopt(*app, scope(), *made));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    if (c.code == "current_head_changed") { EXPECT_EQ(result.error().status, 409); }
    EXPECT_EQ(journal(id).has_value(), c.journal_left);
    EXPECT_EQ(requests_to("POST", promote_path(id)), c.promotions);
  }
}

// --- locks and head updates -------------------------------------------------------------------

class SyncLocks : public SyncFixture {};

TEST_F(SyncLocks, TwoActionsOnOneExperienceSerialise) {
  // Two requests for one id have to give handles to the same mutex, or the second action would not
  // wait. Another id gets a lock of its own.
  AsyncMutex first = run(sync->lock_cloud_action(uuid(1)));
  AsyncMutex same = run(sync->lock_cloud_action(uuid(1)));
  AsyncMutex other = run(sync->lock_cloud_action(uuid(2)));
  auto held = run(first.lock());
  auto waiting = start_task([](AsyncMutex m) -> Task<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  }(same));
  // Taken while the first lock is held: actions on different experiences do not block each other.
  EXPECT_TRUE(other.try_lock().has_value());
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(SyncLocks, HeadUpdateWaitsForARunningCycle) {
  ASSERT_TRUE(refresh().has_value());
  // The held catalog reply keeps the cycle, and with it the cycle's lock, open for as long as the
  // test needs.
  peer.script(kPrefix, CloudReply::held());
  auto running = start_task(sync->run_sync_cycle(*app, scope(), {true, true, false}));
  ASSERT_TRUE(eventually([&] { return peer.held_count(kPrefix) == 1; }));
  ExperienceHeadSummary head;
  head.experience_id = uuid(5);
  head.current_revision_id = uuid(55);
  head.current_content_hash = "h";
  head.name = "From a command";
  auto update = start_task(sync->record_cloud_head(*app, scope(), head));
  // Were the update let in now, the catalog still on its way would replace the entry it adds.
  EXPECT_EQ(update.wait_for(100ms), std::future_status::timeout);
  peer.release(kPrefix);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(update.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(update.get().has_value());
  auto s = state();
  ASSERT_TRUE(s.cached_catalog.has_value());
  // The simulated cloud has no such experience, so the entry can come only from the update,
  // written after the fetched catalog.
  EXPECT_EQ(s.cached_catalog->experiences.back(), head);
  EXPECT_EQ(s.snapshot.catalog.back(), head);
  // As after an upload that moves the head: the tag no longer fits the changed list, and a refresh
  // is due at once.
  EXPECT_FALSE(s.snapshot.catalog_etag.has_value());
  EXPECT_EQ(s.catalog_refresh_due_at, clock->steady_now());
}

// --- the worker -------------------------------------------------------------------------------

class SyncWorker : public SyncFixture {
 protected:
  SyncWorker() { with_worker = true; }
};

TEST_F(SyncWorker, StartsRefreshingAtOnceAndStopsClean) {
  // The worker runs by itself, so the test can only poll for its first result.
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  EXPECT_TRUE(run(sync->worker_running()));
  std::this_thread::sleep_for(200ms);  // the sign-in's own wake may still run a cycle
  const auto fetches = peer.requests_to(kPrefix).size();
  EXPECT_GE(fetches, 1u);
  // A second start for the same scope keeps the worker and its state.
  run(sync->start_for_scope(*app));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(state().snapshot.first_catalog_reconciled);
  // An unchanged count shows that the second start neither restarted the worker nor fetched again.
  EXPECT_EQ(peer.requests_to(kPrefix).size(), fetches);

  run(sync->stop_and_reset());
  EXPECT_FALSE(run(sync->worker_running()));
  auto s = state();
  EXPECT_FALSE(s.snapshot.scope_generation.has_value());
  EXPECT_FALSE(s.cached_catalog.has_value());
  // A wake after the stop must not bring the worker back; the request count stays as it was.
  run(sync->wake_sync_worker(true, true));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer.requests_to(kPrefix).size(), fetches);
}

TEST_F(SyncWorker, FiveWakesDuringACycleGiveAtMostFourMore) {
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  std::this_thread::sleep_for(200ms);
  peer.script(kPrefix, CloudReply::held());
  run(sync->wake_sync_worker(true, false));
  ASSERT_TRUE(eventually([&] { return peer.held_count(kPrefix) == 1; }));
  // Read while the reply is held, so events sent before that point are left out of the count.
  const auto before = shell.events_named(kCloudStateEvent).size();
  for (int i = 0; i < 5; ++i) run(sync->wake_sync_worker(false, false));
  peer.release(kPrefix);
  // The held cycle ends with one event; each further requested cycle with one more.
  ASSERT_TRUE(eventually([&] { return shell.events_named(kCloudStateEvent).size() >= before + 5; }));
  std::this_thread::sleep_for(200ms);
  // One event for the held cycle and four for later ones make five, so one of the five wakes was
  // merged. Waiting for at least five and then pausing lets a surplus event show up before the
  // exact check.
  EXPECT_EQ(shell.events_named(kCloudStateEvent).size(), before + 5);
}

// The waits a wake beats answer rather than throw, and so does every wait at the stop.
TEST_F(SyncWorker, AWakeAndTheStopThrowNothing) {
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  std::this_thread::sleep_for(200ms);  // the sign-in's own wake may still run a cycle
  const auto events = shell.events_named(kCloudStateEvent).size();
  // Read once the worker has settled, so that exceptions during the sign-in do not count; the
  // wake, its cycle and the stop all fall inside the measured span.
  const auto before = bench::exceptions_thrown();
  run(sync->wake_sync_worker(false, false));
  ASSERT_TRUE(eventually([&] { return shell.events_named(kCloudStateEvent).size() >= events + 1; }));
  run(sync->stop_and_reset());
  EXPECT_FALSE(run(sync->worker_running()));
  EXPECT_EQ(bench::exceptions_thrown() - before, 0u);
}

TEST_F(SyncWorker, LocalChangeIsUploadedAndSignOutDuringUploadLeavesNothingOpen) {
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  const std::string id = uuid(1);
  // Held so that the sign-out is certain to arrive while the upload is still open.
  peer.script(upload_path(id), CloudReply::held());
  create(id);  // the store asks for a cycle itself
  ASSERT_TRUE(eventually([&] { return peer.held_count(upload_path(id)) == 1; }));
  call("auth_logout");
  EXPECT_FALSE(run(sync->worker_running()));
  EXPECT_FALSE(state().snapshot.scope_generation.has_value());
  // The locks live longer than the sign-out, so one left held by the cancelled upload would block
  // the next action on this experience.
  AsyncMutex action = run(sync->lock_cloud_action(id));
  EXPECT_TRUE(action.try_lock().has_value());
  // Released only after these checks, so they cannot pass merely because the upload ended in the
  // normal way.
  peer.release(upload_path(id));
  // The cycle lock is free: a head update gets as far as the scope check.
  auto update = run(sync->record_cloud_head(*app, storage::StorageScope{}, ExperienceHeadSummary{}));
  // The empty scope is refused, but that an answer comes at all is the point: with the cycle lock
  // still held, the call would never return.
  EXPECT_FALSE(update.has_value());
}

TEST_F(SyncWorker, LocalChangeReachesTheCloud) {
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  const std::string id = uuid(3);
  create(id, "Fresh");
  ASSERT_TRUE(eventually([&] { return peer.experience_head(kLocation, id).has_value(); }));
  EXPECT_EQ(peer.experience_head(kLocation, id).value()["name"], "Fresh");
  // Waited for separately, because the cloud has the new head before the local store takes the
  // revision off its queue.
  ASSERT_TRUE(eventually([&] { return pending(id) == 0; }));
}

TEST_F(SyncWorker, NextTickAfterAnAdvancedUploadRefreshesTheCatalog) {
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).snapshot.first_catalog_reconciled; }));
  const std::string id = uuid(4);
  create(id, "Fresh");  // the store's wake runs the upload
  ASSERT_TRUE(eventually([&] { return run(sync->state_copy()).advanced_heads.contains(id); }));
  const auto head = peer.experience_head(kLocation, id).value()["current_revision_id"].get<std::string>();
  // Requires the current revision as well as the id, so an outdated entry for the same experience
  // does not pass.
  const auto in_catalog = [&] {
    for (const auto& entry : run(sync->state_copy()).snapshot.catalog)
      if (entry.experience_id == id) return entry.current_revision_id == head;
    return false;
  };
  EXPECT_FALSE(in_catalog());
  // No wake and no command: the worker's next tick, well before the minute of a regular refresh.
  std::this_thread::sleep_for(200ms);
  // One second of virtual time is enough, because the upload made the refresh due at once.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return in_catalog(); }, 5000ms));
  // With the head in the catalog, the copy kept aside has served its purpose and must be gone.
  EXPECT_TRUE(run(sync->state_copy()).advanced_heads.empty());
}

}  // namespace
}  // namespace corvane::sync::sync_test
