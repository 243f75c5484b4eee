/*
 * Checks how JSON values become typed C++ values and pins the exact error wording. Sample records
 * in demo each supply a read_record overload, which asks a FieldReader for its fields and lets
 * finish return either the record or an error. The tests reach these overloads through read_value
 * or read_json_text, mostly by way of error_of, which turns a result into text for the tables. The
 * demo types lie outside corvane on purpose of lookup: the type_identity tag makes their namespace
 * searchable from there.
 */
#include <gtest/gtest.h>

#include "foundation/record_reader.hpp"

namespace demo {

enum class Power { on, off, toggle_later };

struct Plug {
  std::string id;
  std::uint8_t level = 0;
  std::optional<std::string> label;
  bool enabled = true;
};

// The order of these calls is part of the format: a record may also come as an array, where ["p2",
// 9, "Lamp", false] fills id, level, label and enabled in turn. Swapping two calls would change
// what such arrays mean. No call is checked on its own; a failure comes out of finish.
corvane::ReadResult<Plug> read_record(const corvane::Json& j, std::type_identity<Plug>) {
  // The name appears in messages such as "expected struct Plug with 4 elements", where 4 is the
  // number of fields asked for below.
  corvane::FieldReader r(j, "Plug");
  Plug p;
  p.id = r.required<std::string>("id");
  p.level = r.required<std::uint8_t>("level");
  // Both a missing key and an explicit null leave the label empty.
  p.label = r.optional<std::string>("label");
  p.enabled = r.with_default<bool>("enabled", true);
  return r.finish(std::move(p));
}

struct Strict {
  std::uint32_t a = 0;
  std::string b;
};

corvane::ReadResult<Strict> read_record(const corvane::Json& j, std::type_identity<Strict>) {
  corvane::FieldReader r(j, "Strict");
  // Without this an unlisted key is skipped, as "extra" is for Plug. With it the error also lists
  // the fields that are known, here `a` or `b`.
  r.deny_unknown_fields();
  Strict s;
  s.a = r.required<std::uint32_t>("a");
  s.b = r.required<std::string>("b");
  return r.finish(std::move(s));
}

struct Room {
  std::string name;
  std::vector<Plug> plugs;
};

// The vector reads each element through the Plug overload, and an error from an element comes out
// unchanged: a plug without a level gives "missing field `level`" with no mention of its position.
corvane::ReadResult<Room> read_record(const corvane::Json& j, std::type_identity<Room>) {
  corvane::FieldReader r(j, "Room");
  Room room;
  room.name = r.required<std::string>("name");
  room.plugs = r.required<std::vector<Plug>>("plugs");
  return r.finish(std::move(room));
}

corvane::ReadResult<Power> read_record(const corvane::Json& j, std::type_identity<Power>) {
  // The order of the entries shows in the error for an unknown name, which lists them as they
  // stand here.
  static constexpr std::pair<std::string_view, Power> table[] = {
      {"power_on", Power::on}, {"power_off", Power::off}, {"toggle_later", Power::toggle_later}};
  return corvane::read_unit_enum<Power>(j, table);
}

}  // namespace demo

namespace corvane {
namespace {

// Takes valid JSON only, since the parse result is dereferenced without looking whether it holds a
// value. Texts that should fail to parse go through read_json_text instead.
Json record_json(std::string_view text) { return *parse_json(text); }

// Gives "<ok>" on success, so one table can hold accepted and refused inputs side by side.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_value<T>(record_json(text));
  return r ? std::string("<ok>") : r.error();
}

TEST(RecordReader, ScalarTypeErrorsUseTheSystemWording) {
  // The first half of each message describes the JSON found, the second half the C++ type asked
  // for. A float is refused for an integer even when it is whole, as 2.0 is, and a quoted string
  // shows its quotes and newlines escaped.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {error_of<std::uint32_t>(R"("abc")"), R"(invalid type: string "abc", expected u32)"},
      {error_of<std::uint32_t>("null"), "invalid type: null, expected u32"},
      {error_of<std::uint32_t>("true"), "invalid type: boolean `true`, expected u32"},
      {error_of<std::uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32"},
      {error_of<std::uint32_t>("2.0"), "invalid type: floating point `2.0`, expected u32"},
      {error_of<std::uint32_t>("[]"), "invalid type: sequence, expected u32"},
      {error_of<std::uint32_t>("{}"), "invalid type: map, expected u32"},
      {error_of<std::string>("5"), "invalid type: integer `5`, expected a string"},
      {error_of<std::string>("-5"), "invalid type: integer `-5`, expected a string"},
      {error_of<bool>("0"), "invalid type: integer `0`, expected a boolean"},
      {error_of<std::vector<int>>("null"), "invalid type: null, expected a sequence"},
      {error_of<std::map<std::string, int>>("[]"), "invalid type: sequence, expected a map"},
      {error_of<double>(R"("x")"), R"(invalid type: string "x", expected f64)"},
      {error_of<std::string>(R"({"a":1})"), "invalid type: map, expected a string"},
      {error_of<std::uint32_t>(R"("a\"b\n")"), R"(invalid type: string "a\"b\n", expected u32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordReader, FloatsAreQuotedInTheirShortestFormWithoutAnExponent) {
  // The text is made from the parsed value, not copied from the input: 10.0 and 1e1 are the same
  // double and both read `10.0`. Small and large values are written out in full, so 1e-7 becomes
  // 0.0000001.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"10.0", "floating point `10.0`"},
      {"1e1", "floating point `10.0`"},
      {"-3.0", "floating point `-3.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1e19", "floating point `10000000000000000000.0`"},
      {"123456.789", "floating point `123456.789`"},
      {"0.30000000000000004", "floating point `0.30000000000000004`"},
      // Integers beyond 64 bits stay integers in the text.
      {"18446744073709551616", "integer `18446744073709551616`"},
      {"-9223372036854775809", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of<std::string>(c.json), std::string("invalid type: ") + c.want + ", expected a string");
  }
}

TEST(RecordReader, IntegerRangesAreChecked) {
  // An integer that does not fit is an "invalid value", not an "invalid type", because its kind is
  // right. Several pairs sit on either side of a limit: 4294967295 fits u32 and 4294967296 does
  // not.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {error_of<std::uint8_t>("300"), "invalid value: integer `300`, expected u8"},
      {error_of<std::uint8_t>("255"), "<ok>"},
      {error_of<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {error_of<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {error_of<std::uint32_t>("4294967295"), "<ok>"},
      {error_of<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8"},
      {error_of<std::int8_t>("-128"), "<ok>"},
      {error_of<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of<std::uint64_t>("18446744073709551615"), "<ok>"},
      {error_of<std::uint64_t>("-3"), "invalid value: integer `-3`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(*read_value<double>(record_json("3")), 3.0);  // integers are read as floats where floats are asked
}

TEST(RecordReader, RecordFromObject) {
  // The keys come in another order than the reader asks for them, and the unlisted "extra" is
  // ignored. The absent label stays empty and the absent enabled takes its default, true.
  auto p = read_value<demo::Plug>(record_json(R"({"level":7,"id":"p1","extra":[1,2]})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->level, 7);
  EXPECT_FALSE(p->label);
  EXPECT_TRUE(p->enabled);
  auto q = read_value<demo::Plug>(record_json(R"({"id":"p1","level":1,"label":null,"enabled":false})"));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->label);
  EXPECT_FALSE(q->enabled);
}

TEST(RecordReader, RecordFromArrayOfFields) {
  auto p = read_value<demo::Plug>(record_json(R"(["p2", 9, "Lamp", false])"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "p2");
  EXPECT_EQ(p->level, 9);
  EXPECT_EQ(p->label, "Lamp");
  EXPECT_FALSE(p->enabled);
  // Two elements are enough because label and enabled may be absent. With only ["p"] the required
  // level has no element, and the result is an "invalid length" error.
  auto short_form = read_value<demo::Plug>(record_json(R"(["p2", 9])"));  // trailing optional fields left out
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_TRUE(short_form->enabled);
}

TEST(RecordReader, RecordErrors) {
  // Precedence follows the document, not the reader: with enabled, level and id in that order, the
  // bad enabled is reported although the reader asks for id first. An unknown field also beats a
  // missing one, so {"a":1,"z":0} complains of z and not of b. A required field that is null
  // counts as present with the wrong type.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {error_of<demo::Plug>(R"({"level":1})"), "missing field `id`"},
      {error_of<demo::Plug>(R"({})"), "missing field `id`"},
      {error_of<demo::Plug>(R"({"id":null,"level":1})"), "invalid type: null, expected a string"},
      // A value error beats a missing field; the earlier value in the document wins.
      {error_of<demo::Plug>(R"({"level":300})"), "invalid value: integer `300`, expected u8"},
      {error_of<demo::Plug>(R"({"enabled":1,"level":300,"id":"x"})"), "invalid type: integer `1`, expected a boolean"},
      {error_of<demo::Plug>(R"(["p"])"), "invalid length 1, expected struct Plug with 4 elements"},
      {error_of<demo::Plug>(R"([])"), "invalid length 0, expected struct Plug with 4 elements"},
      {error_of<demo::Plug>(R"(["p",1,null,true,5])"), "invalid length 5, expected fewer elements in array"},
      {error_of<demo::Plug>(R"([5,1])"), "invalid type: integer `5`, expected a string"},
      {error_of<demo::Plug>(R"("plug")"), R"(invalid type: string "plug", expected struct Plug)"},
      {error_of<demo::Plug>("null"), "invalid type: null, expected struct Plug"},
      {error_of<demo::Strict>(R"({"a":1,"b":"x","z":0})"), "unknown field `z`, expected `a` or `b`"},
      {error_of<demo::Strict>(R"({"z":0,"a":"bad"})"), "unknown field `z`, expected `a` or `b`"},
      {error_of<demo::Strict>(R"({"a":"bad","z":0})"), R"(invalid type: string "bad", expected u32)"},
      {error_of<demo::Strict>(R"({"a":1,"z":0})"), "unknown field `z`, expected `a` or `b`"},
      {error_of<demo::Room>(R"({"name":"r","plugs":[{"id":"a","level":1},{"id":"b"}]})"), "missing field `level`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordReader, EnumerationForms) {
  EXPECT_EQ(*read_value<demo::Power>(record_json(R"("power_on")")), demo::Power::on);
  // A variant without data may also be written as an object with one key whose value is null. Zero
  // or two keys are refused, and so is a value other than null, such as 5.
  EXPECT_EQ(*read_value<demo::Power>(record_json(R"({"power_off":null})")), demo::Power::off);
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {error_of<demo::Power>(R"("toggle")"),
       "unknown variant `toggle`, expected one of `power_on`, `power_off`, `toggle_later`"},
      {error_of<demo::Power>(R"({"a":1,"b":2})"), "invalid value: map, expected map with a single key"},
      {error_of<demo::Power>(R"({})"), "invalid value: map, expected map with a single key"},
      {error_of<demo::Power>("3"), "invalid type: integer `3`, expected string or map"},
      {error_of<demo::Power>(R"({"power_on":5})"), "invalid type: integer `5`, expected unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordReader, ExpectedListWording) {
  // The wording depends on the count: one name stands alone, two are joined by "or", three come as
  // "one of" with commas, and an empty list has its own sentence.
  std::string_view one[] = {"a"}, two[] = {"all", "any"}, three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("y", one), "unknown variant `y`, expected `a`");
  EXPECT_EQ(unknown_variant("first", two), "unknown variant `first`, expected `all` or `any`");
  EXPECT_EQ(unknown_variant("y", three), "unknown variant `y`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("y", {}), "unknown variant `y`, there are no variants");
  EXPECT_EQ(unknown_field("z", {}), "unknown field `z`, there are no fields");
}

TEST(RecordReader, FromTextAddsParsePositionAndRefusesDuplicates) {
  // Repeated keys are refused here without any option, whereas parse_json accepts them unless told
  // otherwise.
  auto dup = read_json_text<demo::Plug>(R"({"id":"a","level":1,"id":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `id`"), std::string::npos) << dup.error();
  // The line break puts the missing value of level on the second line, which the error has to
  // name.
  auto bad = read_json_text<demo::Plug>("{\"id\":\"a\",\n\"level\":}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(" at line 2 column"), std::string::npos) << bad.error();
  // Containers nest freely: the null becomes an empty optional but keeps its slot, so the vector
  // still has three elements.
  auto ok = read_json_text<std::map<std::string, std::vector<std::optional<int>>>>(R"({"k":[1,null,3]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at("k").size(), 3u);
  EXPECT_FALSE(ok->at("k")[1]);
}

TEST(RecordReader, ObjectsOnlyRefusesArrays) {
  Json arr = record_json(R"(["x"])");
  FieldReader r(arr, "Only");
  // Turns off the array form, so ["x"] is not taken as a record whose id is "x".
  r.objects_only();
  (void)r.required<std::string>("id");
  // Called without a record, finish reports only success or the error. The wrong shape is what
  // counts here, not the id that was asked for.
  auto done = r.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "invalid type: sequence, expected struct Only");
}

}  // namespace
}  // namespace corvane
