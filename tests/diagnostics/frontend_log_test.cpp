/*
 * Feeds frontend records through decoding and intake and checks what reaches the log and the
 * shared service table. decode_frontend_log turns JSON into a FrontendLog; ingest_frontend_log
 * checks such a record, updates the browser_connectivity entry for a network hint and logs the
 * line. The table belongs to the whole process, so the fixture clears that entry before each test,
 * while its LogCapture collects the written lines.
 */
#include "diagnostics/frontend_log.hpp"

#include <gtest/gtest.h>

#include "diagnostics/log_capture.hpp"
#include "diagnostics/runtime_state.hpp"
#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::keys_of;

// The defaults pass the intake checks, so a test changes just the part it is about.
FrontendLog record(std::string event, Json fields = Json::object(), std::string text = "text",
                   FrontendLogLevel level = FrontendLogLevel::info) {
  return FrontendLog{level, std::move(event), std::move(text), std::move(fields)};
}

// Returns a copy taken under the lock, so the caller can look at it after the lock is released; no
// entry gives nullopt.
std::optional<Json> connectivity_entry() {
  auto state = diagnostics_runtime_state().lock_or_die();
  auto it = state->services.find("browser_connectivity");
  if (it == state->services.end()) return std::nullopt;
  return it->second;
}

class FrontendIntake : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics_runtime_state().lock_or_die()->services.erase("browser_connectivity"); }
  LogCapture capture;
};

TEST_F(FrontendIntake, EventRules) {
  // The limit is on the whole name: the prefix has 9 bytes, so 119 more make 128 and pass, while
  // 120 make 129 and are refused. The prefix is case-sensitive and needs its dot; after it come
  // ASCII letters, digits, underscores and dots, or nothing.
  const std::pair<std::string, bool> cases[] = {
      {"frontend.", true},
      {"frontend.page_Loaded.2", true},
      {"frontend." + std::string(119, 'a'), true},
      {"frontend." + std::string(120, 'a'), false},
      {"frontend", false},
      {"frontend.a-b", false},
      {"frontend.a b", false},
      {"frontend.caf\xC3\xA9", false},
      {"Frontend.page", false},
      {"backend.page_loaded", false},
  };
  for (const auto& [event, ok] : cases) {
    auto r = ingest_frontend_log(record(event));
    EXPECT_EQ(r.has_value(), ok) << event;
    if (!r) {
      EXPECT_EQ(r.error(), "invalid_log_record") << event;
    }
  }
}

TEST_F(FrontendIntake, TextAndFieldsLimits) {
  EXPECT_TRUE(ingest_frontend_log(record("frontend.x", Json::object(), std::string(16384, 't'))));
  EXPECT_EQ(ingest_frontend_log(record("frontend.x", Json::object(), std::string(16385, 't'))).error(),
            "invalid_log_record");
  // Fields must be an object; even null is refused.
  for (const Json& fields : {Json::array(), Json("s"), Json()})
    EXPECT_EQ(ingest_frontend_log(record("frontend.x", fields)).error(), "invalid_log_record") << fields.dump();

  // {"k":"..."} is 8 bytes around the value.
  EXPECT_TRUE(ingest_frontend_log(record("frontend.x", Json{{"k", std::string(65528, 'v')}})));
  // 65528 + 8 gives 65536 bytes, the largest size accepted; one more byte is refused.
  EXPECT_EQ(ingest_frontend_log(record("frontend.x", Json{{"k", std::string(65529, 'v')}})).error(),
            "invalid_log_record");
  // The byte FF cannot occur in UTF-8, so these fields cannot be written as JSON, which has an
  // error of its own.
  EXPECT_EQ(ingest_frontend_log(record("frontend.x", Json{{"k", std::string("bad \xFF utf8")}})).error(),
            "invalid_log_fields");
}

TEST_F(FrontendIntake, RejectedRecordChangesNothing) {
  // Each record has one thing wrong, the fields here and the hyphen in the next name. Neither the
  // log nor the table may change, so the checks have to come before both effects.
  EXPECT_FALSE(ingest_frontend_log(record("frontend.network_hint_changed", Json::array())));
  EXPECT_FALSE(ingest_frontend_log(record("frontend.network-hint", Json{{"browser_online_hint", true}})));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(connectivity_entry());
}

TEST_F(FrontendIntake, LineCarriesTheFrontendFieldsRedacted) {
  const Json fields = Json::parse(R"({"route":"/rooms","source":"ui","password":"hunter2","component":"x"})");
  ASSERT_TRUE(ingest_frontend_log(record("frontend.page_loaded", fields, "token=abc", FrontendLogLevel::warn)));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "frontend");
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].line["text"], "token=[redacted]");
  const Json& kv = records[0].kv();
  // Removing source moves the last key, app_elapsed_ms, into its place. component keeps its place,
  // but its value x gives way to frontend.
  EXPECT_EQ(keys_of(kv), (std::vector<std::string>{"route", "app_elapsed_ms", "password", "component", "event",
                                                   "schema_version", "app_session_id"}));
  EXPECT_EQ(kv["password"], "[redacted]");
  EXPECT_EQ(kv["component"], "frontend");
  EXPECT_EQ(kv["event"], "frontend.page_loaded");
}

TEST_F(FrontendIntake, NetworkHintUpdatesTheServiceTable) {
  ASSERT_TRUE(ingest_frontend_log(record("frontend.network_hint_changed",
                                         Json{{"browser_online_hint", false}, {"occurred_at", "2025-01-01T00:00:00Z"}})));
  auto entry = connectivity_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(keys_of(*entry), (std::vector<std::string>{"status", "observed_elapsed_ms", "occurred_at"}));
  EXPECT_EQ((*entry)["status"].dump(), R"({"online_hint":false})");
  EXPECT_EQ((*entry)["occurred_at"], "2025-01-01T00:00:00Z");

  ASSERT_TRUE(ingest_frontend_log(record("frontend.network_hint_changed", Json{{"browser_online_hint", true}})));
  EXPECT_EQ((*connectivity_entry())["status"]["online_hint"], true);
  // The entry does not keep old values: without occurred_at it now holds null, not the time from
  // the first record.
  EXPECT_TRUE((*connectivity_entry())["occurred_at"].is_null());
  EXPECT_EQ(capture.with_event("frontend.network_hint_changed").size(), 2u);
}

TEST_F(FrontendIntake, HintGivenAsTextIsOnlyLogged) {
  // The string "false" is no boolean, so it does not count as a hint, yet the record is accepted
  // and logged.
  ASSERT_TRUE(ingest_frontend_log(record("frontend.network_hint_changed", Json{{"browser_online_hint", "false"}})));
  EXPECT_FALSE(connectivity_entry());
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(FrontendIntake, DebugRecordIsCheckedButNotWritten) {
  EXPECT_EQ(ingest_frontend_log(record("frontend.a-b", Json::object(), "", FrontendLogLevel::debug)).error(),
            "invalid_log_record");
  // An accepted debug record still updates the table; its line is what is left out.
  ASSERT_TRUE(ingest_frontend_log(record("frontend.network_hint_changed", Json{{"browser_online_hint", true}},
                                         "", FrontendLogLevel::debug)));
  EXPECT_TRUE(connectivity_entry());
  EXPECT_TRUE(capture.records().empty());
}

TEST(FrontendLogDecoding, ObjectAndArrayForms) {
  auto full = decode_frontend_log(Json::parse(R"({"level":"error","event":"frontend.x","text":"t","fields":{"a":1}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->level, FrontendLogLevel::error);
  EXPECT_EQ(full->fields.dump(), R"({"a":1})");

  auto no_fields = decode_frontend_log(Json::parse(R"({"level":"info","event":"frontend.x","text":"t"})"));
  ASSERT_TRUE(no_fields);
  // Left-out fields decode to null, which ingest_frontend_log refuses as it stands.
  EXPECT_TRUE(no_fields->fields.is_null());

  // The array form goes by position: level, event, text and, if given, fields.
  auto three = decode_frontend_log(Json::parse(R"(["warn","frontend.x","t"])"));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->level, FrontendLogLevel::warn);
  EXPECT_TRUE(three->fields.is_null());
  EXPECT_TRUE(decode_frontend_log(Json::parse(R"(["debug","frontend.x","t",{"b":2}])")));
}

TEST(FrontendLogDecoding, RefusesWhatIsNoFrontendLog) {
  // Decoding is strict: an unknown key, a level in capitals, a missing or non-string event, and an
  // array of two or five items all fail.
  for (const char* bad : {
           R"({"level":"info","event":"frontend.x","text":"t","extra":1})",
           R"({"level":"INFO","event":"frontend.x","text":"t"})",
           R"({"level":"info","text":"t"})",
           R"({"level":"info","event":5,"text":"t"})",
           R"(["info","frontend.x"])",
           R"(["info","frontend.x","t",{},1])",
           R"("info")",
       })
    EXPECT_FALSE(decode_frontend_log(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace corvane::diagnostics
