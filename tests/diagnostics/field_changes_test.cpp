/*
 * Runs pairs of JSON values through diagnostic_field_changes and checks which top-level keys are
 * reported, each with its previous and current value. Keys that are new or differ appear in the
 * order of the current object; keys gone from it are left out.
 */
#include "diagnostics/field_changes.hpp"

#include <gtest/gtest.h>

#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::parse;

TEST(DiagnosticFieldChanges, ReportsNewAndDifferingKeysInCurrentOrder) {
  struct Case {
    const char* name;
    const char* previous;  // nullptr: none
    const char* current;
    const char* expected;
  };
  const Case cases[] = {
      {"no previous", nullptr, R"({"b":1,"a":null})",
       R"({"b":{"previous":null,"current":1},"a":{"previous":null,"current":null}})"},
      {"equal", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", "{}"},
      {"number to null", R"({"a":5})", R"({"a":null})", R"({"a":{"previous":5,"current":null}})"},
      {"key only in previous", R"({"a":1,"gone":2})", R"({"a":1})", "{}"},
      {"nested member order", R"({"n":{"x":1,"y":2}})", R"({"n":{"y":2,"x":1}})", "{}"},
      {"integer against float", R"({"a":1})", R"({"a":1.0})", R"({"a":{"previous":1,"current":1.0}})"},
      {"array order counts", R"({"a":[1,2]})", R"({"a":[2,1]})", R"({"a":{"previous":[1,2],"current":[2,1]}})"},
      {"current not an object", R"({"a":1})", "[1]", "{}"},
  };
  for (const auto& c : cases) {
    // A null pointer means there is no previous object, so each current key is reported, even one
    // whose value is null.
    Json previous = c.previous ? parse(c.previous) : Json();
    Json result = diagnostic_field_changes(c.previous ? &previous : nullptr, parse(c.current));
    // Compared as text, 1 and 1.0 stay apart and the key order counts.
    EXPECT_EQ(dump_compact(result), dump_compact(parse(c.expected))) << c.name;
  }
}

}  // namespace
}  // namespace corvane::diagnostics
