// The worker frame and the record-side bodies: create, save, view, pending revisions, listing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "experience_storage/worker.hpp"
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

std::string document_text(const ExperienceDocument& document) {
  std::string text;
  document.append_to(text);
  EXPECT_EQ(text.size(), document.size());
  return text;
}

class WorkerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    make_empty_store();
  }
  LocalExperienceRecord create(std::string_view id = kA, ExperienceContent content = sample_content()) {
    auto r = run([&](OperationContext& ctx) { return create_local_experience(ctx, id, content); });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(LocalExperienceRecord{});
  }
  std::expected<LocalExperienceRecord, std::string> save(const std::string& hash, ExperienceContentPatch patch,
                                                         ExperienceSaveReason reason, ExperienceViewport vp = {7, 8, 1.5}) {
    return run([&](OperationContext& ctx) { return save_local_experience(ctx, kA, hash, patch, reason, true, vp); });
  }
  std::expected<PresentedRecords, std::string> list_experiences_via(bool reversed) {
    host.reverse_indexes = reversed;
    auto listed = run([](OperationContext& ctx) { return list_experiences(ctx); });
    host.reverse_indexes = false;
    return listed;
  }
  LocalExperienceRecord stored() { return *read_json_file<LocalExperienceRecord>(files, paths(kA).current); }
};

TEST_F(WorkerTest, CreateStoresTheShareableFormAndPresentsTheView) {
  auto content = sample_content();
  content.initialized = true;
  content.viewport = {10, 20, 2};
  content.nodes[0]["selected"] = true;
  auto presented = create(kA, content);
  EXPECT_TRUE(presented.content.initialized);
  EXPECT_EQ(presented.content.viewport, (ExperienceViewport{10, 20, 2}));
  auto rec = stored();
  EXPECT_FALSE(rec.content.initialized);
  EXPECT_EQ(rec.content.viewport, (ExperienceViewport{0, 0, 1}));
  EXPECT_EQ(rec.content.nodes[0].count("selected"), 0u);
  EXPECT_EQ(rec.sync.content_hash, shareable_hash(content));
  EXPECT_EQ(rec.local.content_modified_at, "2025-03-04T05:00:00Z");
  EXPECT_EQ(rec.local.content_modified_by_name, "Ann");
  auto rev = read_json_file<ExperienceRevision>(files, paths(kA).pending / (*rec.local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->kind, RevisionKind::import);
  EXPECT_EQ(host.sync_requests, 1);
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kA, LocalStatusState::checkpoint_waiting, 1, 0, false}));

  auto again = run([&](OperationContext& ctx) { return create_local_experience(ctx, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", content); });
  EXPECT_EQ(again.error(), "experience_already_exists:3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  auto bad = run([&](OperationContext& ctx) { return create_local_experience(ctx, "../x", content); });
  EXPECT_EQ(bad.error(), "invalid_uuid:../x");
}

TEST_F(WorkerTest, CreateOverALeftOverDirectorySucceeds) {
  fs::create_directories(paths(kA).pending);
  write_text(paths(kA).view, "left over");
  create();
  EXPECT_TRUE(fs::exists(paths(kA).current));
  // What was there is kept aside, not mixed into the new experience.
  EXPECT_NE(read_text(paths(kA).view), "left over");
  const auto aside = names_in(location / "experiences-quarantine");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(location / "experiences-quarantine" / aside[0] / "view.json"), "left over");
}

// A create is all or nothing: whichever step fails, no folder of it is left in "experiences".
TEST_F(WorkerTest, AFailedCreateLeavesNothingBehind) {
  for (const auto& [op, part] : std::vector<std::pair<std::string, std::string>>{
           {"create", "view.json"}, {"sync", "current.json"}, {"create", "pending/"}, {"rename", std::string("experiences/") + kA}}) {
    SCOPED_TRACE(op + " " + part);
    files.rules.clear();
    files.fail(op, part);
    auto r = run([&](OperationContext& ctx) { return create_local_experience(ctx, kA, sample_content()); });
    EXPECT_FALSE(r);
    files.rules.clear();
    EXPECT_EQ(names_in(experiences()), std::vector<std::string>{"migration-v1.json"});
  }
  create();
  EXPECT_TRUE(fs::exists(paths(kA).current));
}

TEST_F(WorkerTest, SavesFollowTheirReasons) {
  auto rec = create();
  const std::string h0 = rec.sync.content_hash;
  const auto pending0 = names_in(paths(kA).pending).size();

  // A timed save that only moves a node leaves current.json alone but answers the moved node.
  ExperienceContentPatch move;
  move.nodes = *parse_json(R"([{"id":"start","type":"start","position":{"x":50,"y":60},"data":{}}])");
  const std::string current_before = read_text(paths(kA).current);
  auto moved = save(h0, move, ExperienceSaveReason::timed_meaningful);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_text(paths(kA).current), current_before);
  EXPECT_EQ(moved->content.nodes[0]["position"]["x"], 50);
  EXPECT_EQ(moved->content.viewport, (ExperienceViewport{7, 8, 1.5}));
  EXPECT_EQ(names_in(paths(kA).pending).size(), pending0);
  EXPECT_EQ(host.events.size(), 2u);

  // Leaving the editor after that move records it.
  auto closed = save(h0, move, ExperienceSaveReason::editor_exit);
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->sync.content_hash, h0);
  auto rev = read_json_file<ExperienceRevision>(files, paths(kA).pending / (*closed->local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->kind, RevisionKind::editor_close);
  EXPECT_EQ(rev->parent_revision_id, rec.local.latest_local_revision_id);

  // No change at all: only the view is written.
  const std::string h1 = closed->sync.content_hash;
  const std::string before = read_text(paths(kA).current);
  ASSERT_TRUE(save(h1, {}, ExperienceSaveReason::editor_exit, {1, 1, 1}));
  EXPECT_EQ(read_text(paths(kA).current), before);
  EXPECT_EQ(read_json_file<ExperienceViewRecord>(files, paths(kA).view)->viewport, (ExperienceViewport{1, 1, 1}));

  // A stale hash changes nothing.
  const std::string view_before = read_text(paths(kA).view);
  EXPECT_EQ(save(h0, {}, ExperienceSaveReason::archive).error(), "local_version_changed");
  EXPECT_EQ(read_text(paths(kA).view), view_before);

  // Labels change only when told.
  ExperienceContentPatch label;
  label.label = "ignored";
  auto same = save(h1, label, ExperienceSaveReason::archive);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->content.label);
  label.label_changed = true;
  auto labelled = save(h1, label, ExperienceSaveReason::archive);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->content.label, "ignored");
  ExperienceContentPatch clear;
  clear.label_changed = true;
  auto cleared = save(labelled->sync.content_hash, clear, ExperienceSaveReason::restore);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(stored().content.label);
  EXPECT_EQ(read_json_file<ExperienceRevision>(files, paths(kA).pending / (*cleared->local.latest_local_revision_id + ".json"))->kind,
            RevisionKind::restore);
}

TEST_F(WorkerTest, ARevisionThatCannotBeWrittenLeavesTheNewContentUnqueued) {
  auto rec = create();
  const auto pending0 = names_in(paths(kA).pending);
  files.fail("create", "pending");
  ExperienceContentPatch rename;
  rename.name = "Renamed";
  auto saved = save(rec.sync.content_hash, rename, ExperienceSaveReason::editor_exit);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("experience_storage_io:open atomic JSON temporary file:")) << saved.error();
  const auto on_disk = stored();
  EXPECT_EQ(on_disk.content.name, "Renamed");
  EXPECT_NE(on_disk.sync.last_enqueued_content_hash, on_disk.sync.content_hash);
  EXPECT_EQ(on_disk.local.latest_local_revision_id, rec.local.latest_local_revision_id);
  EXPECT_EQ(names_in(paths(kA).pending), pending0);
}

// A save renames its files in order and syncs each folder once, after its last rename and
// before the next folder's: the record's rename is on disk before its revision appears.
TEST_F(WorkerTest, ASaveSyncsTheRecordsFolderBeforeItsRevisionAppears) {
  auto rec = create();
  ExperienceContentPatch rename;
  rename.name = "Renamed";
  files.commits.clear();
  auto saved = save(rec.sync.content_hash, rename, ExperienceSaveReason::editor_exit, {9, 9, 1});
  ASSERT_TRUE(saved) << saved.error();
  const std::string revision = *saved->local.latest_local_revision_id + ".json";
  EXPECT_EQ(files.commits, (std::vector<std::string>{"rename view.json", "rename current.json", "sync " + std::string(kA),
                                                     "rename " + revision, "sync pending"}));
}

// The view, the record and the revision are flushed side by side but committed in that order:
// whichever step of one of them fails, the files before it are saved, the ones after are not,
// and no temporary is left behind.
TEST_F(WorkerTest, AFailingFileOfASaveKeepsTheFilesBeforeIt) {
  struct Case {
    std::string op, part;
    bool view_saved, record_saved;
  };
  auto rec = create();
  double x = 100;
  for (const auto& c : std::vector<Case>{{"create", "view.json", false, false},
                                         {"sync", "current.json", true, false},
                                         {"rename", "current.json", true, false},
                                         {"sync", "pending/", true, true},
                                         {"rename", "pending/", true, true}}) {
    SCOPED_TRACE(c.op + " " + c.part);
    const auto before = stored();
    const std::string view_before = read_text(paths(kA).view);
    const auto pending_before = names_in(paths(kA).pending);
    files.fail(c.op, c.part);
    ExperienceContentPatch rename;
    rename.name = "Renamed " + c.op + c.part;
    ASSERT_FALSE(save(before.sync.content_hash, rename, ExperienceSaveReason::editor_exit, {++x, 1, 1}));
    files.rules.clear();
    EXPECT_EQ(read_text(paths(kA).view) != view_before, c.view_saved);
    const auto after = stored();
    EXPECT_EQ(after.content.name == rename.name, c.record_saved);
    if (c.record_saved) {
      // The new content, not queued: the record still names the revision before.
      EXPECT_NE(after.sync.last_enqueued_content_hash, after.sync.content_hash);
      EXPECT_EQ(after.local.latest_local_revision_id, before.local.latest_local_revision_id);
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(names_in(paths(kA).pending), pending_before);
    for (const auto& name : names_in(paths(kA).directory)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

// The status after a save counts the folders as the save left them: its own new revision
// included, and also what other operations moved in or out before it.
TEST_F(WorkerTest, TheStatusAfterASaveCountsTheFoldersAsLeft) {
  auto rec = create();
  ExperienceContentPatch rename;
  rename.name = "First";
  auto first = save(rec.sync.content_hash, rename, ExperienceSaveReason::editor_exit);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kA, LocalStatusState::checkpoint_waiting, 2, 0, false}));

  // An upload acknowledged meanwhile, and a revision set aside.
  ASSERT_TRUE(fs::remove(paths(kA).pending / (*rec.local.latest_local_revision_id + ".json")));
  fs::create_directories(paths(kA).quarantine);
  write_text(paths(kA).quarantine / (new_uuid_v4() + ".json"), "{}");
  rename.name = "Second";
  auto second = save(first->sync.content_hash, rename, ExperienceSaveReason::editor_exit);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kA, LocalStatusState::quarantined, 2, 1, false}));
  EXPECT_EQ(names_in(paths(kA).pending).size(), 2u);

  // A save that changes only the view counts the same folders.
  ASSERT_TRUE(save(second->sync.content_hash, {}, ExperienceSaveReason::editor_exit, {3, 3, 3}));
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kA, LocalStatusState::quarantined, 2, 1, false}));
}

// A stored record whose nodes still carry editor-only members: a save that does not touch the
// nodes still stores, and hashes, their shareable form.
TEST_F(WorkerTest, ASaveHashesTheStoredFormOfNodesItDidNotChange) {
  create();
  auto record = stored();
  record.content.nodes[0]["selected"] = true;
  record.sync.content_hash = content_hash(record.content);
  save_record(record);
  ExperienceContentPatch rename;
  rename.name = "Renamed";
  auto saved = save(record.sync.content_hash, rename, ExperienceSaveReason::editor_exit);
  ASSERT_TRUE(saved) << saved.error();
  auto expected = record.content;
  expected.name = "Renamed";
  EXPECT_EQ(saved->sync.content_hash, shareable_hash(expected));
  auto reread = load_current_record(files, paths(kA).current);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->content.nodes[0].count("selected"), 0u);
}

// The record goes to disk naming the revision that follows it; a crash before the revision
// is written leaves a latest revision that the next open finds missing and queues again.
TEST_F(WorkerTest, ARecordWhoseNewRevisionNeverArrivedIsQueuedAgainAtOpen) {
  auto rec = create();
  ExperienceContentPatch rename;
  rename.name = "Renamed";
  auto saved = save(rec.sync.content_hash, rename, ExperienceSaveReason::editor_exit);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(fs::remove(paths(kA).pending / (*saved->local.latest_local_revision_id + ".json")));
  ASSERT_TRUE(open());
  const auto reopened = stored();
  ASSERT_TRUE(reopened.local.latest_local_revision_id);
  EXPECT_NE(reopened.local.latest_local_revision_id, saved->local.latest_local_revision_id);
  EXPECT_EQ(reopened.sync.last_enqueued_content_hash, reopened.sync.content_hash);
  auto queued = read_json_file<ExperienceRevision>(files, paths(kA).pending / (*reopened.local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->content.name, "Renamed");
  EXPECT_EQ(queued->parent_revision_id, rec.local.latest_local_revision_id);
}

TEST_F(WorkerTest, FailedEmissionAfterASaveIsOnlyAWarning) {
  auto rec = create();
  host.emit_error = "window gone";
  ExperienceContentPatch rename;
  rename.name = "Renamed";
  auto saved = save(rec.sync.content_hash, rename, ExperienceSaveReason::timed_meaningful);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stored().content.name, "Renamed");
  EXPECT_EQ(saved->sync.content_hash, stored().sync.content_hash);
}

TEST_F(WorkerTest, SaveViewNeedsAReadableRecord) {
  auto none = run([](OperationContext& ctx) { return save_local_view(ctx, kA, true, {1, 2, 3}); });
  EXPECT_TRUE(none.error().starts_with("experience_storage_io:read JSON file:"));
  EXPECT_FALSE(fs::exists(paths(kA).view));
  create();
  ASSERT_TRUE(run([](OperationContext& ctx) { return save_local_view(ctx, "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", true, {1, 2, 3}); }));
  EXPECT_EQ(read_json_file<ExperienceViewRecord>(files, paths(kA).view)->viewport, (ExperienceViewport{1, 2, 3}));
}

TEST_F(WorkerTest, PendingRevisionsAreListedInOrderAndReReadStrictly) {
  auto rec = create();
  ExperienceContentPatch rename;
  rename.name = "Second";
  auto second = save(rec.sync.content_hash, rename, ExperienceSaveReason::archive);
  ASSERT_TRUE(second);
  auto listed = run([](OperationContext& ctx) { return list_pending_revisions(ctx, kA); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].revision_id, *rec.local.latest_local_revision_id);
  EXPECT_EQ((*listed)[1].revision_id, *second->local.latest_local_revision_id);
  auto entry = (*listed)[1];
  auto read = run([&](OperationContext& ctx) { return load_pending_revision(ctx, kA, entry); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content.name, "Second");
  const fs::path file = paths(kA).pending / (entry.revision_id + ".json");
  write_text(file, read_text(file) + " ");
  auto changed = run([&](OperationContext& ctx) { return load_pending_revision(ctx, kA, entry); });
  EXPECT_EQ(changed.error(), "pending_revision_changed");
}

TEST_F(WorkerTest, ListingPresentsEveryRecordWithItsView) {
  create();
  write_text(paths(kA).view, R"({"format_version":2,"initialized":true,"viewport":{"x":1,"y":1,"zoom":1}})");
  auto listed = run([](OperationContext& ctx) { return list_experiences(ctx); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->at(kA).content.initialized);
  write_text(paths(kA).view, "not json");
  EXPECT_FALSE(run([](OperationContext& ctx) { return list_experiences(ctx); })->at(kA).content.initialized);
  auto ids = run([](OperationContext& ctx) { return list_experience_ids(ctx); });
  EXPECT_EQ(*ids, std::vector<std::string>{kA});
}

// Records judged in any order give the plain scan's answer: the same records as text, and the
// same folders skipped.
TEST_F(WorkerTest, ListingJudgedOutOfOrderAnswersAsThePlainScan) {
  create();
  put_record("5b6f2a8e-1c4d-4e7f-9a0b-1c2d3e4f5a6b");
  auto plain = list_experiences_via(false);
  auto reversed = list_experiences_via(true);
  ASSERT_TRUE(plain && reversed);
  EXPECT_EQ(plain->size(), 2u);
  for (const auto& [id, record] : *plain) EXPECT_EQ(serialize_record(reversed->at(id)), serialize_record(record));
  host.reverse_indexes = true;
  auto documents = run([](OperationContext& ctx) { return list_experience_documents(ctx); });
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 2u);
  for (const auto& document : *documents) EXPECT_EQ(document_text(document), serialize_record(plain->at(document.id)));

  // What is skipped is noted in listing order whatever order judged it.
  fs::create_directories(experiences() / "notes");
  fs::create_directories(experiences() / "zzz-not-an-id");
  ScanReport in_order;
  ASSERT_EQ(scan_experiences(files, experiences(), UnreadableExperience::set_aside, &in_order)->size(), 2u);
  ASSERT_EQ(in_order.skipped.size(), 2u);
  EXPECT_EQ(list_experiences_via(true)->size(), 2u);
  EXPECT_EQ(storage.scan_notices(location).skipped, in_order.skipped);
  EXPECT_EQ(list_experiences_via(false)->size(), 2u);
  EXPECT_EQ(storage.scan_notices(location).skipped, in_order.skipped);
}

// The listing's documents read every record's arrays from the file's text where the scan takes
// them and from the tree where it does not: either way the same text as the plain listing gives,
// and a record whose arrays no longer match its hash is set aside, not answered.
TEST_F(WorkerTest, DocumentsFromTheTextAnswerAsThePlainListingAndStillCheckTheHash) {
  auto content = [](std::string nodes) {
    ExperienceContent c = sample_content();
    c.nodes = *parse_json(nodes);
    c.edges = *parse_json(R"([{"target":"b","source":"a","id":"e1"}])");
    return c;
  };
  const std::vector<std::string> ids = {kA, "5b6f2a8e-1c4d-4e7f-9a0b-1c2d3e4f5a6b",
                                        "6c7f3b9f-2d5e-4f80-8b1c-2d3e4f5a6b7c", "7d8a4cae-3e6f-4a91-9c2d-3e4f5a6b7c8d",
                                        "8e9b5dbf-4f70-4ba2-8d3e-4f5a6b7c8d9e"};
  put_record(ids[0], content(R"([{"type":"story","id":"a","position":{"x":1.5,"y":-0.25},"data":{"z":"é","a":[1,2.5]}}])"));
  put_record(ids[1], content(R"([{"id":"b","data":{"story_html":"<p class=\"x\">Tab\there</p>"}}])"));
  put_record(ids[2], content(R"([{"id":"c","v":1e300,"w":-9223372036854775808,"u":18446744073709551615}])"));
  put_record(ids[3], content("[]"));
  ExperienceContent bare = sample_content();
  bare.nodes = Json::array();
  bare.edges = Json::array();
  put_record(ids[4], bare);
  // Records written by hand with spaces in them read through the tree; the arrays' texts of the
  // second are short enough to move by copy.
  for (const std::string& id : {ids[3], ids[4]}) {
    const fs::path spaced = paths(id).current;
    write_text(spaced, dump_pretty(*parse_json(read_text(spaced))));
  }
  auto plain = list_experiences_via(false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), ids.size());
  auto documents = run([](OperationContext& ctx) { return list_experience_documents(ctx); });
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), ids.size());
  for (const auto& document : *documents)
    EXPECT_EQ(document_text(document), serialize_record(plain->at(document.id))) << document.id;

  // Another node id in the file, the hash left as it was.
  const fs::path changed = paths(ids[0]).current;
  std::string bytes = read_text(changed);
  bytes.replace(bytes.find(R"("id":"a")"), 8, R"("id":"q")");
  write_text(changed, bytes);
  documents = run([](OperationContext& ctx) { return list_experience_documents(ctx); });
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->size(), ids.size() - 1);
  for (const auto& document : *documents) EXPECT_NE(document.id, ids[0]);
  ASSERT_EQ(storage.scan_notices(location).set_aside.size(), 1u);
  EXPECT_EQ(storage.scan_notices(location).set_aside[0].reason, "experience_content_hash_mismatch:" + ids[0]);
}

TEST_F(WorkerTest, StaleScopeAndBrokenLocksStopTheBodyUnrun) {
  auto old = scope();
  ASSERT_TRUE(manager.activate_scope(shost, "user-1", "Ann", "loc-1"));
  int ran = 0;
  auto body = [&](OperationContext&) -> std::expected<int, std::string> { return ++ran; };
  EXPECT_EQ(storage_worker_operation(storage, host, old, body).error(), "stale_scope");
  EXPECT_EQ(ran, 0);

  // A body that throws breaks its own location's lock only.
  auto other_scope = scope();
  other_scope.location_dir = location.parent_path() / "elsewhere";
  auto throwing = [](OperationContext&) -> std::expected<int, std::string> { throw std::runtime_error("boom"); };
  auto now = scope();
  EXPECT_THROW(storage_worker_operation(storage, host, now, throwing), std::runtime_error);
  EXPECT_EQ(storage_worker_operation(storage, host, now, body).error(), "experience storage lock poisoned");
  EXPECT_EQ(open().error(), "experience storage lock poisoned");
  EXPECT_EQ(*storage_worker_operation(storage, host, other_scope, body), 1);
}

TEST_F(WorkerTest, OperationsRunOneAtATimeOnTheBlockingPool) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(4);
  std::atomic<int> inside{0}, most{0};
  std::vector<int> order;
  std::mutex m;
  auto make = [&](int n) {
    return [&, n](OperationContext&) -> std::expected<int, std::string> {
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard l(m);
        order.push_back(n);
      }
      --inside;
      return n;
    };
  };
  std::vector<std::future<std::expected<int, std::string>>> results;
  for (int i = 0; i < 6; ++i)
    results.push_back(boost::asio::co_spawn(io, run_store_operation(storage, pool, host, scope(), make(i)), boost::asio::use_future));
  io.run();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*results[i].get(), i);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // A scope change while waiting turns the answer into "stale_scope".
  io.restart();
  auto stale = boost::asio::co_spawn(io, run_store_operation(storage, pool, host, scope(), make(9)), boost::asio::use_future);
  ASSERT_TRUE(manager.activate_scope(shost, "user-1", "Ann", "loc-1"));
  io.run();
  EXPECT_EQ(stale.get().error(), "stale_scope");
  pool.join();
}

}  // namespace
}  // namespace corvane::experience_storage::testing
