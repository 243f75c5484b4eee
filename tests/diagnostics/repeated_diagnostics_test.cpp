/*
 * Drives record_background_diagnostic on a clock that the tests move, and counts the lines that
 * reach the capture. The first occurrence is logged at once, while equal ones are only counted in
 * the repeated table of the shared runtime state. A flush takes out entries whose 60 second window
 * has passed and returns a summary for those that suppressed something. The process context and
 * the redacted fields both help decide which occurrences are equal.
 */
#include "diagnostics/repeated_diagnostics.hpp"

#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using testing::event_fields;
using testing::keys_of;

constexpr std::string_view kEvent = "discovery.start_ble_scanner";
constexpr std::string_view kText = "BLE scanner could not start";

// Builds the one-field object that sets one entry apart from another when event and text are the
// same.
Json fields_with(std::string key, Json value) {
  Json f = Json::object();
  f[key] = std::move(value);
  return f;
}

class RepeatedDiagnostics : public DiagnosticsTest {
 protected:
  // The events are collected under the state lock, and the inner scope releases it before they are
  // emitted. Emission therefore cannot end up waiting for a lock that this thread already holds.
  std::vector<DiagnosticEvent> flush() {
    std::vector<DiagnosticEvent> events;
    {
      auto state = diagnostics_runtime_state().lock_or_die();
      events = flush_repeated_diagnostics(*state, app_elapsed_ms());
    }
    for (const auto& e : events) emit_diagnostic(e);
    return events;
  }
  // The temporary lock lasts until the end of the statement, so the size is read under it.
  std::size_t tracked() { return diagnostics_runtime_state().lock_or_die()->repeated.size(); }
};

// Each step reports or flushes after moving the clock; counts are the lines seen so far.
TEST_F(RepeatedDiagnostics, FoldTable) {
  struct Step {
    // Applied before the step's report or flush, so it is the time since the previous step.
    std::int64_t advance_ms;
    bool flush;
    std::string error;  // reported when not flushing
    std::size_t warnings;
    std::size_t summaries;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t summary_count;  // suppressed_count of the last summary
  };
  // In the first case the reports fall at 0 to 9 s and the flushes at 49 s and 60 s. The second
  // flush gives a summary of nine although the last report is only 51 s old, because the window
  // runs from the first one. The last case pins the edge: 59999 ms keeps the entry and 60000 ms
  // expires it.
  const Case cases[] = {
      {"ten repeats within a minute, flushed at 60 s",
       {{0, false, "e", 1, 0}, {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0},
        {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0},
        {1000, false, "e", 1, 0}, {1000, false, "e", 1, 0}, {40000, true, "", 1, 0}, {11000, true, "", 1, 1}},
       9},
      {"different fields make separate entries",
       {{0, false, "a", 1, 0}, {0, false, "b", 2, 0}, {0, false, "a", 2, 0}, {60000, true, "", 2, 1}},
       1},
      {"a single warning expires without a summary",
       {{0, false, "x", 1, 0}, {60000, true, "", 1, 0}, {0, false, "x", 2, 0}},
       0},
      {"a flush younger than the window keeps the entry",
       {{0, false, "y", 1, 0}, {0, false, "y", 1, 0}, {59999, true, "", 1, 0}, {1, true, "", 1, 1}},
       1},
  };
  for (const auto& c : cases) {
    // Entries left by the previous case would swallow reports in this one, and its captured lines
    // would add to the running counts.
    testing::reset_diagnostics_state();
    capture.clear();
    for (const auto& s : c.steps) {
      advance_ms(s.advance_ms);
      if (s.flush) flush();
      else record_background_diagnostic(Level::warn, kEvent, kText, fields_with("error", s.error));
      EXPECT_EQ(capture.with_event(kEvent).size(), s.warnings) << c.name;
      EXPECT_EQ(capture.with_event("diagnostic.repeated").size(), s.summaries) << c.name;
    }
    auto summaries = capture.with_event("diagnostic.repeated");
    // A case that ends without a summary has no count to compare.
    if (!summaries.empty()) { EXPECT_EQ(summaries.back().kv()["suppressed_count"], c.summary_count) << c.name; }
  }
}

// The clock moves 1 s after each of ten reports and then 55 s more, so window_ms is the real age
// of 65000 and not the nominal 60000. The key order is checked as well: context first, then the
// diagnostic's own fields, then the summary's.
TEST_F(RepeatedDiagnostics, SummaryCarriesFirstFieldsAndKeepsLevel) {
  set_process_context(*parse_json(R"({"user_id":"u1","location_id":"l1"})"));
  for (int i = 0; i < 10; ++i) {
    record_background_diagnostic(Level::warn, kEvent, kText, fields_with("error", "no adapter"));
    advance_ms(1000);
  }
  advance_ms(55000);
  auto events = flush();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(events[0].event, "diagnostic.repeated");
  EXPECT_EQ(events[0].text, "Background diagnostic repeated");
  EXPECT_EQ(keys_of(events[0].fields), (std::vector<std::string>{"user_id", "location_id", "error", "original_event",
                                                                 "suppressed_count", "window_ms"}));
  EXPECT_EQ(events[0].fields["original_event"], kEvent);
  EXPECT_EQ(events[0].fields["suppressed_count"], 9);
  EXPECT_EQ(events[0].fields["window_ms"], 65000);
  auto lines = capture.with_event("diagnostic.repeated");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::warn);
}

// A caller may build the event name for the one call: the summary still names it.
TEST_F(RepeatedDiagnostics, SummaryNamesAnEventBuiltForTheCall) {
  for (int i = 0; i < 2; ++i) {
    std::string event = "discovery.scan_" + std::string(40, 'x');
    record_background_diagnostic(Level::warn, event, std::string("Scan failed for ") + std::string(40, 'y'),
                                 fields_with("error", "e"));
    // Overwrites the buffer right after the call, with the length unchanged. An entry that kept a
    // view of the name instead of a copy would show the filler, or freed memory, in its summary.
    event.assign(event.size(), '#');
  }
  advance_ms(60000);
  auto events = flush();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields["original_event"], "discovery.scan_" + std::string(40, 'x'));
}

// Event, text and fields are equal and only auth_phase differs. The user stays the same, so the
// first entry is kept next to the second.
TEST_F(RepeatedDiagnostics, ContextChangeMakesANewEntry) {
  set_process_context(*parse_json(R"({"user_id":null,"auth_phase":"loading"})"));
  record_background_diagnostic(Level::warn, kEvent, kText, Json::object());
  set_process_context(*parse_json(R"({"user_id":null,"auth_phase":"signed_out"})"));
  record_background_diagnostic(Level::warn, kEvent, kText, Json::object());
  EXPECT_EQ(capture.with_event(kEvent).size(), 2u);
  EXPECT_EQ(tracked(), 2u);
}

// One repeat is pending when the user changes. The table is emptied at once, so the count is
// dropped and never reported under the next user.
TEST_F(RepeatedDiagnostics, UserChangeDiscardsPendingCounts) {
  set_process_context(*parse_json(R"({"user_id":"u1"})"));
  record_background_diagnostic(Level::warn, kEvent, kText, Json::object());
  record_background_diagnostic(Level::warn, kEvent, kText, Json::object());
  set_process_context(*parse_json(R"({"user_id":"u2"})"));
  EXPECT_EQ(tracked(), 0u);
  advance_ms(60000);
  EXPECT_TRUE(flush().empty());
}

TEST_F(RepeatedDiagnostics, FullTableLogsEveryOccurrence) {
  // A distinct number in each report fills every slot of the table.
  for (std::size_t i = 0; i < kMaxRepeatedDiagnostics; ++i)
    record_background_diagnostic(Level::warn, kEvent, kText, fields_with("n", i));
  EXPECT_EQ(tracked(), kMaxRepeatedDiagnostics);
  capture.clear();
  // With no slot left to count in, a new diagnostic is written each time rather than lost.
  for (int i = 0; i < 3; ++i)
    record_background_diagnostic(Level::warn, kEvent, kText, fields_with("n", "untracked"));
  EXPECT_EQ(capture.with_event(kEvent).size(), 3u);
  EXPECT_EQ(tracked(), kMaxRepeatedDiagnostics);
  advance_ms(60000);
  flush();
  // The flush erased all the expired entries, so this report gets a slot again and is the only one
  // tracked.
  record_background_diagnostic(Level::warn, kEvent, kText, fields_with("n", "untracked"));
  EXPECT_EQ(tracked(), 1u);
}

// The entry's key is held in memory for the whole window, so the password must be gone before the
// key is built and not only from the logged line.
TEST_F(RepeatedDiagnostics, FieldsAreRedactedBeforeKeying) {
  record_background_diagnostic(Level::warn, kEvent, kText, fields_with("password", "hunter2"));
  auto lines = capture.with_event(kEvent);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(event_fields(lines[0])["password"], "[redacted]");
  auto state = diagnostics_runtime_state().lock_or_die();
  ASSERT_EQ(state->repeated.size(), 1u);
  EXPECT_EQ(state->repeated.begin()->first.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace corvane::diagnostics
