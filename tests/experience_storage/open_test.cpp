// Opening a location's store: clean-up, scan refusals, quarantine, repair and checkpoints.
#include <functional>

#include "diagnostics/log_capture.hpp"
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

// The id of the second experience. It sorts after kA, which
// RecordsThatCannotBeReadNowStayForTheNextScan relies on when it compares a sorted listing that
// starts with kA.
constexpr const char* kOpenSecondId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// Opening a location without experiences leaves exactly one file, the migration marker. With no
// experience there is no status to report and nothing to sync.
TEST_F(StoreTest, FirstOpenMigratesNothingAndEmitsNothing) {
  ASSERT_TRUE(open());
  EXPECT_EQ(names_in(experiences()), std::vector<std::string>{"migration-v1.json"});
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.sync_requests, 0);
  // The second open meets the marker together with a plain file beside it, and neither may make it
  // fail.
  write_text(experiences() / "cloud-catalog.json", "{}");
  ASSERT_TRUE(open());
}

// Folders put into "experiences" by hand are not ours: each stays where it is, is named in a
// warning and on the page's notice, and every experience of the location still opens and lists.
TEST_F(StoreTest, StrayFoldersAreSkippedAndTheLocationOpens) {
  make_empty_store();
  put_record(kOpenSecondId);
  fs::create_directories(experiences() / "old backup");
  write_text(experiences() / "old backup" / "current.json", "{}");
  // The same id in capitals, used as a folder name. The record inside carries kA in its usual
  // spelling, so the folder is refused because the two differ, not because its name has the wrong
  // form.
  std::string upper = kA;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The record is built and written by hand because paths(kA) leads to the folder in the usual
  // spelling, not to this one.
  auto copy = new_local_record(kA, strip_editor_only_node_fields(sample_content("The copy")), "2025-01-01T00:00:00Z",
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(write_atomic_json(files, experiences() / upper / "current.json", *copy));
  // A copy of B's folder under another experience's id.
  fs::copy(paths(kOpenSecondId).directory, experiences() / "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4", fs::copy_options::recursive);

  // The second pass shows that skipping changes nothing on disk: if the first open or listing had
  // moved or renamed a folder, the names, reasons or notices would differ the next time round.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    diagnostics::LogCapture log;
    ASSERT_TRUE(open());
    auto listed = run([](OperationContext& ctx) { return list_experience_ids(ctx); });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, std::vector<std::string>{kOpenSecondId});
    EXPECT_EQ(names_in(experiences()),
              (std::vector<std::string>{"0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4", upper, kOpenSecondId, "migration-v1.json", "old backup"}));
    EXPECT_FALSE(fs::exists(location / "experiences-quarantine"));
    // Keyed by folder name, so a second warning about the same folder simply replaces the first.
    // The test fixes the reason given for each folder, not how often it is logged.
    std::map<std::string, std::string> warned;
    for (const auto& w : log.with_event("experience_storage.skip_experience"))
      warned[fs::path(w.kv()["source"].get<std::string>()).filename().string()] = w.kv()["reason"].get<std::string>();
    // "old backup" is no id, so the folder itself is the reason. The other two have ids for names
    // and fail on the different id inside their record.
    EXPECT_TRUE(warned["old backup"].starts_with("invalid_experience_directory:")) << warned["old backup"];
    EXPECT_TRUE(warned[upper].starts_with("experience_id_directory_mismatch:")) << warned[upper];
    EXPECT_TRUE(warned["0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4"].starts_with("experience_id_directory_mismatch:"));
    const auto notices = storage.scan_notices(location);
    EXPECT_TRUE(notices.set_aside.empty());
    // The two copies are announced by the name in their record, "The copy" and "Escape". The
    // current.json of "old backup" is an empty object without a name, so the folder's own name
    // stands in.
    std::map<std::string, std::optional<std::string>> named;
    for (const auto& n : notices.skipped) named[n.folder] = n.name;
    EXPECT_EQ(named, (std::map<std::string, std::optional<std::string>>{
                         {"0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4", "Escape"}, {upper, "The copy"}, {"old backup", "old backup"}}));
  }
}

// A folder whose record does not read (a crash inside an older create, a damaged disk) is moved
// aside whole, and the location opens with every other experience.
TEST_F(StoreTest, FoldersWithoutAReadableRecordAreSetAsideAndTheRestOpens) {
  make_empty_store();
  auto good = put_record(kA);
  auto other = put_record(kOpenSecondId);
  // A pending revision gives the folder something besides current.json, so that the checks below
  // can tell a move of the whole folder from a move of the record alone.
  auto revision = put_pending(other, std::nullopt);
  // A content hash spelled in capitals. Hashes are compared exactly, so even the right digits in
  // another case count as a mismatch.
  std::string up = good.sync.content_hash;
  std::transform(up.begin(), up.end(), up.begin(), ::toupper);
  // Each entry pairs the start of the expected reason with the damage that causes it. The edits
  // work on a copy of the record, so one case does not carry over into the next. Format 0 is
  // treated as damage here, while a format above 1 only gets the experience skipped, as
  // RecordsThatCannotBeReadNowStayForTheNextScan shows.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"experience_storage_io:read JSON file:", [&] { fs::remove(paths(kOpenSecondId).current); }},
      {"malformed_json:", [&] { write_text(paths(kOpenSecondId).current, "{\"format_version\":1,"); }},
      {"experience_content_hash_mismatch:", [&] { auto r = other; r.sync.content_hash = up; save_record(r); }},
      {"unsupported_experience_format:", [&] { auto r = other; r.format_version = 0; save_record(r); }},
      {"invalid_uuid:nope", [&] { auto r = other; r.local.latest_local_revision_id = "nope"; save_record(r); }},
      {"invalid_rfc3339_timestamp:", [&] { auto r = other; r.local.content_modified_at = "yesterday"; save_record(r); }},
  };
  const fs::path aside = location / "experiences-quarantine";
  for (const auto& [reason, damage] : cases) {
    SCOPED_TRACE(reason);
    // Every case starts from an empty quarantine and a freshly written second experience. Without
    // this the folder set aside by the case before would still be there, and the check for exactly
    // one kept folder would fail.
    fs::remove_all(aside);
    fs::remove_all(paths(kOpenSecondId).directory);
    save_record(other);
    ASSERT_TRUE(write_atomic_json(files, paths(kOpenSecondId).pending / (revision.revision_id + ".json"), revision));
    write_text(paths(kOpenSecondId).view, R"({"format_version":1,"initialized":true,"viewport":{"x":3,"y":4,"zoom":2}})");
    damage();
    // Taken after the damage and just before the open, so the comparison further down covers only
    // what the open itself does to the file.
    const std::string view_before = read_text(paths(kOpenSecondId).view);
    diagnostics::LogCapture log;
    host.events.clear();
    // Emptied together with the events so that the rename and syncs found below belong to this
    // open and not to the set-up writes.
    files.commits.clear();
    ASSERT_TRUE(open());
    // Every other experience opened and reported itself.
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].experience_id, kA);
    auto listed = run([](OperationContext& ctx) { return list_experience_ids(ctx); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{kA});
    // Kept whole outside "experiences", under its own name, and named in a warning.
    EXPECT_FALSE(fs::exists(paths(kOpenSecondId).directory));
    const auto kept = names_in(aside);
    ASSERT_EQ(kept.size(), 1u);
    // The kept folder is named by the id, a dot and a suffix. The suffix is not fixed by the test,
    // so the name is read from the listing and reused from here on.
    EXPECT_TRUE(kept[0].starts_with(std::string(kOpenSecondId) + "."));
    EXPECT_EQ(read_text(aside / kept[0] / "view.json"), view_before);
    EXPECT_TRUE(fs::exists(aside / kept[0] / "pending" / (revision.revision_id + ".json")));
    // The move is flushed at both ends, or a power cut could undo half of it.
    auto moved = std::find(files.commits.begin(), files.commits.end(), "rename " + kept[0]);
    // The rename and the two syncs after it make three entries. The check also guards the next
    // line: if the rename were not found, moved would be the end and moved + 3 would run past it.
    ASSERT_GE(std::distance(moved, files.commits.end()), 3);
    // The folder that receives the experience is synced before the one that loses it, so the new
    // entry is on disk before the removal of the old one is. In the other order a power cut
    // between the two could leave the experience in neither.
    EXPECT_EQ(std::vector<std::string>(moved + 1, moved + 3),
              (std::vector<std::string>{"sync experiences-quarantine", "sync experiences"}));
    const auto warned = log.with_event("experience_storage.quarantine_experience");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, diagnostics::Level::warn);
    EXPECT_EQ(warned[0].kv()["source"], paths(kOpenSecondId).directory.string());
    EXPECT_EQ(warned[0].kv()["destination"], (aside / kept[0]).string());
    EXPECT_TRUE(warned[0].kv()["reason"].get<std::string>().starts_with(reason)) << warned[0].kv()["reason"];
    const auto notices = storage.scan_notices(location);
    ASSERT_EQ(notices.set_aside.size(), 1u);
    // The open that does the move reports the folder under its plain id. Later starts report it
    // with the suffix it has in quarantine, as WhatLiesSetAsideIsNamedAtEveryOpen shows.
    EXPECT_EQ(notices.set_aside[0].folder, kOpenSecondId);
    // The next open finds nothing more to set aside, and the same id can be created again.
    ASSERT_TRUE(open());
    // Still one entry: the scan does not take the quarantine folder for experiences, and the
    // folder moved before is not moved again.
    EXPECT_EQ(names_in(aside).size(), 1u);
  }
  // Runs after the last case, when a folder with this id still lies in quarantine. That must not
  // block a new experience with the same id, nor may the next open disturb either of them.
  auto again = run([](OperationContext& ctx) { return create_local_experience(ctx, kOpenSecondId, sample_content("Again")); });
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(open());
  EXPECT_EQ(names_in(aside).size(), 1u);
}

// What an earlier run set aside is named again at every start while it lies there, with the
// folder where it lies.
TEST_F(StoreTest, WhatLiesSetAsideIsNamedAtEveryOpen) {
  make_empty_store();
  put_record(kA);
  put_record(kOpenSecondId);
  write_text(paths(kOpenSecondId).current, "{\"format_version\":1,");
  ASSERT_TRUE(open());
  // The open that moves the folder already reports it, before any restart.
  ASSERT_EQ(storage.scan_notices(location).set_aside.size(), 1u);
  const fs::path aside = location / "experiences-quarantine";
  for (int start = 0; start < 2; ++start) {
    ExperienceStorage later;  // a new run knows nothing of the last one
    ASSERT_TRUE(later.open(host));
    const auto notices = later.scan_notices(location);
    ASSERT_EQ(notices.set_aside.size(), 1u);
    // The trailing dot is part of the check: a new instance knows the folder only from the
    // quarantine listing, where its name carries the suffix, so the plain id would be wrong here.
    EXPECT_TRUE(notices.set_aside[0].folder.starts_with(std::string(kOpenSecondId) + ".")) << notices.set_aside[0].folder;
    EXPECT_EQ(scan_notices_json(notices)["quarantine"], aside.string());
  }
  // Taken away by hand, it is named no more.
  fs::remove_all(aside);
  // Again a fresh instance, so the empty list has to come from what is on disk and not from
  // notices kept in memory.
  ExperienceStorage after;
  ASSERT_TRUE(after.open(host));
  EXPECT_TRUE(after.scan_notices(location).set_aside.empty());
}

// A create whose folder is in place has happened, though the sync after the rename failed: it
// answers the record, and the next scan syncs the folder again.
TEST_F(StoreTest, ACreateInPlaceSucceedsThoughItsFolderSyncFailed) {
  make_empty_store();
  // Only the sync of the "experiences" folder is made to fail. The writes inside the new folder
  // and the rename into place still go through.
  files.fail("syncdir", "/experiences");
  diagnostics::LogCapture log;
  auto created = run([](OperationContext& ctx) { return create_local_experience(ctx, kA, sample_content()); });
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(fs::exists(paths(kA).current));
  // The failed sync does not become the caller's error, but it must leave a trace in the log,
  // once.
  EXPECT_EQ(log.with_event("experience_storage.commit_experience").size(), 1u);
  // With the rule gone the next sync can succeed. Had it stayed, the listing below could not make
  // up for the one that failed.
  files.rules.clear();
  const auto synced = [&] { return std::count(files.commits.begin(), files.commits.end(), "sync experiences"); };
  // The first listing makes up for the missed sync, hence 1. The second finds nothing outstanding,
  // hence 0, so a scan does not sync the folder each time it runs.
  for (const long expected : {1, 0}) {
    files.commits.clear();
    auto listed = run([](OperationContext& ctx) { return list_experience_ids(ctx); });
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{kA});
    EXPECT_EQ(synced(), expected);
  }
}

// A record that is there but cannot be read now (permissions, a failing disk, too many open
// files), or that a newer console wrote, is no reason to move the experience: it stays where it
// is, is left out of this listing with a warning, and the next scan lists it again.
TEST_F(StoreTest, RecordsThatCannotBeReadNowStayForTheNextScan) {
  make_empty_store();
  put_record(kA);
  auto other = put_record(kOpenSecondId, sample_content("Second"));
  const std::string current = std::string(kOpenSecondId) + "/current.json";
  // The ids are sorted because the scan's order is not what is tested here. The lambda returns a
  // value, and gtest's ASSERT macros need a void function, so a failed scan is reported with
  // EXPECT and answered with an empty list.
  const auto listed = [&] {
    auto ids = run([](OperationContext& ctx) { return list_experience_ids(ctx); });
    EXPECT_TRUE(ids) << ids.error();
    if (!ids) return std::vector<std::string>{};
    std::sort(ids->begin(), ids->end());
    return *ids;
  };
  // The first three fail the read itself, the last two leave a readable file in a newer format.
  // The capital E that starts the first three names is used further down to choose the expected
  // notice, so a new case has to keep to that.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"EACCES", [&] { files.fail("read", current, std::errc::permission_denied); }},
      {"EIO", [&] { files.fail("read", current, std::errc::io_error); }},
      {"EMFILE", [&] { files.fail("read", current, std::errc::too_many_files_open); }},
      {"format 2", [&] { auto r = other; r.format_version = 2; save_record(r); }},
      {"a newer shape", [&] { write_text(paths(kOpenSecondId).current, R"({"format_version":3,"content":{"name":"Second"}})"); }},
  };
  for (const auto& [what, trouble] : cases) {
    SCOPED_TRACE(what);
    trouble();
    diagnostics::LogCapture log;
    ASSERT_TRUE(open());
    EXPECT_EQ(listed(), std::vector<std::string>{kA});
    EXPECT_TRUE(fs::exists(paths(kOpenSecondId).current));
    // This is the line between skipping and setting aside: a passing read error or a newer format
    // says nothing about damage, so the folder must not leave its place.
    EXPECT_FALSE(fs::exists(location / "experiences-quarantine"));
    const auto warned = log.with_event("experience_storage.skip_experience");
    ASSERT_FALSE(warned.empty());
    // Both the open and the listing scan the folder and may each warn, so the test asks for at
    // least one warning and looks at the first.
    EXPECT_EQ(warned[0].kv()["source"], paths(kOpenSecondId).directory.string());
    const auto notices = storage.scan_notices(location);
    ASSERT_EQ(notices.skipped.size(), 1u);
    EXPECT_EQ(notices.skipped[0].folder, kOpenSecondId);
    // When the read fails there is no text to take a name from, so the notice has none. In the
    // other cases the name is still found, even in the format 3 text that lacks nearly every other
    // member.
    EXPECT_EQ(notices.skipped[0].name, what.starts_with("E") ? std::nullopt : std::optional<std::string>("Second"));

    // Removing the rules ends the read errors, and saving the record again undoes the two cases
    // that replaced the file. No open follows: the listing alone has to bring the experience back
    // and clear its notice.
    files.rules.clear();
    save_record(other);
    EXPECT_EQ(listed(), (std::vector<std::string>{kA, kOpenSecondId}));
    EXPECT_TRUE(storage.scan_notices(location).skipped.empty());
  }
}

TEST_F(StoreTest, OpenRemovesOnlyTheTemporariesItOwns) {
  make_empty_store();
  auto rec = put_record(kA);
  const auto p = paths(kA);
  const std::string rev = "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4";
  // An owned temporary is a dot, a known file name, another dot and exactly six letters or digits.
  // "Ab3xZ9" and "000000" both fit.
  for (const char* n : {".current.json.Ab3xZ9", ".view.json.000000"}) write_text(p.directory / n, "x");
  // Near misses that must stay: "Ab3xZ" and "abcde" have five characters, "abcdefg" has seven, and
  // "00-000" has six but one is a hyphen.
  for (const char* n : {".current.json.Ab3xZ", ".view.json.00-000", ".cloud-action.json.abcde", ".view.json.abcdefg"})
    write_text(p.directory / n, "x");
  // The store's other files are written the same way.
  write_text(p.directory / ".cloud-action.json.abcdef", "x");
  write_text(p.quarantine / ("." + rev + ".reason.json.Zz09aA"), "x");
  write_text(p.quarantine / ("." + rev + ".json.Zz09aA"), "x");
  write_text(experiences() / ".cloud-catalog.json.k2L3m4", "x");
  write_text(experiences() / ".migration-v1.json.k2L3m4", "x");
  // Five characters after the last dot, so this one stays while its six-character twin above goes.
  // It turns up again in the expected listing of the folder.
  write_text(experiences() / ".cloud-catalog.json.k2L3m", "x");
  // A creation that a crash cut short, still under its temporary name.
  write_text(experiences() / ("." + std::string(kOpenSecondId) + ".Qw3rTy") / "pending" / (rev + ".json"), "x");
  write_text(experiences() / ("." + std::string(kOpenSecondId) + ".Qw3rTy") / "current.json", "x");
  write_text(p.pending / ("." + rev + ".json.q1W2e3"), "x");
  // The suffix is right, but "notes" is no revision id. The next line has an id with the wrong
  // extension. Neither is a revision's temporary, so neither may be deleted.
  write_text(p.pending / ".notes.json.q1W2e3", "x");
  write_text(p.pending / ("." + rev + ".txt.q1W2e3"), "x");
  ASSERT_TRUE(open());
  auto left = names_in(p.directory);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".current.json.Ab3xZ9"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".view.json.000000"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".cloud-action.json.abcdef"), 0);
  for (const char* n : {".current.json.Ab3xZ", ".view.json.00-000", ".cloud-action.json.abcde", ".view.json.abcdefg"})
    EXPECT_EQ(std::count(left.begin(), left.end(), n), 1) << n;
  // The whole listing is compared: the half-made folder of the second experience is gone with
  // everything in it, and so are the catalog and marker temporaries that fit the pattern.
  EXPECT_EQ(names_in(experiences()),
            (std::vector<std::string>{".cloud-catalog.json.k2L3m", kA, "migration-v1.json"}));
  // The other two pending temporaries are not revision files: the quarantine pass moves them.
  EXPECT_FALSE(fs::exists(p.pending / ("." + rev + ".json.q1W2e3")));
  // Of the quarantine's own temporaries only the reason manifest's is one.
  auto kept = names_in(p.quarantine);
  // Three remain: the revision temporary that was already there, and the two files moved over from
  // pending, ".notes.json.q1W2e3" and the ".txt" one.
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "." + rev + ".reason.json.Zz09aA"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "." + rev + ".json.Zz09aA"), 1);
}

TEST_F(StoreTest, MalformedPendingFilesAreQuarantinedNeverDeleted) {
  make_empty_store();
  auto rec = put_record(kA);
  const auto p = paths(kA);
  auto other = put_record(kOpenSecondId);
  // A sound revision in every way but one: it belongs to the second experience and is about to be
  // placed among kA's pending files.
  auto foreign = put_pending(other, std::nullopt);
  // The rename needs an existing target folder, and nothing has been queued for kA yet.
  fs::create_directories(p.pending);
  fs::rename(paths(kOpenSecondId).pending / (foreign.revision_id + ".json"), p.pending / (foreign.revision_id + ".json"));
  auto own = put_pending(rec, std::nullopt);
  // The revision itself is kA's own and intact. Only its file name, in capitals, no longer matches
  // the id inside.
  std::string upper = own.revision_id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  fs::rename(p.pending / (own.revision_id + ".json"), p.pending / (upper + ".json"));
  write_text(p.pending / "notes.json", "{}");
  write_text(p.pending / "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4.JSON", "{}");
  write_text(p.pending / "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c5.json", "not json");
  fs::create_directories(p.pending / "keep-me");
  ASSERT_TRUE(open());
  // With its only own revision gone to quarantine, kA's content counts as not queued, so the open
  // writes a new revision beside the folder "keep-me".
  EXPECT_EQ(names_in(p.pending).size(), 2u);  // the directory and the revision open queued
  EXPECT_TRUE(fs::is_directory(p.pending / "keep-me"));
  // The five are the foreign revision, the one named in capitals, "notes.json", the ".JSON" file
  // and the one that is not JSON. The folder is not a file and stays behind.
  EXPECT_EQ(names_in(p.quarantine).size(), 5u);
  std::vector<std::string> kept;
  // Compared by content, since what matters is that nothing was rewritten or lost, whatever names
  // the files have in quarantine.
  for (const auto& name : names_in(p.quarantine)) kept.push_back(read_text(p.quarantine / name));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "not json"), 1);
  // The quarantined revision of the other experience is byte for byte what it was.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), serialize_record(foreign)), 1);
}

// A pending revision is judged as any other where it holds its record's content too: a hash
// that is not its content's sends it to quarantine, also where it differs from the record only
// outside its nodes and edges, and carries the record's hash.
TEST_F(StoreTest, PendingRevisionsOfTheRecordsContentAreCheckedAsAnyOther) {
  make_empty_store();
  put_record(kA);
  ASSERT_TRUE(open());  // queues the record's content
  // Read back from disk because the open has just set latest_local_revision_id, which each variant
  // takes as its parent.
  auto record = *read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  // Writes a correct revision of the record's content, applies the edit and overwrites the same
  // file. The content hash stays the record's unless the edit changes it, which is how content and
  // hash are made to disagree.
  auto variant = [&](const std::function<void(ExperienceRevision&)>& edit) {
    ExperienceRevision r = put_pending(record, record.local.latest_local_revision_id);
    edit(r);
    EXPECT_TRUE(write_atomic_json(files, paths(kA).pending / (r.revision_id + ".json"), r));
    return r.revision_id;
  };
  const std::string same = variant([](ExperienceRevision&) {});
  const std::string wrong_hash = variant([](ExperienceRevision& r) { r.content_hash = std::string(64, '0'); });
  // Here the hash is worked out anew after the change, so content and hash agree. Differing from
  // the record is no fault, and the revision stays.
  const std::string renamed = variant([](ExperienceRevision& r) {
    r.content.name = "Renamed";
    r.content_hash = content_hash(r.content);
  });
  const std::string renamed_with_records_hash = variant([](ExperienceRevision& r) { r.content.name = "Renamed"; });
  // In floating point -0.0 equals 0.0, yet it is written with its sign. Comparing contents with ==
  // can therefore miss the change, while the hash of the written form does not.
  const std::string moved_view = variant([](ExperienceRevision& r) { r.content.viewport.y = -0.0; });

  diagnostics::LogCapture log("warn");
  ASSERT_TRUE(open());
  std::map<std::string, std::string> reasons;
  for (const auto& e : log.with_event("experience_storage.quarantine_revision"))
    reasons[fs::path(e.kv()["source"].get<std::string>()).stem().string()] = e.kv()["reason"].get<std::string>();
  const std::map<std::string, std::string> expected = {
      {wrong_hash, "revision_content_hash_mismatch:" + wrong_hash},
      {renamed_with_records_hash, "revision_content_hash_mismatch:" + renamed_with_records_hash},
      {moved_view, "revision_content_hash_mismatch:" + moved_view},
  };
  // The whole map is compared, so a warning about one of the two sound revisions would fail the
  // test as surely as a missing one.
  EXPECT_EQ(reasons, expected);
  for (const auto& kept : {same, renamed}) EXPECT_TRUE(fs::exists(paths(kA).pending / (kept + ".json"))) << kept;
}

TEST_F(StoreTest, OpenCheckpointsContentThatWasNeverQueued) {
  make_empty_store();
  auto content = sample_content();
  // The opened state, the viewport and a node's "selected" mark belong to the view or the editor,
  // not to stored content. The open has to sort them out before it queues a revision.
  content.initialized = true;
  content.viewport = {5.0, 6.0, 2.0};
  content.nodes[0]["selected"] = true;
  // A record holding unnormalised content, as a crash between writes could leave.
  auto rec = new_local_record(kA, content, "2025-01-01T00:00:00Z", std::string("user-1"), std::nullopt);
  ASSERT_TRUE(write_atomic_json(files, paths(kA).current, *rec));
  ASSERT_TRUE(open());
  const auto p = paths(kA);
  auto view = read_json_file<ExperienceViewRecord>(files, p.view);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->initialized);
  EXPECT_EQ(view->viewport, (ExperienceViewport{5.0, 6.0, 2.0}));
  auto stored = read_json_file<LocalExperienceRecord>(files, p.current);
  ASSERT_TRUE(stored);
  // The flag now lives in view.json with the viewport, so the record's own copy is reset.
  EXPECT_FALSE(stored->content.initialized);
  EXPECT_EQ(stored->content.nodes[0].count("selected"), 0u);
  // Equal hashes are the sign that the current content has been queued. The second open below
  // relies on it to write nothing.
  EXPECT_EQ(stored->sync.last_enqueued_content_hash, stored->sync.content_hash);
  ASSERT_TRUE(stored->local.latest_local_revision_id);
  auto revision = read_json_file<ExperienceRevision>(files, p.pending / (*stored->local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->kind, RevisionKind::automatic);
  EXPECT_EQ(revision->source_device_id, "Controller-0123456789ab");
  // The revision is made from the normalised content. Had it been taken before the clean-up, it
  // would still carry "selected" and the viewport.
  EXPECT_EQ(revision->content, stored->content);
  EXPECT_EQ(host.sync_requests, 1);
  ASSERT_EQ(host.events.size(), 1u);
  // After the state come the number of pending revisions, here the one just queued, and the number
  // of files in quarantine.
  EXPECT_EQ(host.events[0], (ExperienceLocalStatus{kA, LocalStatusState::checkpoint_waiting, 1, 0, false}));

  // A second open finds everything in place: it writes nothing and asks for no sync.
  const std::string before = read_text(p.current);
  ASSERT_TRUE(open());
  EXPECT_EQ(read_text(p.current), before);
  EXPECT_EQ(names_in(p.pending).size(), 1u);
  EXPECT_EQ(host.sync_requests, 1);
  // The status is reported at each open, so the events grow from one to two although nothing was
  // written and no sync was asked for.
  EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(StoreTest, LostLatestRevisionIsRepairedFromTheChain) {
  make_empty_store();
  auto rec = put_record(kA);
  // p1 is the root and p2 its child, both with the record's present content. Since the content is
  // already queued, the repair only has to point the record at one of them.
  auto p1 = put_pending(rec, std::nullopt);
  auto p2 = put_pending(rec, p1.revision_id);
  rec.local.latest_local_revision_id = new_uuid_v4();  // vanished
  rec.sync.last_enqueued_content_hash = "0000";
  save_record(rec);
  ASSERT_TRUE(open());
  auto stored = read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  ASSERT_TRUE(stored);
  // Both pending revisions hold the content; the first in listing order is taken again.
  EXPECT_TRUE(stored->local.latest_local_revision_id == p1.revision_id || stored->local.latest_local_revision_id == p2.revision_id);
  EXPECT_EQ(stored->sync.last_enqueued_content_hash, stored->sync.content_hash);
  // Still the two from the set-up: the repair changes the record and adds no revision, so there is
  // no need for a sync either.
  EXPECT_EQ(names_in(paths(kA).pending).size(), 2u);
  EXPECT_EQ(host.sync_requests, 0);
}

TEST_F(StoreTest, LostLatestRevisionWithChangedContentQueuesAChild) {
  make_empty_store();
  auto rec = put_record(kA);
  auto p1 = put_pending(rec, std::nullopt);
  auto p2 = put_pending(rec, p1.revision_id);
  rec.content.name = "Changed";
  // The hash has to follow the content. With the old one left in place the record would fail its
  // own check and the whole folder would be set aside.
  rec.sync.content_hash = content_hash(rec.content);
  rec.local.latest_local_revision_id = new_uuid_v4();
  save_record(rec);
  ASSERT_TRUE(open());
  auto stored = read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  auto revision =
      read_json_file<ExperienceRevision>(files, paths(kA).pending / (*stored->local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(revision);
  // No pending revision holds the new content, so a new one is added at the end of the chain p1,
  // p2. Hanging it on p1 would fork the history.
  EXPECT_EQ(revision->parent_revision_id, p2.revision_id);
  EXPECT_EQ(revision->kind, RevisionKind::automatic);
  EXPECT_EQ(revision->lineage_id, rec.local.lineage_id);
  EXPECT_EQ(host.sync_requests, 1);
}

TEST_F(StoreTest, QuarantinedLatestRevisionStartsANewLineage) {
  make_empty_store();
  auto rec = put_record(kA);
  auto q = put_pending(rec, std::nullopt);
  fs::create_directories(paths(kA).quarantine);
  // The record's latest revision now lies in quarantine, without a reason manifest, and the
  // content has moved on since.
  fs::rename(paths(kA).pending / (q.revision_id + ".json"), paths(kA).quarantine / (q.revision_id + ".json"));
  rec.local.latest_local_revision_id = q.revision_id;
  rec.content.name = "After";
  rec.sync.content_hash = content_hash(rec.content);
  save_record(rec);
  ASSERT_TRUE(open());
  auto stored = read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  ASSERT_TRUE(stored);
  // A quarantined revision cannot serve as a parent. The new content therefore starts afresh, with
  // a new lineage id, the kind import and no parent.
  EXPECT_NE(stored->local.lineage_id, rec.local.lineage_id);
  auto revision =
      read_json_file<ExperienceRevision>(files, paths(kA).pending / (*stored->local.latest_local_revision_id + ".json"));
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->kind, RevisionKind::import);
  EXPECT_FALSE(revision->parent_revision_id);
  // A new revision is waiting as well, but the quarantined state takes precedence in the report.
  EXPECT_EQ(host.events.back().state, LocalStatusState::quarantined);
}

TEST_F(StoreTest, ManifestWithoutHashIsBackfilledAndNothingQueued) {
  make_empty_store();
  auto rec = put_record(kA);
  auto q = put_pending(rec, std::nullopt);
  fs::create_directories(paths(kA).quarantine);
  fs::rename(paths(kA).pending / (q.revision_id + ".json"), paths(kA).quarantine / (q.revision_id + ".json"));
  // The last member, the content hash, is left empty. Without it the manifest does not say which
  // content was rejected.
  QuarantineReasonManifest manifest{1, q.revision_id, "rejected", "2025-01-01T00:00:00Z", std::nullopt};
  ASSERT_TRUE(write_atomic_json(files, paths(kA).quarantine / (q.revision_id + ".reason.json"), manifest));
  rec.local.latest_local_revision_id = q.revision_id;
  save_record(rec);
  ASSERT_TRUE(open());
  auto rewritten = read_json_file<QuarantineReasonManifest>(files, paths(kA).quarantine / (q.revision_id + ".reason.json"));
  ASSERT_TRUE(rewritten);
  // The quarantined revision was made from the record as it stands, so the hash filled in equals
  // the record's.
  EXPECT_EQ(rewritten->content_hash, rec.sync.content_hash);
  auto stored = read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  // Marking the rejected content as queued is what stops the open from sending the same content
  // again. In QuarantinedLatestRevisionStartsANewLineage the content had changed, and there a new
  // revision is queued.
  EXPECT_EQ(stored->sync.last_enqueued_content_hash, rec.sync.content_hash);
  EXPECT_TRUE(names_in(paths(kA).pending).empty());
  EXPECT_EQ(host.sync_requests, 0);
  // Nothing is pending, and the 2 matches the two files in quarantine, the revision and its reason
  // manifest.
  EXPECT_EQ(host.events.back(), (ExperienceLocalStatus{kA, LocalStatusState::quarantined, 0, 2, false}));
}

TEST_F(StoreTest, FailureInOneExperienceKeepsWhatEarlierOnesDid) {
  make_empty_store();
  put_record(kA);
  put_record(kOpenSecondId);
  // Whichever is visited second fails to queue its revision.
  files.fail("create", "/pending/");
  int created_before = 0;
  auto result = open();
  ASSERT_FALSE(result);
  // A write that fails ends the open with its error. That differs from a record that cannot be
  // read, which only costs the location that one experience.
  EXPECT_TRUE(result.error().starts_with("experience_storage_io:open atomic JSON temporary file:")) << result.error();
  (void)created_before;
  // A failed open asks for no sync. The next successful one makes a single request for the
  // location, not one for each of the two experiences.
  EXPECT_EQ(host.sync_requests, 0);
  files.rules.clear();
  ASSERT_TRUE(open());
  EXPECT_EQ(host.sync_requests, 1);
}

// An open walks the store once: every record and revision is read once, every folder listed
// once, and the finished migration is checked from the marker and that walk, without a scan of
// its own.
TEST_F(StoreTest, OpenReadsEachFileAndListsEachFolderOnce) {
  make_empty_store();
  auto a = put_record(kA);
  auto first = put_pending(a, std::nullopt);
  put_pending(a, first.revision_id);
  put_record(kOpenSecondId);
  // From here on kA has two pending revisions and the second experience one, and later opens have
  // nothing left to write.
  ASSERT_TRUE(open());  // queues B's content
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    files.reads.clear();
    files.listings.clear();
    host.events.clear();
    ASSERT_TRUE(open());
    // These two loops look only at paths that were touched and would pass if none were. The four
    // counts after them make sure that a revision, a record, the marker and the experiences folder
    // really were visited.
    for (const auto& [path, count] : files.reads) EXPECT_EQ(count, 1) << path;
    for (const auto& [path, count] : files.listings) EXPECT_EQ(count, 1) << path;
    EXPECT_EQ(files.reads.count((paths(kA).pending / (first.revision_id + ".json")).string()), 1u);
    EXPECT_EQ(files.reads.count(paths(kOpenSecondId).current.string()), 1u);
    EXPECT_EQ(files.reads.count((experiences() / "migration-v1.json").string()), 1u);
    EXPECT_EQ(files.listings.count(experiences().string()), 1u);
    // The status still counts what lies there.
    std::map<std::string, ExperienceLocalStatus> reported;
    for (const auto& e : host.events) reported[e.experience_id] = e;
    EXPECT_EQ(reported[kA], (ExperienceLocalStatus{kA, LocalStatusState::checkpoint_waiting, 2, 0, false}));
    EXPECT_EQ(reported[kOpenSecondId], (ExperienceLocalStatus{kOpenSecondId, LocalStatusState::checkpoint_waiting, 1, 0, false}));
    // Still the single request from the first open, as neither pass queued anything.
    EXPECT_EQ(host.sync_requests, 1);
  }
}

TEST_F(StoreTest, OrderIsParentFirstWithIdTieBreak) {
  auto entry = [](std::string id, std::optional<std::string> parent) {
    PendingRevisionEntry e;
    e.revision_id = std::move(id);
    e.parent_revision_id = std::move(parent);
    return e;
  };
  auto ids = [](const std::vector<PendingRevisionEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.revision_id);
    return out;
  };
  // The input order does not matter: c waits for b and b for a, which gives a, b, c.
  auto chain = order_pending_revisions({entry("c", "b"), entry("a", std::nullopt), entry("b", "a")});
  EXPECT_EQ(ids(*chain), (std::vector<std::string>{"a", "b", "c"}));
  // Sorting by id alone would give a, m, z. The parents demand m, z, a, so the id decides only
  // between revisions that are both free to go.
  auto chain2 = order_pending_revisions({entry("a", "z"), entry("z", "m"), entry("m", std::nullopt)});
  EXPECT_EQ(ids(*chain2), (std::vector<std::string>{"m", "z", "a"}));
  // After r both x and y are free, and x has the smaller id. w sorts before either but has to wait
  // for y, so it comes last.
  auto fork = order_pending_revisions({entry("r", std::nullopt), entry("y", "r"), entry("x", "r"), entry("w", "y")});
  EXPECT_EQ(ids(*fork), (std::vector<std::string>{"r", "x", "y", "w"}));
  // A parent that is not in the list does not hold a revision back. q then counts as a root like
  // p, and the id puts p first.
  auto roots = order_pending_revisions({entry("q", "missing"), entry("p", std::nullopt)});
  EXPECT_EQ(ids(*roots), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(order_pending_revisions({entry("s", "s")}).error(), "pending_revision_cycle");
  // One cycle fails the whole list. u could be placed, but a partial order is not returned.
  EXPECT_EQ(order_pending_revisions({entry("s", "t"), entry("t", "s"), entry("u", std::nullopt)}).error(),
            "pending_revision_cycle");
}

TEST_F(StoreTest, LockedStoreAndMissingScopeStopOpen) {
  storage.poison_lock_map_for_test();
  EXPECT_EQ(open().error(), "experience storage lock map poisoned");
  // The lock map is still poisoned, yet the error changes, which shows that the scope is checked
  // before the lock is taken.
  manager.clear_scope();
  EXPECT_EQ(open().error(), "authentication_required");
}

}  // namespace
}  // namespace corvane::experience_storage::testing
