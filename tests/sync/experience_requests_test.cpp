// The requests of the cloud experience client against the simulated service over real TLS:
// catalog with entity tags, revisions and their paths, downloads under their record, history
// queries, uploads and promotions byte for byte.
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "sync/experience_api_support.hpp"

namespace corvane::sync::api_test {
namespace {

using ExperienceRequests = ExperienceApi;

// Makes a revision as the client holds it from the JSON helper that also feeds the simulated
// service, so ids and hashes agree on both sides. The value goes through text to become the Json
// that read_value takes. A failed read is reported and a default revision returned, since a
// function with a return value cannot use ASSERT.
ExperienceRevision local_revision(const std::string& experience_id, const std::string& revision_id,
                                  std::optional<std::string> parent = std::nullopt) {
  auto read = read_value<ExperienceRevision>(Json::parse(revision_json(experience_id, revision_id, parent).dump()));
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read ? std::move(*read) : ExperienceRevision{};
}

// Follows one tag through its life: a first fetch without a tag, a second with the tag it got, and
// a third after the catalog has changed. An unchanged catalog is a success without a catalog, not
// an error, so callers must test that member before reading it.
TEST_F(ExperienceRequests, CatalogWithEntityTags) {
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  peer.put_experience_revision(kLocation, revision_json("e2", "r2"));
  auto first = run(fetch_catalog(*app, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  ASSERT_TRUE(first->catalog.has_value());
  ASSERT_EQ(first->catalog->experiences.size(), 2u);
  EXPECT_EQ(first->catalog->experiences[0].experience_id, "e1");
  EXPECT_EQ(first->catalog->experiences[1].current_revision_id, "r2");
  EXPECT_EQ(first->etag, peer.catalog_etag(kLocation));
  EXPECT_EQ(first->context.location_id, kLocation);
  // No tag means no header at all. That differs from an empty tag, which the next test expects to
  // be sent as an empty header.
  EXPECT_EQ(peer.requests_to(kPrefix).back().headers.count("if-none-match"), 0u);

  auto unchanged = run(fetch_catalog(*app, first->etag));
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(unchanged->catalog.has_value());
  EXPECT_EQ(unchanged->etag, first->etag);
  EXPECT_EQ(peer.requests_to(kPrefix).back().headers["if-none-match"], *first->etag);

  // r3 names r1 as its parent and becomes the head of e1. The old tag no longer matches, so the
  // whole catalog is returned with a new tag.
  peer.put_experience_revision(kLocation, revision_json("e1", "r3", "r1"));
  auto changed = run(fetch_catalog(*app, first->etag));
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(changed->catalog.has_value());
  EXPECT_EQ(catalog_head_revisions(changed->catalog->experiences)["e1"], "r3");
  EXPECT_NE(changed->etag, first->etag);
}

TEST_F(ExperienceRequests, EntityTagBytesAndTheNotModifiedCases) {
  struct Sent {
    const char* name;
    std::optional<std::string> tag;
    bool sent;
  };
  // A tab and bytes above 127 may go into the header, while other control bytes and 127 may not.
  // The byte C8 is 200. A refused tag is reported as an unusable cache entry, and no request goes
  // out.
  const Sent sent[] = {
      {"empty tag is sent empty", std::string(), true},
      {"tab", std::string("\"a\tb\""), true},
      {"byte 200", std::string("\"a\xC8\""), true},
      {"line feed", std::string("\"a\nb\""), false},
      {"byte 127", std::string("\"a\x7F\""), false},
      {"byte 1", std::string("\x01"), false},
  };
  for (const auto& c : sent) {
    // Clearing the requests for each row makes the later counts belong to that row alone: none for
    // a refused tag, exactly one for a sent one.
    peer.clear_requests();
    auto result = run(fetch_catalog(*app, c.tag));
    if (!c.sent) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().code, "catalog_cache_invalid") << c.name;
      EXPECT_FALSE(result.error().retryable);
      EXPECT_TRUE(experience_requests().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().code;
    auto seen = peer.requests_to(kPrefix);
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].headers["if-none-match"], *c.tag) << c.name;
  }

  struct Answered {
    const char* name;
    CloudReply reply;
    std::optional<std::string> etag;
    bool catalog;
  };
  // Each row is fetched with the tag "v6". A 304 without ETag yields no tag, so "v6" is not filled
  // in for it, and a caller that wants to keep its old tag must do so itself. Byte 200 is allowed
  // in a tag that is sent but not in one received: the tag is dropped and the catalog kept. A
  // received tag needs no quotes.
  const Answered answered[] = {
      {"304 with ETag", CloudReply::with_headers(304, "", {{"ETag", "\"v7\""}}), "\"v7\"", false},
      {"304 without ETag", CloudReply::raw(304, ""), std::nullopt, false},
      {"200 with an ETag of byte 200", CloudReply::with_headers(200, R"({"experiences":[]})", {{"ETag", "\"a\xC8\""}}),
       std::nullopt, true},
      {"200 with an ETag holding a tab", CloudReply::with_headers(200, R"({"experiences":[],"x":1})", {{"ETag", "a\tb"}}),
       "a\tb", true},
  };
  for (const auto& c : answered) {
    peer.script(kPrefix, c.reply);
    auto result = run(fetch_catalog(*app, std::string("\"v6\"")));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().code;
    EXPECT_EQ(result->etag, c.etag) << c.name;
    EXPECT_EQ(result->catalog.has_value(), c.catalog) << c.name;
  }
  // The body is a JSON object without the experiences member, so a usable ETag does not help: the
  // read fails and no tag is returned.
  peer.script(kPrefix, CloudReply::with_headers(200, "{}", {{"ETag", "\"v8\""}}));
  auto malformed = run(fetch_catalog(*app, std::nullopt));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().code, "malformed_response");
}

TEST_F(ExperienceRequests, UnusableTagAfterTheContext) {
  (void)call_json("auth_logout");
  // While signed in, a line feed in the tag gives catalog_cache_invalid. Here login_required comes
  // first, which fixes the order: the session is looked up before the tag is checked.
  auto result = run(fetch_catalog(*app, std::string("\n")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "login_required");
}

// Ids come back from the service exactly as stored but must stay a single path segment. The slash
// in a/b becomes %2F, and the space in "r 1" becomes %20, unlike the plus sign that a query uses.
TEST_F(ExperienceRequests, PathsArePercentEncodedAndDotSegmentsRefused) {
  peer.put_experience_revision(kLocation, revision_json("a/b", "r 1"));
  auto head = run(fetch_revision(*app, "a/b", std::nullopt));
  ASSERT_TRUE(head.has_value()) << head.error().code;
  auto named = run(fetch_revision(*app, "a/b", std::string("r 1")));
  ASSERT_TRUE(named.has_value()) << named.error().code;
  auto seen = experience_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/locations/loc-1/experiences/a%2Fb");
  EXPECT_EQ(seen[1].path, "/locations/loc-1/experiences/a%2Fb/revisions/r%201");
  EXPECT_EQ(seen[0].method, "GET");

  peer.clear_requests();
  struct Refused {
    std::string experience;
    std::optional<std::string> revision;
  };
  // Percent-encoding leaves dots as they are, and URL handling may resolve "." and ".." as steps
  // in the path, so such an id could address another resource. An empty id leaves its segment
  // empty. A revision that is present but empty is refused too, since only an absent one asks for
  // the head.
  const Refused refused[] = {{"..", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
                             {"e1", std::string("..")}, {"e1", std::string(".")}, {"e1", std::string("")}};
  for (const auto& c : refused) {
    auto result = run(fetch_revision(*app, c.experience, c.revision));
    ASSERT_FALSE(result.has_value()) << c.experience;
    EXPECT_EQ(result.error().code, "malformed_request") << c.experience;
    EXPECT_FALSE(result.error().retryable);
    EXPECT_FALSE(result.error().status.has_value());
    // History and promotion take just the experience id. The rows with a revision use the valid id
    // e1, for which these calls would reach the service and spoil the count of no requests below.
    if (c.revision) continue;
    auto history = run(fetch_history(*app, c.experience, std::nullopt, std::nullopt));
    ASSERT_FALSE(history.has_value());
    EXPECT_EQ(history.error().code, "malformed_request") << c.experience;
    auto promotion = run(promote_revision(*app, scope(), c.experience, PromotionRequest{"a", "b", "c", "d", RevisionKind::restore}));
    ASSERT_FALSE(promotion.has_value());
    EXPECT_EQ(promotion.error().code, "malformed_request") << c.experience;
  }
  EXPECT_TRUE(experience_requests().empty());
  // Refusals made before sending carry no status and leave the client online; they are not treated
  // as a failed connection.
  EXPECT_TRUE(online());
}

TEST_F(ExperienceRequests, RevisionsAreReturnedAsReceived) {
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  peer.put_experience_revision(kLocation, revision_json("e1", "r2", "r1"));
  auto head = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->revision.metadata.revision_id, "r2");
  EXPECT_EQ(head->revision.metadata.parent_revision_id, "r1");
  EXPECT_EQ(head->context.user_id, "user-1");

  // Another revision than asked for comes back unchanged; the store's check refuses it.
  auto other = *peer.experience_revision(kLocation, "e1", "r1");
  // The scripted answer differs twice from the request for r2 of e1: it is revision r1, and it
  // claims to belong to e9. The fetch still succeeds, so whoever stores a fetched revision has to
  // call check_revision_experience first.
  other["metadata"]["experience_id"] = "e9";
  peer.script(kPrefix + "/e1/revisions/r2", CloudReply::raw(200, other.dump()));
  auto mismatched = run(fetch_revision(*app, "e1", std::string("r2")));
  ASSERT_TRUE(mismatched.has_value());
  EXPECT_EQ(mismatched->revision.metadata.revision_id, "r1");
  EXPECT_TRUE(check_revision_experience(head->revision, "e1").has_value());
  auto refused = check_revision_experience(mismatched->revision, "e1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "malformed_response");

  auto missing = run(fetch_revision(*app, "e1", std::string("r9")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "revision_not_found");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_FALSE(missing.error().retryable);
}

TEST_F(ExperienceRequests, DownloadsRunUnderTheirRecord) {
  diagnostics::LogCapture logs;
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  auto current = run(download_current_revision(*app, "e1"));
  ASSERT_TRUE(current.has_value());
  auto failed = run(download_revision(*app, "e1", std::string("r9")));
  ASSERT_FALSE(failed.has_value());

  auto finished = logs.with_event("cloud.revision_download.finished");
  ASSERT_EQ(finished.size(), 1u);
  // A download of the current revision is logged with a null revision_id, although the answer
  // names r1: the record holds what was asked for. The failed download below asked for r9 and logs
  // that id.
  EXPECT_TRUE(finished[0].kv()["revision_id"].is_null());
  EXPECT_TRUE(finished[0].kv()["cloud_error"].is_null());
  EXPECT_EQ(finished[0].kv()["experience_id"], "e1");
  auto ended = logs.with_event("cloud.revision_download.failed");
  ASSERT_EQ(ended.size(), 1u);
  const Json& fields = ended[0].kv();
  EXPECT_EQ(fields["revision_id"], "r9");
  EXPECT_EQ(fields["cloud_error"]["code"], "revision_not_found");
  EXPECT_EQ(fields["cloud_error"]["status"], 404);
}

// The order of steps matters: the request must be held by the service, then the session ended,
// then the answer let go. Logging out earlier would stop the call before it was sent, and
// releasing earlier would make the 401 an answer to a live session.
TEST_F(ExperienceRequests, AStaleDownloadEndsItsRecordAsCancelled) {
  diagnostics::LogCapture logs;
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  // The answer is a 401 that arrives after the session has ended: the request is obsolete.
  CloudReply rejected = CloudReply::raw(401, R"({"error":"unauthorized"})");
  rejected.hold = true;
  peer.script(kPrefix + "/e1", rejected);
  auto done = std::make_shared<std::promise<std::expected<FetchedRevision, ExperienceCloudError>>>();
  auto future = done->get_future();
  // The task is spawned because run() would wait for an answer that is still held. Application and
  // promise are passed as parameters, which a coroutine copies into its own frame. Captures would
  // live in the temporary lambda, which is gone once this statement ends.
  runtime->spawn([](std::shared_ptr<app::Application> a, auto p) -> Task<void> {
    p->set_value(co_await download_current_revision(*a, "e1"));
  }(app, done));
  ASSERT_TRUE(eventually([&] { return peer.held_count(kPrefix + "/e1") == 1; }));
  (void)call_json("auth_logout");
  peer.release(kPrefix + "/e1");
  // The limited wait turns an answer that never comes into a failed test instead of a hang in
  // future.get().
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  // The scope is checked ahead of the meaning of the 401, so the result is stale_scope and the
  // record ends as cancelled, not failed.
  EXPECT_EQ(result.error().code, "stale_scope");
  auto cancelled = logs.with_event("cloud.revision_download.cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].kv()["cloud_error"]["code"], "stale_scope");
}

TEST_F(ExperienceRequests, HistoryQueryTable) {
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::optional<std::string> lineage;
    std::string query;
  };
  // limit comes first, then cursor, then lineage_id, and an absent value leaves out its whole
  // parameter while an empty cursor is still sent. Values use form encoding: a space becomes +, a
  // plus %2B and ~ %7E, while *-._ stay as they are.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "limit=50"},
      {"both", std::string("page:0"), std::string("lin-1"), "limit=50&cursor=page%3A0&lineage_id=lin-1"},
      {"lineage only", std::nullopt, std::string("lin-1"), "limit=50&lineage_id=lin-1"},
      {"reserved bytes", std::string(" +/=&*-._~"), std::nullopt, "limit=50&cursor=+%2B%2F%3D%26*-._%7E"},
      {"empty cursor", std::string(), std::nullopt, "limit=50&cursor="},
      {"non-ASCII", std::nullopt, std::string("\xC3\xA9"), "limit=50&lineage_id=%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_query(c.cursor, c.lineage), c.query) << c.name;
    peer.clear_requests();
    (void)run(fetch_history(*app, "e1", c.cursor, c.lineage));
    auto seen = experience_requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].path, kPrefix + "/e1/revisions?" + c.query) << c.name;
  }
}

TEST_F(ExperienceRequests, HistoryPagesThroughTheServicesCursors) {
  std::optional<std::string> parent;
  // The loop makes r0 to r52, each the child of the one before. The newest come first, so page one
  // runs from r52 to r3 and page two holds the remaining three. Odd numbers from 1 to 51 give 26
  // revisions in lin-odd, which fit on one page.
  for (int i = 0; i < 53; ++i) {
    const std::string id = "r" + std::to_string(i);
    peer.put_experience_revision(kLocation, revision_json("e1", id, parent, i % 2 ? "lin-odd" : "lin-even"));
    parent = id;
  }
  auto first = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->revisions.size(), 50u);
  EXPECT_EQ(first->revisions.front().revision_id, "r52");
  ASSERT_TRUE(first->next_cursor.has_value());
  auto second = run(fetch_history(*app, "e1", first->next_cursor, std::nullopt));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->revisions.size(), 3u);
  EXPECT_FALSE(second->next_cursor.has_value());
  auto odd = run(fetch_history(*app, "e1", std::nullopt, std::string("lin-odd")));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->revisions.size(), 26u);
  for (const auto& r : odd->revisions) EXPECT_EQ(r.lineage_id, "lin-odd");

  // More than 50 revisions, or another experience's, come back unchanged.
  auto other = *peer.experience_revision(kLocation, "e1", "r0");
  json page{{"revisions", json::array()}, {"next_cursor", "c"}};
  // The page holds 51 entries although 50 were asked for, and the first one belongs to another
  // experience. The client checks neither, so callers must not size buffers by the limit or assume
  // the experience id.
  for (int i = 0; i < 51; ++i) page["revisions"].push_back(other["metadata"]);
  page["revisions"][0]["experience_id"] = "zz";
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw(200, page.dump()));
  auto loose = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->revisions.size(), 51u);
  EXPECT_EQ(loose->revisions[0].experience_id, "zz");
  // A single null in the fourth of 51 entries refuses the whole page; the readable revisions are
  // not returned.
  page["revisions"][3]["change_summary"]["fallback"] = nullptr;
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw(200, page.dump()));
  auto broken = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "malformed_response");
}

TEST_F(ExperienceRequests, UploadBodyByteForByteAndTheServicesDispositions) {
  auto revision = local_revision("e1", "r1");
  // Clearing the three optionals shows that they are written as null in the body and not left out.
  revision.parent_revision_id.reset();
  revision.editor_user_id.reset();
  revision.editor_name.reset();
  auto first = run(upload_revision(*app, scope(), revision));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->second.head_disposition, HeadDisposition::advanced);
  EXPECT_TRUE(first->second.stored);
  EXPECT_EQ(first->first.location_id, kLocation);
  auto seen = experience_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kPrefix + "/e1/revisions");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The body is compared as text, so member order and spacing count. The content is written by the
  // storage layer's to_json and the compact dump, and must appear unchanged as the last member.
  EXPECT_EQ(seen[0].body,
            R"({"format_version":1,"revision_id":"r1","experience_id":"e1","lineage_id":"lin-1",)"
            R"("parent_revision_id":null,"source_device_id":"Controller-0123456789ab","kind":"automatic",)"
            R"("edited_at":"2026-01-01T10:00:00Z","editor_user_id":null,"editor_name":null,"content_hash":"hash-r1",)"
            R"("schema_version":1,"content":)" +
                dump_compact(experience_storage::to_json(revision.content)) + "}");

  // A revision whose parent is not the head is kept as a backup only.
  auto side = run(upload_revision(*app, scope(), local_revision("e1", "r2", std::string("r0"))));
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->second,
            (UploadRevisionResult{"r2", true, HeadDisposition::backup_only, "r1", "hash-r1"}));
  // r2 did not move the head, so it is still r1 when r3 arrives with r1 as its parent, and r3
  // advances it. Had the backup become the head, r3 would have been a backup as well.
  auto next = run(upload_revision(*app, scope(), local_revision("e1", "r3", std::string("r1"))));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->second, (UploadRevisionResult{"r3", true, HeadDisposition::advanced, "r3", "hash-r3"}));

  // Answers are returned without checking their fields; unreadable ones are refused.
  struct Answer {
    const char* name;
    std::string body;
    std::optional<std::string> code;
  };
  // The first row answers for revision x although r1 was uploaded, and is accepted as it stands,
  // stored false included. The last row is a readable array behind 70,000 spaces, so size alone is
  // the reason for its refusal. Refused answers carry no status even though the service sent 200.
  const Answer answers[] = {
      {"stored false", R"({"revision_id":"x","stored":false,"head_disposition":"backup_only","current_head_revision_id":"h","current_head_content_hash":"c"})",
       std::nullopt},
      {"capital disposition", R"({"revision_id":"x","stored":true,"head_disposition":"Advanced","current_head_revision_id":"h","current_head_content_hash":"c"})",
       "malformed_response"},
      {"70,000 bytes", std::string(70000, ' ') + R"(["x",true,"advanced","h","c"])", "response_too_large"},
  };
  for (const auto& a : answers) {
    peer.script(kPrefix + "/e1/revisions", CloudReply::raw(200, a.body));
    auto result = run(upload_revision(*app, scope(), revision));
    if (!a.code) {
      ASSERT_TRUE(result.has_value()) << a.name;
      EXPECT_FALSE(result->second.stored);
    } else {
      ASSERT_FALSE(result.has_value()) << a.name;
      EXPECT_EQ(result.error().code, *a.code) << a.name;
      EXPECT_FALSE(result.error().status.has_value());
    }
  }
}

// A write is bound to the scope it was prepared under. A different generation or a different
// location is enough to refuse it before sending, so a revision cannot land in a location chosen
// later.
TEST_F(ExperienceRequests, WritesUnderAnotherScopeSendNothing) {
  auto revision = local_revision("e1", "r1");
  auto stale = scope();
  stale.generation += 1;
  auto moved = scope();
  moved.location_id = "loc-2";
  for (const auto& s : {stale, moved}) {
    auto upload = run(upload_revision(*app, s, revision));
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().code, "stale_scope");
    EXPECT_FALSE(upload.error().retryable);
    auto promote = run(promote_revision(*app, s, "e1", PromotionRequest{"a", "b", "c", "d", RevisionKind::restore}));
    ASSERT_FALSE(promote.has_value());
    EXPECT_EQ(promote.error().code, "stale_scope");
  }
  EXPECT_TRUE(experience_requests().empty());
}

// Every upload writes one started record and one ending: two uploads give two started, one
// finished and one failed. The log lines must hold neither the authorization token nor the content
// hash of r1.
TEST_F(ExperienceRequests, UploadsRunUnderOneRecord) {
  diagnostics::LogCapture logs;
  auto ok = run(upload_revision_recorded(*app, scope(), local_revision("e1", "r1")));
  ASSERT_TRUE(ok.has_value());
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw(422, R"({"error":"revision_rejected"})"));
  auto refused = run(upload_revision_recorded(*app, scope(), local_revision("e1", "r2")));
  ASSERT_FALSE(refused.has_value());
  auto started = logs.with_event("cloud.revision_upload.started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].kv()["revision_id"], "r2");
  auto finished = logs.with_event("cloud.revision_upload.finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_TRUE(finished[0].kv()["cloud_error"].is_null());
  auto failed = logs.with_event("cloud.revision_upload.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kv()["cloud_error"]["code"], "revision_rejected");
  EXPECT_EQ(failed[0].kv()["cloud_error"]["status"], 422);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
    EXPECT_EQ(line.find("hash-r1"), std::string::npos) << line;
  }
}

TEST_F(ExperienceRequests, PromotionAppliedOnlyOntoTheExpectedHead) {
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  peer.put_experience_revision(kLocation, revision_json("e1", "r2", "r1"));
  // The request expects r2 as head and takes r1 as source. The service makes a new revision res-1
  // that becomes the head and has the hash of r1, because it repeats that content.
  PromotionRequest request{"res-1", "r2", "r1", "Controller-0123456789ab", RevisionKind::restore};
  auto promoted = run(promote_revision(*app, scope(), "e1", request));
  ASSERT_TRUE(promoted.has_value()) << promoted.error().code;
  EXPECT_EQ(promoted->second, (PromotionResult{"res-1", "res-1", "hash-r1"}));
  auto seen = experience_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kPrefix + "/e1/current");
  EXPECT_EQ(seen[0].body,
            R"({"resolution_revision_id":"res-1","expected_current_revision_id":"r2","source_revision_id":"r1",)"
            R"("source_device_id":"Controller-0123456789ab","kind":"restore"})");
  EXPECT_EQ((*peer.experience_head(kLocation, "e1"))["current_revision_id"], "res-1");

  // This request still expects r2, but the head is now res-1. The conflict returns the actual head
  // and its hash, from which a caller can build a new request; sending the same one again would
  // meet the same conflict, and it is marked as not retryable.
  PromotionRequest late{"res-2", "r2", "r2", "Controller-0123456789ab", RevisionKind::resolution};
  auto refused = run(promote_revision(*app, scope(), "e1", late));
  ASSERT_FALSE(refused.has_value());
  const auto& e = refused.error();
  EXPECT_EQ(e.code, "current_head_changed");
  EXPECT_EQ(e.status, 409);
  EXPECT_FALSE(e.retryable);
  EXPECT_EQ(e.current_head_revision_id, "res-1");
  EXPECT_EQ(e.current_head_content_hash, "hash-r1");

  peer.script(kPrefix + "/e1/current", CloudReply::raw(200, std::string(70000, 'x')));
  auto large = run(promote_revision(*app, scope(), "e1", late));
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().code, "response_too_large");
  EXPECT_FALSE(large.error().status.has_value());
}

// The service stores the revision and drops the connection before answering. The client cannot
// tell this from a lost request and reports a retryable failure, so an upload error does not prove
// that nothing was stored.
TEST_F(ExperienceRequests, AnAnswerAppliedThenDroppedIsAFailureTheNextUploadRepairs) {
  peer.script(kPrefix + "/e1/revisions", CloudReply::applied_then_dropped());
  auto dropped = run(upload_revision(*app, scope(), local_revision("e1", "r1")));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().retryable);
  EXPECT_TRUE(peer.experience_head(kLocation, "e1").has_value());
  (void)call_json("auth_go_online", R"({"password":null})");
  auth::signin_test::run_task(*runtime, manager().stop_maintenance(*app));
  // The same revision is sent a second time. The service answers advanced instead of refusing a
  // duplicate or filing it as a backup, which is what makes repeating an upload with the same id
  // workable.
  auto again = run(upload_revision(*app, scope(), local_revision("e1", "r1")));
  ASSERT_TRUE(again.has_value()) << again.error().code;
  EXPECT_EQ(again->second.head_disposition, HeadDisposition::advanced);
}

TEST_F(ExperienceRequests, BodiesThatCannotBeWrittenAreNotSent) {
  auto revision = local_revision("e1", "r1");
  // The byte FF never occurs in UTF-8, so the body cannot be written as JSON. The upload ends
  // before a request is made, and a repeat would fail in the same way, hence not retryable.
  revision.editor_name = std::string("bad \xFF text");
  auto result = run(upload_revision(*app, scope(), revision));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "malformed_request");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_TRUE(experience_requests().empty());
}

}  // namespace
}  // namespace corvane::sync::api_test
