/*
 * Checks that log_lazy builds text and fields only for a line the filter admits, and then once.
 * The builders count their own calls; the written lines are read back from the fixture's capture
 * and set beside the one log_event writes for the same input.
 */
#include <string>

#include <gtest/gtest.h>

#include "diagnostics/log.hpp"
#include "diagnostics_fixture.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics::testing {
namespace {

class LogLazy : public DiagnosticsTest {};

TEST_F(LogLazy, NothingIsBuiltForALineTheFilterRefuses) {
  // The default filter admits info for tamberlo_lib, but not debug, and warn elsewhere.
  struct Case {
    Level level;
    const char* target;
  } refused[] = {{Level::debug, "tamberlo_lib::sync"}, {Level::info, "hyper::client"}};
  for (const auto& c : refused) {
    int fields_built = 0;
    int text_built = 0;
    // The comma operator raises the count first and then yields the value, so one expression both
    // counts and builds.
    log_lazy(c.level, c.target, "e", [&] { return (++text_built, std::string("t")); },
             [&] { return (++fields_built, Json::object()); });
    // The capture alone could not show this: a line built and then dropped leaves no record
    // either.
    EXPECT_EQ(fields_built, 0) << c.target;
    EXPECT_EQ(text_built, 0) << c.target;
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogLazy, AnAdmittedLineIsBuiltOnceAndWrittenAsLogEventWritesIt) {
  int fields_built = 0;
  log_lazy(Level::warn, "tamberlo_lib::sync", "sync.failed", "Sync failed",
           [&] { return (++fields_built, Json{{"error", "offline"}, {"attempt", 2}}); });
  // The same input through log_event gives records[1], the reference for records[0].
  log_event(Level::warn, "tamberlo_lib::sync", "sync.failed", "Sync failed", Json{{"error", "offline"}, {"attempt", 2}});
  EXPECT_EQ(fields_built, 1);

  int text_built = 0;
  // Here the text comes from a function too; the first call took a ready string.
  log_lazy(Level::info, "tamberlo_lib::sync", "sync.done", [&] { return (++text_built, std::string("Done: ") + "3"); },
           [] { return Json::object(); });
  EXPECT_EQ(text_built, 1);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].target, "tamberlo_lib::sync");
  EXPECT_EQ(records[0].event(), "sync.failed");
  EXPECT_EQ(records[0].line["text"], "Sync failed");
  EXPECT_EQ(event_fields(records[0]), (Json{{"error", "offline"}, {"attempt", 2}}));
  EXPECT_EQ(records[0].kv(), records[1].kv());
  EXPECT_EQ(records[2].line["text"], "Done: 3");
}

}  // namespace
}  // namespace corvane::diagnostics::testing
