// The text scan that reads a record's nodes and edges without a JSON tree: what it takes, it
// takes with the tree's canonical text; what it refuses, the tree refuses; the rest it leaves.
#include "../../fuzz/experience_store_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "experience_storage/text_scan.hpp"

namespace corvane::experience_storage {
namespace {

struct ScanCase {
  std::string text;
  TextScan outcome;
  std::string canonical = {};  // where taken; empty when the text is its canonical text
};

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(TextScan, TakesRefusesOrLeavesEachHardCaseAsTheTreeReadsIt) {
  using enum TextScan;
  const std::vector<ScanCase> cases = {
      {"[]", taken},
      {"{}", taken},
      {R"({"b":1,"a":[{"d":1,"c":{"f":null,"e":true}}]})", taken, R"({"a":[{"c":{"e":true,"f":null},"d":1}],"b":1})"},
      {R"([{"id":"n","type":"t","position":{"x":1.5,"y":0.25},"data":{"z":[],"a":"x"}}])", taken,
       R"([{"data":{"a":"x","z":[]},"id":"n","position":{"x":1.5,"y":0.25},"type":"t"}])"},
      // Keys sort by their bytes: upper case, then lower case, then UTF-8; a prefix first.
      {R"({"é":1,"ab":2,"a":3,"Z":4})", taken, R"({"Z":4,"a":3,"ab":2,"é":1})"},
      // Strings: raw UTF-8 and "/" stand as they are; any escape goes to the tree.
      {"\"caf\xC3\xA9 \xF0\x9F\x94\x91 / \x7F\"", taken},
      {R"("a\"b")", left},
      {R"("\u00e9")", left},
      {R"("\/")", left},
      {R"({"k\u0065y":1})", left},
      {"\"\xC3\"", refused},              // a sequence cut short
      {"\"\xC0\x80\"", refused},          // an overlong form
      {"\"\xED\xA0\x80\"", refused},      // a surrogate
      {"\"\xF4\x90\x80\x80\"", refused},  // beyond U+10FFFF
      {"\"\x01\"", refused},              // a control character unescaped
      {"\"open", refused},
      // Numbers: only the digits the tree writes back.
      {"[0,-5,1.0,-0.0,0.0,100.0,0.1,12.34,-1.5,0.00001,1e-6,1e16,1.5e-7,999999999999999.0]", taken},
      {"1e2", left},
      {"1E-6", left},
      {"1.50", left},
      {"0.000001", left},
      {"1000000000000000.0", taken},
      {"12345678901234567.0", left},
      {"0.10000000000000001", left},
      {"-0", left},
      {"18446744073709551615", taken},
      {"18446744073709551616", left},
      {"-9223372036854775808", taken},
      {"-9223372036854775809", left},
      {"1e400", left},
      {"01", refused},
      {"1.", refused},
      {".5", refused},
      {"-", refused},
      {"1e+", refused},
      // Repeated keys, next to each other or found only by sorting.
      {R"({"a":1,"a":2})", refused},
      {R"({"b":1,"a":2,"b":3})", refused},
      {R"([{"x":{"b":1,"c":2,"b":3}}])", refused},
      // Whitespace anywhere: the text would not be its own store text.
      {"[1, 2]", left},
      {"[1,2] ", left},
      {" []", left},
      {R"({"a" :1})", left},
      // Faults of the grammar.
      {"", refused},
      {"[1,]", refused},
      {"[1 2]", left},
      {"[1}", refused},
      {R"({"a"1})", refused},
      {R"({"a":})", refused},
      {"{1:2}", refused},
      {"tru", refused},
      {"nulls", refused},
      {"[]]", refused},
      {"[]x", refused},
      {std::string("[]\0x", 4), left},
      // Deep nesting: the scan keeps well inside the store's limit.
      {nested_arrays(100), taken},
      {nested_arrays(101), left},
      {nested_arrays(100000), left},
  };
  for (const auto& c : cases) {
    std::string canonical = "<";
    EXPECT_EQ(scan_canonical_value(c.text, canonical), c.outcome) << c.text;
    if (c.outcome == TextScan::taken) EXPECT_EQ(canonical, "<" + (c.canonical.empty() ? c.text : c.canonical)) << c.text;
    else EXPECT_EQ(canonical, "<") << c.text;
    fuzz::scan_agrees_with_tree(c.text);
  }
}

// Decimals of every length and scale: the scan takes exactly those whose text is the canonical
// text of their double.
TEST(TextScan, TakesADecimalExactlyWhenItIsTheCanonicalTextOfItsDouble) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int whole = static_cast<int>(rng() % 18);
    text += whole == 0 ? "0" : std::to_string(1 + rng() % 9);
    for (int d = 1; d < whole; ++d) text += static_cast<char>('0' + rng() % 10);
    text += '.';
    const int zeros = static_cast<int>(rng() % 7);
    text.append(static_cast<std::size_t>(zeros), '0');
    const int fraction = static_cast<int>(rng() % 18);
    for (int d = 0; d < fraction; ++d) text += static_cast<char>('0' + rng() % 10);
    if (zeros + fraction == 0) text += '0';
    std::string canonical;
    const TextScan scanned = scan_canonical_value(text, canonical);
    std::string written;
    write_canonical_json(*parse_json(text), written);
    EXPECT_EQ(scanned == TextScan::taken, written == text) << text;
    EXPECT_NE(scanned, TextScan::refused) << text;
  }
}

LocalExperienceRecord record_with(std::string_view nodes, std::string_view edges) {
  LocalExperienceRecord record;
  record.experience_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  record.content.name = "Caf\xC3\xA9 \"night\"";
  record.content.label = "L";
  record.content.viewport = {1.5, -2.0, 0.75};
  record.content.nodes = *parse_json(nodes);
  record.content.edges = *parse_json(edges);
  record.local.content_modified_at = "2025-01-01T00:00:00Z";
  record.local.lineage_id = "5b6f2a8e-1c4d-4e7f-9a0b-1c2d3e4f5a6b";
  record.sync.content_hash = content_hash(record.content);
  return record;
}

// A record as the store writes it is read from its text; one with anything in its arrays the
// scan does not vouch for, or a fault anywhere, is left to the whole-file reader.
TEST(TextScan, ReadsARecordAsTheWholeFileReaderWithoutItsArrays) {
  const std::string plain_nodes =
      R"([{"id":"n1","type":"story","position":{"x":18.0,"y":0.25},"data":{"story_html":"<p>é</p>","duration":12}}])";
  const std::string plain_edges = R"([{"id":"e1","source":"n1","target":"n2"},{"target":"n1","source":"n2","id":"e2"}])";
  const std::string written = serialize_record(record_with(plain_nodes, plain_edges));
  ScannedArrayTexts texts;
  auto read = read_record_with_array_texts(written, texts);
  ASSERT_TRUE(read);
  EXPECT_EQ(texts.nodes, plain_nodes);
  EXPECT_EQ(texts.edges, plain_edges);
  EXPECT_TRUE(read->content.nodes.empty() && read->content.edges.empty());
  EXPECT_EQ(content_hash_with(read->content, &texts.canonical.nodes, &texts.canonical.edges), read->sync.content_hash);
  fuzz::scan_agrees_with_tree(written);

  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    return text.replace(text.find(from), from.size(), to);
  };
  const std::vector<std::string> left_to_the_tree = {
      serialize_record(record_with(R"([{"t":"a\nb"}])", "[]")),
      with(R"("duration":12)", R"("duration":1.20)"),
      with(R"("duration":12)", R"("duration":1e1)"),
      with(R"("duration":12)", R"("duration":-0)"),
      with(R"("duration":12)", R"("duration":18446744073709551616)"),
      with(R"("id":"e1")", R"("id":"e1","id":"e3")"),
      dump_pretty(*parse_json(written)),
      // A record of another layout: the array form, or a second "nodes" the tree refuses.
      R"([1,"e","c",["N","S",true,false,[1,2,3],[],[]],["t",null,null,"l",null],["h",null,null,null,null,null]])",
      with(R"("edges":[)", R"("nodes":[],"edges":[)"),
      with(R"("edges":[)", R"("edges":{)"),
      written.substr(0, written.size() - 1),
      written + "x",
  };
  for (const auto& text : left_to_the_tree) {
    EXPECT_FALSE(read_record_with_array_texts(text, texts)) << text;
    fuzz::scan_agrees_with_tree(text);
  }
}

// A revision beside its record is read against the record's array texts only where its own
// arrays are those bytes; wherever they differ it is left to the scan, which reads it as before.
TEST(TextScan, ReadsARevisionAgainstItsRecordsArraysOnlyWhereTheyAreTheSameBytes) {
  const std::string nodes = R"([{"id":"n1","type":"story","position":{"x":18.0,"y":0.25},"data":{"b":1,"a":"é"}}])";
  const std::string edges = R"([{"id":"e1","source":"n1","target":"n2"}])";
  const LocalExperienceRecord record = record_with(nodes, edges);
  ExperienceRevision revision;
  revision.revision_id = "0b4f5c1e-2d3a-4b5c-8d6e-7f8091a2b3c4";
  revision.experience_id = record.experience_id;
  revision.lineage_id = record.local.lineage_id;
  revision.source_device_id = "Controller-1";
  revision.edited_at = record.local.content_modified_at;
  revision.content_hash = record.sync.content_hash;
  revision.content = record.content;
  const std::string written = serialize_record(revision);
  const std::string record_text = serialize_record(record);
  ScannedArrayTexts known;
  ASSERT_TRUE(read_record_with_array_texts(record_text, known));
  auto read = read_revision_with_known_arrays(written, known.nodes, known.edges);
  ASSERT_TRUE(read);
  ScannedArrayTexts texts;
  EXPECT_EQ(*read, *read_revision_with_array_texts(written, texts));

  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    return text.replace(text.find(from), from.size(), to);
  };
  const std::vector<std::string> not_the_same = {
      with(R"("b":1,"a")", R"("a":1,"b")"),
      with(R"("x":18.0)", R"("x":18.5)"),
      with(R"([{"id":"e1")", R"([{"id":"e1"},{"id":"e2")"),
      with(R"("edges":[{"id":"e1","source":"n1","target":"n2"}])", R"("edges":[])"),
      with(R"("nodes":[)", R"("nodes":[ )"),
      with(R"("edges":[)", R"("nodes":[],"edges":[)"),
      written.substr(0, written.size() - 1),
  };
  for (const auto& text : not_the_same) {
    EXPECT_FALSE(read_revision_with_known_arrays(text, known.nodes, known.edges)) << text;
    fuzz::known_arrays_agree_with_scan(record_text, text);
  }
  // The texts swapped are not the revision's either.
  EXPECT_FALSE(read_revision_with_known_arrays(written, known.edges, known.nodes));
}

// The view as the store writes it is read without the tree, to the same values; any other form
// goes to the tree, which still reads the valid ones.
TEST(TextScan, ReadsTheStoredViewAsTheTreeAndLeavesEveryOtherForm) {
  struct ViewCase {
    std::string text;
    bool taken;
  };
  const std::vector<ViewCase> cases = {
      {R"({"format_version":1,"initialized":false,"viewport":{"x":0.0,"y":0.0,"zoom":1.0}})", true},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":-12.5,"y":1e16,"zoom":1.5e-7}})", true},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":-0.0,"y":0.1,"zoom":12345678901234567.0}})", true},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1e400,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":5e-324,"y":0.0,"zoom":1.0}})", true},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":01.0,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":+1.0,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.0e,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":2,"initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0},"more":1})", false},
      {R"({"format_version":1, "initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0}} )", false},
      {R"({"format_version":1,"initialized":null,"viewport":{"x":1.0,"y":0.0,"zoom":1.0}})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0})", false},
      {R"({"format_version":1,"initialized":true,"viewport":{"x":1.0,"y":0.0,"zoom":1.0}}x)", false},
  };
  for (const auto& c : cases) {
    ExperienceViewRecord view;
    EXPECT_EQ(read_view_text(c.text, view), c.taken) << c.text;
    if (c.taken) {
      auto tree = parse_store_record<ExperienceViewRecord>(c.text);
      ASSERT_TRUE(tree) << c.text;
      EXPECT_EQ(serialize_record(view), serialize_record(*tree)) << c.text;
    }
    fuzz::view_text_agrees_with_tree(c.text);
  }
  ExperienceViewRecord stored{1, true, ExperienceViewport{3.25, -7.0, 0.5}};
  ExperienceViewRecord view;
  ASSERT_TRUE(read_view_text(serialize_record(stored), view));
  EXPECT_EQ(view, stored);
}

}  // namespace
}  // namespace corvane::experience_storage
