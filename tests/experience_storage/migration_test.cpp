// The one-time migration of "experiences.json": staging, skips, verification and blocking.
#include "store_fixture.hpp"

namespace corvane::experience_storage::testing {
namespace {

// The digest of an empty object, which the canonical JSON test also pins. A legacy store that is
// missing or has no experiences is fingerprinted as that.
constexpr const char* kEmptyFingerprint = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// The extra text is placed just before the closing brace, so it has to begin with a comma, as in
// ,"label":null.
std::string legacy_member(std::string extra = "") {
  return R"({"name":"Old","start_message":"Go","initialized":true,"archived":false,"viewport":{"x":3,"y":0,"zoom":1},"nodes":[{"id":"start"}],"edges":[])" +
         extra + "}";
}

class MigrationTest : public StoreTest {
 protected:
  fs::path legacy() const { return location / "experiences.json"; }
  // A failed read is reported but still returns a default marker, so the caller goes on to its own
  // checks instead of using a value that is not there.
  ExperienceMigrationMarker marker() {
    auto m = read_json_file<ExperienceMigrationMarker>(files, experiences() / "migration-v1.json");
    EXPECT_TRUE(m) << m.error();
    return m.value_or(ExperienceMigrationMarker{});
  }
};

TEST_F(MigrationTest, MissingOrEmptyLegacyStoresMigrateAsEmpty) {
  // The empty string stands for no legacy file at all and has to come first: the file written by a
  // later round is overwritten but not removed.
  for (const char* text : {"", R"({"other":1})", R"({"experiences":{}})"}) {
    // With the store of the previous round still in place, opening would verify that store instead
    // of migrating again.
    fs::remove_all(experiences());
    if (*text) write_text(legacy(), text);
    ASSERT_TRUE(open()) << text;
    auto m = marker();
    EXPECT_EQ(m.migrated_count, 0u);
    EXPECT_TRUE(m.skipped_entries.empty());
    EXPECT_EQ(m.source_fingerprint, kEmptyFingerprint);
    EXPECT_EQ(m.completed_at, "2025-03-04T05:00:00Z");
    EXPECT_EQ(names_in(experiences()), std::vector<std::string>{"migration-v1.json"});
    // The staging directory carries the fingerprint in its name and must be gone once the
    // migration is complete.
    EXPECT_FALSE(fs::exists(location / ("experiences-migration-v1-" + std::string(kEmptyFingerprint))));
  }
}

TEST_F(MigrationTest, UnreadableLegacyStoreFailsAndCreatesNothing) {
  // The first two texts fail while the file is opened, being cut off or not an object at the root.
  // The third is a valid object whose experiences member has the wrong type, which has an error of
  // its own.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"experiences\":", "open_legacy_experience_store:"},
      {"[1,2]", "open_legacy_experience_store:"},
      {"{\"experiences\":[]}", "legacy_experience_map_malformed:expected_object"},
  };
  for (const auto& [text, error] : cases) {
    write_text(legacy(), text);
    auto r = open();
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    // A refused legacy file must leave neither a store nor a staging directory, since a staging
    // directory would block the next attempt.
    EXPECT_EQ(names_in(location), std::vector<std::string>{"experiences.json"}) << text;
    EXPECT_EQ(read_text(legacy()), text);
  }
}

TEST_F(MigrationTest, MembersMigrateOrAreSkippedInFileOrder) {
  // The same UUID in capitals is a different JSON key but the same canonical id, so the second
  // spelling collides with the first.
  std::string upper = kA;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string b = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  const std::string c = "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4";
  // Of these six members two migrate: the first and the URN one, which is written as a positional
  // array. The capital spelling, the invalid id, the braced id with a malformed body and the later
  // plain spelling of that id are skipped, which gives the counts 2 and 4.
  write_text(legacy(), "{\"experiences\":{"
                       "\"" + std::string(kA) + "\":" + legacy_member(",\"label\":null,\"date_modified\":\"2024-05-06T09:00:00+02:00\"") + ","
                       "\"" + upper + "\":" + legacy_member() + ","
                       "\"not-a-uuid\":" + legacy_member() + ","
                       "\"{" + b + "}\":{\"name\":1}," +
                       "\"" + b + "\":" + legacy_member() + ","
                       "\"urn:uuid:" + c + "\":[\"N\",\"S\",false,false,[1,2,3],[],[],\"L\",\"bad date\"]}}");
  ASSERT_TRUE(open());
  auto m = marker();
  EXPECT_EQ(m.migrated_count, 2u);
  ASSERT_EQ(m.skipped_entries.size(), 4u);
  EXPECT_EQ(m.skipped_entries[0], (MigrationSkippedEntry{upper, "canonical_uuid_collision:" + std::string(kA)}));
  EXPECT_EQ(m.skipped_entries[1], (MigrationSkippedEntry{"not-a-uuid", "invalid_uuid:not-a-uuid"}));
  // The entry keeps the id as the legacy file spelled it, braces included, so it can be found
  // there again.
  EXPECT_EQ(m.skipped_entries[2].legacy_id, "{" + b + "}");
  EXPECT_TRUE(m.skipped_entries[2].error.starts_with("malformed_legacy_experience:")) << m.skipped_entries[2].error;
  // The valid member is skipped although the earlier one with this id was malformed: an id is
  // taken by its first member, even when that member's body cannot be read.
  EXPECT_EQ(m.skipped_entries[3], (MigrationSkippedEntry{b, "canonical_uuid_collision:" + b}));

  auto rec = read_json_file<LocalExperienceRecord>(files, paths(kA).current);
  ASSERT_TRUE(rec);
  // The offset is folded into UTC: 09:00 at +02:00 is stored as 07:00Z.
  EXPECT_EQ(rec->local.content_modified_at, "2024-05-06T07:00:00Z");
  EXPECT_EQ(rec->local.content_modified_by_user_id, "user-1");
  EXPECT_EQ(rec->local.content_modified_by_name, "Ann");
  EXPECT_EQ(rec->content.viewport.x, 3.0);
  EXPECT_TRUE(rec->content.initialized);  // no view.json: the content keeps its own view
  EXPECT_FALSE(fs::exists(paths(kA).view));
  // The import revision already waits in the pending directory, so the content counts as enqueued
  // and is not queued a second time.
  EXPECT_EQ(rec->sync.last_enqueued_content_hash, rec->sync.content_hash);
  auto pending = names_in(paths(kA).pending);
  ASSERT_EQ(pending.size(), 1u);
  // The file name ties the pending revision to the record: it must be the id that the record gives
  // as its latest local revision.
  EXPECT_EQ(pending[0], *rec->local.latest_local_revision_id + ".json");
  auto rev = read_json_file<ExperienceRevision>(files, paths(kA).pending / pending[0]);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->kind, RevisionKind::import);
  EXPECT_EQ(rev->source_device_id, "Controller-0123456789ab");
  // An imported revision starts the history, so it has no parent.
  EXPECT_FALSE(rev->parent_revision_id);

  // The array member with an unparseable date keeps the migration time.
  auto arr = read_json_file<LocalExperienceRecord>(files, paths(c).current);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->local.content_modified_at, "2025-03-04T05:00:00Z");
  EXPECT_EQ(arr->content.label, "L");
  // Migrated experiences are already queued: open asks for no sync.
  EXPECT_EQ(host.sync_requests, 0);
  // One event for each of the two migrated experiences and none for the skipped members.
  EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(MigrationTest, StagingDirectoryBlocksUntilRemoved) {
  // The bare prefix with no fingerprint after it is enough to block, so the check goes by the
  // start of the name.
  fs::create_directories(location / "experiences-migration-v1-");
  EXPECT_EQ(open().error(), "incomplete_experience_migration:" + (location / "experiences-migration-v1-").string() +
                                ":remove_or_reset_this_directory_before_retrying");
  fs::remove(location / "experiences-migration-v1-");
  // A regular file with the same prefix does not block; only a directory counts as an interrupted
  // migration.
  write_text(location / "experiences-migration-v1-file", "");
  ASSERT_TRUE(open());
  // Next to an existing store a left-over staging directory is ignored.
  fs::create_directories(location / "experiences-migration-v1-x");
  ASSERT_TRUE(open());
}

TEST_F(MigrationTest, FailedWriteLeavesTheLocationBlocked) {
  write_text(legacy(), "{\"experiences\":{\"" + std::string(kA) + "\":" + legacy_member() + "}}");
  // The fault strikes when the file for a pending revision is created, after staging has begun, so
  // a partly filled staging directory is left behind.
  files.fail("create", "/pending/");
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("experience_storage_io:open atomic JSON temporary file:")) << r.error();
  // With the fault gone, the second refusal can only come from the directory left behind.
  files.rules.clear();
  EXPECT_TRUE(open().error().starts_with("incomplete_experience_migration:"));
  for (const auto& n : names_in(location))
    if (n.starts_with("experiences-migration-v1-")) fs::remove_all(location / n);
  // The failed attempt did not use up the legacy file, so clearing the staging directory is enough
  // for a full retry.
  ASSERT_TRUE(open());
  EXPECT_EQ(marker().migrated_count, 1u);
}

TEST_F(MigrationTest, CompletedStoreIsVerifiedAtEveryOpen) {
  write_text(legacy(), "{\"experiences\":{\"" + std::string(kA) + "\":" + legacy_member() + "}}");
  ASSERT_TRUE(open());
  const fs::path marker_path = experiences() / "migration-v1.json";
  const std::string good = read_text(marker_path);

  // Moves the only experience out of the store. The error ends in 1:0, the count in the marker
  // followed by the count found.
  fs::rename(paths(kA).directory, location / "aside");
  EXPECT_EQ(open().error(), "experience_migration_count_mismatch:" + marker_path.string() + ":1:0");
  fs::rename(location / "aside", paths(kA).directory);

  auto m = marker();
  m.format_version = 2;
  ASSERT_TRUE(write_atomic_json(files, marker_path, m));
  EXPECT_EQ(open().error(), "experience_migration_marker_version:" + marker_path.string() + ":2");
  // Each broken field is put right before the next one is broken, so each error has a single
  // cause.
  m.format_version = 1;
  std::string upper = m.source_fingerprint;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  m.source_fingerprint = upper;
  ASSERT_TRUE(write_atomic_json(files, marker_path, m));
  // A fingerprint in capital hex digits is accepted, so the check does not depend on letter case.
  EXPECT_TRUE(open());
  m.source_fingerprint = "xyz";
  ASSERT_TRUE(write_atomic_json(files, marker_path, m));
  EXPECT_EQ(open().error(), "experience_migration_marker_fingerprint_invalid:" + marker_path.string());
  m.source_fingerprint = upper;
  m.completed_at = "soon";
  ASSERT_TRUE(write_atomic_json(files, marker_path, m));
  EXPECT_EQ(open().error(), "experience_migration_marker_timestamp:" + marker_path.string() + ":invalid_rfc3339_timestamp:soon");

  // A store directory without its marker is an error and not a reason to migrate again, which
  // could otherwise import over existing experiences.
  fs::remove(marker_path);
  EXPECT_TRUE(open().error().starts_with("experience_migration_marker_invalid:" + marker_path.string() +
                                         ":experience_storage_io:read JSON file:"));
  // Putting back the saved text makes the store open again, so none of the refused attempts
  // damaged it.
  write_text(marker_path, good);
  ASSERT_TRUE(open());
  // New experiences never break the count.
  put_record("6fa459ea-ee8a-4ca4-894e-db77e160355e");
  ASSERT_TRUE(open());
}

}  // namespace
}  // namespace corvane::experience_storage::testing
