// Typed and lenient readings of graph nodes and edges, repeat edges and their settings.
#include <gtest/gtest.h>

#include "experience/graph.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// The 26 accepted names in the order the message lists them, aliases next to their main name. The
// tests compare the whole text, so adding, renaming or reordering a kind means changing this list
// too.
const std::string kKindList =
    "expected one of `start`, `end`, `end_step`, `join`, `join_steps`, `story`, `story_screen`, "
    "`clue_hint_display`, `hint`, `video`, `video_playback`, `audio`, `audio_playback`, `face_tracking_video`, "
    "`tracking`, `keypad_puzzle`, `tablet_puzzle`, `object_sensor_puzzle`, `rfid_reader`, `camera_object_sensor`, "
    "`touch_sensor`, `switch`, `switch_sensor`, `prop_activation`, `shelly_plug`, `timer`";

// Each row is a whole node with its exact message, which also fixes which problem is reported when
// there are several. {"id":"a"} lacks both type and data and is refused for the type; an unknown
// type is reported even when data is null. Kind names match exactly, so neither "Story" nor "story
// " with a trailing space is taken for story.
TEST(GraphNodes, ReadingMessages) {
  const struct {
    const char* node;
    std::string expected;
  } rows[] = {
      {R"({"id":"start","type":"start","data":{}})", "ok"},
      {R"({"id":"start","type":"start","data":{"x":1},"position":{"x":0,"y":0},"selectable":false})", "ok"},
      {R"({"id":"start","type":"start"})", "missing field `data`"},
      {R"({"id":"e","type":"end_step"})", "missing field `data`"},
      {R"({"id":"start","type":"start","data":null})", "invalid type: null, expected struct EmptyData"},
      {R"({"id":5,"type":"start","data":{}})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null,"type":"start","data":{}})", "invalid type: null, expected a string"},
      {R"({"type":"start","data":{}})", "missing field `id`"},
      {R"({"data":{},"type":"start","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","data":{}})", "missing field `type`"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"id":"a","type":"Story","data":{}})", "unknown variant `Story`, " + kKindList},
      {R"({"id":"a","type":"story ","data":{}})", "unknown variant `story `, " + kKindList},
      {R"({"id":"a","type":"camera_sensor","data":{}})", "unknown variant `camera_sensor`, " + kKindList},
      {R"({"id":"a","type":"End_Step","data":{}})", "unknown variant `End_Step`, " + kKindList},
      {R"({"id":"a","data":null,"type":"bogus"})", "unknown variant `bogus`, " + kKindList},
      {R"({"id":"a","type":3,"data":{}})", "invalid type: integer `3`, expected string or map"},
      {R"({"id":"a","type":{"timer":null},"data":{}})", "ok"},
      {R"({"id":"a","type":{"timer":1},"data":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","type":{},"data":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","type":"story","data":null})", "invalid type: null, expected struct variant NodeType::Story"},
      {R"({"id":"a","type":"timer","data":[]})", "invalid type: sequence, expected struct variant NodeType::Timer"},
      // Every Node reads its data as buffered content, whichever of type and data comes first.
      {R"({"id":"a","type":"start","data":[1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"id":"a","data":[1],"type":"start"})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"id":"a","type":"join","data":{"mode":{"any":{}}}})", "ok"},
      {"[]", "invalid type: sequence, expected struct Node"},
      {"null", "invalid type: null, expected struct Node"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(read_node(parse(r.node))), r.expected) << r.node;
}

// The same story node is written twice, once as id, type, data under the name story and once as
// data, type, id under story_screen.
TEST(GraphNodes, OrderOfMembersDoesNotMatter) {
  const char* data = R"({"story_html":"s","continue_button_text":"c","show_continue_button":false,)"
                     R"("background_color":"b","is_scroll":true,"device":"d"})";
  auto a = read_node(parse(std::string(R"({"id":"intro","type":"story","data":)") + data + "}"));
  auto b = read_node(parse(std::string(R"({"data":)") + data + R"(,"type":"story_screen","id":"intro"})"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Equality of the whole nodes shows that the alias used in the document leaves no trace in the
  // result.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->id, "intro");
  // Kinds are numbered in the order of the table, with aliases sharing a number: start 0, end 1,
  // join 2, story 3.
  EXPECT_EQ(a->kind.index(), 3u);
}

// Each pair holds a name and the number of its kind. The numbers stop at 14 although there are 26
// names, because eleven of the names are aliases.
TEST(GraphNodes, AliasesGiveTheSameKind) {
  const std::pair<const char*, std::size_t> rows[] = {
      {"end", 1},  {"end_step", 1}, {"join_steps", 2}, {"hint", 4}, {"tracking", 7}, {"tablet_puzzle", 8},
      {"rfid_reader", 9}, {"switch_sensor", 12}, {"shelly_plug", 13}, {"timer", 14}};
  for (auto [name, index] : rows) EXPECT_EQ(node_kind_of(name), std::optional<std::size_t>(index)) << name;
  // An unknown name gives an empty optional here, where read_node gives a message.
  EXPECT_EQ(node_kind_of("camera_sensor"), std::nullopt);
  EXPECT_EQ(node_kind_names().size(), 26u);
}

TEST(GraphNodes, ListsStopAtTheFirstFailingElement) {
  EXPECT_EQ(outcome(read_nodes(parse("[]"))), "ok");
  EXPECT_EQ(outcome(read_nodes(parse("{}"))), "invalid type: map, expected a sequence");
  // The second element fails for its type, so the 5 after it, which would give an invalid type
  // message, is not reported. The message carries no index of the failing element.
  EXPECT_EQ(outcome(read_nodes(parse(R"([{"id":"start","type":"start","data":{}},{"id":"x"},5])"))),
            "missing field `type`");
  EXPECT_EQ(outcome(read_edges(parse("null"))), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(read_edges(parse(R"([{"source":"a","target":"b"},{"source":"a"}])"))), "missing field `target`");
}

// A bare kind object (the startability check's reading): data after type is read directly.
TEST(GraphNodeType, BareObjectsAndArrays) {
  // Member order matters in this reading. With type first, the array [1] for start is refused with
  // "expected fewer elements in array"; with data first it has to be buffered until the kind is
  // known, and the wording is "expected 0 elements in sequence". The same switch makes {"all":{}}
  // fail after type and pass before it. The rows therefore need a parser that keeps members in
  // document order.
  const struct {
    const char* value;
    const char* expected;
  } rows[] = {
      {R"({"type":"timer","data":{}})", "ok"},
      {R"({"type":"start","data":[1]})", "invalid length 1, expected fewer elements in array"},
      {R"({"data":[1],"type":"start"})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"join","data":{"mode":{"all":{}}}})", "invalid type: map, expected unit"},
      {R"({"data":{"mode":{"all":{}}},"type":"join"})", "ok"},
      {R"({"type":"timer"})", "missing field `data`"},
      {R"({"data":{}})", "missing field `type`"},
      {R"(["timer",{}])", "ok"},
      {R"(["timer"])", "invalid length 1, expected adjacently tagged enum NodeType"},
      {R"([])", "invalid length 0, expected adjacently tagged enum NodeType"},
      {R"(["timer",{},1])", "invalid length 3, expected fewer elements in array"},
      {R"([1,{}])", "invalid type: integer `1`, expected variant identifier"},
      {R"("timer")", "invalid type: string \"timer\", expected adjacently tagged enum NodeType"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(read_node_type(parse(r.value))), r.expected) << r.value;
}

// For an array that is too short, the length in the message is the position of the first required
// element not found. The id at position 0 may be absent, so both [] and ["e1"] stop at the source
// and report 1, while ["e1","a"] stops at the target and reports 2. A wrong element met earlier
// wins: [5,"a"] is refused for the 5.
TEST(GraphEdges, ReadingMessages) {
  const struct {
    const char* edge;
    const char* expected;
  } rows[] = {
      {R"({"source":"a","target":"b"})", "ok"},
      {R"({"source":"a"})", "missing field `target`"},
      {R"({})", "missing field `source`"},
      {R"({"source":null,"target":"b"})", "invalid type: null, expected a string"},
      {R"({"source":"a","target":"b","sourceHandle":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":1,"source":"a","target":"b"})", "invalid type: integer `1`, expected a string"},
      {R"({"source":"a","target":"b","data":"anything"})", "ok"},
      {R"(["e1","a","b"])", "ok"},
      {R"(["e1","a"])", "invalid length 2, expected struct Edge with 7 elements"},
      {R"(["e1"])", "invalid length 1, expected struct Edge with 7 elements"},
      {R"([])", "invalid length 1, expected struct Edge with 7 elements"},
      {R"([null,"a","b",null,null,"repeat",{},8])", "invalid length 8, expected fewer elements in array"},
      {R"([5,"a"])", "invalid type: integer `5`, expected a string"},
      {R"("edge")", "invalid type: string \"edge\", expected struct Edge"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome(read_edge(parse(r.edge))), r.expected) << r.edge;
}

TEST(GraphEdges, AbsentAndNullMembers) {
  // SourceHandle with a capital S is an unknown key, so it is skipped and the edge has no source
  // handle.
  auto bare = read_edge(parse(R"({"source":"a","target":"b","SourceHandle":"repeat"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, std::nullopt);
  EXPECT_EQ(bare->sourceHandle, std::nullopt);
  // Absent data becomes a JSON null, which read_repeat_edge_data later takes as a request for the
  // defaults.
  EXPECT_TRUE(bare->data.is_null());
  auto nulls = read_edge(parse(R"({"source":"a","target":"b","sourceHandle":null})"));
  // A null handle and an absent one give equal edges, so code that uses an Edge cannot tell them
  // apart.
  EXPECT_EQ(*nulls, *bare);

  // In array form, null fills the optional positions that are not set, and the seventh element is
  // the data.
  auto array = read_edge(parse(R"([null,"a","b",null,null,"repeat",{"repeat_count":2}])"));
  ASSERT_TRUE(array);
  EXPECT_TRUE(is_repeat_edge(*array));
  // The data is kept as raw JSON; its members are not checked when the edge is read.
  EXPECT_EQ(dump_compact(array->data), R"({"repeat_count":2})");
}

// A handle on either end or the type is enough to make a repeat edge. The word must match exactly,
// so Repeat makes an ordinary edge.
TEST(RepeatEdges, WhichEdgesRepeat) {
  const std::pair<const char*, bool> rows[] = {
      {R"({"source":"a","target":"b","sourceHandle":"repeat"})", true},
      {R"({"source":"a","target":"b","targetHandle":"repeat"})", true},
      {R"({"source":"a","target":"b","type":"repeat"})", true},
      {R"({"source":"a","target":"b","type":"Repeat"})", false},
      {R"({"source":"a","target":"b","sourceHandle":null})", false},
  };
  for (auto [text, expected] : rows) EXPECT_EQ(is_repeat_edge(*read_edge(parse(text))), expected) << text;
}

TEST(RepeatEdges, SettingsAndTheirMessages) {
  const struct {
    const char* data;
    const char* expected;  // "mode/count" or the message
  } rows[] = {
      {"null", "until_experience_ends/1"},
      {"{}", "until_experience_ends/1"},
      {R"({"repeat_count":0})", "until_experience_ends/0"},
      {R"({"mode":"number_of_times","repeat_count":4294967295,"other":1})", "number_of_times/4294967295"},
      {R"({"mode":{"number_of_times":null}})", "number_of_times/1"},
      {R"(["number_of_times",3])", "number_of_times/3"},
      {R"(["number_of_times"])", "number_of_times/1"},
      {R"(["number_of_times",3,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"repeat_count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"repeat_count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"repeat_count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"repeat_count":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"repeat_count":null})", "invalid type: null, expected u32"},
      {R"({"mode":null})", "invalid type: null, expected string or map"},
      {R"({"mode":{"number_of_times":{}}})", "invalid type: map, expected unit"},
      {R"({"mode":"forever"})", "unknown variant `forever`, expected `until_experience_ends` or `number_of_times`"},
      {R"("x")", "invalid type: string \"x\", expected struct RepeatEdgeData"},
  };
  for (const auto& r : rows) {
    Edge edge;
    edge.source = "a";
    edge.target = "b";
    edge.data = parse(r.data);
    auto got = read_repeat_edge_data(edge);
    // Joins mode and count into one text, so a single expected column can hold either a result or
    // a message.
    const std::string text =
        got ? std::string(name_of(got->mode)) + "/" + std::to_string(got->repeat_count) : got.error();
    EXPECT_EQ(text, r.expected) << r.data;
  }
}

TEST(LenientReadings, StepsAndEdges) {
  // This reading asks for an id and a type and leaves the kind open: "whatever" passes here, while
  // read_node would refuse it. Something that is not an object, such as 5, counts as a step
  // without an id, and a null type counts as missing.
  const struct {
    const char* nodes;
    const char* expected;
  } steps[] = {
      {R"([{"type":"start"}])", "A step is missing an id."},
      {R"([5])", "A step is missing an id."},
      {R"([{"id":"a"}])", "Step 'a' is missing a type."},
      {R"([{"id":"a","type":null}])", "Step 'a' is missing a type."},
      {R"([{"id":"a","type":"whatever"}])", "ok"},
  };
  for (const auto& r : steps) {
    auto values = parse(r.nodes);
    // read_graph_steps takes a list of values and not a JSON array, so the elements are copied out
    // first.
    std::vector<Json> list(values.begin(), values.end());
    EXPECT_EQ(outcome(read_graph_steps(list)), r.expected) << r.nodes;
  }
  // Six steps cover both names of the end and join kinds and one name that the strict reader does
  // not know.
  auto values = parse(R"([{"id":"s","type":"start"},{"id":"e","type":"end"},{"id":"e2","type":"end_step"},)"
                      R"({"id":"j","type":"join_steps"},{"id":"j2","type":"join"},{"id":"x","type":"camera_sensor"}])");
  std::vector<Json> list(values.begin(), values.end());
  auto read = read_graph_steps(list);
  ASSERT_TRUE(read);
  std::vector<StepKind> kinds;
  for (const auto& s : *read) kinds.push_back(s.kind);
  // Results keep the input order. Aliases fall together, and the unknown camera_sensor becomes a
  // normal step instead of an error.
  EXPECT_EQ(kinds, (std::vector<StepKind>{StepKind::start, StepKind::end, StepKind::end, StepKind::join,
                                          StepKind::join, StepKind::normal}));

  // A source that is not a string is reported as missing, not as a wrong type. Optional members of
  // a wrong type are no error at all, as the last row shows with a number, a boolean and a null.
  const struct {
    const char* edges;
    const char* expected;
  } edges[] = {
      {R"([{"target":"b"}])", "An edge is missing a source step."},
      {R"([{"source":1,"target":"b"}])", "An edge is missing a source step."},
      {R"([{"source":"a"}])", "An edge is missing a target step."},
      {R"([{"source":"a","target":"b","sourceHandle":7,"type":false,"id":null}])", "ok"},
  };
  for (const auto& r : edges) {
    auto v = parse(r.edges);
    std::vector<Json> l(v.begin(), v.end());
    EXPECT_EQ(outcome(read_edges_leniently(l)), r.expected) << r.edges;
  }
  auto v = parse(R"([{"source":"a","target":"b","sourceHandle":7}])");
  std::vector<Json> l(v.begin(), v.end());
  auto lenient = read_edges_leniently(l);
  ASSERT_TRUE(lenient);
  // The handle 7 is dropped, so the edge reads as if it had none; read_edge refuses the same
  // document.
  EXPECT_EQ((*lenient)[0].sourceHandle, std::nullopt);
  EXPECT_TRUE((*lenient)[0].data.is_null());
}

}  // namespace
}  // namespace corvane::experience::test
