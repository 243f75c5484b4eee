// Canonical text and content hashes, checked against texts and digests worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "experience_storage/canonical_json.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/records.hpp"
#include "foundation/json.hpp"

namespace corvane::experience_storage {
namespace {

// Dereferences the parse result unchecked, so the literals in these tests must be valid JSON.
Json parse(std::string_view text) { return *parse_json(text); }

// The writer appends to its output, so each call starts from an empty string.
std::string canonical(const Json& v) {
  std::string out;
  write_canonical_json(v, out);
  return out;
}

// Only the name and nodes are set; the expected text below shows what the remaining fields default
// to, such as a zoom of 1.0 and no edges. Changing a default changes the known digest.
ExperienceContent demo() {
  ExperienceContent c;
  c.name = "Demo";
  c.nodes = parse(R"([{"id":"start","type":"start","data":{}}])");
  return c;
}

TEST(CanonicalJson, DemoContentHasTheKnownTextAndDigest) {
  // An unset label is written as null rather than dropped, and viewport numbers keep their
  // fraction, so both are part of the hashed bytes.
  EXPECT_EQ(canonical(content_hash_value(demo())),
            R"({"archived":false,"edges":[],"initialized":false,"label":null,"name":"Demo","nodes":[{"data":{},"id":"start","type":"start"}],"start_message":"","viewport":{"x":0.0,"y":0.0,"zoom":1.0}})");
  EXPECT_EQ(content_hash(demo()), "3f00be263049493da4a04620bee9252a47c53939ff6a4f161a5da31dca61f2b1");
  // The digest is taken over the two-byte text {}. The migration tests expect the same value as
  // the fingerprint of an empty legacy store.
  EXPECT_EQ(canonical_json_hash(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalJson, DoublesTakeTheLayoutOfTheCloud) {
  // Whole values keep a trailing .0, so they never look like integers. The pairs around each limit
  // fix where the layout changes: 1e15 is written out in full but 1e16 takes an exponent, and 1e-5
  // becomes 0.00001 while 1e-6 stays 1e-6. Positive exponents carry no plus sign. Infinity and NaN
  // have no JSON number form and become null.
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},
      {1.0, "1.0"},
      {-42.0, "-42.0"},
      {999999999999999.0, "999999999999999.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {0.0001, "0.0001"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    write_canonical_double(value, out);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(CanonicalJson, RandomDoublesReadBackToTheSameBits) {
  std::mt19937_64 engine(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, rather than random values from a range, spread the cases over all
    // exponents, both signs and subnormal numbers.
    std::uint64_t bits = engine();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN are written as null, which could not be read back as a number.
    if (!std::isfinite(d)) continue;
    std::string text;
    write_canonical_double(d, text);
    auto back = parse_json(text);
    ASSERT_TRUE(back) << text;
    const double r = back->get<double>();
    std::uint64_t rbits;
    std::memcpy(&rbits, &r, sizeof r);
    // Bits are compared instead of values, because 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(rbits, bits) << text;
  }
}

TEST(CanonicalJson, StringsEscapeOnlyWhatTheFormNames) {
  Json v = std::string("q\"b\\\b\f\n\r\t\x1f\x01/\x7f\xc3\xa9");
  EXPECT_EQ(canonical(v), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u001f\\u0001/\x7f\xc3\xa9\"");
}

TEST(CanonicalJson, KeysSortByTheirBytesAtEveryDepth) {
  // Byte order puts Z (0x5a) before the lower-case letters, a before its extension ab, and é last
  // because its first UTF-8 byte is 0xc3. Objects inside arrays are sorted too, while the array
  // elements keep their places.
  Json v = parse(R"({"é":1,"ab":2,"a":{"z":1,"b":[{"y":1,"x":2}]},"Z":3})");
  EXPECT_EQ(canonical(v), R"({"Z":3,"a":{"b":[{"x":2,"y":1}],"z":1},"ab":2,"é":1})");
}

// One walk writes both texts; each must be what its own writer gives, at every depth and with
// objects in and out of key order, nested in each other.
TEST(CanonicalJson, OneWalkWritesTheCanonicalAndTheStoreText) {
  std::string wide = "{";
  // Builds twenty members from k20 down to k1, each holding an object whose own keys are out of
  // order. In byte order k10 comes before k2, so simply reversing the members would not give the
  // canonical text.
  for (int i = 20; i > 0; --i) wide += (i < 20 ? ",\"k" : "\"k") + std::to_string(i) + "\":{\"b\":" + std::to_string(i) + ",\"a\":[]}";
  wide += "}";
  const std::vector<std::string> cases = {
      "[]", "{}", "null", "1.5", R"("a\"b\u0001")",
      R"([{"id":"n","type":"t","position":{"x":1.5,"y":-0.0},"data":{"z":{"q":[{"b":1,"a":2}],"p":true},"a":"x"}}])",
      R"({"a":{"c":{"e":{"g":1,"f":2},"d":[{"y":[],"x":{}}]},"b":null},"b":[1,[2,{"d":1,"c":2}]]})",
      R"([{"id":"e1","source":"n0","target":"n1"},{"target":"n2","source":"n1","id":"e2"}])",
      wide};
  for (const auto& text : cases) {
    const Json v = parse(text);
    // The different starting characters prove that the walk appends to both outputs without
    // clearing them or mixing them up.
    std::string canon = "<", store = ">";
    write_canonical_and_store_json(v, canon, store);
    std::string want_canon = "<", want_store = ">";
    write_canonical_json(v, want_canon);
    write_store_json(v, want_store);
    EXPECT_EQ(canon, want_canon) << text;
    EXPECT_EQ(store, want_store) << text;
  }
}

TEST(CanonicalJson, IntegersStayApartFromDoubles) {
  // The spelling decides the type: 1 stays an integer, while 1.0 and 1e0 both become 1.0. The
  // largest unsigned 64-bit value is kept exactly; one more no longer fits and is read as a
  // double, hence 1.8446744073709552e19.
  EXPECT_EQ(canonical(parse("[1,1.0,1e0,-5,18446744073709551615,-9223372036854775808,18446744073709551616]")),
            "[1,1.0,1.0,-5,18446744073709551615,-9223372036854775808,1.8446744073709552e19]");
  ExperienceContent a = demo(), b = demo();
  a.nodes = parse(R"([{"v":1}])");
  b.nodes = parse(R"([{"v":1.0}])");
  // Follows from the rule above: [1] and [1.0] are different bytes, so an edit that only changes
  // the number's type counts as a change of content.
  EXPECT_NE(content_hash(a), content_hash(b));
}

TEST(ContentHash, MemberOrderOfNodesDoesNotCount) {
  ExperienceContent a = demo(), b = demo();
  a.nodes = parse(R"([{"id":"n","type":"t","data":{"a":1,"b":2}}])");
  b.nodes = parse(R"([{"data":{"b":2,"a":1},"type":"t","id":"n"}])");
  EXPECT_EQ(content_hash(a), content_hash(b));
}

TEST(ContentHash, EditorOnlyStateLeavesTheShareableHashAlone) {
  ExperienceContent plain = demo();
  plain.nodes = parse(R"([{"id":"n","position":{"x":1,"y":2},"data":{"text":"hi"}}])");
  plain.edges = parse(R"([{"id":"e","source":"n","target":"m"}])");
  ExperienceContent busy = plain;
  // The initialized flag and the viewport differ here besides the node and edge fields, so the
  // shareable hash has to ignore all of them.
  busy.initialized = true;
  busy.viewport = {10.5, -3.0, 2.0};
  // The extra members sit both on the node itself and inside its data, where executing has to be
  // dropped while text stays.
  busy.nodes = parse(
      R"([{"id":"n","selected":true,"position":{"x":1,"y":2},"dragging":false,"measured":{"width":3},"data":{"text":"hi","executing":true}}])");
  busy.edges = parse(R"([{"id":"e","selected":true,"source":"n","target":"m"}])");
  EXPECT_NE(content_hash(plain), content_hash(busy));
  EXPECT_EQ(shareable_hash(plain), shareable_hash(busy));
  // The strip has to cover everything the shareable hash ignores, including the edge's selected
  // member and the view state, or the plain hash of the stripped content would differ.
  EXPECT_EQ(content_hash(strip_editor_only_node_fields(busy)), shareable_hash(plain));
  // Stripping twice is stripping once.
  EXPECT_EQ(strip_editor_only_node_fields(strip_editor_only_node_fields(busy)), strip_editor_only_node_fields(busy));

  ExperienceContent moved = plain;
  // A node's position is shareable content, so moving it changes the shareable hash; only the hash
  // without positions is blind to it.
  moved.nodes[0]["position"]["x"] = 99;
  EXPECT_NE(shareable_hash(moved), shareable_hash(plain));
  EXPECT_EQ(content_hash_without_positions(moved), content_hash_without_positions(plain));
}

TEST(ContentHash, LabelNullAndAbsentAgreeButEmptyDiffers) {
  // An empty label is a set value, written as "" instead of null, so clearing a label and setting
  // it to nothing are different contents.
  ExperienceContent none = demo(), empty = demo();
  empty.label = "";
  EXPECT_NE(content_hash(none), content_hash(empty));
  EXPECT_EQ(canonical(content_hash_value(none)).find("\"label\":null") != std::string::npos, true);
}

// Two contents with the same arrays are said to share their other hashed fields exactly when
// their hashes agree: every field but the arrays, changed one at a time.
TEST(ContentHash, SameFieldsButArraysIsSameHashForTheSameArrays) {
  const ExperienceContent base = demo();
  std::vector<std::pair<std::string, ExperienceContent>> cases;
  // Each case edits its own copy of the base, so a mismatch points to a single field.
  auto change = [&](std::string what, auto edit) {
    ExperienceContent c = base;
    edit(c);
    cases.emplace_back(std::move(what), std::move(c));
  };
  change("nothing", [](ExperienceContent&) {});
  change("name", [](ExperienceContent& c) { c.name += "x"; });
  change("start message", [](ExperienceContent& c) { c.start_message = "Hi"; });
  change("archived", [](ExperienceContent& c) { c.archived = true; });
  change("initialized", [](ExperienceContent& c) { c.initialized = true; });
  change("empty label", [](ExperienceContent& c) { c.label = ""; });
  change("label", [](ExperienceContent& c) { c.label = "L"; });
  change("x", [](ExperienceContent& c) { c.viewport.x = 0.5; });
  // Negative zero equals zero under ==, yet it is written as -0.0 and changes the hash. A plain
  // comparison of the fields would call these two contents the same.
  change("negative zero y", [](ExperienceContent& c) { c.viewport.y = -0.0; });
  // The next double above 1.0, to show that the comparison has no tolerance.
  change("zoom", [](ExperienceContent& c) { c.viewport.zoom = 1.0000000000000002; });
  for (const auto& [what, c] : cases)
    EXPECT_EQ(same_hashed_fields_but_arrays(base, c), content_hash(base) == content_hash(c)) << what;
}

TEST(ContentHash, NonObjectNodesPassUnchanged) {
  ExperienceContent c = demo();
  // Elements that are not objects have no members to strip and must survive in place. In the last
  // element selected goes although its value is a number, so the name alone decides.
  c.nodes = parse(R"([1,"x",null,[],{"selected":1}])");
  auto s = strip_editor_only_node_fields(c);
  EXPECT_EQ(s.nodes.dump(), R"([1,"x",null,[],{}])");
}

}  // namespace
// The hash and the store text are written straight from the fields; they must give what the
// generic JSON value of the content gives, whatever the content holds.
TEST(ContentHash, FieldWritersAgreeWithTheGenericForm) {
  std::vector<ExperienceContent> cases;
  cases.push_back(demo());
  // Gathers the awkward values in one content: escaped strings, numbers in each notation, an empty
  // but set label, unsorted and non-ASCII keys, and nodes that are not objects.
  ExperienceContent odd = demo();
  odd.name = "Quote \" back \\ tab \t ctl \x1f caf\xc3\xa9 /";
  odd.start_message = "\n\r\b\f";
  odd.initialized = true;
  odd.archived = true;
  // One value for each number layout: a negative zero, a large exponent and a small one.
  odd.viewport = {-0.0, 1e16, 1.5e-7};
  odd.label = "";
  odd.nodes = parse(R"([{"z":1,"a":[1.0,-2,18446744073709551615,{"b":null,"A":true}],"\u00e9":"x"},3,"s",[]])");
  odd.edges = parse(R"([{"selected":false,"id":"e"}])");
  cases.push_back(odd);
  ExperienceContent labelled = demo();
  labelled.label = "Room 1";
  labelled.edges = Json::array();
  cases.push_back(labelled);
  for (const auto& c : cases) {
    // The direct hash must match the one taken through a built JSON value. A field added to one
    // path and not the other shows up here.
    EXPECT_EQ(content_hash(c), canonical_json_hash(content_hash_value(c))) << c.name;
    std::string direct;
    // The same check for the store text, compared byte for byte, so the order of the fields counts
    // as well.
    write_content_json(c, direct);
    std::string generic;
    write_store_json(to_json(c), generic);
    EXPECT_EQ(direct, generic) << c.name;
  }
}

}  // namespace corvane::experience_storage
