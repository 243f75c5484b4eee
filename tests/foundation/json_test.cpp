/*
 * Checks JSON parsing with its options and error texts, the compact, pretty and canonical output,
 * strict equality, and the helpers that edit or release a value. Accepted input mostly goes
 * through parse_ok and is compared as dumped text, so member order and number kind are checked
 * along with the values. Tests of refused input call parse_json directly and look at the error it
 * returns. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "foundation/json.hpp"

namespace corvane {
namespace {

// Uses EXPECT_TRUE because the fatal ASSERT macros return without a value and cannot stand in a
// function that returns Json. A failed parse is recorded with its error, then a null Json lets the
// caller run on.
Json parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

TEST(Json, ObjectsKeepInsertionOrder) {
  Json j = parse_ok(R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(dump_compact(j), R"({"b":1,"a":2,"c":3})");
  // A new key goes to the end, not to its sorted place: "aa" lands after "c".
  j["aa"] = 4;
  EXPECT_EQ(dump_compact(j), R"({"b":1,"a":2,"c":3,"aa":4})");
}

// The exponent alone makes a number a float, so 1e2 comes back as 100.0. The largest unsigned and
// the smallest signed 64-bit integers must keep every digit, which a detour through double would
// lose.
TEST(Json, IntegersStayApartFromFloats) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1", "1"},       {"1.0", "1.0"},  {"-1", "-1"},   {"1e2", "100.0"},
      {"0.5", "0.5"},   {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"}, {"[1,1.0]", "[1,1.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(parse_ok(c.in)), c.out) << c.in;
  EXPECT_TRUE(parse_ok("1").is_number_integer());
  EXPECT_TRUE(parse_ok("1.0").is_number_float());
  EXPECT_EQ(dump_compact(Json(1.0)), "1.0");
}

TEST(Json, PrettyUsesTwoSpaces) {
  EXPECT_EQ(dump_pretty(parse_ok(R"({"a":[1,2],"b":{}})")), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  // The bytes FF and FE never occur in UTF-8. Each one becomes its own U+FFFD, written EF BF BD,
  // so two bad bytes give two replacement characters.
  Json j = std::string("ok\xff\xfe");
  std::string out;
  EXPECT_NO_THROW(out = dump_compact(j));
  EXPECT_EQ(out, "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // C3 opens a two-byte sequence that ends too early here; the canonical writer must cope with
  // that as well.
  EXPECT_NO_THROW(out = canonical_json(Json{{"k", std::string("\xc3")}}));
}

TEST(Json, CanonicalSortsKeysByBytesAtEveryDepth) {
  Json j = parse_ok(R"({"b":{"z":1,"Z":2,"a":[{"y":1,"x":2}]},"a":1.5,"ab":null,"a\u00e9":true})");
  EXPECT_EQ(canonical_json(j), R"({"a":1.5,"ab":null,"aé":true,"b":{"Z":2,"a":[{"x":2,"y":1}],"z":1}})");
}

TEST(Json, ParseRefusesDuplicateKeysWhenAsked) {
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})").has_value());
  // The key x occurs in both objects but repeats only within the second, so the check is made per
  // object.
  auto r = parse_json(R"({"a":{"x":1,"y":2},"b":{"x":3,"x":4}})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `x`"), std::string::npos) << r.error();
  // Equal keys in sibling objects are no duplicates.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])", {.refuse_duplicate_keys = true}));
}

TEST(Json, RepeatedKeysInSmallAndLargeObjects) {
  // Beyond a handful of members the repeated key is found through an index; both paths agree.
  for (std::size_t size : {3u, 40u, 5000u}) {
    SCOPED_TRACE(size);
    std::string text = "{";
    // Each member ends in a comma, so the text stays open and can be completed below with either a
    // repeated key or a new one.
    for (std::size_t i = 0; i < size; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string last = "\"k1\":\"again\"}";
    auto kept = parse_json(text + last);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->size(), size);
    EXPECT_EQ(kept->begin().key(), "k0");
    EXPECT_EQ(std::next(kept->begin()).key(), "k1");  // the first position keeps the last value
    EXPECT_EQ((*kept)["k1"], "again");
    auto refused = parse_json(text + last, {.refuse_duplicate_keys = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "duplicate field `k1`");
    // The same members with a fresh last key pass, so the refusal above is due to the repeat and
    // not to the size.
    EXPECT_TRUE(parse_json(text + "\"other\":1}", {.refuse_duplicate_keys = true}));
  }
}

TEST(Json, LargeDocumentsKeepTheirShape) {
  std::string text = "[";
  // Written without spaces, just as the compact dump prints it, so the round trip can be compared
  // as text.
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"v":[1,2.5,"x",null,true]})";
  text += "]";
  auto parsed = parse_json(text, {.refuse_duplicate_keys = true});
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 20000u);
  EXPECT_EQ(dump_compact(*parsed), text);
  Json wide = Json::object();
  // Filled from 999 down to 0, so ascending output can only come from sorting. Keys compare as
  // text, which puts "10" right after "1"; the 19 characters checked end at the first digit of its
  // value 10.
  for (int i = 999; i >= 0; --i) wide[std::to_string(i)] = i;
  auto canonical = canonical_json(wide);
  EXPECT_EQ(canonical.substr(0, 19), R"({"0":0,"1":1,"10":1)");
}

TEST(Json, ParseErrorsNameThePosition) {
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {"{\"a\":1,}", "line 1 column"},
      {"{\"a\":1}\n x", "line 2 column"},
      {"", "line 1 column 0"},
      {"[1,2", "line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.where), std::string::npos) << c.text << " -> " << r.error();
  }
}

// A NUL byte can never stand in a document; the library's lexer takes it for the end of input,
// which would read a file with bytes after one as its first part.
TEST(Json, ParseRefusesANulByteAnywhere) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, while a plain C string would end at the first NUL. The
  // cases put the byte after a complete value, alone, between tokens and inside a string.
  for (std::string_view text : {"202\0garbage"sv, "{}\0"sv, "\0"sv, "[1,\0 2]"sv, "\"a\0b\""sv, "{\"a\":1}\0{}"sv}) {
    auto r = parse_json(text);
    EXPECT_FALSE(r) << "accepted " << text.size() << " bytes as " << dump_compact(*r);
  }
}

// Our reader must build what the library's own parser builds, and refuse what it refuses.
TEST(Json, ReaderAgreesWithTheLibrary) {
  const char* same[] = {
      "0", "-0", "-0.0", "1E+2", "1e-2", "0.1", "123.456e7", "18446744073709551616", "-9223372036854775809",
      "\"\"", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u00e9\u20ac\uFFFF")",
      R"("\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\"", " \t\r\n[ 1 , {\"a\" : [ ] , \"b\":{}} ] \n",
      R"({"b":1,"a":{"c":[true,false,null,"x"]},"b2":-5})", R"([[],[[]],{},{"":0}])",
  };
  for (const char* text : same) {
    auto ours = parse_json(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error();
    const Json theirs = Json::parse(text);
    // Equality ignores member order, so the dumps are compared as well to catch a difference
    // there.
    EXPECT_TRUE(json_equal(*ours, theirs)) << text;
    EXPECT_EQ(dump_compact(*ours), dump_compact(theirs)) << text;
  }
  const char* refused[] = {
      "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"}", "{1:2}", "[1 2]", "\"abc",
      "\"a\x01\"", R"("\x")", R"("\u12g4")", R"("\ud83d")", R"("\ude00x")", "\"\xC0\xAF\"",
      "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xC3\"", "\"\x80\"", "[]]", "{} {}", "nullx", "1e400",
  };
  for (const char* text : refused) {
    // Both parsers must refuse each text, so a new entry has to be one the library rejects too.
    // The byte cases include an overlong form (C0 AF), an encoded surrogate (ED A0 80) and a code
    // point above U+10FFFF (F4 90 80 80).
    EXPECT_FALSE(parse_json(text)) << text;
    EXPECT_FALSE(Json::accept(text)) << text;
  }
}

TEST(Json, ReleaseLeavesNull) {
  Json deep = parse_ok(R"({"a":[1,{"b":[[],{}]},"x"],"c":{"d":{"e":null}}})");
  release_json(deep);
  EXPECT_TRUE(deep.is_null());
  Json leaf = 5;
  release_json(leaf);
  EXPECT_TRUE(leaf.is_null());
}

TEST(Json, ParseLimitsNesting) {
  // The default limit lies between these two: 127 nested arrays pass and 128 are refused. A
  // max_depth of 0 lifts it, so 200 levels pass.
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
  auto r = parse_json(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
  EXPECT_TRUE(parse_json(std::string(200, '[') + std::string(200, ']'), {.max_depth = 0}));
}

TEST(Json, StrictEquality) {
  // Member order does not count but array order does. Integer and float differ at any depth, as in
  // x being 1 against 1.0, and a member holding null is not the same as an absent one.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"-1", "-1", true},
      {"0", "-0", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":[1,{"x":1}]})", R"({"a":[1,{"x":1.0}]})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_equal(parse_ok(c.a), parse_ok(c.b)), c.equal) << c.a << " vs " << c.b;
  // The same number stored as unsigned and as signed is still equal, so values built in code match
  // parsed ones.
  EXPECT_TRUE(json_equal(Json(std::uint64_t{5}), Json(std::int64_t{5})));
}

TEST(Json, SwapRemoveMovesLastIntoHole) {
  Json j = parse_ok(R"({"a":1,"b":2,"c":3,"d":4})");
  // The last member, d, takes the slot of b, giving a, d, c. Callers that need the order kept use
  // ordered_remove.
  EXPECT_TRUE(swap_remove(j, "b"));
  EXPECT_EQ(dump_compact(j), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(swap_remove(j, "c"));  // the last member
  EXPECT_EQ(dump_compact(j), R"({"a":1,"d":4})");
  EXPECT_FALSE(swap_remove(j, "zz"));
  EXPECT_EQ(j["d"], 4);  // lookups still work after the rebuild
  Json arr = Json::array();
  // A value that is not an object gives false, the same answer as a missing key.
  EXPECT_FALSE(swap_remove(arr, "a"));
}

TEST(Json, OrderedRemoveKeepsOrder) {
  Json j = parse_ok(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(ordered_remove(j, "b"));
  EXPECT_EQ(dump_compact(j), R"({"a":1,"c":3,"d":4})");
  EXPECT_FALSE(ordered_remove(j, "b"));
  Json s = "x";
  EXPECT_FALSE(ordered_remove(s, "x"));
}

TEST(Json, MergeFieldsReplacesInPlaceAndAppends) {
  Json base = parse_ok(R"({"user_id":"u","a":0})");
  // The existing key a keeps its place and takes the new value, while b is appended. The base
  // itself stays unchanged: the last check below still finds a as 0.
  Json merged = merge_fields(base, parse_ok(R"({"a":1,"b":2})"));
  EXPECT_EQ(dump_compact(merged), R"({"user_id":"u","a":1,"b":2})");
  // A null base counts as an empty object, and a patch that is not an object changes nothing.
  EXPECT_EQ(dump_compact(merge_fields(nullptr, parse_ok(R"({"x":1})"))), R"({"x":1})");
  EXPECT_EQ(dump_compact(merge_fields(base, "not an object")), R"({"user_id":"u","a":0})");
}

}  // namespace
}  // namespace corvane
