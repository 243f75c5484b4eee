// Identifiers, time stamps, temporary names, and the atomic writer's failure at each step.
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics/log_capture.hpp"
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

TEST(ExperienceIds, FourFormsNameOneDirectory) {
  const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // Hyphenated, 32 bare digits, in braces and as a urn; upper case is accepted and comes back in
  // lower case.
  for (const char* form : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E04F8941D39A0C0305E82C3301",
                           "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
    EXPECT_EQ(parse_experience_id(form).value_or("?"), canonical) << form;
    EXPECT_EQ(experience_paths("/loc", form)->directory, fs::path("/loc/experiences") / canonical);
  }
  // Path parts must not get through, since the id becomes a folder name. The fifth text has the
  // right 36 characters but a misplaced hyphen. The rest show a non-hex digit, an upper-case urn
  // prefix, round brackets and a trailing space.
  for (const char* bad : {"", "..", "../x", "a/b", "3f2504e0-4f89-41d3-9a0c0-305e82c3301", "3f2504e0-4f89-41d3-9a0c-0305e82c330g",
                          "URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301", "(3f2504e0-4f89-41d3-9a0c-0305e82c3301)",
                          "3f2504e0-4f89-41d3-9a0c-0305e82c3301 "}) {
    EXPECT_EQ(parse_experience_id(bad).error(), "invalid_uuid:" + std::string(bad)) << bad;
    EXPECT_FALSE(experience_paths("/loc", bad));
  }
  EXPECT_TRUE(ensure_same_experience_id("3F2504E04F8941D39A0C0305E82C3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"));
  // The error quotes the second id as it was given, not in canonical form.
  EXPECT_EQ(ensure_same_experience_id(canonical, "6FA459EA-EE8A-4CA4-894E-DB77E160355E").error(),
            "experience_id_mismatch:6FA459EA-EE8A-4CA4-894E-DB77E160355E");
  EXPECT_EQ(ensure_same_experience_id(canonical, "x").error(), "invalid_uuid:x");
  EXPECT_TRUE(is_experience_id(new_uuid_v4()));
}

TEST(StoreTimestamps, NormalisedToUtcWithTheShortestFraction) {
  // An offset is applied (09:00 at +02:00 is 07:00Z) and may change the year. Trailing zeros of a
  // fraction go, .500 to .5 and .000 to nothing, and twelve digits are kept to nine.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-06T09:00:00+02:00", "2024-05-06T07:00:00Z"},
      {"2024-05-06T09:00:00.500Z", "2024-05-06T09:00:00.5Z"},
      {"2024-05-06T09:00:00.000Z", "2024-05-06T09:00:00Z"},
      {"2024-05-06t09:00:00.123456789123z", "2024-05-06T09:00:00.123456789Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_rfc3339(in).value_or("?"), out) << in;
  // 2023 has no 29 February; then come hour 24, no offset, no time, a point without digits, a
  // one-digit offset hour, and stray text at either end.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T09:00:00", "2024-05-06", "2024-05-06T09:00:00.Z",
                          "2024-05-06T09:00:00+2:00", "x2024-05-06T09:00:00Z", "2024-05-06T09:00:00Z "})
    EXPECT_EQ(normalize_rfc3339(bad).error(), "invalid_rfc3339_timestamp:" + std::string(bad)) << bad;
  // Well formed, but one hour earlier is 23:30 in the year before 0000, which four digits cannot
  // write. The error is therefore a different one.
  auto edge = normalize_rfc3339("0000-01-01T00:30:00+01:00");
  ASSERT_FALSE(edge);
  EXPECT_FALSE(edge.error().starts_with("invalid_rfc3339_timestamp"));
  EXPECT_EQ(*format_rfc3339(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::milliseconds(1500)),
            "2025-01-02T00:00:01.5Z");
}

TEST(StoreTemporaries, NamesBelongToTheirTarget) {
  EXPECT_EQ(atomic_temporary_target(".view.json.a1B2c3"), "view.json");
  EXPECT_EQ(atomic_temporary_target(".current.json.000000"), "current.json");
  // An empty target still counts as a match; nullopt is what says that a name is no temporary.
  EXPECT_EQ(atomic_temporary_target("..abcdef"), "");
  // A temporary needs a leading dot, its target's name, a dot and exactly six ASCII letters or
  // digits. In UTF-8 the last name's é1234 is six bytes long and is still refused.
  for (const char* no : {"view.json.a1B2c3", ".view.json.a1B2c", ".view.json.a1B2c3d", ".view.json.a1-2c3", ".abcdef", "", ".view.json.é1234"})
    EXPECT_FALSE(atomic_temporary_target(no)) << no;
  const std::string made = atomic_temporary_name("current.json");
  EXPECT_EQ(atomic_temporary_target(made), "current.json");
}

class AtomicWriteTest : public StoreTest {};

TEST_F(AtomicWriteTest, EachStepFailsAloneAndLeavesTheOldFile) {
  const fs::path target = location / "deep" / "er" / "view.json";
  ExperienceViewRecord old_view{1, false, {1, 2, 3}};
  ASSERT_TRUE(write_atomic_json(files, target, old_view));
  const std::string old_bytes = read_text(target);
  ExperienceViewRecord new_view{1, true, {4, 5, 6}};
  const std::pair<const char*, std::string> steps[] = {
      {"mkdirs", "experience_storage_io:create atomic JSON parent:" + target.parent_path().string() + ":"},
      {"create", "experience_storage_io:open atomic JSON temporary file:" + target.string() + ":"},
      {"write", "serialize_json:" + target.string() + ":"},
      {"sync", "experience_storage_io:sync atomic JSON temporary file:" + target.string() + ":"},
      {"rename", "experience_storage_io:commit atomic JSON file:" + target.string() + ":"},
  };
  for (const auto& [op, prefix] : steps) {
    files.rules.clear();
    // The mkdirs step gets the parent folder, whose path has no view.json in it, so the part is
    // "er". A rename rule is matched against the target path.
    files.fail(op, op == std::string("rename") ? "view.json" : "er");
    auto r = write_atomic_json(files, target, new_view);
    ASSERT_FALSE(r) << op;
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_TRUE(r.error().ends_with("(os error 5)")) << r.error();
    EXPECT_EQ(read_text(target), old_bytes) << op;
    // The single name shows that no temporary stays behind after a failed write, sync or rename.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"view.json"}) << op;
  }
  files.rules.clear();
  ASSERT_TRUE(write_atomic_json(files, target, new_view));
  EXPECT_EQ(read_text(target), R"({"format_version":1,"initialized":true,"viewport":{"x":4.0,"y":5.0,"zoom":6.0}})");
}

// Once the rename is done the new file is what is stored: a failed directory sync only warns.
TEST_F(AtomicWriteTest, ADirectorySyncFailureAfterTheRenameStillCommits) {
  diagnostics::LogCapture capture("warn");
  const fs::path target = location / "view.json";
  ASSERT_TRUE(write_atomic_json(files, target, ExperienceViewRecord{1, false, {1, 2, 3}}));
  files.fail("syncdir", location.filename().string());
  auto r = write_atomic_json(files, target, ExperienceViewRecord{1, true, {4, 5, 6}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(target), R"({"format_version":1,"initialized":true,"viewport":{"x":4.0,"y":5.0,"zoom":6.0}})");
  EXPECT_EQ(capture.with_event("experience_storage.write_atomic").size(), 1u);
}

// The store's own checks of what an entry is go through the file layer, like every other call.
TEST_F(AtomicWriteTest, EntryChecksGoThroughTheFileLayer) {
  const std::string a = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  put_record(a);
  put_record(b);
  // The rule makes b's kind unknown both in a listing and in entry_kind. The scan leaves b out and
  // goes on instead of failing.
  files.fail("stat", b);
  auto scanned = scan_experiences(files, experiences());
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_TRUE(scanned->contains(a));
}

TEST_F(AtomicWriteTest, ReadFailuresCarryTheirContext) {
  const fs::path missing = location / "nothing.json";
  auto r = read_json_file<ExperienceViewRecord>(files, missing);
  EXPECT_EQ(r.error(), "experience_storage_io:read JSON file:" + missing.string() + ":No such file or directory (os error 2)");
  write_text(missing, "{\"format_version\":1}");
  // Column 20 is the closing brace of the 20-character text, where the missing field is noticed.
  EXPECT_EQ(read_json_file<ExperienceViewRecord>(files, missing).error(),
            "malformed_json:" + missing.string() + ":missing field `initialized` at line 1 column 20");
}

// A writer killed at random moments leaves the record old or new, never torn; the next open
// removes the temporaries it left.
TEST_F(AtomicWriteTest, KilledWriterLeavesEachFileOldOrNew) {
  make_empty_store();
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  auto base = put_record(id);
  ASSERT_TRUE(write_atomic_json(files, paths(id).view, ExperienceViewRecord{1, false, {0, 0, 1}}));
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed and so never returns into the test framework.
    if (child == 0) {
      storage::FileOps real;
      for (int i = 0;; ++i) {
        LocalExperienceRecord r = base;
        r.content.name = "version " + std::to_string(i);
        r.content.nodes = Json::array();
        // 200 nodes make each write longer, so that a kill is likelier to land in the middle of
        // one.
        for (int n = 0; n < 200; ++n) r.content.nodes.push_back(Json{{"id", std::to_string(n)}, {"v", i}});
        r.sync.content_hash = content_hash(r.content);
        (void)write_atomic_json(real, paths(id).current, r);
        (void)write_atomic_json(real, paths(id).view, ExperienceViewRecord{1, i % 2 == 0, {double(i), 0, 1}});
      }
    }
    // Between 0.2 and 20 ms, from a fixed seed; where the kill lands still depends on scheduling.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the files are read, and leaves no zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The two files are replaced one after the other, so they may come from different versions;
    // each has to be whole on its own.
    auto rec = load_current_record(files, paths(id).current);
    ASSERT_TRUE(rec) << rec.error();
    ASSERT_TRUE(read_json_file<ExperienceViewRecord>(files, paths(id).view));
  }
  // A kill between creating a temporary and renaming it leaves the temporary behind; opening the
  // store clears it.
  ASSERT_TRUE(open());
  for (const auto& name : names_in(paths(id).directory)) EXPECT_FALSE(atomic_temporary_target(name)) << name;
}

}  // namespace
}  // namespace corvane::experience_storage::testing
