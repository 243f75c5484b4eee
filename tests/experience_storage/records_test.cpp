// The record readers and writers of the store's files: forms, refusals and round trips.
#include <gtest/gtest.h>

#include <string>

#include "experience_storage/records.hpp"

namespace corvane::experience_storage {
namespace {

// These texts are in the exact form the writer produces: members in its order, no spaces, viewport
// numbers with a decimal part and an empty label written as null. A change to any of this breaks
// the byte-for-byte round trips.
const std::string kContent =
    R"({"name":"Demo","start_message":"Hi","initialized":false,"archived":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0},"nodes":[{"id":"a","n":1}],"edges":[],"label":null})";
const std::string kLocal =
    R"({"content_modified_at":"2024-01-02T03:04:05Z","content_modified_by_user_id":"u1","content_modified_by_name":"Ann","lineage_id":"9b2a4c1e-3f5d-4a6b-8c7d-0e1f2a3b4c5d","latest_local_revision_id":null})";
// Values such as "h" are no real hashes, and the ids elsewhere are single letters. The readers
// check form and type only; whether an id or hash is valid is judged when the store is opened.
const std::string kSync =
    R"({"content_hash":"h","last_enqueued_content_hash":null,"last_backed_up_revision_id":null,"last_backed_up_content_hash":null,"base_cloud_revision_id":null,"known_cloud_head_revision_id":null,"last_backed_up_at":null,"base_shareable_hash":null,"last_backed_up_shareable_hash":null})";
// Put together from the constants above. Objects at namespace scope in one source file are
// initialised from top to bottom, so kContent, kLocal and kSync have to stay above this line.
const std::string kRecord = R"({"format_version":1,"experience_id":"E","content":)" + kContent + R"(,"local":)" +
                            kLocal + R"(,"sync":)" + kSync + "}";
const std::string kRevision =
    R"({"format_version":1,"revision_id":"r","experience_id":"e","lineage_id":"l","parent_revision_id":null,"source_device_id":"Controller-1","kind":"automatic","edited_at":"2024-01-02T03:04:05Z","editor_user_id":null,"editor_name":null,"content_hash":"h","schema_version":1,"content":)" +
    kContent + "}";
const std::string kJournal =
    R"({"format_version":1,"experience_id":"e","resolution_revision_id":"r","source_revision_id":"s","expected_current_revision_id":"c","expected_local_content_hash":"h","source_device_id":"d","kind":"resolution","confirmed":true,"created_at":"2024-01-02T03:04:05Z"})";
const std::string kCatalog =
    R"({"format_version":1,"etag":null,"fetched_at":"2024-01-02T03:04:05Z","experiences":[{"experience_id":"e","current_revision_id":"r","current_content_hash":"h","name":"n","archived":false,"schema_version":1,"modified_at":"t","modified_by":{"user_id":null,"display_name":null},"advanced_by":{"user_id":"u","display_name":"d"}}]})";
const std::string kManifest = R"({"format_version":1,"revision_id":"r","reason":"why","quarantined_at":"t","content_hash":"h"})";
const std::string kMarker =
    R"({"format_version":1,"source_fingerprint":"f","completed_at":"t","migrated_count":2,"skipped_entries":[{"legacy_id":"x","error":"invalid_uuid:x"}]})";
// 1.5, -2.0 and 0.75 are exact in binary, so they come back from a round trip with the same
// digits.
const std::string kView = R"({"format_version":1,"initialized":true,"viewport":{"x":1.5,"y":-2.0,"zoom":0.75}})";

// Writing what was read gives the same bytes (for canonical inputs like the ones above).
template <class T>
void expect_round_trip(const std::string& text) {
  // The comparison of the text covers the order of members and the form of numbers. Reading the
  // result a second time shows that the written form leads back to an equal record.
  auto rec = parse_store_record<T>(text);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(serialize_record(*rec), text);
  auto again = parse_store_record<T>(serialize_record(*rec));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *rec);
}

TEST(StoreRecords, EveryRecordRoundTripsByteForByte) {
  expect_round_trip<LocalExperienceRecord>(kRecord);
  expect_round_trip<ExperienceViewRecord>(kView);
  expect_round_trip<ExperienceRevision>(kRevision);
  expect_round_trip<CloudActionJournal>(kJournal);
  expect_round_trip<CachedExperienceCatalog>(kCatalog);
  expect_round_trip<QuarantineReasonManifest>(kManifest);
  expect_round_trip<ExperienceMigrationMarker>(kMarker);
}

// One row of a table: a label for failure messages, the text to read and the start of the expected
// error.
struct Case {
  std::string name;
  std::string text;
  std::string error_start;  // empty: reads
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
  // With an expected error the text must be refused and the message must begin that way. An
  // accepted text ends the table there through ASSERT, because a record that was read has no error
  // to look at.
  for (const auto& c : cases) {
    auto rec = parse_store_record<T>(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(rec) << c.name << ": " << rec.error();
    } else {
      ASSERT_FALSE(rec) << c.name;
      EXPECT_TRUE(rec.error().starts_with(c.error_start)) << c.name << ": " << rec.error();
      // Each refusal of a text has to say where it happened. Rows give only the start of the
      // message, so the position is checked here for all of them.
      EXPECT_NE(rec.error().find(" at line "), std::string::npos) << c.name << ": " << rec.error();
    }
  }
}

// Changes the first match only, so for "format_version" in kRecord that is the outermost one. The
// expectation names a pattern that is no longer in the text, which would otherwise leave a row
// testing something else.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  return s.replace(p, from.size(), to);
}

// nested(3) gives "[[[]]]". The table below puts this inside "nodes", which is already three
// levels down: record, content, nodes. So 124 makes 127 levels and still reads, while 125 makes
// 128 and hits the recursion limit.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += '[';
  for (int i = 0; i < levels; ++i) s += ']';
  return s;
}

// The rows fix how strict the reader is. Unknown members are skipped but must still be valid JSON,
// while duplicates, a different case in a name and values of the wrong type are refused.
// format_version has to be a whole number that fits in one byte: 2 reads, 256 and -1 are invalid
// values, and 1.0 is an invalid type.
TEST(StoreRecords, LocalExperienceRecordTable) {
  // A record may also be an array of its members' values, in the order in which they are written.
  // Its length then decides what is missing, so reordering the members would change the meaning of
  // such a text.
  const std::string array_form =
      "[1,\"E\"," + kContent + "," + kLocal + "," + kSync + "]";
  // Whether an array may be short depends on the type. A sync array of six reads without its last
  // three members, last_backed_up_at and the two shareable hashes, but one of five is refused. A
  // local array has to have all five, even though its last element may be null.
  run_cases<LocalExperienceRecord>({
      {"array form", array_form, ""},
      {"four elements", "[1,\"E\"," + kContent + "," + kLocal + "]",
       "invalid length 4, expected struct LocalExperienceRecord with 5 elements"},
      {"six elements", "[1,\"E\"," + kContent + "," + kLocal + "," + kSync + ",1]", "invalid length 6"},
      {"unknown member", replace(kRecord, "{\"format_version\":1", "{\"later\":{\"x\":[1]},\"format_version\":1"), ""},
      {"unknown member, bad JSON", replace(kRecord, "{\"format_version\":1", "{\"later\":[1,],\"format_version\":1"), "syntax error"},
      {"duplicate member", replace(kRecord, "{\"format_version\":1", "{\"format_version\":1,\"format_version\":1"),
       "duplicate field `format_version`"},
      {"missing sync", replace(kRecord, ",\"sync\":" + kSync, ""), "missing field `sync`"},
      {"null sync", replace(kRecord, "\"sync\":" + kSync, "\"sync\":null"), "invalid type: null"},
      {"label absent", replace(kRecord, ",\"label\":null", ""), ""},
      {"Name in another case", replace(kRecord, "\"name\":", "\"Name\":"), "missing field `name`"},
      {"initialized as text", replace(kRecord, "\"initialized\":false", "\"initialized\":\"true\""), "invalid type: string"},
      {"initialized as number", replace(kRecord, "\"initialized\":false", "\"initialized\":1"), "invalid type: integer"},
      {"format 1.0", replace(kRecord, "\"format_version\":1", "\"format_version\":1.0"), "invalid type: floating point"},
      {"format -1", replace(kRecord, "\"format_version\":1", "\"format_version\":-1"), "invalid value: integer `-1`"},
      {"format 256", replace(kRecord, "\"format_version\":1", "\"format_version\":256"), "invalid value: integer `256`"},
      {"format 2 reads", replace(kRecord, "\"format_version\":1", "\"format_version\":2"), ""},
      {"nodes as object", replace(kRecord, "\"nodes\":[{\"id\":\"a\",\"n\":1}]", "\"nodes\":{}"), "invalid type: map"},
      {"nodes of any kind", replace(kRecord, "\"nodes\":[{\"id\":\"a\",\"n\":1}]", "\"nodes\":[1,\"s\",null,[]]"), ""},
      {"viewport as integers", replace(kRecord, "{\"x\":0.0,\"y\":0.0,\"zoom\":1.0}", "{\"x\":10,\"y\":-5,\"zoom\":1}"), ""},
      {"trailing whitespace", kRecord + " \n\t\r", ""},
      {"second value", kRecord + "{}", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF" + kRecord, "expected value"},
      {"not a record", "\"text\"", "invalid type: string \"text\", expected struct LocalExperienceRecord"},
      {"empty", "", "syntax error"},
      {"node 124 levels deep", replace(kRecord, "\"nodes\":[{\"id\":\"a\",\"n\":1}]", "\"nodes\":[" + nested(124) + "]"), ""},
      {"node 125 levels deep", replace(kRecord, "\"nodes\":[{\"id\":\"a\",\"n\":1}]", "\"nodes\":[" + nested(125) + "]"),
       "recursion limit exceeded"},
      {"short sync array (older record)", replace(kRecord, "\"sync\":" + kSync, "\"sync\":[\"h\",null,null,null,null,null]"), ""},
      {"sync array missing a required element", replace(kRecord, "\"sync\":" + kSync, "\"sync\":[\"h\",null,null,null,null]"),
       "invalid length 5, expected struct ExperienceSyncMetadata with 9 elements"},
      {"local array without optional element", replace(kRecord, "\"local\":" + kLocal, "\"local\":[\"t\",null,null,\"l\"]"),
       "invalid length 4, expected struct LocalMetadata with 5 elements"},
  });
}

TEST(StoreRecords, ExtraMembersAreDroppedAndEmptiesWrittenAsNull) {
  auto rec = parse_store_record<LocalExperienceRecord>(
      replace(replace(kRecord, ",\"label\":null", ""), "{\"format_version\":1", "{\"later\":true,\"format_version\":1"));
  ASSERT_TRUE(rec);
  // Equal to the untouched text: the absent label comes back as null and the unknown member
  // "later" is gone. Reading and writing a file therefore loses members this reader does not know.
  EXPECT_EQ(serialize_record(*rec), kRecord);
  auto view = parse_store_record<ExperienceViewRecord>(R"({"format_version":1,"initialized":false,"viewport":{"x":10,"y":-5,"zoom":1}})");
  ASSERT_TRUE(view);
  // Whole numbers are accepted for the viewport but written as floating point, so 10 becomes 10.0.
  // Such a file changes its bytes when it is rewritten, though not its meaning.
  EXPECT_EQ(serialize_record(*view), R"({"format_version":1,"initialized":false,"viewport":{"x":10.0,"y":-5.0,"zoom":1.0}})");
}

TEST(StoreRecords, RevisionTable) {
  // Removes the three members that are null in kRevision, to show below that leaving them out and
  // writing null are the same.
  std::string no_optionals = replace(replace(replace(kRevision, "\"parent_revision_id\":null,", ""), "\"editor_user_id\":null,", ""),
                                     "\"editor_name\":null,", "");
  // The same revision as an array. In this form the optional members cannot be left out and hold
  // their places as null, which makes thirteen elements.
  const std::string array13 = R"([1,"r","e","l",null,"Controller-1","automatic","2024-01-02T03:04:05Z",null,null,"h",1,)" + kContent + "]";
  // The kind is matched letter for letter, so "Automatic" and "editor-close" are refused. It may
  // also be an object whose one key is the kind and whose value is null, as {"restore":null}
  // shows.
  run_cases<ExperienceRevision>({
      {"optionals absent", no_optionals, ""},
      {"array of 13", array13, ""},
      {"array of 12", R"([1,"r","e","l",null,"Controller-1","automatic","2024-01-02T03:04:05Z",null,null,"h",1])",
       "invalid length 12, expected struct ExperienceRevision with 13 elements"},
      {"kind twice", replace(kRevision, "\"kind\":\"automatic\"", "\"kind\":\"automatic\",\"kind\":\"automatic\""),
       "duplicate field `kind`"},
      {"kind in upper case", replace(kRevision, "\"kind\":\"automatic\"", "\"kind\":\"Automatic\""),
       "unknown variant `Automatic`, expected one of `automatic`, `editor_close`, `import`, `archive`, `restore`, `resolution`"},
      {"kind with hyphen", replace(kRevision, "\"kind\":\"automatic\"", "\"kind\":\"editor-close\""), "unknown variant"},
      {"kind as object", replace(kRevision, "\"kind\":\"automatic\"", "\"kind\":{\"restore\":null}"), ""},
      {"unknown member holding an object", replace(kRevision, "{\"format_version\":1", "{\"x\":{\"a\":[{}]},\"format_version\":1"), ""},
      {"format 256", replace(kRevision, "\"format_version\":1", "\"format_version\":256"), "invalid value"},
      {"second value", kRevision + " 1", "syntax error"},
  });
  auto a = parse_experience_revision(no_optionals);
  auto b = parse_experience_revision(kRevision);
  auto c = parse_experience_revision(array13);
  auto k = parse_experience_revision(replace(kRevision, "\"kind\":\"automatic\"", "\"kind\":{\"restore\":null}"));
  // All four are checked before any is dereferenced below, since a failed read has no value.
  ASSERT_TRUE(a && b && c && k);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*c, *b);
  EXPECT_EQ(k->kind, RevisionKind::restore);
  // Read without its optional members, the revision is written with them as null, which gives the
  // full text again.
  EXPECT_EQ(serialize_experience_revision(*a), kRevision);
  // The first 40 characters are enough to see that the JSON value keeps the members in their
  // written order. Sorted by name, it would begin with "content".
  EXPECT_EQ(experience_revision_to_json_value(*a).dump().substr(0, 40), R"({"format_version":1,"revision_id":"r","e)");
}

TEST(StoreRecords, ManifestTable) {
  // The content hash is the only member that may be missing, so an array of four reads and one of
  // three does not. Format 9 reads too, as the version's value is not judged here.
  run_cases<QuarantineReasonManifest>({
      {"no hash", R"({"format_version":1,"revision_id":"r","reason":"w","quarantined_at":"t"})", ""},
      {"array of 4", R"([1,"r","w","t"])", ""},
      {"array of 3", R"([1,"r","w"])", "invalid length 3, expected struct QuarantineReasonManifest with 5 elements"},
      {"format 9 reads", R"({"format_version":9,"revision_id":"r","reason":"w","quarantined_at":"t"})", ""},
  });
  auto m = parse_quarantine_manifest(R"([1,"r","",  "t"])");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->content_hash);
  // Unlike a record's label, an absent content hash is left out and not written as null. The empty
  // reason is kept, since empty text is still a value.
  EXPECT_EQ(serialize_quarantine_manifest(*m), R"({"format_version":1,"revision_id":"r","reason":"","quarantined_at":"t"})");
}

TEST(StoreRecords, JournalTable) {
  // Members may come in any order in an object but not in an array. When two are missing, the
  // error names the one that comes first in the record, experience_id, and not created_at. A line
  // end after the value is accepted, whereas a file of nothing but whitespace is a syntax error.
  run_cases<CloudActionJournal>({
      {"reordered", R"({"created_at":"2024-01-02T03:04:05Z","confirmed":true,"kind":"resolution","source_device_id":"d","expected_local_content_hash":"h","expected_current_revision_id":"c","source_revision_id":"s","resolution_revision_id":"r","experience_id":"e","format_version":1})", ""},
      {"array", R"([1,"e","r","s","c","h","d","resolution",true,"2024-01-02T03:04:05Z"])", ""},
      {"no created_at", replace(kJournal, ",\"created_at\":\"2024-01-02T03:04:05Z\"", ""), "missing field `created_at`"},
      {"no experience_id nor created_at",
       replace(replace(kJournal, ",\"created_at\":\"2024-01-02T03:04:05Z\"", ""), "\"experience_id\":\"e\",", ""),
       "missing field `experience_id`"},
      {"kind Restore", replace(kJournal, "\"resolution\",", "\"Restore\","), "unknown variant `Restore`"},
      {"confirmed as text", replace(kJournal, "\"confirmed\":true", "\"confirmed\":\"true\""), "invalid type: string"},
      {"format 256", replace(kJournal, "\"format_version\":1", "\"format_version\":256"), "invalid value"},
      {"whitespace only", "  \n", "syntax error"},
      {"line end after", kJournal + "\n", ""},
  });
}

TEST(StoreRecords, CatalogTable) {
  // Both members of modified_by are optional, so an empty object will do. advanced_by itself is
  // required, and leaving it out fails the whole catalog, not just that entry.
  run_cases<CachedExperienceCatalog>({
      {"no etag", replace(kCatalog, "\"etag\":null,", ""), ""},
      {"array of 3", R"([1,null,"t"])", "invalid length 3, expected struct CachedExperienceCatalog with 4 elements"},
      {"empty list", R"({"format_version":1,"etag":"x","fetched_at":"t","experiences":[]})", ""},
      {"entry without advanced_by", replace(kCatalog, ",\"advanced_by\":{\"user_id\":\"u\",\"display_name\":\"d\"}", ""),
       "missing field `advanced_by`"},
      {"modified_by empty", replace(kCatalog, "{\"user_id\":null,\"display_name\":null}", "{}"), ""},
  });
}

TEST(StoreRecords, MarkerAndLegacyForms) {
  // The array form also holds inside other records, as the skipped entry ["a","b"] shows. The
  // count has no sign, so -1 is refused as a value.
  run_cases<ExperienceMigrationMarker>({
      {"array", R"([1,"f","t",0,[]])", ""},
      {"skipped as array", R"({"format_version":1,"source_fingerprint":"f","completed_at":"t","migrated_count":0,"skipped_entries":[["a","b"]]})", ""},
      {"negative count", R"([1,"f","t",-1,[]])", "invalid value"},
  });
  // Nine elements, the last two of them null. They still count: the text with one null fewer is
  // refused below.
  const std::string legacy9 = R"(["n","s",false,true,{"x":3,"y":0,"zoom":1},[],[],null,null])";
  EXPECT_TRUE(read_value<LegacyExperience>(*parse_json(legacy9)));
  auto eight = read_value<LegacyExperience>(*parse_json(R"(["n","s",false,true,{"x":3,"y":0,"zoom":1},[],[],null])"));
  ASSERT_FALSE(eight);
  // The whole message is compared, and it has no position. read_value works on JSON that is
  // already parsed, while the " at line " part checked in run_cases belongs to reading from text.
  EXPECT_EQ(eight.error(), "invalid length 8, expected struct LegacyExperience with 9 elements");
  auto ten = read_value<LegacyExperience>(*parse_json(R"(["n","s",false,true,{"x":3,"y":0,"zoom":1},[],[],null,null,1])"));
  ASSERT_FALSE(ten);
  // An array that is too long gets wording of its own, without the type's name or the expected
  // number of elements.
  EXPECT_EQ(ten.error(), "invalid length 10, expected fewer elements in array");
}

}  // namespace
}  // namespace corvane::experience_storage
