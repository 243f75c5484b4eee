// The readers and writers of the cloud experience service's records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sync/experience_records.hpp"
#include "sync/experience_response.hpp"

namespace corvane::sync {
namespace {

// The change summary inside the metadata text. Its members stand in the writer's order and without
// spaces, because rows that use it compare output byte for byte. The refusal table also hands this
// whole constant to metadata() as the part to replace by null, which works because metadata()
// inserts it unchanged.
const std::string kSummary =
    R"({"marker":null,"changed_fields":["name"],"added_nodes":[{"id":"n1","type":"story","display_label":"Intro"}],)"
    R"("removed_nodes":[],"changed_nodes":[{"id":"n2","changed_fields":["position"],"changed_data_fields":["text"]}],)"
    R"("edges":{"added_count":2,"removed_count":0,"added_ids":[],"removed_ids":["e9"]},"fallback":false})";

// Builds one metadata text with one part swapped, so that a row shows just its own difference. The
// first match alone is replaced: "Ada" with both quotes hits the editor and passes over "Ada L" in
// uploaded_by. The part may span several members but must be copied exactly, order included. An
// empty replace_from leaves the text as it is.
std::string metadata(const std::string& replace_from = "", const std::string& replace_to = "") {
  std::string m =
      R"({"revision_id":"r2","experience_id":"e1","lineage_id":"l1","parent_revision_id":"r1","source_revision_id":null,)"
      R"("source_device_id":"Controller-0123456789ab","kind":"automatic","schema_version":3,"content_hash":"h2",)"
      R"("editor":{"user_id":"u1","display_name":"Ada"},"uploaded_by":{"user_id":"u1","display_name":"Ada L"},)"
      R"("client_edited_at":"2026-01-01T00:00:00Z","server_received_at":"2026-01-01T00:00:01Z",)"
      R"("head_disposition":"advanced","change_summary":)" + kSummary + R"(,"pinned":false})";
  if (!replace_from.empty()) {
    auto at = m.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    // EXPECT_NE reports a missing part without stopping, and std::string::replace throws
    // std::out_of_range when its position is npos. Testing the position again keeps a mistyped
    // part an ordinary failure that names it; the caller then gets the unchanged text.
    if (at != std::string::npos) m.replace(at, replace_from.size(), replace_to);
  }
  return m;
}

// A catalog head at the edges of what is accepted: an empty name, schema version 255 and an actor
// whose two values are null. Other tests cut this text at {"user_id":null and at ,"advanced_by",
// so modified_by has to remain the first actor with a null id and advanced_by the last member.
const std::string kHead =
    R"({"experience_id":"e1","current_revision_id":"r2","current_content_hash":"h2","name":"","archived":false,)"
    R"("schema_version":255,"modified_at":"2026-01-01T00:00:00Z","modified_by":{"user_id":null,"display_name":null},)"
    R"("advanced_by":{"user_id":"u1","display_name":"Ada L"}})";

// Reads `text` as T and writes it back.
template <class T>
std::function<ReadResult<std::string>(const std::string&)> round_trip() {
  // The record type is fixed here and hidden behind std::function, so rows for different records
  // fit in one table. A failed read passes its error text on unchanged, which lets the refusal
  // test search the reader's own words; the writer runs only after a successful read.
  return [](const std::string& text) -> ReadResult<std::string> {
    auto read = read_answer<T>(text);
    if (!read) return std::unexpected(read.error());
    return to_json_text(*read);
  };
}

struct RoundTrip {
  const char* name;
  std::function<ReadResult<std::string>(const std::string&)> run;
  std::string input;
  std::string written;  // empty: the input itself
};

// Shows which differences in the input vanish on the way through a record: unknown members are
// dropped, a missing optional becomes null, an array is taken by position and comes back as an
// object, and members come back in the writer's order. The count 4294967295 is 2^32-1, the highest
// one read here; the refusal table holds the next number.
TEST(ExperienceRecords, ReadAndWrittenBack) {
  const std::string full_meta = metadata();
  // In the row with missing optional texts the input loses both parent_revision_id and
  // source_revision_id. The expected text changes the parent alone, from "r1" to null, because the
  // source is already null in the base text; so both members must return as null.
  const RoundTrip cases[] = {
      {"metadata as sent", round_trip<ExperienceRevisionMetadata>(), full_meta, ""},
      {"optional texts missing are written as null",
       round_trip<ExperienceRevisionMetadata>(),
       metadata(R"("parent_revision_id":"r1","source_revision_id":null,)", ""),
       metadata(R"("parent_revision_id":"r1")", R"("parent_revision_id":null)")},
      {"unknown keys of any value are skipped and not written",
       round_trip<ExperienceRevisionMetadata>(),
       metadata(R"("pinned":false)", R"("pinned":false,"extra":{"deep":[1,{"x":null}]},"more":[[]])"), full_meta},
      {"empty editor reads as an actor without values",
       round_trip<ExperienceRevisionMetadata>(), metadata(R"({"user_id":"u1","display_name":"Ada"})", "{}"),
       metadata(R"({"user_id":"u1","display_name":"Ada"})", R"({"user_id":null,"display_name":null})")},
      {"head disposition as a one-member object", round_trip<ExperienceRevisionMetadata>(),
       metadata(R"("head_disposition":"advanced")", R"("head_disposition":{"backup_only":null})"),
       metadata(R"("head_disposition":"advanced")", R"("head_disposition":"backup_only")")},
      {"texts are not checked for form", round_trip<ExperienceRevisionMetadata>(),
       metadata(R"("revision_id":"r2")", R"("revision_id":"not a uuid")"), ""},
      {"head summary, empty name, schema 255", round_trip<ExperienceHeadSummary>(), kHead, ""},
      {"head summary in array form", round_trip<ExperienceHeadSummary>(),
       R"(["e1","r2","h2","",false,255,"2026-01-01T00:00:00Z",[null,null],["u1","Ada L"]])", kHead},
      {"change summary without marker or node type", round_trip<ChangeSummary>(),
       R"({"changed_fields":[],"added_nodes":[{"id":"a","display_label":""}],"removed_nodes":[],"changed_nodes":[],)"
       R"("edges":{"added_count":4294967295,"removed_count":0,"added_ids":[],"removed_ids":[]},"fallback":true})",
       R"({"marker":null,"changed_fields":[],"added_nodes":[{"id":"a","type":null,"display_label":""}],)"
       R"("removed_nodes":[],"changed_nodes":[],"edges":{"added_count":4294967295,"removed_count":0,)"
       R"("added_ids":[],"removed_ids":[]},"fallback":true})"},
      {"change summary in array form", round_trip<ChangeSummary>(),
       R"(["m",[],[],[],[],[0,0,[],[]],false])",
       R"({"marker":"m","changed_fields":[],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],)"
       R"("edges":{"added_count":0,"removed_count":0,"added_ids":[],"removed_ids":[]},"fallback":false})"},
      {"history page, next cursor missing", round_trip<ExperienceHistoryPage>(), R"({"revisions":[]})",
       R"({"revisions":[],"next_cursor":null})"},
      {"history page in array form", round_trip<ExperienceHistoryPage>(), "[[" + full_meta + "],\"c2\"]",
       R"({"revisions":[)" + full_meta + R"(],"next_cursor":"c2"})"},
      {"catalog with extra keys", round_trip<CatalogResponse>(), R"({"etc":1,"experiences":[)" + kHead + "]}",
       R"({"experiences":[)" + kHead + "]}"},
      {"catalog in array form", round_trip<CatalogResponse>(), "[[]]", R"({"experiences":[]})"},
      {"upload result with extra member", round_trip<UploadRevisionResult>(),
       R"({"server_received_at":"x","stored":false,"revision_id":"r","head_disposition":"backup_only",)"
       R"("current_head_revision_id":"h","current_head_content_hash":"c"})",
       R"({"revision_id":"r","stored":false,"head_disposition":"backup_only","current_head_revision_id":"h",)"
       R"("current_head_content_hash":"c"})"},
      {"upload result in array form", round_trip<UploadRevisionResult>(), R"(["r",true,"advanced","r","c"])",
       R"({"revision_id":"r","stored":true,"head_disposition":"advanced","current_head_revision_id":"r",)"
       R"("current_head_content_hash":"c"})"},
      {"promotion result in array form", round_trip<PromotionResult>(), R"(["r","h","c"])",
       R"({"revision_id":"r","current_head_revision_id":"h","current_head_content_hash":"c"})"},
      {"revision response", round_trip<ExperienceRevisionResponse>(),
       R"({"metadata":)" + full_meta + R"(,"content":{"name":"Demo","start_message":"Go","initialized":true,)"
       R"("archived":false,"viewport":{"x":0.0,"y":-2.5,"zoom":1.0},"nodes":[{"id":"n1","x":1.5,"n":2}],"edges":[],)"
       R"("label":null}})", ""},
      {"whitespace after the value", round_trip<PromotionResult>(),
       "[\"r\",\"h\",\"c\"] \t\r\n", R"({"revision_id":"r","current_head_revision_id":"h","current_head_content_hash":"c"})"},
  };
  for (const auto& c : cases) {
    auto written = c.run(c.input);
    // This has to be an ASSERT: the next line dereferences the result, which is undefined when the
    // read failed. The streamed error() is evaluated only on failure, so it is never called on a
    // result that holds a value.
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error();
    EXPECT_EQ(*written, c.written.empty() ? c.input : c.written) << c.name;
  }
}

// Reads one text twice, as a typed record and as a plain JSON tree, and requires both to be
// written as the same bytes. It does not fix how 1e16 or an escaped control character is spelled,
// only that the two writers agree on it.
TEST(ExperienceRecords, WriterMatchesTheJsonLayersCompactDump) {
  // The text gives its members in the writer's order and leaves out no optional one. The tree
  // holds just what the text holds, while the record writer adds null for a missing optional, so a
  // gap here would make the two outputs differ. The numbers include a negative zero and
  // 18446744073709551615, which is 2^64-1 and does not fit a signed 64-bit integer.
  const std::string text = R"({"metadata":)" + metadata(R"("Ada")", R"("A\"d\\a\n\t\u0001\u007f é 😀")") +
                           R"(,"content":{"name":"\t","start_message":"","initialized":false,"archived":true,)"
                           R"("viewport":{"x":1e16,"y":0.0001,"zoom":1e-05},)"
                           R"("nodes":[{"n":[1e16,0.0001,1e-05,100.0,-0.0,-5,18446744073709551615]}],"edges":[{}],)"
                           R"("label":"L"}})";
  auto read = read_answer<ExperienceRevisionResponse>(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  auto tree = parse_json(text);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(to_json_text(*read), dump_compact(*tree));
}

struct Refusal {
  const char* name;
  std::function<ReadResult<std::string>(const std::string&)> run;
  std::string input;
  std::string error;  // a part of the reader's text
};

// Each input is refused completely, with no partly filled record. Most rows change one thing in a
// text that is otherwise readable, so the refusal can be put down to that one change.
TEST(ExperienceRecords, RefusedAsAWhole) {
  auto meta = round_trip<ExperienceRevisionMetadata>();
  auto page = round_trip<ExperienceHistoryPage>();
  auto head = round_trip<ExperienceHeadSummary>();
  auto upload = round_trip<UploadRevisionResult>();
  auto summary = round_trip<ChangeSummary>();
  // Both strings become the value of an unknown key inside the metadata object, which itself
  // counts as a level. The 129 arrays thus reach 130 levels and are refused, while the 127 arrays
  // reach 128 and pass. The limit holds although the value is skipped and never stored.
  std::string deep;
  for (int i = 0; i < 129; ++i) deep += "[";
  for (int i = 0; i < 129; ++i) deep += "]";
  std::string deep_ok;
  for (int i = 0; i < 127; ++i) deep_ok += "[";
  for (int i = 0; i < 127; ++i) deep_ok += "]";
  // Integers fail in two ways. 256, -1 and 4294967296 are integers out of range and give "invalid
  // value"; 1.0 and 1e2 are whole numbers written as floating point and give "invalid type". A
  // repeated optional key is refused even when its first value was null, so the reader must
  // remember that the key was seen, not whether it holds a value. Arrays must have the exact
  // length: a head has nine elements and the short row gives eight.
  const Refusal cases[] = {
      {"lineage id null", meta, metadata(R"("lineage_id":"l1")", R"("lineage_id":null)"), "invalid type: null"},
      {"lineage id null inside a page", page, "{\"revisions\":[" + metadata(R"("lineage_id":"l1")", R"("lineage_id":null)") + "]}",
       "invalid type: null"},
      {"schema version 256", meta, metadata(R"("schema_version":3)", R"("schema_version":256)"), "invalid value"},
      {"schema version -1", meta, metadata(R"("schema_version":3)", R"("schema_version":-1)"), "invalid value"},
      {"schema version 1.0", meta, metadata(R"("schema_version":3)", R"("schema_version":1.0)"), "invalid type"},
      {"schema version 1e2", meta, metadata(R"("schema_version":3)", R"("schema_version":1e2)"), "invalid type"},
      {"schema version as text", meta, metadata(R"("schema_version":3)", R"("schema_version":"3")"), "invalid type"},
      {"editor null", meta, metadata(R"({"user_id":"u1","display_name":"Ada"})", "null"), "invalid type: null"},
      {"uploaded_by without display name", meta,
       metadata(R"({"user_id":"u1","display_name":"Ada L"})", R"({"user_id":"u1"})"), "missing field `display_name`"},
      {"head disposition with a capital", meta, metadata(R"("advanced")", R"("Advanced")"), "unknown variant `Advanced`"},
      {"kind with a trailing space", meta, metadata(R"("automatic")", R"("automatic ")"), "unknown variant"},
      {"pinned twice", meta, metadata(R"("pinned":false)", R"("pinned":false,"pinned":false)"), "duplicate field `pinned`"},
      {"optional key twice, first null", meta,
       metadata(R"("source_revision_id":null)", R"("source_revision_id":null,"source_revision_id":"x")"),
       "duplicate field"},
      {"pinned null", meta, metadata(R"("pinned":false)", R"("pinned":null)"), "invalid type: null"},
      {"change summary null", meta, metadata(kSummary, "null"), "invalid type: null"},
      {"summary without fallback", summary, R"(["m",[],[],[],[],[0,0,[],[]]])", "invalid length"},
      {"summary fallback null", summary,
       R"({"changed_fields":[],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],"edges":[0,0,[],[]],"fallback":null})",
       "invalid type: null"},
      {"count 4294967296", summary,
       R"({"changed_fields":[],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],"edges":[4294967296,0,[],[]],"fallback":false})",
       "invalid value"},
      {"count 1.0", summary,
       R"({"changed_fields":[],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],"edges":[1.0,0,[],[]],"fallback":false})",
       "invalid type"},
      {"edges twice", summary,
       R"({"changed_fields":[],"added_nodes":[],"removed_nodes":[],"changed_nodes":[],"edges":[0,0,[],[]],"edges":[0,0,[],[]],"fallback":false})",
       "duplicate field `edges`"},
      {"node summary without display label", summary,
       R"({"changed_fields":[],"added_nodes":[{"id":"a"}],"removed_nodes":[],"changed_nodes":[],"edges":[0,0,[],[]],"fallback":false})",
       "missing field `display_label`"},
      {"array form one too short", head, R"(["e1","r2","h2","",false,255,"t",[null,null]])", "invalid length"},
      {"array form one too long", upload, R"(["r",true,"advanced","r","c","x"])", "invalid length"},
      {"modified_by null", head, kHead.substr(0, kHead.find("{\"user_id\":null")) + "null," +
                                      R"("advanced_by":{"user_id":"u1","display_name":"Ada L"}})",
       "invalid type: null"},
      {"upload head null", upload,
       R"({"revision_id":"r","stored":true,"head_disposition":"advanced","current_head_revision_id":null,"current_head_content_hash":"c"})",
       "invalid type: null"},
      {"upload without head hash", upload,
       R"({"revision_id":"r","stored":true,"head_disposition":"advanced","current_head_revision_id":"r"})",
       "missing field `current_head_content_hash`"},
      {"upload stored as text", upload, R"(["r","true","advanced","r","c"])", "invalid type"},
      {"trailing text", upload, R"(["r",true,"advanced","r","c"] x)", ""},
      {"two values", upload, R"(["r",true,"advanced","r","c"]["r"])", ""},
      {"empty body", upload, "", ""},
      {"nesting of 129 levels", meta, metadata(R"("pinned":false)", R"("pinned":false,"x":)" + deep), "recursion limit"},
  };
  for (const auto& c : cases) {
    auto written = c.run(c.input);
    ASSERT_FALSE(written.has_value()) << c.name << " was read as " << *written;
    // The expected error is searched for inside the message, so a reader may add context around it
    // without breaking the row.
    EXPECT_NE(written.error().find(c.error), std::string::npos) << c.name << ": " << written.error();
  }
  // 128 levels from the outermost object in: accepted.
  auto nested = meta(metadata(R"("pinned":false)", R"("pinned":false,"x":)" + deep_ok));
  EXPECT_TRUE(nested.has_value()) << nested.error();
}

// The third head is the base text cut before advanced_by and closed again with a brace. Two
// readable heads precede it, so a reader that kept what it had so far would return a catalog of
// two instead of the error.
TEST(ExperienceRecords, OneRefusedHeadRefusesTheWholeCatalog) {
  std::string without = kHead.substr(0, kHead.find(",\"advanced_by\"")) + "}";
  auto read = read_answer<CatalogResponse>("{\"experiences\":[" + kHead + "," + kHead + "," + without + "]}");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("missing field `advanced_by`"), std::string::npos) << read.error();
}

// Heads a and c share the id e1, so three heads give two entries and the later r9 replaces r1. The
// result depends on the order of the list.
TEST(ExperienceRecords, CatalogHeadRevisionsKeepsTheLaterDuplicate) {
  ExperienceHeadSummary a, b, c;
  a.experience_id = "e1";
  a.current_revision_id = "r1";
  b.experience_id = "e2";
  b.current_revision_id = "r5";
  c.experience_id = "e1";
  c.current_revision_id = "r9";
  auto map = catalog_head_revisions({a, b, c});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map["e1"], "r9");
  EXPECT_EQ(map["e2"], "r5");
}

// The request can be written directly or through a JSON tree, and both ways must give this exact
// text. The log name is separate from the wire name: backup_only is logged as BackupOnly, so
// changing one does not change the other.
TEST(ExperienceRecords, PromotionRequestKeepsItsMemberOrder) {
  PromotionRequest p{"res", "exp", "src", "dev", RevisionKind::restore};
  const std::string expected =
      R"({"resolution_revision_id":"res","expected_current_revision_id":"exp","source_revision_id":"src",)"
      R"("source_device_id":"dev","kind":"restore"})";
  EXPECT_EQ(to_json_text(p), expected);
  EXPECT_EQ(dump_compact(to_json_value(p)), expected);
  EXPECT_EQ(log_name(HeadDisposition::backup_only), "BackupOnly");
}

}  // namespace
}  // namespace corvane::sync

namespace corvane::sync {
namespace {

TEST(ExperienceResponse, RecordsBecomeTheirCompactBytes) {
  PromotionResult result{"r", "h", "c\xC3\xA9"};
  auto bytes = serialize_experience_response(result);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, to_json_text(result));
  EXPECT_EQ(*bytes, R"({"revision_id":"r","current_head_revision_id":"h","current_head_content_hash":"cé"})");

  // C3 opens a two-byte sequence and nothing follows it. Index 4 counts within this value, after
  // b, a, d and the space, and not within the JSON being written.
  result.revision_id = "bad \xC3";
  auto refused = serialize_experience_response(result);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "serialize_experience_response:invalid UTF-8 byte at index 4: 0xc3");
}

}  // namespace
}  // namespace corvane::sync
