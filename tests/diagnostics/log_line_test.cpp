/*
 * Checks how a log record becomes one line of JSON, how ids and timestamps are formed, and how
 * context gets into the records. A record's key-values are flattened into kv, standard keys such
 * as schema_version are written over them, and secrets are redacted. log_event first joins the
 * diagnostic context with the caller's fields. Context and tables are shared by the whole process,
 * so the tests that set them also reset them.
 */
#include "diagnostics/log_line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "diagnostics/log_capture.hpp"
#include "diagnostics/runtime_state.hpp"
#include "diagnostics_fixture.hpp"
#include "foundation/diagnostic_context.hpp"

namespace corvane::diagnostics {
namespace {

using testing::keys_of;

// Puts fields before event, the order log_event uses too, so the event wins over a key of that
// name inside fields.
LogRecord event_record(std::string_view target, const Json& fields, std::string_view event = "test.event") {
  LogRecord r{Level::info, target, "message", {}};
  r.key_values.emplace_back("fields", fields);
  r.key_values.emplace_back("event", Json(std::string(event)));
  return r;
}

void set_process_context(Json value) {
  auto state = diagnostics_runtime_state().lock_or_die();
  set_global_diagnostic_context(*state, std::move(value));
}

TEST(LogLine, LibraryRecordWithoutKeyValues) {
  // A record without key-values gets the standard keys from the formatter, with diagnostic.message
  // as its event.
  const Json line = format_log_line(LogRecord{Level::warn, "hyper::client", "plain", {}});
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{"timestamp", "level", "text", "kv"}));
  EXPECT_EQ(line["level"], "WARN");
  const Json& kv = line["kv"];
  EXPECT_EQ(keys_of(kv), (std::vector<std::string>{"event", "schema_version", "app_session_id",
                                                   "app_elapsed_ms", "component"}));
  EXPECT_EQ(kv["event"], "diagnostic.message");
  EXPECT_EQ(kv["schema_version"], 1);
  EXPECT_EQ(kv["app_session_id"], std::string(app_session_id()));
  EXPECT_EQ(kv["component"], "backend");
}

TEST(LogLine, OwnKeysReplaceTheRecordsInPlace) {
  // The fields fill kv in their order. Later values for schema_version, component and event
  // overwrite theirs without moving the key: 7 becomes 1, mine becomes backend. Keys not there yet
  // are appended.
  const Json fields = Json::parse(R"({"schema_version":7,"component":"mine","x":1,"event":"shadow"})");
  const Json kv = format_log_line(event_record("tamberlo_lib::auth", fields))["kv"];
  EXPECT_EQ(keys_of(kv), (std::vector<std::string>{"schema_version", "component", "x", "event",
                                                   "app_session_id", "app_elapsed_ms"}));
  EXPECT_EQ(kv["schema_version"], 1);
  EXPECT_EQ(kv["component"], "backend");
  EXPECT_EQ(kv["event"], "test.event");  // the event key-value comes after "fields"
}

TEST(LogLine, FrontendRecordLosesSourceToTheLastKey) {
  const Json fields = Json::parse(R"({"a":1,"source":"ui","b":2,"component":"frontend"})");
  const Json kv = format_log_line(event_record("frontend", fields))["kv"];
  // Before the removal the order is a, source, b, component, event, schema_version,
  // app_session_id, app_elapsed_ms. The last key then fills the gap left by source, instead of all
  // later ones moving up.
  EXPECT_EQ(keys_of(kv), (std::vector<std::string>{"a", "app_elapsed_ms", "b", "component", "event",
                                                   "schema_version", "app_session_id"}));
  EXPECT_EQ(kv["component"], "frontend");
}

TEST(LogLine, OnlyTheExactFrontendTargetIsFrontend) {
  // A prefix is not enough: even frontend::page counts as backend and keeps its source key.
  for (const char* target : {"frontendx", "Frontend", "frontend::page"}) {
    const Json kv = format_log_line(event_record(target, Json{{"source", "ui"}}))["kv"];
    EXPECT_EQ(kv["component"], "backend") << target;
    EXPECT_TRUE(kv.contains("source")) << target;
  }
}

TEST(LogLine, FieldsThatAreNoObjectAreDropped) {
  LogRecord r{Level::info, "t", "m", {}};
  // An array has no keys to flatten, so it is dropped whole while other key-values stay.
  r.key_values.emplace_back("fields", Json::array({1, 2}));
  r.key_values.emplace_back("extra", Json("kept"));
  const Json kv = format_log_line(r)["kv"];
  EXPECT_EQ(keys_of(kv).front(), "extra");
  EXPECT_EQ(kv["event"], "diagnostic.message");
}

TEST(LogLine, TextAndValuesAreRedacted) {
  LogRecord r = event_record("t", Json{{"password", "x"}, {"url", "https://h/?token=abc"}});
  r.message = "login with password=hunter2";
  const Json line = format_log_line(r);
  EXPECT_EQ(line["text"], "login with password=[redacted]");
  EXPECT_EQ(line["kv"]["password"], "[redacted]");
  EXPECT_EQ(line["kv"]["url"], "https://h/?token=[redacted]");
}

TEST(LogLine, CompactTextIsOneLine) {
  const std::string text = format_file_line(event_record("t", Json{{"note", "a\nb"}}));
  // The line break in the note is escaped in the JSON text, so one record stays one line in the
  // file. The stderr form below brings its own line end.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  const std::string err = format_stderr_line(event_record("t", Json::object()));
  EXPECT_EQ(err.back(), '\n');
}

TEST(Timestamp, Rfc3339InUtc) {
  using namespace std::chrono;
  const auto base = sys_days{year{2025} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  // Fractions lose their trailing zeros and vanish at a whole second. The 1969 row lies 0.75 s
  // before the epoch: cutting toward zero would give second 0 and a negative fraction, so the
  // seconds have to be rounded down to get 59.25. The nine-digit row needs a system clock that
  // counts nanoseconds.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {time_point_cast<system_clock::duration>(base), "2025-01-02T03:04:05Z"},
      {time_point_cast<system_clock::duration>(base + milliseconds{500}), "2025-01-02T03:04:05.5Z"},
      {time_point_cast<system_clock::duration>(base + nanoseconds{123456789}), "2025-01-02T03:04:05.123456789Z"},
      {time_point_cast<system_clock::duration>(sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} +
                                               seconds{59} + milliseconds{250}),
       "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& [when, expected] : cases) EXPECT_EQ(format_timestamp(when), expected);
}

TEST(Session, IdIsAVersion4UuidAndTimeNeverGoesBack) {
  const std::string id(app_session_id());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const Json first = format_log_line(LogRecord{Level::info, "t", "a", {}});
  const Json second = format_log_line(LogRecord{Level::info, "t", "b", {}});
  EXPECT_EQ(first["kv"]["app_session_id"], second["kv"]["app_session_id"]);
  // Both lines can fall in the same millisecond, so equal values are allowed.
  EXPECT_LE(first["kv"]["app_elapsed_ms"].get<std::uint64_t>(), second["kv"]["app_elapsed_ms"].get<std::uint64_t>());
}

// Enough ids to use up several batches of the kernel's bytes: each one in the canonical form,
// every digit place in use, no id twice.
TEST(Uuid, CanonicalVersion4FormAndNeverRepeated) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::array<std::set<char>, 36> digits;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = make_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    for (std::size_t at = 0; at < id.size(); ++at) digits[at].insert(id[at]);
  }
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // The four dashes and the version digit at 14 show one character; place 19 shows 8, 9, a or b;
    // the others show all 16 digits. With 1000 random ids the chance of missing one is vanishingly
    // small.
    const std::size_t expected = at == 8 || at == 13 || at == 18 || at == 23 ? 1 : at == 14 ? 1 : at == 19 ? 4 : 16;
    EXPECT_EQ(digits[at].size(), expected) << "place " << at;
  }
  const auto text = make_uuid_v4_text();
  EXPECT_TRUE(std::regex_match(std::string(text.data(), text.size()), form));
}

// The records' ids keep the same form; ids made on two threads at once never meet.
TEST(Uuid, UniqueIdsKeepTheFormAcrossThreads) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Each thread fills its own vector, so no lock is needed; the vectors are read after the join.
  std::array<std::vector<std::string>, 2> made;
  auto make = [&](std::size_t t) {
    for (int i = 0; i < 2000; ++i) {
      const auto id = make_unique_id_text();
      made[t].emplace_back(id.data(), id.size());
    }
  };
  std::thread other(make, 1);
  make(0);
  other.join();
  std::set<std::string> seen;
  for (const auto& ids : made)
    for (const auto& id : ids) {
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  // A thread's ids share their first groups and count up by one in the last, through every
  // carry of its first 2000.
  for (std::size_t i = 1; i < made[0].size(); ++i) {
    const std::string& before = made[0][i - 1];
    const std::string& id = made[0][i];
    // Four groups with their dashes take 24 characters, which leaves the last group of 12 hex
    // digits. A carry stays inside it: 0000000000ff is followed by 000000000100.
    ASSERT_EQ(id.substr(0, 24), before.substr(0, 24)) << id;
    EXPECT_EQ(std::stoull(id.substr(24), nullptr, 16), std::stoull(before.substr(24), nullptr, 16) + 1) << id;
  }
}

class DiagnosticContextLayers : public ::testing::Test {
 protected:
  // The process context outlives a test; without the reset a later one would see its keys.
  void TearDown() override { set_process_context(Json()); }
};

TEST_F(DiagnosticContextLayers, FieldsAloneWithoutContext) {
  EXPECT_EQ(with_diagnostic_context(Json{{"a", 1}}).dump(), R"({"a":1})");
}

TEST_F(DiagnosticContextLayers, LaterLayersWinAndKeepFirstPlace) {
  set_process_context(Json{{"user_id", "u"}, {"a", 0}});
  DiagnosticScope scope(Json{{"b", 2}});
  // The call's value 1 for a beats the 0 of the process context but stays in second place, where a
  // was first set. b comes from the scope, which has to be alive during the call.
  EXPECT_EQ(with_diagnostic_context(Json{{"a", 1}}).dump(), R"({"user_id":"u","a":1,"b":2})");
}

TEST_F(DiagnosticContextLayers, LogEventCarriesFieldsThenEvent) {
  set_process_context(Json{{"controller_id", "Controller-abc"}});
  LogCapture capture;
  log_event(Level::info, "tamberlo_lib::auth", "auth.checked", "Checked", Json{{"ok", true}});
  const auto records = capture.with_event("auth.checked");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tamberlo_lib::auth");
  EXPECT_EQ(records[0].line["text"], "Checked");
  EXPECT_EQ(keys_of(records[0].kv()),
            (std::vector<std::string>{"controller_id", "ok", "event", "schema_version", "app_session_id",
                                      "app_elapsed_ms", "component"}));
}

TEST(GlobalContext, ChangesAndTheTablesTheyEmpty) {
  auto state = diagnostics_runtime_state().lock_or_die();
  // Entries left by other tests would spoil the counts below.
  state->services.clear();
  const Json signed_in = Json::parse(R"({"user_id":"u1","location_id":"l1","auth_phase":"loading"})");
  // The tables are filled after this call, since a changed location empties them.
  set_global_diagnostic_context(*state, signed_in);
  state->connections["dev"] = Json::object();
  state->services["experience_sync"] = Json::object();
  state->services["cloud_api"] = Json::object();
  state->signals[{"dev", "wifi"}] = SignalObservation{};

  // An equal context is no change, so the result is false.
  EXPECT_FALSE(set_global_diagnostic_context(*state, signed_in));

  Json phase = signed_in;
  phase["auth_phase"] = "authenticated";
  // A new phase counts as a change, but the tables stay because user and location are the same.
  EXPECT_TRUE(set_global_diagnostic_context(*state, phase));
  EXPECT_EQ(state->connections.size(), 1u);
  EXPECT_EQ(state->services.size(), 2u);

  Json moved = phase;
  moved["location_id"] = "l2";
  // A new location empties connections and signals and takes experience_sync out of the services;
  // cloud_api stays.
  EXPECT_TRUE(set_global_diagnostic_context(*state, moved));
  EXPECT_TRUE(state->connections.empty());
  EXPECT_TRUE(state->signals.empty());
  EXPECT_EQ(state->services.count("experience_sync"), 0u);
  EXPECT_EQ(state->services.count("cloud_api"), 1u);
  EXPECT_EQ(state->process_context, moved);

  state->services.clear();
  set_global_diagnostic_context(*state, Json());
}

TEST(LogEventFilter, LevelsAndTargetsOfTheFixedFilter) {
  LogCapture capture;
  // Debug is refused even for tamberlo_lib, warn passes for the foreign target hyper, and info
  // passes for frontend and tamberlo_lib but not for hyper.
  log_event(Level::debug, "tamberlo_lib::x", "t.debug", "d", Json::object());
  log_event(Level::warn, "hyper", "t.foreign_warn", "w", Json::object());
  log_event(Level::info, "hyper", "t.foreign_info", "i", Json::object());
  log_event(Level::info, "frontend", "t.frontend_info", "i", Json::object());
  log_event(Level::info, "tamberlo_lib::diagnostics_runtime", "t.lib_info", "i", Json::object());
  std::vector<std::string> events;
  for (const auto& r : capture.records()) events.emplace_back(r.event());
  EXPECT_EQ(events, (std::vector<std::string>{"t.foreign_warn", "t.frontend_info", "t.lib_info"}));
}

}  // namespace
}  // namespace corvane::diagnostics
