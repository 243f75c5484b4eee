// The store's cloud side on fixture trees: the journal, the catalog cache, adoption,
// protective checkpoints, acknowledgement, superseding, quarantine and the local facts.
#include "experience_storage/cloud_bodies.hpp"

#include "diagnostics/log_capture.hpp"
#include "experience_storage/store_core.hpp"
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

// Ids in the canonical lowercase form. kB is a second experience beside the fixture's kA; kR1 and
// kR2 serve as revision ids.
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kR1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kR2 = "22222222-2222-4222-8222-222222222222";

// Every test starts with an empty store and calls the operations through run(), which supplies the
// context. What an operation did is then judged from the files on disk, the statuses that reached
// host.events and the captured log. files can be told to fail a named file operation, which is how
// a stop between two steps is produced.
class CloudBodiesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    make_empty_store();
  }
  // Built from the scope that is valid at the moment of the call, so operations accept it. Tests
  // that want a refusal change the copy.
  RequestScope request() const { return request_scope_of(scope()); }

  // Only the resolution id and the time vary between journals. The resolution id decides whether a
  // second recording replaces the first or is refused; the time shows which of two recordings is
  // on disk.
  CloudActionJournal journal(std::string resolution, std::string created = "2025-01-01T00:00:00Z") const {
    CloudActionJournal j;
    j.experience_id = kA;
    j.resolution_revision_id = std::move(resolution);
    j.source_revision_id = kR1;
    j.expected_current_revision_id = kR1;
    j.expected_local_content_hash = "h";
    j.source_device_id = "Controller-x";
    j.created_at = std::move(created);
    return j;
  }
  fs::path journal_path() const { return paths(kA).directory / "cloud-action.json"; }
  fs::path catalog_path() const { return experiences() / "cloud-catalog.json"; }

  // The hash is taken before the content is moved away in the last assignment; the other order
  // would hash a moved-from value. The revision therefore agrees with its own hash unless a test
  // alters it.
  CloudRevision cloud_revision(std::string id, ExperienceContent content, std::string revision = kR1) const {
    CloudRevision r;
    r.revision_id = std::move(revision);
    r.experience_id = std::move(id);
    r.content_hash = content_hash(content);
    r.client_edited_at = "2025-02-01T12:00:00+01:00";
    r.server_received_at = "2025-02-01T11:00:05.500Z";
    r.editor = ReportedActor{std::string("user-9"), std::string("Bea")};
    r.content = std::move(content);
    return r;
  }

  // A catalog entry for the current head of an experience. The ids and the hash are what the tests
  // vary; name, time and actor stay the same.
  ExperienceHeadSummary head(std::string id, std::string revision, std::string hash) const {
    ExperienceHeadSummary h;
    h.experience_id = std::move(id);
    h.current_revision_id = std::move(revision);
    h.current_content_hash = std::move(hash);
    h.name = "Escape";
    h.modified_at = "2025-01-01T00:00:00Z";
    h.advanced_by = AuthenticatedActor{"u", "U"};
    return h;
  }

  // A record with its import queued, as a create leaves it.
  LocalExperienceRecord created(const std::string& id = kA, ExperienceContent content = sample_content()) {
    auto r = run([&](OperationContext& ctx) { return create_local_experience(ctx, id, content); });
    EXPECT_TRUE(r) << r.error();
    // Reads the record back from disk, so a test compares against what was really written and not
    // against the operation's return value.
    return *read_json_file<LocalExperienceRecord>(files, paths(id).current);
  }
  LocalExperienceRecord stored(const std::string& id = kA) {
    return *read_json_file<LocalExperienceRecord>(files, paths(id).current);
  }
  // Needs a record whose latest revision still lies in "pending". After an acknowledgement or a
  // move there is no file to read, so a test has to call it before that.
  ExperienceRevision pending_of(const LocalExperienceRecord& record) {
    return *read_json_file<ExperienceRevision>(
        files, paths(record.experience_id).pending / (*record.local.latest_local_revision_id + ".json"));
  }
};

// --- journal -----------------------------------------------------------------------------------

TEST_F(CloudBodiesTest, JournalFollowsItsStateTable) {
  enum class Act { record, complete };
  struct Step {
    Act act;
    std::string resolution;
    std::string created;
    std::string expected_error;  // empty: success
    bool file_after;
  };
  // The steps share one file, and each starts from what the one before left. Recording again under
  // kR1 rewrites the journal, kR2 is refused while kR1 is open, and only a completion naming kR1
  // deletes it. Completing with no journal succeeds, so a completion can be repeated.
  const std::vector<Step> steps = {
      {Act::complete, kR1, "", "", false},                                 // absent, complete: nothing
      {Act::record, kR1, "2025-01-01T00:00:00Z", "", true},                // absent, record
      {Act::record, kR1, "2025-01-02T00:00:00Z", "", true},                // same resolution: rewritten
      {Act::record, kR2, "2025-01-03T00:00:00Z", "cloud_action_pending", true},
      {Act::complete, kR2, "", "cloud_action_changed", true},
      {Act::complete, kR1, "", "", false},                                 // recorded, complete: deleted
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // A refused step must leave the file byte for byte as it was, so its text is kept for
    // comparison. An absent file counts as empty text.
    const std::string before = fs::exists(journal_path()) ? read_text(journal_path()) : "";
    auto result = s.act == Act::record
                      ? run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), journal(s.resolution, s.created)); })
                      : run([&](OperationContext& ctx) { return complete_cloud_action(ctx, request(), kA, s.resolution); });
    if (s.expected_error.empty()) {
      EXPECT_TRUE(result) << "step " << i << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), s.expected_error) << "step " << i;
      EXPECT_EQ(read_text(journal_path()), before) << "step " << i;
    }
    EXPECT_EQ(fs::exists(journal_path()), s.file_after) << "step " << i;
  }
  // Both recordings under kR1 succeeded; the file held the second time stamp before removal.
  ASSERT_TRUE(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), journal(kR1, "2025-05-05T00:00:00Z")); }));
  auto loaded = run([&](OperationContext& ctx) { return load_cloud_action(ctx, std::string_view(kA)); });
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->created_at, "2025-05-05T00:00:00Z");
  // The file is exactly the serialized record, with nothing left of an earlier journal.
  EXPECT_EQ(read_text(journal_path()), serialize_record(journal(kR1, "2025-05-05T00:00:00Z")));
}

TEST_F(CloudBodiesTest, BadJournalsAreRefusedAndNothingIsWritten) {
  // Refused when recorded: it would block the experience until removed by hand.
  auto foreign = journal(kR1);
  // A well-formed id, but in uppercase. It gets cloud_action_invalid, unlike the id "../x" below,
  // which is no UUID at all and is refused as such.
  foreign.experience_id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  EXPECT_EQ(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), foreign); }).error(),
            "cloud_action_invalid");
  auto newer = journal(kR1);
  newer.format_version = 2;
  EXPECT_EQ(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), newer); }).error(),
            "cloud_action_invalid");
  // Both refusals so far came before a folder was made for the experience.
  EXPECT_FALSE(fs::exists(paths(kA).directory));
  auto bad_id = journal(kR1);
  bad_id.experience_id = "../x";
  EXPECT_EQ(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), bad_id); }).error(),
            "invalid_uuid:../x");

  // Found on disk, they block all three until removed.
  auto all_three = [&] {
    std::vector<std::string> errors;
    errors.push_back(run([&](OperationContext& ctx) { return load_cloud_action(ctx, std::string_view(kA)); }).error());
    errors.push_back(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), journal(kR1)); }).error());
    errors.push_back(run([&](OperationContext& ctx) { return complete_cloud_action(ctx, request(), kA, kR1); }).error());
    return errors;
  };
  // No recording has succeeded yet, so the folder has to be made by hand before a bad journal can
  // be put there.
  fs::create_directories(paths(kA).directory);
  write_text(journal_path(), serialize_record(newer));
  for (const auto& e : all_three()) EXPECT_EQ(e, "cloud_action_invalid");
  // An empty file is malformed JSON, not an absent journal. It blocks the three operations as
  // well, and the error carries the path so that the file can be found.
  write_text(journal_path(), "");
  for (const auto& e : all_three()) EXPECT_TRUE(e.starts_with("malformed_json:" + journal_path().string() + ":")) << e;
  fs::remove(journal_path());
  EXPECT_TRUE(run([&](OperationContext& ctx) { return record_cloud_action(ctx, request(), journal(kR1)); }));

  // A failed deletion keeps the journal.
  files.fail("unlink", "cloud-action.json");
  auto kept = run([&](OperationContext& ctx) { return complete_cloud_action(ctx, request(), kA, kR1); });
  EXPECT_TRUE(kept.error().starts_with("experience_storage_io:remove completed cloud action:" + journal_path().string()));
  EXPECT_TRUE(fs::exists(journal_path()));
}

TEST_F(CloudBodiesTest, AnOlderRequestScopeReadsAndWritesNothing) {
  auto old = request();
  // One generation back is enough for a refusal, although the user is the right one. Further down
  // a request with the right generation is refused because of its user: both have to match.
  old.generation -= 1;
  EXPECT_EQ(run([&](OperationContext& ctx) { return record_cloud_action(ctx, old, journal(kR1)); }).error(), "stale_scope");
  EXPECT_EQ(run([&](OperationContext& ctx) { return complete_cloud_action(ctx, old, kA, kR1); }).error(), "stale_scope");
  EXPECT_EQ(run([&](OperationContext& ctx) { return store_cached_catalog(ctx, old, std::nullopt, {}); }).error(), "stale_scope");
  auto other_user = request();
  other_user.user_id = "user-2";
  EXPECT_EQ(run([&](OperationContext& ctx) { return verify_local_version(ctx, other_user, kA, "h"); }).error(), "stale_scope");
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_FALSE(fs::exists(catalog_path()));
}

// --- catalog cache -----------------------------------------------------------------------------

TEST_F(CloudBodiesTest, CatalogCacheLoadsWhatItCanAndWarnsOnTheRest) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string warning;              // empty: no event
  };
  // A cache that is not there is a normal state and stays silent. An empty file and a version 2
  // file are both unusable, and each gives one warning.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", "Ignoring malformed cloud catalog cache"},
      {R"({"format_version":2,"etag":null,"fetched_at":"2025-01-01T00:00:00Z","experiences":[]})",
       "Ignoring unsupported cloud catalog cache version"},
  };
  for (const auto& c : cases) {
    fs::remove(catalog_path());
    if (c.file) write_text(catalog_path(), *c.file);
    diagnostics::LogCapture log;
    auto loaded = run([](OperationContext& ctx) { return load_cached_catalog(ctx); });
    // An unusable cache is not an error: the call succeeds and returns no catalog.
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    auto events = log.with_event("cloud.load_cached_catalog");
    if (c.warning.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u) << c.warning;
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].target, "tamberlo_lib::experience_storage::cloud");
      // Which detail the event carries depends on the reason: the version that was found, or the
      // parse error.
      if (c.warning.find("version") != std::string::npos) { EXPECT_EQ(events[0].kv()["format_version"], 2); }
      else { EXPECT_TRUE(events[0].kv()["error"].get<std::string>().starts_with("malformed_json:")); }
    }
    // The unusable file is left as it is; loading neither deletes nor repairs it.
    if (c.file) { EXPECT_EQ(read_text(catalog_path()), *c.file); }
  }
}

TEST_F(CloudBodiesTest, StoredCatalogReadsBackInOrder) {
  // With its folder gone, the store has to create it again before it can write the cache.
  fs::remove_all(experiences());
  // The list must come back in the order given, kB before kA, since the last check compares it as
  // a whole.
  const std::vector<ExperienceHeadSummary> entries = {head(kB, kR2, "hb"), head(kA, kR1, "ha")};
  auto stored_catalog = run([&](OperationContext& ctx) { return store_cached_catalog(ctx, request(), std::nullopt, entries); });
  ASSERT_TRUE(stored_catalog) << stored_catalog.error();
  EXPECT_EQ(stored_catalog->fetched_at, "2025-03-04T05:00:00Z");
  // An etag that is not known is written as an explicit null, not left out.
  EXPECT_NE(read_text(catalog_path()).find(R"("etag":null)"), std::string::npos);
  auto loaded = run([](OperationContext& ctx) { return load_cached_catalog(ctx); });
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *stored_catalog);
  EXPECT_EQ((*loaded)->experiences, entries);
}

// --- record reads and quarantine errors --------------------------------------------------------

TEST_F(CloudBodiesTest, RecordReadsNeedCurrentJson) {
  // A folder alone is not an experience: without current.json the read fails, with the path in the
  // error.
  fs::create_directories(paths(kA).directory);
  auto missing = run([](OperationContext& ctx) { return read_local_record(ctx, kA); });
  EXPECT_TRUE(missing.error().starts_with("experience_storage_io:read JSON file:" + paths(kA).current.string() + ":"));
  created();
  // The view is a file of its own beside the record. read_local_record ignores it and still shows
  // the content as not initialized, while read_local_experience lays it over the content, so that
  // x 3, y 4 and zoom 2 appear.
  write_text(paths(kA).view, R"({"format_version":1,"initialized":true,"viewport":{"x":3,"y":4,"zoom":2}})");
  EXPECT_FALSE(run([](OperationContext& ctx) { return read_local_record(ctx, kA); })->content.initialized);
  auto presented = run([](OperationContext& ctx) { return read_local_experience(ctx, kA); });
  ASSERT_TRUE(presented);
  EXPECT_EQ(presented->content.viewport, (ExperienceViewport{3, 4, 2}));
}

TEST_F(CloudBodiesTest, QuarantineErrorNamesTheReasonOfTheCurrentContent) {
  auto record = created();
  const auto& q = paths(kA).quarantine;
  fs::create_directories(q);
  // The fields are the format version, revision id, reason, time and the hash of the rejected
  // content. That hash is what ties a manifest to the record's current content.
  auto manifest = [&](std::string reason, std::optional<std::string> hash) {
    return serialize_record(QuarantineReasonManifest{1, kR1, std::move(reason), "2025-01-01T00:00:00Z", std::move(hash)});
  };
  // Two manifests that cannot decide anything: the first is unreadable and gives a warning with
  // its path, the second has no hash to compare and is passed over silently. Neither one makes the
  // search fail.
  write_text(q / "a.reason.json", "not json");
  write_text(q / "b.reason.json", manifest("no_hash", std::nullopt));
  {
    diagnostics::LogCapture log;
    EXPECT_FALSE(*current_quarantine_error(files, paths(kA), record));
    auto warned = log.with_event("cloud.current_quarantine_error");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].kv()["path"], (q / "a.reason.json").string());
  }
  // This hash equals the one of the current content, so the reason applies to what the record
  // holds now.
  write_text(q / "c.reason.json", manifest("schema_rejected", record.sync.content_hash));
  auto found = current_quarantine_error(files, paths(kA), record);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->reason, "schema_rejected");

  // Once the same content counts as backed up, the earlier rejection no longer matters, though its
  // manifest is still there.
  record.sync.last_backed_up_content_hash = record.sync.content_hash;
  EXPECT_FALSE(*current_quarantine_error(files, paths(kA), record));
  fs::remove_all(q);
  // Takes the backup mark away again, so that only the absent quarantine folder can explain the
  // empty result.
  record.sync.last_backed_up_content_hash.reset();
  EXPECT_FALSE(*current_quarantine_error(files, paths(kA), record));
}

// --- adoption ----------------------------------------------------------------------------------

TEST_F(CloudBodiesTest, AdoptionRefusesWhatItMustNotReplace) {
  auto local = created();
  // Removed so that the check after the loop can tell that the view was written again.
  fs::remove(paths(kA).view);
  auto revision = cloud_revision(kA, sample_content("Cloud"));
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> expected;
    bool new_only;
    bool bad_hash;
    std::string error;
  };
  // Each row is refused for a reason of its own. The last one passes the expected hash that the
  // record really has, so the version check succeeds and the content's own hash is what fails.
  const std::vector<Case> cases = {
      {"new only over a record", kA, std::nullopt, true, false, "experience_already_exists"},
      {"expected hash without a record", kB, std::string("x"), false, false, "experience_not_found"},
      {"stale expected hash", kA, std::string("x"), false, false, "local_version_changed"},
      {"content not matching its hash", kA, local.sync.content_hash, false, true, "cloud_revision_content_hash_mismatch"},
  };
  // One snapshot serves all rows, because none of them may change the record. For kB, which has no
  // record, not even a folder may appear.
  const std::string current_before = read_text(paths(kA).current);
  for (const auto& c : cases) {
    auto r = revision;
    r.experience_id = c.id;
    if (c.bad_hash) r.content_hash = std::string(64, '0');
    auto adopted = run([&](OperationContext& ctx) { return adopt_cloud_revision(ctx, request(), r, c.expected, c.new_only); });
    EXPECT_EQ(adopted.error(), c.error) << c.name;
    EXPECT_EQ(read_text(paths(kA).current), current_before) << c.name;
    EXPECT_FALSE(fs::exists(paths(kB).directory)) << c.name;
  }
  // The view of the replaced record was kept even though the adoption was refused.
  EXPECT_EQ(*read_json_file<ExperienceViewRecord>(files, paths(kA).view), (ExperienceViewRecord{1, false, {0, 0, 1}}));
  host.events.clear();
  auto bad_time = revision;
  bad_time.client_edited_at = "yesterday";
  // No expected hash is given, so the version check cannot be what refuses this. The unreadable
  // time does, and no status is sent.
  EXPECT_EQ(run([&](OperationContext& ctx) { return adopt_cloud_revision(ctx, request(), bad_time, std::nullopt, false); }).error(),
            "invalid_rfc3339_timestamp:yesterday");
  EXPECT_TRUE(host.events.empty());
}

TEST_F(CloudBodiesTest, AdoptedRecordStartsInStepWithTheCloud) {
  auto local = created();
  auto content = sample_content("Cloud");
  // "selected" is an editor-only field: it is part of the content that the cloud sends, but it
  // must not reach the stored record.
  content.nodes[0]["selected"] = true;
  auto revision = cloud_revision(kA, content);
  host.events.clear();
  auto adopted = run([&](OperationContext& ctx) {
    return adopt_cloud_revision(ctx, request(), revision, local.sync.content_hash, false);
  });
  ASSERT_TRUE(adopted) << adopted.error();
  auto rec = stored();
  // The local hashes are taken from the stripped content, the one that is stored.
  // last_backed_up_content_hash instead keeps the hash that the cloud gave for its own revision.
  const std::string hash = content_hash(strip_editor_only_node_fields(content));
  EXPECT_EQ(rec.content.nodes[0].count("selected"), 0u);
  // The new lineage marks the record as another history. An acknowledgement that arrives later for
  // a revision of the old one then cannot mark the adopted content as backed up.
  EXPECT_NE(rec.local.lineage_id, local.local.lineage_id);
  // The client's 12:00:00+01:00 becomes 11:00:00Z, and the server's 05.500 seconds become 05.5:
  // both times are stored in UTC, without trailing zeros.
  EXPECT_EQ(rec.local.content_modified_at, "2025-02-01T11:00:00Z");
  EXPECT_EQ(rec.local.content_modified_by_name, "Bea");
  EXPECT_EQ(rec.sync.last_backed_up_at, "2025-02-01T11:00:05.5Z");
  // The adopted revision is at once the latest local one, the base, the known head and the last
  // backup. Together with the equal hashes below, this leaves nothing that looks changed or still
  // to be queued.
  for (const auto* id : {&rec.local.latest_local_revision_id, &rec.sync.base_cloud_revision_id,
                         &rec.sync.known_cloud_head_revision_id, &rec.sync.last_backed_up_revision_id})
    EXPECT_EQ(*id, kR1);
  for (const auto* h : {&rec.sync.last_enqueued_content_hash, &rec.sync.base_shareable_hash,
                        &rec.sync.last_backed_up_shareable_hash})
    EXPECT_EQ(*h, hash);
  EXPECT_EQ(rec.sync.last_backed_up_content_hash, revision.content_hash);
  EXPECT_EQ(rec.sync.content_hash, hash);
  // The replaced lineage's import stays pending.
  EXPECT_EQ(host.events, (std::vector<ExperienceLocalStatus>{{kA, LocalStatusState::checkpoint_waiting, 1, 0, false}}));

  // A new experience from the cloud gets its directory and record, and no view.
  auto fresh = run([&](OperationContext& ctx) {
    return adopt_cloud_revision(ctx, request(), cloud_revision(kB, sample_content("B"), kR2), std::nullopt, true);
  });
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fs::exists(paths(kB).current));
  // A view is preserved for a record that is being replaced. Here there was none, so no view file
  // is made.
  EXPECT_FALSE(fs::exists(paths(kB).view));
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kB, LocalStatusState::saved, 0, 0, false}));
}

// --- protective checkpoint ---------------------------------------------------------------------

TEST_F(CloudBodiesTest, ProtectiveCheckpointReusesAPendingLatestRevision) {
  auto local = created();
  const auto before = names_in(paths(kA).pending);
  // Creating the experience left one pending import of exactly this content, which already
  // protects it. The checkpoint returns that revision and adds no file.
  auto same = run([&](OperationContext& ctx) { return create_protective_checkpoint(ctx, request(), kA, local.sync.content_hash); });
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->revision_id, *local.local.latest_local_revision_id);
  EXPECT_EQ(names_in(paths(kA).pending), before);
  EXPECT_EQ(run([&](OperationContext& ctx) { return create_protective_checkpoint(ctx, request(), kA, "x"); }).error(),
            "local_version_changed");

  // Already acknowledged (gone from "pending"): a resolution revision of the same content.
  auto rec = local;
  rec.sync.last_backed_up_revision_id = rec.local.latest_local_revision_id;
  save_record(rec);
  fs::remove(paths(kA).pending / (*local.local.latest_local_revision_id + ".json"));
  auto fresh = run([&](OperationContext& ctx) { return create_protective_checkpoint(ctx, request(), kA, local.sync.content_hash); });
  ASSERT_TRUE(fresh) << fresh.error();
  // The content is the same as before, but it gets a revision of its own, which has the
  // acknowledged one as its parent and becomes the record's latest.
  EXPECT_EQ(fresh->kind, RevisionKind::resolution);
  EXPECT_EQ(fresh->parent_revision_id, local.local.latest_local_revision_id);
  EXPECT_EQ(fresh->content_hash, local.sync.content_hash);
  EXPECT_EQ(stored().local.latest_local_revision_id, fresh->revision_id);
}

// --- acknowledgement ---------------------------------------------------------------------------

TEST_F(CloudBodiesTest, AcknowledgementRules) {
  struct Case {
    std::string name;
    bool stored;
    bool advanced;
    bool wrong_head_hash;
    bool other_lineage;
    bool edited_file;
    std::string error;
  };
  // The head's hash matters only when the answer says that the head advanced: a foreign hash is
  // accepted in the first row and refused in the second. A revision that was not stored is refused
  // even though its id and hash match. An edited file is refused because what lies in "pending" is
  // no longer what was uploaded.
  const std::vector<Case> cases = {
      {"backup only ignores the head", true, false, true, false, false, ""},
      {"advanced to another content", true, true, true, false, false, "pending_revision_acknowledgement_mismatch"},
      {"not stored", false, true, false, false, false, "pending_revision_acknowledgement_mismatch"},
      {"advanced", true, true, false, false, false, ""},
      {"another lineage", true, true, false, true, false, ""},
      {"edited pending file", true, true, false, false, true, "pending_revision_changed"},
  };
  for (const auto& c : cases) {
    // Each row starts from a newly created experience, since an acknowledgement changes both the
    // record and "pending".
    fs::remove_all(paths(kA).directory);
    auto local = created();
    auto uploaded = pending_of(local);
    const fs::path file = paths(kA).pending / (uploaded.revision_id + ".json");
    if (c.other_lineage) {
      auto rec = local;
      // The record now has another lineage than the uploaded revision, as when an adoption
      // replaces it while the upload is still on its way.
      rec.local.lineage_id = new_uuid_v4();
      save_record(rec);
    }
    if (c.edited_file) {
      // Only the editor's name changes and the content stays equal, so the comparison has to cover
      // more of the revision than its content.
      auto edited = uploaded;
      edited.editor_name = "Someone";
      ASSERT_TRUE(write_atomic_json(files, file, edited));
    }
    // The answer holds the revision id, stored, advanced, the head's id and the head's hash.
    // Unless the head advanced, its id is made to differ from the uploaded one, so the later
    // checks can tell the two apart.
    UploadAcknowledgement answer{uploaded.revision_id, c.stored, c.advanced, "head-" + uploaded.revision_id,
                                 c.wrong_head_hash ? "other" : uploaded.content_hash};
    if (c.advanced) answer.current_head_revision_id = uploaded.revision_id;
    const std::string current_before = read_text(paths(kA).current);
    host.events.clear();
    // Cleared so that the last commit checked below belongs to the acknowledgement and not to the
    // setup.
    files.commits.clear();
    auto acked = run([&](OperationContext& ctx) { return acknowledge_pending_revision(ctx, request(), uploaded, answer); });
    if (!c.error.empty()) {
      // A refusal changes nothing: the record's text is the same and the pending file stays for
      // another attempt.
      EXPECT_EQ(acked.error(), c.error) << c.name;
      EXPECT_EQ(read_text(paths(kA).current), current_before) << c.name;
      EXPECT_TRUE(fs::exists(file)) << c.name;
      continue;
    }
    ASSERT_TRUE(acked) << c.name << ": " << acked.error();
    EXPECT_FALSE(fs::exists(file)) << c.name;
    // The removal is flushed into "pending", or a power cut brings the revision back for upload.
    ASSERT_FALSE(files.commits.empty()) << c.name;
    EXPECT_EQ(files.commits.back(), "sync pending") << c.name;
    auto rec = stored();
    EXPECT_EQ(rec, *acked) << c.name;
    // Where the head is says something about the cloud, so it is recorded for a foreign lineage
    // too. The backup fields are set only within the same lineage, and the base moves only if the
    // head also advanced to this revision.
    EXPECT_EQ(rec.sync.known_cloud_head_revision_id, answer.current_head_revision_id) << c.name;
    const bool same_lineage = !c.other_lineage;
    EXPECT_EQ(rec.sync.last_backed_up_revision_id.has_value(), same_lineage) << c.name;
    EXPECT_EQ(rec.sync.base_cloud_revision_id.has_value(), same_lineage && c.advanced) << c.name;
    if (same_lineage) {
      EXPECT_EQ(rec.sync.last_backed_up_shareable_hash, shareable_hash(uploaded.content)) << c.name;
      EXPECT_EQ(rec.sync.last_backed_up_at, "2025-03-04T05:00:00Z") << c.name;
    }
    // The only pending file is gone in each accepted row, also in the one with another lineage, so
    // the status is saved with both counts at zero.
    EXPECT_EQ(host.events, (std::vector<ExperienceLocalStatus>{{kA, LocalStatusState::saved, 0, 0, false}})) << c.name;
  }
  auto local = stored();
  ExperienceRevision bad;
  bad.experience_id = kA;
  // Used as a file name, this id would point outside "pending". It is refused for its form, and
  // the record stays as it was.
  bad.revision_id = "../../current";
  EXPECT_EQ(run([&](OperationContext& ctx) { return acknowledge_pending_revision(ctx, request(), bad, {}); }).error(),
            "invalid_uuid:../../current");
  EXPECT_EQ(stored(), local);
}

// --- superseding -------------------------------------------------------------------------------

TEST_F(CloudBodiesTest, SupersedingRetiresOnlyASingleEquivalentImport) {
  auto a = created(kA);
  auto b = created(kB, sample_content("Two"));
  // B has a second pending revision: only its head is recorded.
  put_pending(b, b.local.latest_local_revision_id);
  // Kept now, because the record no longer names this revision once the import has been retired.
  auto import_a = *a.local.latest_local_revision_id;
  // Both heads carry the hash of the local content, so by hash alone both experiences would
  // qualify. The second pending revision keeps B out: it has the import as its parent, which would
  // be gone from "pending".
  const std::vector<ExperienceHeadSummary> entries = {head(kA, kR1, a.sync.content_hash),
                                                      head(kB, kR2, b.sync.content_hash)};
  ASSERT_TRUE(run([&](OperationContext& ctx) { return supersede_equivalent_import(ctx, request(), entries); }));

  EXPECT_TRUE(fs::exists(paths(kA).directory / "superseded" / (import_a + ".json")));
  EXPECT_FALSE(fs::exists(paths(kA).pending / (import_a + ".json")));
  auto ra = stored(kA);
  // The cloud's revision takes the place of the local import: it becomes the latest, the base, the
  // last backup and the known head together. The hashes are those of the local content, which has
  // not changed.
  EXPECT_EQ(ra.local.latest_local_revision_id, kR1);
  EXPECT_EQ(ra.sync.base_cloud_revision_id, kR1);
  EXPECT_EQ(ra.sync.last_backed_up_revision_id, kR1);
  EXPECT_EQ(ra.sync.known_cloud_head_revision_id, kR1);
  EXPECT_EQ(ra.sync.last_backed_up_content_hash, a.sync.content_hash);
  EXPECT_EQ(ra.sync.base_shareable_hash, shareable_hash(a.content));
  EXPECT_EQ(ra.sync.last_backed_up_at, "2025-03-04T05:00:00Z");

  auto rb = stored(kB);
  // B learns only where the cloud's head is. Its base stays empty and both of its revisions remain
  // to be uploaded.
  EXPECT_EQ(rb.sync.known_cloud_head_revision_id, kR2);
  EXPECT_FALSE(rb.sync.base_cloud_revision_id);
  EXPECT_EQ(names_in(paths(kB).pending).size(), 2u);

  // A second pass writes nothing: heads are known and nothing qualifies.
  const std::string a_text = read_text(paths(kA).current), b_text = read_text(paths(kB).current);
  // With this rule a rewrite of a record would fail, so success together with unchanged texts
  // shows that no write was tried.
  files.fail("rename", "current.json");
  ASSERT_TRUE(run([&](OperationContext& ctx) { return supersede_equivalent_import(ctx, request(), entries); }));
  EXPECT_EQ(read_text(paths(kA).current), a_text);
  EXPECT_EQ(read_text(paths(kB).current), b_text);
}

// --- quarantine --------------------------------------------------------------------------------

TEST_F(CloudBodiesTest, QuarantineTakesTheRejectedRevisionAndItsDescendants) {
  auto rec = created();
  const std::string root = *rec.local.latest_local_revision_id;
  // The pending tree: root has the children r and other, r leads to c, and c leads to g. Rejecting
  // r takes c and g along because they build on it, while root and other stay.
  auto r = put_pending(rec, root);
  auto c = put_pending(rec, r.revision_id);
  auto g = put_pending(rec, c.revision_id);
  auto other = put_pending(rec, root);
  host.events.clear();
  ASSERT_TRUE(run([&](OperationContext& ctx) { return quarantine_rejected_revision(ctx, kA, r.revision_id, "schema_rejected"); }));
  const auto& q = paths(kA).quarantine;
  for (const auto* moved : {&r, &c, &g}) {
    EXPECT_TRUE(fs::exists(q / (moved->revision_id + ".json")));
    // Each moved revision gets a manifest beside it, with the shared reason but its own id and
    // hash. The reason can thus be found for whichever of these contents is the record's current
    // one.
    auto manifest = read_json_file<QuarantineReasonManifest>(files, q / (moved->revision_id + ".reason.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, (QuarantineReasonManifest{1, moved->revision_id, "schema_rejected", "2025-03-04T05:00:00Z",
                                                   moved->content_hash}));
  }
  EXPECT_TRUE(fs::exists(paths(kA).pending / (other.revision_id + ".json")));
  EXPECT_TRUE(fs::exists(paths(kA).pending / (root + ".json")));
  // The 2 stands for root and other, which are still pending. The 6 is three moved revisions plus
  // their three reason files.
  EXPECT_EQ(host.events, (std::vector<ExperienceLocalStatus>{{kA, LocalStatusState::quarantined, 2, 6, false}}));

  // Rejecting the root once its file is gone still takes its remaining descendant.
  fs::remove(paths(kA).pending / (root + ".json"));
  ASSERT_TRUE(run([&](OperationContext& ctx) { return quarantine_rejected_revision(ctx, kA, root, "gone"); }));
  // There was no file of root to move, so it gets no manifest. other is found through its parent
  // id, which still names root.
  EXPECT_FALSE(fs::exists(q / (root + ".reason.json")));
  EXPECT_TRUE(fs::exists(q / (other.revision_id + ".reason.json")));

  EXPECT_EQ(run([&](OperationContext& ctx) { return quarantine_rejected_revision(ctx, kA, "../../x", "r"); }).error(),
            "invalid_uuid:../../x");
}

TEST_F(CloudBodiesTest, RefusedEmissionAfterWritesIsOnlyAWarning) {
  auto local = created();
  // From here on each attempt to send a status fails. Both operations have written their files by
  // then, and an error would wrongly suggest that nothing had happened. They succeed instead, and
  // each leaves one warning, two in all.
  host.emit_error = "window gone";
  diagnostics::LogCapture log;
  auto adopted = run([&](OperationContext& ctx) {
    return adopt_cloud_revision(ctx, request(), cloud_revision(kA, sample_content("C")), std::nullopt, false);
  });
  ASSERT_TRUE(adopted) << adopted.error();
  auto pending = put_pending(local, std::nullopt);
  ASSERT_TRUE(run([&](OperationContext& ctx) { return quarantine_rejected_revision(ctx, kA, pending.revision_id, "r"); }));
  EXPECT_EQ(log.with_event("experience_storage.emit_local_status").size(), 2u);
}

// --- what a failure between two steps leaves, and what the next run makes of it ----------------

TEST_F(CloudBodiesTest, EachCrashRowLeavesARepeatableState) {
  // Adoption stopped after preserving the view: new view, old record; repeating succeeds.
  {
    auto local = created();
    fs::remove(paths(kA).view);
    // The failing rename of current.json stops the adoption after the view was written and before
    // the record is replaced, so the old record is still whole. No expected hash is passed, so the
    // same call can simply be made again once the rule is gone.
    files.fail("rename", "current.json");
    auto revision = cloud_revision(kA, sample_content("Cloud"));
    EXPECT_FALSE(run([&](OperationContext& ctx) { return adopt_cloud_revision(ctx, request(), revision, std::nullopt, false); }));
    EXPECT_TRUE(fs::exists(paths(kA).view));
    EXPECT_EQ(stored(), local);
    files.rules.clear();
    ASSERT_TRUE(run([&](OperationContext& ctx) { return adopt_cloud_revision(ctx, request(), revision, std::nullopt, false); }));
    EXPECT_EQ(stored().content.name, "Cloud");
  }
  // Adoption stopped after the record, before its status: the next open announces it.
  {
    host.emit_error = "gone";
    ASSERT_TRUE(run([&](OperationContext& ctx) {
      return adopt_cloud_revision(ctx, request(), cloud_revision(kA, sample_content("Later"), kR2), std::nullopt, false);
    }));
    host.emit_error.reset();
    host.events.clear();
    ASSERT_TRUE(open());
    // kA is the only experience in the store, so opening it sends exactly one status.
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].experience_id, kA);
    EXPECT_FALSE(host.events[0].backup_pending);
  }
  // Removing the folder lets the next block start from a new experience, so files left by this one
  // cannot be counted there.
  fs::remove_all(paths(kA).directory);
  // A checkpoint stopped after its pending file: the record does not name it.
  {
    auto local = created();
    auto rec = local;
    // As after an acknowledgement, the latest revision is backed up and no longer pending. The
    // checkpoint cannot reuse it and has to write a new one, which is the path to be interrupted.
    rec.sync.last_backed_up_revision_id = rec.local.latest_local_revision_id;
    save_record(rec);
    fs::remove(paths(kA).pending / (*local.local.latest_local_revision_id + ".json"));
    files.fail("rename", "current.json");
    EXPECT_FALSE(run([&](OperationContext& ctx) { return create_protective_checkpoint(ctx, request(), kA, local.sync.content_hash); }));
    files.rules.clear();
    // The pending file is written before the record that names it. Stopped in between, the store
    // has one file too many but a valid record; the other order could leave a record naming a
    // revision that has no file.
    EXPECT_EQ(names_in(paths(kA).pending).size(), 1u);
    EXPECT_EQ(stored(), rec);
  }
  fs::remove_all(paths(kA).directory);
  // An acknowledgement stopped after the record: the file stays and can be acknowledged again.
  {
    auto local = created();
    auto uploaded = pending_of(local);
    UploadAcknowledgement answer{uploaded.revision_id, true, true, uploaded.revision_id, uploaded.content_hash};
    files.fail("unlink", uploaded.revision_id);
    // The record is written first and the file removed afterwards. A stop in between leaves a
    // revision that is backed up but still pending, and the second attempt records the same facts
    // and removes it.
    auto first = run([&](OperationContext& ctx) { return acknowledge_pending_revision(ctx, request(), uploaded, answer); });
    EXPECT_TRUE(first.error().starts_with("experience_storage_io:remove acknowledged pending revision:"));
    EXPECT_EQ(stored().sync.base_cloud_revision_id, uploaded.revision_id);
    files.rules.clear();
    ASSERT_TRUE(run([&](OperationContext& ctx) { return acknowledge_pending_revision(ctx, request(), uploaded, answer); }));
    EXPECT_TRUE(names_in(paths(kA).pending).empty());
  }
  fs::remove_all(paths(kA).directory);
  // Superseding stopped after the move: later refreshes only record the head.
  {
    auto local = created();
    const std::vector<ExperienceHeadSummary> entries = {head(kA, kR1, local.sync.content_hash)};
    files.fail("rename", "current.json");
    EXPECT_FALSE(run([&](OperationContext& ctx) { return supersede_equivalent_import(ctx, request(), entries); }));
    files.rules.clear();
    // The import has left "pending", but the record does not know it yet. With nothing pending,
    // the next pass finds no import to retire, so it records the head and leaves the base empty.
    EXPECT_EQ(stored(), local);
    EXPECT_TRUE(names_in(paths(kA).pending).empty());
    ASSERT_TRUE(run([&](OperationContext& ctx) { return supersede_equivalent_import(ctx, request(), entries); }));
    EXPECT_EQ(stored().sync.known_cloud_head_revision_id, kR1);
    EXPECT_FALSE(stored().sync.base_cloud_revision_id);
  }
  fs::remove_all(paths(kA).directory);
  // Quarantine stopped after a move: the revision is counted, its reason never reported.
  {
    auto local = created();
    auto rejected = *local.local.latest_local_revision_id;
    // The revision file is moved first and its manifest written second, so this failure leaves a
    // revision without a reason. It counts as quarantined, 1, but no error can be derived from it.
    files.fail("rename", rejected + ".reason.json");
    EXPECT_FALSE(run([&](OperationContext& ctx) { return quarantine_rejected_revision(ctx, kA, rejected, "r"); }));
    files.rules.clear();
    EXPECT_TRUE(fs::exists(paths(kA).quarantine / (rejected + ".json")));
    auto status = build_local_status(files, paths(kA), stored());
    EXPECT_EQ(status->quarantined_count, 1u);
    EXPECT_FALSE(*current_quarantine_error(files, paths(kA), stored()));
  }
}

// --- local facts -------------------------------------------------------------------------------

TEST_F(CloudBodiesTest, FactsFollowTheirTruthTable) {
  auto base = created();
  // The hash of the local content, the same in every row. Where the head's hash is S the contents
  // agree, and where it is other they differ.
  const std::string S = shareable_hash(base.content);
  struct Row {
    std::string name;
    bool has_entry;
    std::optional<std::string> base_revision;  // the record's base
    std::optional<std::string> base_shareable;
    std::optional<std::string> backed_up_revision;
    std::optional<std::string> backed_up_shareable;
    std::optional<std::string> enqueued;
    std::string head_revision;
    std::string head_hash;
    int pending;
    // expected
    bool local_only, differs, update, divergent, backed_not_current, not_checkpointed;
  };
  const std::string other = std::string(64, 'e');
  // The rows compare revisions and hashes. With the base at kR1 and other content at head kR2, the
  // cloud offers an update if nothing is pending; one pending revision turns that into divergent.
  // If the head at kR2 holds S, neither applies. A backup counts as not current when its revision
  // is not the head and the head's content differs.
  const std::vector<Row> rows = {
      {"not in the catalog", false, {}, {}, {}, {}, S, "", "", 0, true, false, false, false, false, false},
      {"in step with the head", true, kR1, S, kR1, S, S, kR1, S, 0, false, false, false, false, false, false},
      {"head moved, no local change", true, kR1, S, kR1, S, S, kR2, other, 0, false, true, true, false, true, false},
      {"head moved, local change waits", true, kR1, S, kR1, S, S, kR2, other, 1, false, true, false, true, true, false},
      {"head moved to the same content", true, kR1, S, kR1, S, S, kR2, S, 0, false, false, false, false, false, false},
      {"head kept, local content changed", true, kR1, other, kR1, {}, {}, kR1, other, 0, false, true, false, false, false, true},
      {"backed up but not the head", true, kR2, other, kR1, S, S, kR2, other, 0, false, true, false, false, true, false},
      {"no shareable base: stored hash", true, kR1, {}, kR1, {}, S, kR1, other, 0, false, true, false, false, false, false},
  };
  for (const auto& row : rows) {
    auto rec = base;
    rec.local.latest_local_revision_id.reset();
    rec.sync.base_cloud_revision_id = row.base_revision;
    rec.sync.base_shareable_hash = row.base_shareable;
    rec.sync.last_backed_up_revision_id = row.backed_up_revision;
    rec.sync.last_backed_up_shareable_hash = row.backed_up_shareable;
    // The row without a queued hash is the one that reports content not checkpointed. The last row
    // has no backup hash either, but S is queued there, so it does not.
    rec.sync.last_enqueued_content_hash = row.enqueued;
    rec.sync.last_backed_up_at = "2025-01-01T00:00:00Z";
    fs::remove_all(paths(kA).pending);
    fs::create_directories(paths(kA).pending);
    // The files are counted by name: "{}" holds no revision data and still counts, while the name
    // ending in .JSON does not.
    for (int i = 0; i < row.pending; ++i) write_text(paths(kA).pending / (new_uuid_v4() + ".json"), "{}");
    write_text(paths(kA).pending / "ignored.JSON", "{}");
    auto entry = head(kA, row.head_revision, row.head_hash);
    // A null entry means that the catalog does not list the experience, which makes it local only.
    auto fact = compute_local_fact(files, location, kA, &rec, row.has_entry ? &entry : nullptr);
    ASSERT_TRUE(fact) << row.name << ": " << fact.error();
    EXPECT_EQ(fact->local_only, row.local_only) << row.name;
    EXPECT_FALSE(fact->cloud_only) << row.name;
    EXPECT_EQ(fact->content_differs_from_cloud, row.differs) << row.name;
    EXPECT_EQ(fact->cloud_update_available, row.update) << row.name;
    EXPECT_EQ(fact->divergent, row.divergent) << row.name;
    EXPECT_EQ(fact->latest_local_backed_up_but_not_current, row.backed_not_current) << row.name;
    EXPECT_EQ(fact->local_content_not_checkpointed, row.not_checkpointed) << row.name;
    EXPECT_EQ(fact->pending_revision_count, static_cast<std::uint32_t>(row.pending)) << row.name;
    EXPECT_EQ(fact->last_backed_up_at, "2025-01-01T00:00:00Z") << row.name;
    EXPECT_FALSE(fact->uploading) << row.name;
    EXPECT_FALSE(fact->error) << row.name;
  }
}

TEST_F(CloudBodiesTest, CollectedFactsAreSortedAndIncludeCloudOnlyOnes) {
  created(kB);
  constexpr const char* kMiddle = "5a000000-0000-4000-8000-000000000000";
  // The catalog lists only kMiddle, which has no record here, while kB has a record but no entry.
  // "5a" sorts before "7c", so the fact that exists only in the cloud comes first.
  CachedExperienceCatalog catalog{1, std::nullopt, "2025-01-01T00:00:00Z", {head(kMiddle, kR1, "h")}};
  auto facts = run([&](OperationContext& ctx) { return collect_local_facts(ctx, catalog); });
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ(facts->size(), 2u);
  // All fields are present even for an experience without a record, with null where there is no
  // value.
  EXPECT_EQ(to_json((*facts)[0]),
            *parse_json(std::string(R"({"experience_id":")") + kMiddle +
                        R"(","local_only":false,"cloud_only":true,"content_differs_from_cloud":false,)"
                        R"("local_content_not_checkpointed":false,"pending_revision_count":0,"cloud_update_available":false,)"
                        R"("divergent":false,"latest_local_backed_up_but_not_current":false,"last_backed_up_at":null,)"
                        R"("uploading":false,"error":null})"));
  EXPECT_EQ((*facts)[1].experience_id, kB);
  EXPECT_TRUE((*facts)[1].local_only);
  // Without a catalog the experience that exists only in the cloud is unknown, so one fact
  // remains.
  auto without = run([](OperationContext& ctx) { return collect_local_facts(ctx, std::nullopt); });
  ASSERT_EQ(without->size(), 1u);

  // A quarantined current content reports the cloud's reason.
  auto rec = stored(kB);
  // The rejected revision holds the current content, so the hash in its manifest matches and the
  // reason becomes the fact's error, with retryable false.
  ASSERT_TRUE(run([&](OperationContext& ctx) {
    return quarantine_rejected_revision(ctx, kB, *rec.local.latest_local_revision_id, "schema_rejected");
  }));
  auto quarantined = run([](OperationContext& ctx) { return collect_local_facts(ctx, std::nullopt); });
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(*(*quarantined)[0].error, quarantine_cloud_error("schema_rejected"));
  EXPECT_EQ((*(*quarantined)[0].error)["retryable"], false);

  // A folder put there by hand is passed over.
  write_text(experiences() / "not-a-uuid" / "x", "");
  // The folder's name is not a UUID. It is skipped, because an error here would take the facts of
  // the other experiences with it.
  auto stray = run([](OperationContext& ctx) { return collect_local_facts(ctx, std::nullopt); });
  ASSERT_TRUE(stray) << stray.error();
  EXPECT_EQ(stray->size(), 1u);
}

}  // namespace
}  // namespace corvane::experience_storage::testing
