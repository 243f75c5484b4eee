/*
 * Turns failures of several kinds into one JSON form and compares the result with what is
 * expected: a message, a list of causes and a category, with further keys for I/O failures. The
 * failures come as hand-built descriptions, as a std::error_code from the filesystem, as a nested
 * exception and as HTTP flags. The tests share no state, so their order is free.
 */
#include "diagnostics/error_classification.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane::diagnostics {
namespace {

TEST(ErrorClassification, ShapeAndCategoryByFamily) {
  struct Case {
    const char* name;
    ErrorDescription error;
    const char* expected;
  };
  // The HTTP rows fix the precedence timeout, connection, decode, http: the first sets all three
  // flags and status 500 and still gives timeout, while a status alone gives http. os_code is null
  // for an I/O failure without an errno, and the literal 2 relies on ENOENT being 2.
  const Case cases[] = {
      {"operation without cause", ErrorDescription::operation("boom"),
       R"({"message":"boom","causes":[],"category":"operation"})"},
      {"operation with chain", ErrorDescription::operation("outer", {"middle", "inner"}),
       R"({"message":"outer","causes":["middle","inner"],"category":"operation"})"},
      {"io from the OS", ErrorDescription::io("missing", IoFailure{IoKind::NotFound, ENOENT}),
       R"({"message":"missing","causes":[],"category":"io","io_kind":"NotFound","os_code":2})"},
      {"io made by the program", ErrorDescription::io("bad data", IoFailure{IoKind::InvalidData, std::nullopt}),
       R"({"message":"bad data","causes":[],"category":"io","io_kind":"InvalidData","os_code":null})"},
      {"http timeout wins", ErrorDescription::http("t", HttpFailure{true, true, true, 500}),
       R"({"message":"t","causes":[],"category":"timeout"})"},
      {"http connect", ErrorDescription::http("c", HttpFailure{false, true, true, std::nullopt}),
       R"({"message":"c","causes":[],"category":"connection"})"},
      {"http decode", ErrorDescription::http("d", HttpFailure{false, false, true, std::nullopt}),
       R"({"message":"d","causes":[],"category":"decode"})"},
      {"http status", ErrorDescription::http("s", HttpFailure{false, false, false, 503}),
       R"({"message":"s","causes":[],"category":"http"})"},
  };
  // Both sides are compared as text, so the order of the keys counts; parsing the expected text
  // first evens out its spacing.
  for (const auto& c : cases)
    EXPECT_EQ(dump_compact(classify_error(c.error)), dump_compact(*parse_json(c.expected))) << c.name;
}

TEST(ErrorClassification, CausesStopAfterThirtyTwo) {
  std::vector<std::string> causes;
  for (int i = 0; i < 40; ++i) causes.push_back("cause " + std::to_string(i));
  Json out = classify_error(ErrorDescription::operation("top", causes));
  // Of cause 0 to cause 39 the first 32 are kept, so index 31 holds cause 31 and the last eight
  // are dropped without a marker.
  ASSERT_EQ(out["causes"].size(), 32u);
  EXPECT_EQ(out["causes"][31], "cause 31");
}

TEST(ErrorClassification, SecretsAreRedactedInMessageAndCauses) {
  Json out = classify_error(ErrorDescription::operation("failed token=abc123", {"inner token=abc123"}));
  EXPECT_EQ(out["message"].get<std::string>().find("abc123"), std::string::npos);
  EXPECT_NE(out["message"].get<std::string>().find("[redacted]"), std::string::npos);
  EXPECT_EQ(out["causes"][0].get<std::string>().find("abc123"), std::string::npos);
}

TEST(ErrorClassification, MissingFileFromTheFilesystem) {
  // With an error_code argument file_size reports the failure instead of throwing, which leaves
  // the OS's own code for classify_error.
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/corvane/file", ec);
  ASSERT_TRUE(ec);
  Json out = classify_error(ec);
  EXPECT_EQ(out["category"], "io");
  EXPECT_EQ(out["io_kind"], "NotFound");
  EXPECT_EQ(out["os_code"], ENOENT);
}

TEST(ErrorClassification, NestedExceptionsBecomeCauses) {
  try {
    try {
      throw std::runtime_error("disk gone");
    } catch (...) {
      // throw_with_nested attaches the exception being handled, so it has to be called inside the
      // catch block. The outer text becomes the message and the inner one a cause.
      std::throw_with_nested(std::runtime_error("save failed"));
    }
  } catch (const std::exception& e) {
    Json out = classify_error(e);
    EXPECT_EQ(out["message"], "save failed");
    EXPECT_EQ(dump_compact(out["causes"]), R"(["disk gone"])");
    EXPECT_EQ(out["category"], "operation");
  }
}

TEST(ErrorClassification, HttpFlagsAppended) {
  Json timeout = classify_http_error("timed out", HttpFailure{true, false, false, std::nullopt});
  // Here the three flags and the status follow the common keys, in this order, with null for an
  // absent status; classify_error gives the category alone.
  EXPECT_EQ(dump_compact(timeout),
            R"({"message":"timed out","causes":[],"category":"timeout","timeout":true,"connect":false,"decode":false,"status":null})");
  Json status = classify_http_error("503", HttpFailure{false, false, false, 503});
  EXPECT_EQ(status["category"], "http");
  EXPECT_EQ(status["status"], 503);
  EXPECT_EQ(status["timeout"], false);
  EXPECT_EQ(status["connect"], false);
  EXPECT_EQ(status["decode"], false);
}

TEST(ErrorClassification, ErrnoKinds) {
  // 9999 has no kind of its own and falls back to Uncategorized.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "NotFound"}, {EACCES, "PermissionDenied"}, {ECONNREFUSED, "ConnectionRefused"},
      {EEXIST, "AlreadyExists"}, {ENOSPC, "StorageFull"}, {EXDEV, "CrossesDevices"}, {9999, "Uncategorized"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(io_kind_name(io_kind_from_errno(code)), name) << code;
}

}  // namespace
}  // namespace corvane::diagnostics
