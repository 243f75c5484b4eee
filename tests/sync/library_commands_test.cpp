// The experience library commands through the command gate, against the simulated cloud
// service over real TLS and the real store in a temporary directory.
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "sync/experience_sync_support.hpp"
#include "sync/library_commands.hpp"
#include "support/backend_fixture.hpp"

namespace corvane::sync::sync_test {
namespace {

using namespace std::chrono_literals;
using Kind = platform::CommandAnswer::Kind;

// Converts an expected error with app::to_json, so a test can compare the whole error object with
// a command's answer instead of picking out members.
Json error_json_of(const ExperienceCloudError& error) {
  Json j;
  app::to_json(j, error);
  return j;
}

TEST(LibraryRules, EqualHashesAreRefusedAndStatusTextsRead) {
  // Two empty hashes count as equal and are refused too. The comparison is by exact text: "a" and
  // "A" differ only in case and still pass as different versions.
  auto same = ensure_versions_differ("", "");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), cloud_error_from_code("versions_already_match"));
  EXPECT_TRUE(ensure_versions_differ("a", "A").has_value());
  EXPECT_EQ(status_log_text(std::nullopt), "None");
  EXPECT_EQ(status_log_text(std::uint16_t{404}), "Some(404)");
}

// Drives the commands by name with JSON arguments, as a page would, and holds the helpers that
// bring an experience into a known local and cloud state. Tests arrange with put_cloud, edit_local
// or conflict, then call ok or failure and look at the cloud, the store and the logs.
class LibraryCommands : public SyncFixture {
 protected:
  std::string id = uuid(1);

  // The base set-up comes first, because the commands are installed on the app it works with.
  void SetUp() override {
    SyncFixture::SetUp();
    install_experience_library_commands(*app);
  }

  // A command's answer: parsed JSON (the bytes of a binary answer parsed too), or the error.
  struct Reply {
    Kind kind;
    Json value;
  };
  // A body that doesn't parse as JSON is kept as a JSON string. That is how a test tells a
  // plain-text refusal from an error object: is_string() is true for the first only.
  Reply command(const std::string& name, const Json& args) {
    auto a = call(name, dump_compact(args));
    auto parsed = parse_json(a.body);
    return Reply{a.kind, parsed ? *parsed : Json(a.body)};
  }
  // A wrong kind is recorded as a failure but the value is still returned, so the test goes on.
  // The kind is part of what is checked: bytes is the default, and commands that answer as JSON
  // must be called with Kind::json.
  Json ok(const std::string& name, const Json& args, Kind expected = Kind::bytes) {
    auto r = command(name, args);
    EXPECT_EQ(r.kind, expected) << name << ": " << dump_compact(r.value);
    return r.value;
  }
  // The counterpart of ok: an answer that isn't an error marks the test failed, and the body comes
  // back either way for the caller to look at its code.
  Json failure(const std::string& name, const Json& args) {
    auto r = command(name, args);
    EXPECT_EQ(r.kind, Kind::error) << name << ": " << dump_compact(r.value);
    return r.value;
  }

  // A revision the cloud holds for `experience` (true content hash), stored as another
  // console's upload.
  std::string put_cloud(const std::string& experience, const std::string& revision, std::optional<std::string> parent,
                        const std::string& name) {
    // A later put for the same experience becomes its head, which is how tests move the head
    // without this console taking part. A parent of nullopt makes a first revision.
    peer.put_experience_revision(kLocation, cloud_revision(experience, revision, std::move(parent), name));
    return revision;
  }
  // Asks the simulated cloud directly, without a command. value() throws when the cloud holds no
  // such experience, so call it only after an upload or a put_cloud.
  std::string head_now(const std::string& experience) {
    return peer.experience_head(kLocation, experience).value()["current_revision_id"];
  }
  // The save names the hash stored right now as the version it builds on, so it applies on top of
  // the current local content. A failed ASSERT leaves only this helper, not the calling test.
  void edit_local(const std::string& experience, const std::string& name) {
    es::ExperienceContentPatch patch;
    patch.name = name;
    auto saved = run(es::save_local_experience(handle(), experience, local(experience).sync.content_hash, patch,
                                               es::ExperienceSaveReason::editor_exit, false, {}));
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  // Local "Mine" backed up as the head, then another console's "Theirs" on top of it and a
  // local edit "Mine again": the two versions differ.
  void conflict(const std::string& experience) {
    create(experience, "Mine");
    ASSERT_TRUE(refresh().has_value());
    const std::string first = head_now(experience);
    // The revision number comes from the last character of the experience id: an id ending in 4
    // gives uuid(904). Experiences used together in one test therefore need ids with different
    // last digits, or their revisions would share an id.
    put_cloud(experience, uuid(900 + static_cast<int>(experience.back() - '0')), first, "Theirs");
    edit_local(experience, "Mine again");
  }
  Json review(const std::string& experience) { return ok("review_experience_versions", {{"experienceId", experience}}, Kind::json); }
  // Copies what the user saw in the review into the arguments, so the command can tell whether
  // either side has changed since. Tests build a stale request by changing the local or cloud
  // state after this call, or by overwriting one member.
  Json resolve_args(const std::string& experience, const Json& r) {
    return Json{{"experienceId", experience},
                {"reviewedCloudRevisionId", r["cloud"]["revision_id"]},
                {"reviewedCloudContentHash", r["cloud"]["content_hash"]},
                {"reviewedLocalContentHash", r["local"]["content_hash"]},
                {"reviewedLocalPreconditionHash", r["local_precondition_hash"]}};
  }
  // Counts what the cloud has received since the last clear_requests, so tests clear right before
  // the step they measure.
  std::size_t cloud_requests() { return experience_requests().size(); }
  // Looks for the stored file itself, so the answer doesn't depend on the commands under test.
  bool has_local(const std::string& experience) {
    return std::filesystem::exists(location_dir() / "experiences" / experience / "current.json");
  }
};

// --- the frame ------------------------------------------------------------------------------

TEST_F(LibraryCommands, ShellRefusalsArePlainTextsAndRunNothing) {
  // The capture has to exist before the commands run, or the check for a missing start event would
  // have nothing to look at.
  diagnostics::LogCapture logs;
  peer.clear_requests();
  struct Case {
    const char* command;
    Json args;
  };
  // One case for each way arguments can be unfit: a required member missing, a number where text
  // belongs, and a generation that is negative or fractional and so can't be an unsigned integer.
  const std::vector<Case> cases = {
      {"open_cloud_experience", Json{{"expectedRevisionId", "r"}}},
      {"review_experience_versions", Json{{"experienceId", 7}}},
      {"load_local_experience", Json{{"experienceId", id}, {"expectedContentHash", "h"}, {"scopeGeneration", -1}}},
      {"load_local_experience", Json{{"experienceId", id}, {"expectedContentHash", "h"}, {"scopeGeneration", 1.5}}},
      {"get_experience_history", Json{{"experienceId", id}, {"cursor", 3}}},
  };
  for (const auto& c : cases) {
    auto r = command(c.command, c.args);
    EXPECT_EQ(r.kind, Kind::error) << c.command;
    EXPECT_TRUE(r.value.is_string()) << c.command << ": " << dump_compact(r.value);
  }
  // No request and no start event together show that the refusal came before the command did any
  // work.
  EXPECT_EQ(cloud_requests(), 0u);
  EXPECT_TRUE(logs.with_event("cloud.open.started").empty());
}

TEST_F(LibraryCommands, RevisionFetchAnswersBytesOfTheRevisionAskedFor) {
  put_cloud(id, uuid(11), std::nullopt, "First");
  put_cloud(id, uuid(12), uuid(11), "Second");
  // Asks for the older of the two revisions; had the command simply answered the head, the name
  // would be "Second".
  Json first = ok("get_experience_revision", {{"experienceId", id}, {"revisionId", uuid(11)}});
  ASSERT_TRUE(first.is_object());
  std::vector<std::string> members;
  for (auto it = first.begin(); it != first.end(); ++it) members.push_back(it.key());
  // The comparison includes the order. "metadata" before "content" isn't alphabetical, so this
  // also shows that the members keep the order in which they were sent.
  EXPECT_EQ(members, (std::vector<std::string>{"metadata", "content"}));
  EXPECT_EQ(first["metadata"]["revision_id"], uuid(11));  // not the head
  EXPECT_EQ(first["content"]["name"], "First");
  EXPECT_TRUE(json_equal(first, *parse_json(peer.experience_revision(kLocation, id, uuid(11))->dump())));

  // uuid(13) was never put, while the experience itself exists, so the error is about the revision
  // and not the experience.
  Json unknown = failure("get_experience_revision", {{"experienceId", id}, {"revisionId", uuid(13)}});
  EXPECT_EQ(unknown["code"], "revision_not_found");
  EXPECT_EQ(unknown["status"], 404);
}

// The history page, a revision and a review as the commands answer them, kept for the page's
// readers (frontend/src/lib/service/contract/answers.test.ts).
TEST_F(LibraryCommands, AnswersAreWhatTheFixtureHolds) {
  put_cloud(id, uuid(21), std::nullopt, "First");
  put_cloud(id, uuid(22), uuid(21), "Second");
  Json now = Json::object();
  now["get_experience_history"] =
      ok("get_experience_history", {{"experienceId", id}, {"cursor", nullptr}, {"lineageId", nullptr}}, Kind::json);
  now["get_experience_revision"] = ok("get_experience_revision", {{"experienceId", id}, {"revisionId", uuid(22)}});
  // The conflict gets an experience of its own, because its uploads would otherwise add to the
  // history taken above.
  const std::string other = uuid(2);
  conflict(other);
  Json review_answer = review(other);
  // The local revision id is drawn at random on save, and its time is the wall clock's.
  review_answer["local"]["revision_id"] = uuid(990);
  // Both values differ on each run; left in, they would make the comparison with the stored
  // fixture fail every time.
  review_answer["local"]["edited_at"] = "2026-01-01T11:00:00Z";
  now["review_experience_versions"] = review_answer;
  test_support::expect_backend_fixture(std::string(CORVANE_SYNC_FIXTURES) + "/command_answers.json", now);
}

// --- open -----------------------------------------------------------------------------------

TEST_F(LibraryCommands, OpenStoresTheCloudHeadAndPublishesIt) {
  diagnostics::LogCapture logs;
  put_cloud(id, uuid(21), std::nullopt, "From the cloud");
  Json record = ok("open_cloud_experience", {{"experienceId", id}, {"expectedRevisionId", uuid(21)}});
  EXPECT_EQ(record["experience_id"], id);
  EXPECT_EQ(record["content"]["name"], "From the cloud");
  EXPECT_EQ(record["sync"]["content_hash"], local(id).sync.content_hash);
  auto s = state();
  // back() on an empty catalog would be undefined, so this check has to stop the test. The last
  // entry is the right one because this test puts only one experience in the cloud.
  ASSERT_FALSE(s.snapshot.catalog.empty());
  EXPECT_EQ(s.snapshot.catalog.back().current_revision_id, uuid(21));
  EXPECT_FALSE(events(kCloudStateEvent).empty());

  auto finished = logs.with_event("cloud.open.finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].kv()["experience_id"], id);
  EXPECT_TRUE(finished[0].kv()["cloud_error"].is_null());
  std::vector<std::string> stages;
  for (const auto& r : logs.with_event("experience_sync.open_cloud_experience")) {
    stages.push_back(r.kv()["stage"]);
    EXPECT_EQ(r.target, std::string(kExperienceSyncTarget));
    EXPECT_EQ(r.kv()["experience_id"], id);
  }
  // The vector pins the order as well as the set: the download is logged before the command
  // reports that it is returning.
  EXPECT_EQ(stages, (std::vector<std::string>{"started", "downloaded", "returning"}));  // debug is filtered

  // Opened once, it is local: a second open downloads again and is refused.
  Json again = failure("open_cloud_experience", {{"experienceId", id}, {"expectedRevisionId", uuid(21)}});
  // Comparing the whole error object also covers the members beside the code.
  EXPECT_EQ(again, error_json_of(cloud_error_from_code("experience_already_exists")));
  auto failed = logs.with_event("cloud.open.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kv()["cloud_error"]["code"], "experience_already_exists");
}

TEST_F(LibraryCommands, OpenRefusalsStoreNothing) {
  // arrange prepares the cloud for the id it is given, and expected is the revision the command is
  // told to open. A status of nullopt leaves the status unchecked.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    std::string expected;
    std::string code;
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"the head moved on", [&](const std::string& e) {
         put_cloud(e, uuid(31), std::nullopt, "Old");
         put_cloud(e, uuid(32), uuid(31), "New");
       }, uuid(31), "current_head_changed", 409},
      {"no such experience in the cloud", [&](const std::string&) {}, uuid(31), "experience_not_found", 404},
      {"content that does not hash to its metadata", [&](const std::string& e) {
         // The hash is replaced after the revision was built, so the metadata no longer describes
         // the content. The revision id still matches the expected one, which leaves the hash as
         // the only reason to refuse.
         json r = cloud_revision(e, uuid(33), std::nullopt, "Tampered");
         r["content_hash"] = std::string(64, 'a');
         peer.put_experience_revision(kLocation, r);
       }, uuid(33), "cloud_revision_content_hash_mismatch", std::nullopt},
      {"a head of another experience", [&](const std::string& e) {
         put_cloud(e, uuid(34), std::nullopt, "Mine");
         put_cloud(uuid(99), uuid(35), std::nullopt, "Other");
         // The scripted answer is a valid 200 for uuid(99), and its revision uuid(35) is the one
         // expected. Only the experience id inside the answer shows that it belongs elsewhere.
         peer.script(head_path(e), CloudReply::raw(200, peer.experience_revision(kLocation, uuid(99), uuid(35))->dump()));
       }, uuid(35), "malformed_response", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id comes from the case's position: the first gets uuid(300), the fourth uuid(303). The
    // address arithmetic needs c to be a reference into the vector; a copy would not lie inside
    // it.
    const std::string e = uuid(300 + static_cast<int>(&c - cases.data()));
    c.arrange(e);
    Json error = failure("open_cloud_experience", {{"experienceId", e}, {"expectedRevisionId", c.expected}});
    EXPECT_EQ(error["code"], c.code);
    if (c.status) {
      EXPECT_EQ(error["status"], *c.status);
    }
    // This refusal names the head the cloud holds now, so the caller learns which revision
    // overtook the expected one. Only the first case ends here, hence the fixed uuid(32).
    if (c.code == "current_head_changed") {
      EXPECT_EQ(error["current_head_revision_id"], uuid(32));
      EXPECT_EQ(error["current_head_content_hash"], peer.experience_head(kLocation, e).value()["current_content_hash"]);
    }
    // Whatever the reason, the refusal must come before the store is written.
    EXPECT_FALSE(has_local(e));
  }
}

// --- review and use cloud -------------------------------------------------------------------

TEST_F(LibraryCommands, ReviewSummarisesBothSides) {
  // After this the two sides differ in name, hash and revision, so a review that mixed them up
  // would fail below.
  conflict(id);
  Json r = review(id);
  const auto record = local(id);
  EXPECT_EQ(r["local"]["experience_id"], id);
  EXPECT_EQ(r["local"]["name"], "Mine again");
  EXPECT_EQ(r["local"]["revision_id"], *record.local.latest_local_revision_id);
  EXPECT_EQ(r["local"]["content_hash"], record.sync.content_hash);
  EXPECT_EQ(r["local"]["node_count"], 1);
  EXPECT_EQ(r["local"]["edge_count"], 0);
  EXPECT_EQ(r["local"]["edited_at"], record.local.content_modified_at);
  EXPECT_EQ(r["cloud"]["name"], "Theirs");
  EXPECT_EQ(r["cloud"]["revision_id"], head_now(id));
  EXPECT_EQ(r["cloud"]["editor_name"], "Ada Lovelace");
  EXPECT_EQ(r["cloud"]["edited_at"], "2026-01-01T10:00:00Z");
  // The precondition hash has the value of the stored content hash here. It is sent back by use,
  // continue and restore to detect a local save made after the review.
  EXPECT_EQ(r["local_precondition_hash"], record.sync.content_hash);
  std::vector<std::string> members;
  for (auto it = r["cloud"].begin(); it != r["cloud"].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"experience_id", "revision_id", "content_hash", "name", "node_count",
                                               "edge_count", "edited_at", "editor_name"}));
}

TEST_F(LibraryCommands, ReviewFailuresAndAViewportOnlyDifference) {
  // Only in the cloud: the local read fails first and nothing is downloaded.
  put_cloud(id, uuid(41), std::nullopt, "Cloud only");
  peer.clear_requests();
  Json missing = failure("review_experience_versions", {{"experienceId", id}});
  // rfind with position 0 tests for a prefix. Text may follow the colon, and the test leaves it
  // open.
  EXPECT_EQ(std::string(missing["code"]).rfind("experience_storage_io:", 0), 0u) << missing["code"];
  EXPECT_EQ(missing["retryable"], false);
  EXPECT_EQ(cloud_requests(), 0u);

  // Only local: the download's error.
  const std::string local_only = uuid(2);
  // Created without a refresh, so nothing has been uploaded and the cloud doesn't know the
  // experience.
  create(local_only, "Local");
  Json none = failure("review_experience_versions", {{"experienceId", local_only}});
  EXPECT_EQ(none["code"], "experience_not_found");
  EXPECT_EQ(none["status"], 404);

  // The cloud copy differs from the local one by its viewport only: the versions match.
  const std::string moved = uuid(3);
  create(moved, "Same");
  json r = cloud_revision(moved, uuid(42), std::nullopt, "Same");
  r["content"]["viewport"] = {{"x", 120.0}, {"y", -40.0}, {"zoom", 2.0}};
  // The viewport was changed after the revision was built, so the hash is computed again from the
  // changed content. That it still equals the local hash shows that the viewport doesn't take part
  // in hashing.
  r["content_hash"] = es::content_hash(*read_json_text<es::ExperienceContent>(r["content"].dump()));
  peer.put_experience_revision(kLocation, r);
  Json same = review(moved);
  EXPECT_EQ(same["local"]["content_hash"], same["cloud"]["content_hash"]);
}

TEST_F(LibraryCommands, UseCloudRefusals) {
  // The two flags place the point of refusal. With both false the command stopped before it saved
  // a checkpoint or asked for the head; with both true the local version was already kept as a
  // pending revision when the downloaded head was turned down.
  struct Case {
    const char* name;
    std::function<Json(const std::string&, Json)> arrange;  // from the review's arguments
    std::string code;
    bool checkpoint_made;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"reviewed hashes equal", [](const std::string&, Json a) {
         a["reviewedLocalContentHash"] = a["reviewedCloudContentHash"];
         // The head id is made wrong as well. The answer is still versions_already_match, without
         // a download, so the hashes are compared before the head.
         a["reviewedCloudRevisionId"] = "not-the-head";
         return a;
       }, "versions_already_match", false, false},
      {"a local save after the review", [&](const std::string& e, Json a) {
         // The arguments were taken before this save, so their local hashes name a version that is
         // no longer the stored one.
         edit_local(e, "Saved after the review");
         return a;
       }, "local_version_changed", false, false},
      {"the head moved after the review", [&](const std::string& e, Json a) {
         // The new revision's parent is the head that was reviewed, as if another console had
         // saved normally in between. This case runs on uuid(6), so the revision becomes
         // uuid(706).
         put_cloud(e, uuid(700 + static_cast<int>(e.back() - '0')), head_now(e), "Moved on");
         return a;
       }, "current_head_changed", true, true},
      {"the cloud answers another experience's head", [&](const std::string& e, Json a) {
         put_cloud(uuid(98), uuid(97), std::nullopt, "Other");
         peer.script(head_path(e), CloudReply::raw(200, peer.experience_revision(kLocation, uuid(98), uuid(97))->dump()));
         return a;
       }, "malformed_response", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset of 4 gives the cases uuid(4) to uuid(7), with different last digits, as conflict
    // needs for its revision ids.
    const std::string e = uuid(static_cast<int>(&c - cases.data()) + 4);
    conflict(e);
    // The innermost call runs first: the review is taken, its arguments built, and only then does
    // arrange change the world. Reversed, the review would already see the change and nothing
    // would be stale.
    Json args = c.arrange(e, resolve_args(e, review(e)));
    // Taken after arrange, so a save made there belongs to the baseline and isn't blamed on the
    // command.
    const auto before = local(e);
    const std::size_t pending_before = pending(e);
    // The review made cloud requests of its own; without clearing them the count of head downloads
    // would be too high.
    peer.clear_requests();
    Json error = failure("use_cloud_experience", args);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(requests_to("GET", head_path(e)), c.downloads ? 1u : 0u);
    EXPECT_EQ(local(e).content, before.content);  // never replaced by a refusal
    if (c.checkpoint_made) {
      EXPECT_GE(pending(e), 1u);
      EXPECT_TRUE(local(e).local.latest_local_revision_id.has_value());
    } else {
      EXPECT_EQ(pending(e), pending_before);
    }
  }
}

TEST_F(LibraryCommands, UseCloudKeepsTheLocalVersionAsACheckpoint) {
  conflict(id);
  Json r = review(id);
  // Kept before the command runs, since afterwards the stored hash is that of the cloud version.
  const std::string mine = local(id).sync.content_hash;
  Json record = ok("use_cloud_experience", resolve_args(id, r));
  EXPECT_EQ(record["content"]["name"], "Theirs");
  EXPECT_EQ(local(id).content.name, "Theirs");
  auto listed = run(es::list_pending_revisions(handle(), id));
  ASSERT_TRUE(listed.has_value());
  bool kept = false;
  // The checkpoint's id isn't known here, so it is found by content hash. One pending revision
  // with the former local content is enough; entries that don't load are passed over.
  for (const auto& entry : *listed) {
    auto revision = run(es::load_pending_revision(handle(), id, entry));
    if (revision && revision->content_hash == mine) kept = true;
  }
  EXPECT_TRUE(kept);
  // The catalog must name the reviewed head, not a new revision: taking over the cloud version
  // creates nothing in the cloud.
  EXPECT_EQ(state().snapshot.catalog.back().current_revision_id, r["cloud"]["revision_id"]);
}

// --- load local -----------------------------------------------------------------------------

TEST_F(LibraryCommands, LoadLocalGuards) {
  create(id, "Stored");
  const auto record = local(id);
  const std::uint64_t generation = scope().generation;
  std::string upper = record.sync.content_hash;
  // toupper is undefined for negative values, which a plain char may hold, hence the detour
  // through unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each case starts from the valid arguments and changes one of them, so the code it gets can be
  // traced to that argument.
  struct Case {
    const char* name;
    std::string experience;
    std::string hash;
    std::uint64_t generation;
    std::string code;  // empty: the record
  };
  const std::vector<Case> cases = {
      {"the announced version", id, record.sync.content_hash, generation, ""},
      {"an older generation", id, record.sync.content_hash, generation - 1, "stale_scope"},
      {"upper-case hash", id, upper, generation, "local_version_changed"},
      {"another version", id, std::string(64, '0'), generation, "local_version_changed"},
      {"removed meanwhile", uuid(77), record.sync.content_hash, generation, "experience_storage_io:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args{{"experienceId", c.experience}, {"expectedContentHash", c.hash}, {"scopeGeneration", c.generation}};
    if (c.code.empty()) {
      Json loaded = ok("load_local_experience", args);
      std::vector<std::string> members;
      for (auto it = loaded.begin(); it != loaded.end(); ++it) members.push_back(it.key());
      EXPECT_EQ(members, (std::vector<std::string>{"format_version", "experience_id", "content", "local", "sync"}));
      EXPECT_EQ(loaded["sync"]["content_hash"], record.sync.content_hash);
      continue;
    }
    Json error = failure("load_local_experience", args);
    // A prefix comparison serves both sorts of code: fixed ones and the storage error, which goes
    // on with details.
    EXPECT_EQ(std::string(error["code"]).rfind(c.code, 0), 0u) << error["code"];
    EXPECT_EQ(error["retryable"], false);
    for (const char* member : {"status", "retry_after", "current_head_revision_id", "current_head_content_hash"})
      EXPECT_TRUE(error[member].is_null()) << member;
  }
}

// --- history --------------------------------------------------------------------------------

TEST_F(LibraryCommands, HistoryPassesPagesThroughAndLogsThem) {
  diagnostics::LogCapture logs;
  put_cloud(id, uuid(51), std::nullopt, "One");
  put_cloud(id, uuid(52), uuid(51), "Two");
  Json page = ok("get_experience_history", {{"experienceId", id}, {"cursor", nullptr}, {"lineageId", nullptr}},
                 Kind::json);
  // Stops the test on a wrong count, since the next line indexes the page. The newest revision is
  // expected first.
  ASSERT_EQ(page["revisions"].size(), 2u);
  EXPECT_EQ(page["revisions"][0]["revision_id"], uuid(52));
  EXPECT_TRUE(page["next_cursor"].is_null());
  // A lineage without revisions in a known experience gives an empty page and is no error, unlike
  // the unknown experience below.
  Json empty = ok("get_experience_history", {{"experienceId", id}, {"cursor", nullptr}, {"lineageId", "lin-none"}},
                  Kind::json);
  EXPECT_TRUE(empty["revisions"].empty());
  Json missing = failure("get_experience_history", {{"experienceId", uuid(59)}, {"cursor", "page:0"}});
  EXPECT_EQ(missing["code"], "experience_not_found");

  auto lines = logs.with_event("experience_sync.get_experience_history");
  // Three calls leave two lines each: 0 and 1 belong to the full page, 2 and 3 to the empty one, 4
  // and 5 to the failure. A further log line in the command would shift these indexes.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].kv()["stage"], "started");
  EXPECT_EQ(lines[0].kv()["cursor_present"], false);
  EXPECT_EQ(lines[0].kv()["lineage_present"], false);
  EXPECT_EQ(lines[1].kv()["stage"], "returning");
  EXPECT_EQ(lines[1].kv()["revision_count"], 2);
  EXPECT_EQ(lines[1].kv()["has_more"], false);
  EXPECT_EQ(lines[2].kv()["lineage_present"], true);
  EXPECT_EQ(lines[3].kv()["revision_count"], 0);
  EXPECT_EQ(lines[4].kv()["cursor_present"], true);
  EXPECT_EQ(lines[5].kv()["stage"], "failed");
  EXPECT_EQ(lines[5].kv()["status"], "Some(404)");
  EXPECT_EQ(lines[5].kv()["code"], "experience_not_found");
  // Two and not three, since the call for the unknown experience failed.
  EXPECT_EQ(logs.with_event("cloud.history.finished").size(), 2u);
}

TEST_F(LibraryCommands, HistoryGivesUpAfterFifteenSeconds) {
  diagnostics::LogCapture logs;
  put_cloud(id, uuid(53), std::nullopt, "One");
  // The script is matched by request path, so this has to be the one the command sends for a first
  // page without cursor or lineage. Otherwise the request wouldn't be held and the test would fail
  // at held_count.
  const std::string path = kPrefix + "/" + id + "/revisions?limit=50";
  peer.script(path, CloudReply::held());
  auto answer = start_task(get_experience_history(*app, id, std::nullopt, std::nullopt));
  // The clock may move only once the request is known to be on its way; an earlier advance could
  // fall before the time limit started to run.
  ASSERT_TRUE(eventually([&] { return peer.held_count(path) == 1; }));
  // The limit runs on the test's clock: 14999 ms leaves it one millisecond short. The 50 ms below
  // are real time, given to a task that ends too early to show itself.
  clock->advance(14999ms);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  // The 20 real seconds only bound a failing run; get() without this check could block for good.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result.has_value());
  // The timeout is reported as retryable, unlike the local refusals in LoadLocalGuards.
  EXPECT_EQ(result.error(), cloud_error("request_timed_out", true));
  // Lets go of the request that the cloud still holds, since the command gave up on it without an
  // answer.
  peer.release(path);
  auto lines = logs.with_event("experience_sync.get_experience_history");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].kv()["stage"], "timed_out");
  EXPECT_EQ(lines[1].kv()["elapsed_ms"], 15000);
  auto ended = logs.with_event("cloud.history.failed");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kv()["cloud_error"]["code"], "request_timed_out");
}

// --- continue with local --------------------------------------------------------------------

TEST_F(LibraryCommands, ContinueWithLocalStopPoints) {
  // The flags describe how far the command got before it stopped: whether the checkpoint was
  // uploaded, whether it still waits as pending, and whether a journal entry stays behind for a
  // later call to resume.
  struct Case {
    const char* name;
    std::function<Json(const std::string&, Json)> arrange;
    std::string code;
    bool uploaded;        // the checkpoint reached the cloud
    bool pending_left;    // the checkpoint is still a pending revision
    bool journal_left;
  };
  const std::vector<Case> cases = {
      {"versions already match", [](const std::string&, Json a) {
         a["reviewedLocalContentHash"] = a["reviewedCloudContentHash"];
         return a;
       }, "versions_already_match", false, true, false},
      {"a local save after the review", [&](const std::string& e, Json a) {
         edit_local(e, "Later");
         return a;
       }, "local_version_changed", false, true, false},
      {"the upload fails", [&](const std::string& e, Json a) {
         peer.script(upload_path(e), CloudReply::error(422, "invalid_revision"));
         return a;
       }, "invalid_revision", false, true, false},
      {"the upload answer names another revision", [&](const std::string& e, Json a) {
         // A well-formed 200 that acknowledges the wrong revision doesn't count as a backup. The
         // checkpoint must stay pending, or the only copy of the local version would be taken for
         // uploaded.
         peer.script(upload_path(e), CloudReply::raw(200, json{{"revision_id", "other"}, {"stored", true},
                                                              {"head_disposition", "backup_only"},
                                                              {"current_head_revision_id", "x"},
                                                              {"current_head_content_hash", "y"}}.dump()));
         return a;
       }, "pending_revision_acknowledgement_mismatch", false, true, false},
      {"another console moved the head", [&](const std::string& e, Json a) {
         // The upload still succeeds, because storing a backup doesn't depend on the head. Only
         // the step that makes it the head is refused, so the checkpoint is in the cloud and no
         // longer pending.
         put_cloud(e, uuid(800 + static_cast<int>(e.back() - '0')), head_now(e), "Moved on");
         return a;
       }, "current_head_changed", true, false, false},
      {"the promotion is answered with another head", [&](const std::string& e, Json a) {
         // Success by status alone isn't enough: the answer names a head other than the promoted
         // revision and is treated like a head that moved.
         peer.script(promote_path(e), CloudReply::raw(200, json{{"revision_id", "r"},
                                                               {"current_head_revision_id", "someone-else"},
                                                               {"current_head_content_hash", "h"}}.dump()));
         return a;
       }, "current_head_changed", true, false, false},
      {"the head moves on right after the promotion", [&](const std::string& e, Json a) {
         // The promotion itself took effect, then the head moved again before the command could
         // finish. This is the one case that leaves the journal, because the cloud has already
         // been changed and the action isn't complete locally.
         peer.move_head_after_promotion(kLocation, e,
                                        cloud_revision(e, uuid(850 + static_cast<int>(e.back() - '0')), std::nullopt,
                                                       "Right after"));
         return a;
       }, "cloud_action_incomplete", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = uuid(static_cast<int>(&c - cases.data()) + 1);
    conflict(e);
    // Read after conflict and before arrange, so it is the reviewed head. It is compared below
    // only for cases without an upload, none of which moves the head in arrange.
    const std::string head_before = head_now(e);
    Json args = c.arrange(e, resolve_args(e, review(e)));
    const auto before = local(e);
    Json error = failure("continue_with_local_experience", args);
    EXPECT_EQ(error["code"], c.code);
    // Read after the command, because the checkpoint may be a revision that the command itself
    // created. Its id is then looked up in the cloud to see whether the upload arrived.
    const auto checkpoint = local(e).local.latest_local_revision_id;
    ASSERT_TRUE(checkpoint.has_value());
    EXPECT_EQ(peer.experience_revision(kLocation, e, *checkpoint).has_value(), c.uploaded) << "uploaded";
    if (!c.uploaded) {
      EXPECT_EQ(head_now(e), head_before);
    }
    EXPECT_EQ(pending(e) > 0, c.pending_left) << "pending";
    EXPECT_EQ(journal(e).has_value(), c.journal_left) << "journal";
    // Whichever step fails, the user's content stays as it was before the command.
    EXPECT_EQ(local(e).content, before.content);
  }
}

TEST_F(LibraryCommands, ContinueWithLocalResolvesAndResumesWithTheSameResolution) {
  diagnostics::LogCapture logs;
  conflict(id);
  Json args = resolve_args(id, review(id));
  const std::string mine_name = local(id).content.name;
  // The promotion is applied but its answer is lost: the journal stays for the next call.
  peer.script(promote_path(id), CloudReply::applied_then_dropped());
  Json lost = failure("continue_with_local_experience", args);
  ASSERT_TRUE(lost.is_object());
  // Holds the entry's values for the comparisons at the end, when the journal itself is gone.
  auto pending_journal = journal(id);
  ASSERT_TRUE(pending_journal.has_value());
  EXPECT_EQ(head_now(id), pending_journal->resolution_revision_id);
  // A new session and a newly prepared scope come between the two calls, so the resolution has to
  // be resumed from the journal and not from what the first session had in hand.
  call("auth_logout");
  login_quiet();
  ASSERT_TRUE(run(sync->prepare_scope(*app, scope())));

  // A restore meanwhile is refused while the resolution is journalled.
  Json refused = failure("restore_experience_revision", {{"experienceId", id},
                                                          {"sourceRevisionId", head_now(id)},
                                                          {"reviewedCloudRevisionId", args["reviewedCloudRevisionId"]},
                                                          {"reviewedLocalPreconditionHash", "x"}});
  EXPECT_EQ(refused, error_json_of(cloud_error_from_code("cloud_action_pending")));

  peer.clear_requests();
  args["reviewedLocalContentHash"] = args["reviewedCloudContentHash"];  // not compared when resuming
  Json metadata = ok("continue_with_local_experience", args, Kind::json);
  EXPECT_EQ(metadata["experience_id"], id);
  EXPECT_TRUE(metadata.contains("local") && metadata.contains("sync"));
  // Nothing is sent twice: the cloud already has the checkpoint and its head already is the
  // journalled resolution, so only the local side is left to finish.
  EXPECT_EQ(requests_to("POST", upload_path(id)), 0u);
  EXPECT_EQ(requests_to("POST", promote_path(id)), 0u);
  EXPECT_FALSE(journal(id).has_value());
  // The local record now builds on the resolution. With an older base, the next edit would look
  // like a change made on top of a superseded head.
  EXPECT_EQ(local(id).sync.base_cloud_revision_id, pending_journal->resolution_revision_id);
  EXPECT_EQ(local(id).content.name, mine_name);
  EXPECT_EQ(peer.experience_revision(kLocation, id, head_now(id)).value()["content"]["name"], mine_name);
  EXPECT_EQ(state().snapshot.catalog.back().current_revision_id, pending_journal->resolution_revision_id);
  std::vector<std::string> stages;
  for (const auto& r : logs.with_event("experience_sync.continue_with_local_experience")) stages.push_back(r.kv()["stage"]);
  EXPECT_EQ(stages.back(), "recovered");
  // Both calls are captured, and only the resumed one may report the end; the first lost its
  // answer.
  EXPECT_EQ(logs.with_event("cloud.resolve_with_local.finished").size(), 1u);
}

// --- restore --------------------------------------------------------------------------------

class LibraryRestore : public LibraryCommands {
 protected:
  // Empty until two_heads has run; restore tests read it only after that.
  std::string first_revision;
  // Two backed-up local versions: "Mine" (to restore) and the current head "Mine later".
  void two_heads(const std::string& e) {
    create(e, "Mine");
    ASSERT_TRUE(refresh().has_value());
    first_revision = head_now(e);
    edit_local(e, "Mine later");
    ASSERT_TRUE(cycle().has_value());
    // Without this, a cycle that uploaded nothing would leave the restore's source equal to the
    // head, and the tests below would prove little. The check ends this helper only, not the test.
    ASSERT_NE(head_now(e), first_revision);
  }
  // Unlike resolve_args this sends no content hashes for the two sides: a restore chooses a third
  // version, so only the reviewed head and the local precondition matter.
  Json restore_args(const std::string& e, const std::string& source) {
    Json r = review(e);
    return Json{{"experienceId", e},
                {"sourceRevisionId", source},
                {"reviewedCloudRevisionId", r["cloud"]["revision_id"]},
                {"reviewedLocalPreconditionHash", r["local_precondition_hash"]}};
  }
};

TEST_F(LibraryRestore, StopPoints) {
  struct Case {
    const char* name;
    std::function<Json(const std::string&, Json)> arrange;
    std::string code;
    bool promoted;
    bool journal_left;
  };
  const std::vector<Case> cases = {
      {"a local save after the review", [&](const std::string& e, Json a) {
         edit_local(e, "Later");
         return a;
       }, "local_version_changed", false, false},
      {"a source the cloud does not know", [](const std::string&, Json a) {
         // uuid(999) isn't stored anywhere, so the source can't be downloaded and the restore ends
         // before a promotion is asked for.
         a["sourceRevisionId"] = uuid(999);
         return a;
       }, "revision_not_found", false, false},
      {"another console moved the head", [&](const std::string& e, Json a) {
         // The local side is unchanged, so the command gets as far as asking for the promotion and
         // the cloud turns it down.
         put_cloud(e, uuid(600 + static_cast<int>(e.back() - '0')), head_now(e), "Theirs");
         return a;
       }, "current_head_changed", false, false},
      {"the head moves on right after the promotion", [&](const std::string& e, Json a) {
         peer.move_head_after_promotion(kLocation, e,
                                        cloud_revision(e, uuid(650 + static_cast<int>(e.back() - '0')), std::nullopt,
                                                       "Right after"));
         return a;
       }, "cloud_action_incomplete", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = uuid(static_cast<int>(&c - cases.data()) + 1);
    two_heads(e);
    Json args = c.arrange(e, restore_args(e, first_revision));
    const auto before = local(e);
    peer.clear_requests();
    Json error = failure("restore_experience_revision", args);
    EXPECT_EQ(error["code"], c.code);
    // The || binds tighter than the conditional, so this reads as "promoted or head changed, then
    // one, else none". In the head-changed case a request does go out and is refused; the first
    // two cases stop before it.
    EXPECT_EQ(requests_to("POST", promote_path(e)), c.promoted || c.code == "current_head_changed" ? 1u : 0u);
    EXPECT_EQ(journal(e).has_value(), c.journal_left);
    EXPECT_EQ(local(e).content, before.content);
    EXPECT_EQ(requests_to("POST", upload_path(e)), 0u);  // a restore uploads nothing
  }
}

TEST_F(LibraryRestore, RestoreAndItsResumption) {
  diagnostics::LogCapture logs;
  two_heads(id);
  // The same arguments serve both calls. By the second, the head they name has been replaced by
  // the restore itself, and the journal is what keeps this from being refused as a changed head.
  Json args = restore_args(id, first_revision);
  peer.script(promote_path(id), CloudReply::applied_then_dropped());
  Json lost = failure("restore_experience_revision", args);
  ASSERT_TRUE(lost.is_object());
  auto stored = journal(id);
  ASSERT_TRUE(stored.has_value());
  // The kind separates a journalled restore from a journalled resolution, so each command can
  // resume its own and refuse the other's.
  EXPECT_EQ(stored->kind, RevisionKind::restore);
  call("auth_logout");
  login_quiet();
  ASSERT_TRUE(run(sync->prepare_scope(*app, scope())));

  // Continue is refused while the restore is journalled.
  Json r = review(id);
  Json refused = failure("continue_with_local_experience", resolve_args(id, r));
  EXPECT_EQ(refused["code"], "cloud_action_pending");

  peer.clear_requests();
  Json record = ok("restore_experience_revision", args);
  EXPECT_EQ(record["content"]["name"], "Mine");
  // The resumed call neither downloads the source again nor repeats the promotion; it completes
  // the local side of what the cloud already holds.
  EXPECT_EQ(requests_to("GET", kPrefix + "/" + id + "/revisions/" + first_revision), 0u);
  EXPECT_EQ(requests_to("POST", promote_path(id)), 0u);
  EXPECT_FALSE(journal(id).has_value());
  EXPECT_EQ(head_now(id), stored->resolution_revision_id);
  EXPECT_EQ(local(id).content.name, "Mine");
  auto finished = logs.with_event("cloud.restore.finished");
  ASSERT_EQ(finished.size(), 1u);
  // The event names the revision the user chose as the source; the journal's resolution id is
  // compared with the head separately above.
  EXPECT_EQ(finished[0].kv()["revision_id"], first_revision);
  EXPECT_TRUE(finished[0].kv()["cloud_error"].is_null());
}

// --- retry, refresh and concurrency ---------------------------------------------------------

TEST_F(LibraryCommands, RefreshAndRetryRunOneCycleEach) {
  peer.clear_requests();
  Json first = ok("refresh_experience_catalog", Json::object(), Kind::json);
  Json second = ok("retry_experience_sync", Json::object(), Kind::json);
  // One catalog request for each command: the second doesn't settle for the result of the first.
  EXPECT_EQ(requests_to("GET", kPrefix), 2u);
  std::vector<std::string> members;
  for (auto it = second.begin(); it != second.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"scope_generation", "service", "catalog", "catalog_etag",
                                               "catalog_fetched_at", "catalog_refreshing",
                                               "first_catalog_reconciled", "facts", "last_error"}));
  EXPECT_EQ(second["service"], "available");
  EXPECT_EQ(second["catalog_refreshing"], false);
  EXPECT_TRUE(second["last_error"].is_null());

  peer.script(kPrefix, CloudReply::error(503, "unavailable"));
  Json down = failure("refresh_experience_catalog", Json::object());
  EXPECT_EQ(down["status"], 503);
  // The failure reaches the page twice, as the command's error and as a published state that marks
  // the service unavailable.
  EXPECT_EQ(events(kCloudStateEvent).back()["service"], "unavailable");
}

TEST_F(LibraryCommands, TwoOpensOfOneExperienceSerialise) {
  put_cloud(id, uuid(61), std::nullopt, "Cloud");
  peer.script(head_path(id), CloudReply::held());
  auto first = start_task(open_cloud_experience(*app, id, uuid(61)));
  // The second open starts only when the first is known to be stuck in its download, which fixes
  // which of the two wins.
  ASSERT_TRUE(eventually([&] { return peer.held_count(head_path(id)) == 1; }));
  auto second = start_task(open_cloud_experience(*app, id, uuid(61)));
  // A pause in real time: it gives a second open that didn't wait the chance to send its request,
  // which the count below would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests_to("GET", head_path(id)), 1u);  // the second waits for the lock
  peer.release(head_path(id));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  auto refused = second.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "experience_already_exists");
  // After the release the second open downloads for itself and only then finds the experience
  // stored, so two requests arrive although one open fails.
  EXPECT_EQ(requests_to("GET", head_path(id)), 2u);
}

TEST_F(LibraryCommands, AnOpenDuringACyclePublishesAfterIt) {
  put_cloud(id, uuid(62), std::nullopt, "Cloud");
  ASSERT_TRUE(refresh().has_value());
  peer.script(kPrefix, CloudReply::held());
  // The cycle is held at its catalog request, so it is certainly under way when the open starts.
  auto cycle_running = start_task(sync->run_sync_cycle(*app, scope(), {true, true, false}));
  ASSERT_TRUE(eventually([&] { return peer.held_count(kPrefix) == 1; }));
  auto opened = start_task(open_cloud_experience(*app, id, uuid(62)));
  // The file appears while the cycle is still held, so storing doesn't wait for it; only the
  // publishing and the answer do. A reader of the store can thus see the experience before the
  // command returns.
  ASSERT_TRUE(eventually([&] { return has_local(id); }));
  EXPECT_EQ(opened.wait_for(100ms), std::future_status::timeout);  // stored, not yet published
  peer.release(kPrefix);
  ASSERT_EQ(cycle_running.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(opened.get().has_value());
}

TEST_F(LibraryCommands, TwoRefreshesAtOnceRunTwoCycles) {
  peer.clear_requests();
  peer.script(kPrefix, CloudReply::held());
  auto first = start_task(refresh_experience_catalog(*app));
  // Makes sure the first cycle has already asked for the catalog. A refresh requested after that
  // must fetch again, since the running answer may be older than the request.
  ASSERT_TRUE(eventually([&] { return peer.held_count(kPrefix) == 1; }));
  auto second = start_task(refresh_experience_catalog(*app));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);  // waits for the running cycle
  EXPECT_EQ(requests_to("GET", kPrefix), 1u);
  peer.release(kPrefix);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(requests_to("GET", kPrefix), 2u);  // not merged into the first
}

}  // namespace
}  // namespace corvane::sync::sync_test

namespace corvane::sync::sync_test {
namespace {

TEST_F(LibraryCommands, OfflineRefusesBeforeAnythingIsCompared) {
  // The review needs the cloud, so all arguments are gathered while the session is still online.
  conflict(id);
  Json review_args = resolve_args(id, review(id));
  Json restore_args{{"experienceId", id},
                    {"sourceRevisionId", review_args["reviewedCloudRevisionId"]},
                    {"reviewedCloudRevisionId", review_args["reviewedCloudRevisionId"]},
                    {"reviewedLocalPreconditionHash", review_args["reviewedLocalPreconditionHash"]}};
  // The service stops answering: the next request sends the session offline.
  peer.set_listening(false);
  EXPECT_FALSE(refresh().has_value());
  // Listening resumes before the commands run, but the session still counts as offline. The
  // refusals therefore come from that state and not from a failed connection, and a request sent
  // by mistake would arrive and be counted.
  peer.set_listening(true);
  ASSERT_FALSE(online());
  const std::size_t pending_before = pending(id);
  peer.clear_requests();
  Json equal = review_args;
  // Equal hashes would give versions_already_match if they were compared; getting "offline" shows
  // that the session is checked first.
  equal["reviewedLocalContentHash"] = equal["reviewedCloudContentHash"];
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"use_cloud_experience", equal},
           {"continue_with_local_experience", review_args},
           {"restore_experience_revision", restore_args}}) {
    SCOPED_TRACE(command);
    Json error = failure(command, args);
    EXPECT_EQ(error["code"], "offline");
    EXPECT_EQ(error["retryable"], true);
  }
  EXPECT_EQ(cloud_requests(), 0u);
  // A refused command leaves no trace: no additional checkpoint and no journal entry that would
  // block later actions.
  EXPECT_EQ(pending(id), pending_before);
  EXPECT_FALSE(journal(id).has_value());
}

}  // namespace
}  // namespace corvane::sync::sync_test
