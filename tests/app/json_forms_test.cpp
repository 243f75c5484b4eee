// Shared JSON forms: nulls for absent values, key order, the structured command errors.
#include <limits>

#include "app/json_forms.hpp"
#include "app/command_bodies.hpp"
#include "app/frontend.hpp"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

// Fixes the exact JSON of the shared forms by comparing compact text, so key order and written
// nulls count as much as the values. The two error records are checked on the way out and on the
// way back through read_json_text, and one is followed into a command answer. The remaining tests
// cover numbers JSON cannot express, empty optionals and the wrappers around page events.
TEST(JsonForms, AccountCommandErrorWritesEveryKeyInOrder) {
  EXPECT_EQ(dump_compact(Json(AccountCommandError::make("rate_limited"))),
            R"({"code":"rate_limited","status":null,"retry_after":null})");
  EXPECT_EQ(dump_compact(Json(AccountCommandError{"rate_limited", 429, 30})),
            R"({"code":"rate_limited","status":429,"retry_after":30})");
}

TEST(JsonForms, ExperienceCloudErrorWritesEveryKeyInOrder) {
  // The values are given by position: code, retryable, status, retry_after, then the identifier
  // and the content hash of the current head. Reordering the fields would shift them without an
  // error wherever the types agree.
  EXPECT_EQ(dump_compact(Json(ExperienceCloudError{"conflict", true, 409, std::nullopt, "rev-2", std::nullopt})),
            R"({"code":"conflict","retryable":true,"status":409,"retry_after":null,)"
            R"("current_head_revision_id":"rev-2","current_head_content_hash":null})");
}

TEST(JsonForms, ReadingTheErrorRecords) {
  // A row with a value must parse to exactly that value; a row without one must fail with an error
  // containing the given fragment.
  struct Row {
    const char* text;
    std::optional<AccountCommandError> value;
    const char* error;
  };
  // Only the code is required: absent and null fields both become empty, and unknown keys are
  // skipped. A list is read by position, so ["x",500,null] has status 500. A repeated key is
  // refused, and 70000 is outside the range of status.
  const Row rows[] = {
      {R"({"code":"x"})", AccountCommandError::make("x"), ""},
      {R"({"code":"x","status":null,"retry_after":5,"extra":true})", AccountCommandError{"x", std::nullopt, 5}, ""},
      {R"(["x",500,null])", AccountCommandError{"x", 500, std::nullopt}, ""},
      {R"({"status":500})", std::nullopt, "missing field `code`"},
      {R"({"code":"x","code":"y"})", std::nullopt, "duplicate field `code`"},
      {R"({"code":"x","status":70000})", std::nullopt, "invalid value"},
      {R"("x")", std::nullopt, "invalid type: "},
  };
  for (const auto& r : rows) {
    auto got = read_json_text<AccountCommandError>(r.text);
    if (r.value) {
      ASSERT_TRUE(got) << r.text << ": " << got.error();
      EXPECT_EQ(*got, *r.value) << r.text;
    } else {
      ASSERT_FALSE(got) << r.text;
      EXPECT_NE(got.error().find(r.error), std::string::npos) << r.text << ": " << got.error();
    }
  }
  // Here retryable is required as well, while the other fields may be left out.
  auto cloud = read_json_text<ExperienceCloudError>(R"({"code":"c","retryable":false})");
  ASSERT_TRUE(cloud) << cloud.error();
  EXPECT_FALSE(cloud->status);
  auto missing = read_json_text<ExperienceCloudError>(R"({"code":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `retryable`");
}

TEST(JsonForms, StructuredErrorsTravelAsCommandErrorValues) {
  using R = std::expected<Json, AccountCommandError>;
  // The body is the error object itself and not a quoted string, so the page can read its fields
  // directly.
  auto answer = detail::to_answer(R(std::unexpected(AccountCommandError{"forbidden", 403, std::nullopt})));
  EXPECT_EQ(answer.kind, platform::CommandAnswer::Kind::error);
  EXPECT_EQ(answer.body, R"({"code":"forbidden","status":403,"retry_after":null})");
}

TEST(JsonForms, NonFiniteFloatsBecomeNull) {
  // JSON has no notation for NaN or infinity, so null takes their place.
  EXPECT_TRUE(finite_json(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(finite_json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(finite_json(1.5), 1.5);
  EXPECT_TRUE(optional_json(std::optional<int>{}).is_null());
}

TEST(JsonForms, EventWrappersUseTheirCamelCaseKeys) {
  // A single entry, because an unordered map with several would give no fixed order to compare.
  std::unordered_map<std::string, Json> devices{{"AABBCCDDEEFF", Json{{"device_id", "AABBCCDDEEFF"}}}};
  // The largest 64-bit value must keep all its digits; passing through a double would round it.
  EXPECT_EQ(dump_compact(frontend::devices_snapshot_json(UINT64_MAX, devices)),
            R"({"snapshotVersion":18446744073709551615,"devices":{"AABBCCDDEEFF":{"device_id":"AABBCCDDEEFF"}}})");
  EXPECT_EQ(dump_compact(frontend::device_lifecycle_json(frontend::DeviceLifecycleKind::Reconnecting, "a", "b")),
            R"({"kind":"reconnecting","deviceId":"a","displayName":"b"})");
}

}  // namespace
}  // namespace corvane::app
