// The request frame over real TLS against the simulated cloud service: statuses and bodies
// to error records, body caps, time-outs and what the sign-in subsystem's errors become.
#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "sync/experience_api_support.hpp"

namespace corvane::sync::api_test {
namespace {

// Builds an expected record. A field left out is still compared, as null, so a row also claims
// that the client reported no status, wait or head it doesn't name.
ExperienceCloudError err(std::string code, bool retryable, std::optional<std::uint16_t> status = std::nullopt,
                         std::optional<std::uint64_t> retry_after = std::nullopt,
                         std::optional<std::string> head = std::nullopt, std::optional<std::string> hash = std::nullopt) {
  return ExperienceCloudError{std::move(code), retryable, status, retry_after, std::move(head), std::move(hash)};
}

// Records are compared as text, so they match only when all six fields serialise alike, and a
// mismatch prints both in full.
std::string describe(const ExperienceCloudError& e) {
  Json j;
  app::to_json(j, e);
  return dump_compact(j);
}

// A revision response of exactly `size` bytes (the name pads it).
std::string revision_body_of_size(std::size_t size) {
  // Complete enough to decode, so a body built here is refused only for its size or for what a
  // test appends to it.
  json meta = json::parse(R"({"revision_id":"r1","experience_id":"e1","lineage_id":"l","source_device_id":"d",
    "kind":"automatic","schema_version":1,"content_hash":"h","editor":{},"uploaded_by":{"user_id":"u","display_name":"U"},
    "client_edited_at":"t","server_received_at":"t","head_disposition":"advanced","change_summary":{"changed_fields":[],
    "added_nodes":[],"removed_nodes":[],"changed_nodes":[],"edges":[0,0,[],[]],"fallback":false},"pinned":false})");
  json body{{"metadata", meta}, {"content", content_json("")}};
  const std::string empty = body.dump();
  // An x needs no JSON escape, so each one adds exactly one byte: were the body 600 bytes with an
  // empty name, a size of 2000 would take 1400 of them. The size must not be below that of the
  // empty-named body, as the unsigned subtraction would wrap.
  body["content"]["name"] = std::string(size - empty.size(), 'x');
  std::string out = body.dump();
  EXPECT_EQ(out.size(), size);
  return out;
}

using ExperienceFrame = ExperienceApi;

// Checks that a failed fetch keeps what the service said when it can be decoded. An error body
// that can't be, such as plain text or an object with the error key twice, becomes
// request_rejected with its status. A bad body under 200 becomes a retryable malformed_response
// with no status.
TEST_F(ExperienceFrame, StatusAndBodyBecomeOneErrorRecord) {
  const std::string target = kPrefix + "/e1";
  struct Case {
    const char* name;
    CloudReply reply;
    ExperienceCloudError expected;
  };
  // Spaces between JSON tokens are legal, so the 70,013-byte body made with these is well formed
  // and only the cap on error bodies can refuse it.
  const std::string big(70000, ' ');
  // The array form is read by position as code, head revision and head hash, so its null leaves
  // just the hash. A 409 is not retryable by itself; the storage code makes it so. A Retry-After
  // date already past counts as 0 seconds, while junk counts as no value at all.
  const Case cases[] = {
      {"409 with both head fields",
       CloudReply::raw(409, R"({"error":"current_head_changed","current_head_revision_id":"r9","current_head_content_hash":"h9"})"),
       err("current_head_changed", false, 409, std::nullopt, "r9", "h9")},
      {"409 without head fields", CloudReply::raw(409, R"({"error":"current_head_changed","current_head_revision_id":null})"),
       err("current_head_changed", false, 409)},
      {"error body in array form", CloudReply::raw(409, R"(["conflict",null,"h1"])"),
       err("conflict", false, 409, std::nullopt, std::nullopt, "h1")},
      {"404 with a plain-text body", CloudReply::raw(404, "not here"), err("request_rejected", false, 404)},
      {"error key twice", CloudReply::raw(404, R"({"error":"a","error":"b"})"), err("request_rejected", false, 404)},
      {"409 storage unavailable is retryable", CloudReply::raw(409, R"({"error":"experience_storage_unavailable"})"),
       err("experience_storage_unavailable", true, 409)},
      {"Retry-After seconds", CloudReply::with_headers(400, R"({"error":"slow"})", {{"Retry-After", "120"}}),
       err("slow", false, 400, 120)},
      {"Retry-After date in the past",
       CloudReply::with_headers(400, R"({"error":"slow"})", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       err("slow", false, 400, 0)},
      {"Retry-After junk", CloudReply::with_headers(400, R"({"error":"slow"})", {{"Retry-After", "soon"}}),
       err("slow", false, 400)},
      {"error body of 70,000 bytes", CloudReply::raw(400, R"({"error":"x")" + big + "}"),
       err("response_too_large", true)},
      {"200 with an empty body", CloudReply::raw(200, ""), err("malformed_response", true)},
      {"200 with an empty object", CloudReply::raw(200, "{}"), err("malformed_response", true)},
      {"200 with trailing text", CloudReply::raw(200, revision_body_of_size(2000) + " x"),
       err("malformed_response", true)},
  };
  for (const auto& c : cases) {
    peer.script(target, c.reply);
    auto result = run(fetch_revision(*app, "e1", std::nullopt));
    // Must end the test on a success, because the next line reads error(), which a result holding
    // a value does not have.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(describe(result.error()), describe(c.expected)) << c.name;
  }
  // None of the replies above may take the application offline, unlike the statuses in the session
  // failure test below.
  EXPECT_TRUE(online());
}

TEST_F(ExperienceFrame, DecodeFailureIsLoggedWithoutTheBody) {
  diagnostics::LogCapture logs;
  // Well-formed JSON without the fields a revision needs, so the decoder fails rather than the
  // parser. The marker token-xyz sits in a value, where an error message quoting the input would
  // expose it.
  peer.script(kPrefix + "/e1", CloudReply::raw(200, R"({"metadata":{"secret":"token-xyz"}})"));
  auto result = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(result.has_value());
  auto logged = logs.with_event("cloud.response_decode_failed");
  ASSERT_EQ(logged.size(), 1u);
  const Json& fields = logged[0].kv();
  EXPECT_EQ(fields["http_status"], 200);
  // The length of the scripted body: the size is logged in place of the text.
  EXPECT_EQ(fields["response_bytes"], 35);
  EXPECT_TRUE(fields["error"].is_object());
  EXPECT_EQ(logged[0].target, std::string(kExperienceApiTarget));
  // Searches every captured line, not just the decode event, so the body can't slip out through
  // another message.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("token-xyz"), std::string::npos) << line;
}

// These statuses count against the session and not just the request: the error keeps the status
// and any Retry-After, but its code becomes offline and the application stops being online.
TEST_F(ExperienceFrame, SessionFailuresFallBackAsTheSignInSubsystemDecides) {
  struct Case {
    const char* name;
    CloudReply reply;
    ExperienceCloudError expected;
  };
  const Case cases[] = {
      {"403", CloudReply::raw(403, R"({"error":"forbidden"})"), err("offline", true, 403)},
      {"429 with Retry-After", CloudReply::with_headers(429, "{}", {{"Retry-After", "7"}}), err("offline", true, 429, 7)},
      {"503", CloudReply::raw(503, "{}"), err("offline", true, 503)},
  };
  for (const auto& c : cases) {
    peer.script(kPrefix + "/e1", c.reply);
    auto result = run(fetch_revision(*app, "e1", std::nullopt));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(describe(result.error()), describe(c.expected)) << c.name;
    EXPECT_FALSE(online()) << c.name;
    // Nothing is scripted for this second fetch. Its null status, where the first error had 403,
    // 429 or 503, shows that the client answered from its own offline state.
    auto offline = run(fetch_revision(*app, "e1", std::nullopt));
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(describe(offline.error()), describe(err("offline", true))) << c.name;
    (void)call_json("auth_go_online", R"({"password":null})");
    auth::signin_test::run_task(*runtime, manager().stop_maintenance(*app));
    // The next row needs a live session: still offline, it would get the local error and never
    // reach its scripted reply.
    ASSERT_TRUE(online()) << c.name;
  }
}

TEST_F(ExperienceFrame, A401IsRefreshedOnceAndTheRequestSentAgain) {
  peer.put_experience_revision(kLocation, revision_json("e1", "r1"));
  // Answers the first request only; the repeated one finds the revision stored above, which is how
  // r1 can come back.
  peer.script(kPrefix + "/e1", CloudReply::raw(401, R"({"error":"unauthorized"})"));
  // Drops the requests made so far, so that the count of two below covers this fetch alone.
  peer.clear_requests();
  auto result = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->revision.metadata.revision_id, "r1");
  auto seen = peer.requests_to(kPrefix + "/e1");
  ASSERT_EQ(seen.size(), 2u);
  // Different headers prove that the second request carried a new credential; sending the old one
  // again would also have made two requests.
  EXPECT_NE(seen[0].headers["authorization"], seen[1].headers["authorization"]);
}

// The same cap is tried against every way a size can show itself: bytes received, an announced
// length, a sum of chunks and a single chunk's length. The refusal carries no status, even when
// the reply had one.
TEST_F(ExperienceFrame, BodiesAtTheCapOneOverAndAnnouncedOver) {
  const std::string target = kPrefix + "/e1";
  peer.script(target, CloudReply::raw(200, revision_body_of_size(kRevisionBodyCap)));
  auto exact = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_TRUE(exact.has_value()) << describe(exact.error());
  EXPECT_EQ(exact->revision.metadata.revision_id, "r1");

  const std::string over = revision_body_of_size(kRevisionBodyCap + 1);
  peer.script(target, CloudReply::raw(200, over));
  auto one_over = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(one_over.has_value());
  EXPECT_EQ(describe(one_over.error()), describe(err("response_too_large", true)));

  // Announced one over: refused from the head, before the body (which never comes).
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kRevisionBodyCap + 1) +
                                               "\r\n\r\n",
                                           /*stall=*/true));
  // The reply stalls after its head, so an answer here can't have come from counting body bytes.
  auto announced = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(describe(announced.error()), describe(err("response_too_large", true)));

  // Chunks past the cap: refused at the chunk that crosses it.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two halves fill an even cap exactly, which leaves the final one-byte chunk as the one that
  // crosses it.
  const std::string part(kRevisionBodyCap / 2, 'a');
  char size_line[32];
  // Chunk lengths are hexadecimal on the wire: a part of 4096 bytes would be announced as 1000.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
  chunked += size_line + part + "\r\n" + size_line + part + "\r\n1\r\na\r\n0\r\n\r\n";
  peer.script(target, CloudReply::raw_wire(chunked));
  auto chunks = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(chunks.has_value());
  EXPECT_EQ(describe(chunks.error()), describe(err("response_too_large", true)));

  // A chunk length announced beyond the cap is refused before its bytes are kept.
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab",
                                           /*stall=*/true));
  // Sixteen f digits are the largest 64-bit value. A check that added to it before comparing could
  // wrap round to a small number and let the chunk through.
  auto huge_chunk = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(huge_chunk.has_value());
  EXPECT_EQ(describe(huge_chunk.error()), describe(err("response_too_large", true)));

  // Error bodies are capped at 65,536 bytes whatever the request: exactly the cap is read.
  const std::string code(kErrorBodyCap - 12, 'e');
  // The JSON around the code takes 12 bytes, 10 before it and 2 after, so 65,524 letters make a
  // body of exactly 65,536. Getting the whole code back shows that nothing was cut.
  peer.script(target, CloudReply::raw(404, "{\"error\":\"" + code + "\"}"));
  auto error_at_cap = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(error_at_cap.has_value());
  EXPECT_EQ(error_at_cap.error().code, code);
  // One byte over the cap, announced and never sent. The expected record has no 404 in it, since
  // the size refusal replaces the status error.
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 404 Not Found\r\nContent-Length: 65537\r\n\r\n", true));
  auto error_announced = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(error_announced.has_value());
  EXPECT_EQ(describe(error_announced.error()), describe(err("response_too_large", true)));

  EXPECT_TRUE(online());
}

TEST_F(ExperienceFrame, ListAnswersAreCappedAtSixteenMebibytes) {
  // A history page of exactly the cap is read; one byte more is refused.
  const std::string empty_page = R"({"revisions":[],"next_cursor":""})";
  // The cursor is the padding: the cap less the length of the page with an empty cursor gives the
  // number of letters, so the page stays valid JSON at exactly the cap.
  const std::string at_cap = R"({"revisions":[],"next_cursor":")" +
                             std::string(kHistoryBodyCap - empty_page.size(), 'c') + "\"}";
  ASSERT_EQ(at_cap.size(), kHistoryBodyCap);
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw(200, at_cap));
  auto page = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_TRUE(page.has_value()) << describe(page.error());
  EXPECT_EQ(page->next_cursor->size(), kHistoryBodyCap - empty_page.size());
  // The extra byte is a space, which JSON allows after the document, so only the cap can refuse
  // this page.
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw(200, at_cap + " "));
  auto over = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(describe(over.error()), describe(err("response_too_large", true)));

  const std::string announced =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCatalogBodyCap + 1) + "\r\n\r\n";
  peer.script(kPrefix, CloudReply::raw_wire(announced, true));
  auto catalog = run(fetch_catalog(*app, std::nullopt));
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(describe(catalog.error()), describe(err("response_too_large", true)));
  // Reuses the length built from the catalog's cap, which works only while the history cap is no
  // larger than that one.
  peer.script(kPrefix + "/e1/revisions", CloudReply::raw_wire(announced, true));
  auto history = run(fetch_history(*app, "e1", std::nullopt, std::nullopt));
  ASSERT_FALSE(history.has_value());
  EXPECT_EQ(describe(history.error()), describe(err("response_too_large", true)));
  EXPECT_TRUE(online());
}

TEST_F(ExperienceFrame, ACutOrLyingBodyIsATransportFailure) {
  diagnostics::LogCapture logs;
  const std::string target = kPrefix + "/e1";
  // Promises 100 bytes and delivers 12. The fragment isn't valid JSON either, so the expected code
  // also shows that the broken transfer is reported before any decoding.
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"metadata\":"));
  auto cut = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(describe(cut.error()), describe(err("transport_unavailable", true)));
  auto logged = logs.with_event("cloud.response_read_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kv()["bytes_received"], 12);
  EXPECT_TRUE(online());
}

TEST_F(ExperienceFrame, TimeOutWhileTheBodyArrives) {
  diagnostics::LogCapture logs;
  const std::string target = kPrefix + "/e1";
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true));
  auto done = std::make_shared<std::promise<std::expected<FetchedRevision, ExperienceCloudError>>>();
  auto future = done->get_future();
  // The lambda is a temporary, gone before the coroutine ends, so it captures nothing: the
  // application and the promise go in as parameters, which the coroutine keeps for itself.
  runtime->spawn([](std::shared_ptr<app::Application> a, auto p) -> Task<void> {
    p->set_value(co_await fetch_revision(*a, "e1", std::nullopt));
  }(app, done));
  // Both conditions must hold before the clock moves. Time advanced before the client had set its
  // timer would not count towards the time-out, and the last step below would fall short.
  ASSERT_TRUE(eventually([&] { return !peer.requests_to(target).empty() && clock->sleeper_count() > 0; }));
  // The head and the first bytes reach the client in real time; virtual time stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Stops one millisecond short of the limit and gives a time-out that fires early 100 ms of real
  // time to show itself; the last millisecond must then bring it.
  clock->advance(kRevisionTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), describe(err("request_timed_out", true)));
  auto logged = logs.with_event("cloud.response_read_failed");
  ASSERT_EQ(logged.size(), 1u);
  // The ten bytes sent before the stall. This count is why the test pauses in real time first:
  // advancing sooner could time out with fewer bytes read.
  EXPECT_EQ(logged[0].kv()["bytes_received"], 10);
  EXPECT_TRUE(logged[0].kv()["error"]["timeout"].get<bool>());
  // A slow answer fails its own request and leaves the session alone.
  EXPECT_TRUE(online());
}

TEST_F(ExperienceFrame, ListRequestsTimeOutAfterFifteenSeconds) {
  const std::string target = kPrefix;
  peer.script(target, CloudReply::raw_wire("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", true));
  auto done = std::make_shared<std::promise<std::expected<CatalogFetchResult, ExperienceCloudError>>>();
  auto future = done->get_future();
  runtime->spawn([](std::shared_ptr<app::Application> a, auto p) -> Task<void> {
    p->set_value(co_await fetch_catalog(*a, std::nullopt));
  }(app, done));
  ASSERT_TRUE(eventually([&] { return !peer.requests_to(target).empty() && clock->sleeper_count() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Moves the whole limit in one step, so this test shows that the time-out comes by then, not
  // that it doesn't come earlier.
  clock->advance(kListTimeout);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "request_timed_out");
}

TEST(ExperienceErrors, FromAccountError) {
  using auth::AccountCommandError;
  struct Case {
    AccountCommandError in;
    ExperienceCloudError out;
  };
  // Codes pass through unchanged except online_required, which becomes a retryable offline; a code
  // that is already offline stays not retryable. Without a status, the code decides whether to
  // retry. With one, 401, 429, 503 and 599 make even the unknown code x or an expired session
  // retryable, while 404, 499 and 600 don't, which pins both edges of the 5xx range.
  const Case cases[] = {
      {{"online_required", {}, {}}, err("offline", true)},
      {{"stale_scope", {}, {}}, err("stale_scope", false)},
      {{"session_expired", 503, {}}, err("session_expired", true, 503)},
      {{"request_failed", 404, {}}, err("request_failed", false, 404)},
      {{"login_required", {}, {}}, err("login_required", false)},
      {{"transport_unavailable", {}, {}}, err("transport_unavailable", true)},
      {{"online_login_required", {}, {}}, err("online_login_required", true)},
      {{"request_timed_out", {}, {}}, err("request_timed_out", true)},
      {{"authentication_service_unavailable", {}, {}}, err("authentication_service_unavailable", true)},
      {{"offline", {}, {}}, err("offline", false)},
      {{"session_expired", 429, 30}, err("session_expired", true, 429, 30)},
      {{"x", 401, {}}, err("x", true, 401)},
      {{"x", 499, {}}, err("x", false, 499)},
      {{"x", 599, {}}, err("x", true, 599)},
      {{"x", 600, {}}, err("x", false, 600)},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(from_account_error(c.in)), describe(c.out)) << c.in.code;
}

TEST(ExperienceErrors, JsonFormHoldsAllSixKeysInOrder) {
  // Compared as text, so the order of the keys counts, and so does writing an absent value as null
  // instead of leaving its key out.
  EXPECT_EQ(describe(err("stale_scope", false)),
            R"({"code":"stale_scope","retryable":false,"status":null,"retry_after":null,)"
            R"("current_head_revision_id":null,"current_head_content_hash":null})");
}

TEST_F(ExperienceFrame, SignedOutRequestsFailBeforeAnythingIsSent) {
  (void)call_json("auth_logout");
  // Comes after the sign-out, so that requests made up to then can't be mistaken for ones the
  // fetch sent.
  peer.clear_requests();
  auto result = run(fetch_revision(*app, "e1", std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), describe(err("login_required", false)));
  // The error alone would not prove this: a request could have gone out and been turned down.
  EXPECT_TRUE(experience_requests().empty());
}

}  // namespace
}  // namespace corvane::sync::api_test
