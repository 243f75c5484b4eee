// The editor's repeat validation commands, as functions and through the command gate.
#include <gtest/gtest.h>

#include "app/app_core_support.hpp"
#include "app/command_bodies.hpp"
#include "sync/experience_commands.hpp"
#include "experience/repeat_validation.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// Copies the elements of a parsed JSON array into the vector the validation functions take. The
// rows below can therefore stay plain text, and "[]" gives an empty vector.
std::vector<Json> list(std::string_view text) {
  auto v = parse(text);
  return std::vector<Json>(v.begin(), v.end());
}

// A straight run start, a, b, c, e with both ends typed, so a, b and c are the steps a repeat may
// join.
constexpr const char* kNodes =
    R"([{"id":"start","type":"start","data":{}},{"id":"a","type":"timer","data":{}},)"
    R"({"id":"b","type":"timer","data":{}},{"id":"c","type":"timer","data":{}},{"id":"e","type":"end_step","data":{}}])";
// Held without the surrounding brackets so that edges_with can append more edges before closing
// the array.
constexpr const char* kFlow =
    R"({"id":"f1","source":"start","target":"a"},{"id":"f2","source":"a","target":"b"},)"
    R"({"id":"f3","source":"b","target":"c"},{"id":"f4","source":"c","target":"e"})";

// The normal flow comes first and the extra edges follow in the order written, which is also the
// order the expected answers list them in. The comma is added only when there is something after
// it, since a trailing comma would not be valid JSON.
std::string edges_with(std::string_view extra) {
  std::string out = std::string("[") + kFlow;
  if (!extra.empty()) out += std::string(",") + std::string(extra);
  return out + "]";
}

// The last argument is the id of the edge being redrawn. Leaving it out means the connection is a
// new one, and then the repeats already in the graph count against it.
RepeatConnection connection(std::string source, std::string target, std::optional<std::string> source_handle,
                            std::optional<std::string> target_handle, std::optional<std::string> existing = {}) {
  return RepeatConnection{std::move(source), std::move(target), std::move(source_handle), std::move(target_handle),
                          std::move(existing)};
}

// Answers one entry for each repeat edge with an id. Unreadable input gives an empty list, not an
// error: the node without an id silences the report even though "r" is a repeat edge, and the edge
// holding only a source does the same. When c has two repeats, both edges are marked invalid, so
// neither is picked as the right one.
TEST(RepeatEdgesCommand, Answers) {
  const struct {
    const char* nodes;
    std::string edges;
    const char* answer;
  } rows[] = {
      {"[]", "[]", R"({"edges":[]})"},
      {R"([{"type":"start"}])", edges_with(R"({"id":"r","source":"c","target":"a","sourceHandle":"repeat"})"),
       R"({"edges":[]})"},
      {kNodes, edges_with(R"({"source":"c"})"), R"({"edges":[]})"},
      {kNodes, edges_with(""), R"({"edges":[]})"},
      {kNodes, edges_with(R"({"id":"r","source":"c","target":"a","sourceHandle":"repeat","type":"repeat"})"),
       R"({"edges":[{"edgeId":"r","valid":true,"reasons":[]}]})"},
      {kNodes,
       edges_with(R"({"id":"r1","source":"c","target":"a","sourceHandle":"repeat"},)"
                  R"({"id":"r2","source":"c","target":"b","sourceHandle":"repeat"})"),
       R"({"edges":[{"edgeId":"r1","valid":false,"reasons":["A step can only have one repeat."]},)"
       R"({"edgeId":"r2","valid":false,"reasons":["A step can only have one repeat."]}]})"},
  };
  // Compares serialised text, so the order of the keys edgeId, valid and reasons is part of what
  // is checked. The edge list is printed to tell a failing row from the others.
  for (const auto& r : rows)
    EXPECT_EQ(dump_compact(validate_repeat_edges(list(r.nodes), list(r.edges))), r.answer) << r.edges;
}

// Here an unreadable node or edge gives a reason, unlike the edge report above, which falls back
// to an empty list. Only one reason comes back, and it is null when the connection is valid.
TEST(RepeatConnectionCommand, Answers) {
  const std::string existing = R"({"id":"r","source":"c","target":"a","sourceHandle":"repeat","type":"repeat"})";
  // The handle decides which end is the origin. From c to a with the source handle, the walk a, b,
  // c returns to its origin. From a to c with the target handle is the same loop drawn backwards.
  // From a to c with the source handle makes a the origin, and the walk from c runs into e.
  const struct {
    const char* what;
    const char* nodes;
    std::string edges;
    // Passing "r" as the existing id takes the stored edge out of the count, so c to b becomes
    // valid. Without it the same connection is refused, because c already repeats. An empty graph
    // and one with a duplicate step both answer valid although a named step is absent, so the
    // endpoint checks do not run there.
    RepeatConnection connection;
    const char* answer;
  } rows[] = {
      {"empty graph", "[]", "[]", connection("a", "b", "repeat", std::nullopt), R"({"valid":true,"reason":null})"},
      {"node without id", R"([{"type":"start"}])", "[]", connection("a", "b", "repeat", std::nullopt),
       R"({"valid":false,"reason":"A step is missing an id."})"},
      {"edge without target", kNodes, R"([{"source":"a"}])", connection("a", "b", "repeat", std::nullopt),
       R"({"valid":false,"reason":"An edge is missing a target step."})"},
      {"both handles", kNodes, edges_with(""), connection("c", "a", "repeat", "repeat"),
       R"({"valid":false,"reason":"Repeat connection must use one repeat handle."})"},
      {"no handle", kNodes, edges_with(""), connection("c", "a", "out", std::nullopt),
       R"({"valid":false,"reason":"Repeat connection must use one repeat handle."})"},
      {"case matters", kNodes, edges_with(""), connection("c", "a", "Repeat", std::nullopt),
       R"({"valid":false,"reason":"Repeat connection must use one repeat handle."})"},
      {"from the repeat handle", kNodes, edges_with(""), connection("c", "a", "repeat", "in"),
       R"({"valid":true,"reason":null})"},
      {"onto the repeat handle", kNodes, edges_with(""), connection("a", "c", "in", "repeat"),
       R"({"valid":true,"reason":null})"},
      {"wrong direction", kNodes, edges_with(""), connection("a", "c", "repeat", std::nullopt),
       R"({"valid":false,"reason":"All branches from the repeat target must return to the repeat origin."})"},
      {"origin already repeats", kNodes, edges_with(existing), connection("c", "b", "repeat", std::nullopt),
       R"({"valid":false,"reason":"A step can only have one repeat."})"},
      {"redrawing that edge", kNodes, edges_with(existing), connection("c", "b", "repeat", std::nullopt, "r"),
       R"({"valid":true,"reason":null})"},
      {"to the start", kNodes, edges_with(""), connection("c", "start", "repeat", std::nullopt),
       R"({"valid":false,"reason":"Repeat cannot connect to starting or ending points."})"},
      {"duplicate step", R"([{"id":"a","type":"timer"},{"id":"a","type":"timer"}])", "[]",
       connection("a", "start", "repeat", std::nullopt), R"({"valid":true,"reason":null})"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(dump_compact(validate_repeat_connection(list(r.nodes), list(r.edges), r.connection)), r.answer) << r.what;
}

// An edge that already holds the candidate's id keeps its own result apart from the candidate's.
TEST(RepeatConnectionCommand, CandidateTakesTheFirstFreeId) {
  // Both the plain candidate id and the one with suffix 1 are taken, so the candidate needs yet
  // another. The second edge starts at the absent step zz and is invalid. Were its entry shared
  // with the candidate, its reason would turn up in the first answer.
  const auto edges = edges_with(
      R"({"id":"__candidate_repeat_edge__","source":"b","target":"b","sourceHandle":"repeat"},)"
      R"({"id":"__candidate_repeat_edge__1","source":"zz","target":"a","sourceHandle":"repeat"})");
  EXPECT_EQ(dump_compact(validate_repeat_connection(list(kNodes), list(edges), connection("c", "a", "repeat", std::nullopt))),
            R"({"valid":true,"reason":null})");
  // From b the candidate meets the stored self repeat on b. The edges that hold similar ids still
  // count as repeats, they just do not lend their results.
  EXPECT_EQ(dump_compact(validate_repeat_connection(list(kNodes), list(edges), connection("b", "a", "repeat", std::nullopt))),
            R"({"valid":false,"reason":"A step can only have one repeat."})");
}

using app::core_test::AppFixture;
using Kind = platform::CommandAnswer::Kind;

// Runs the same commands by name with JSON arguments, which adds argument decoding and the scope
// check to what the function tests cover.
class RepeatCommandsThroughTheGate : public AppFixture {
 protected:
  // The commands are installed on the fixture's app before any test calls them by name, and the
  // scope is activated because the gate refuses them without one.
  void SetUp() override {
    setup_or_fail();
    sync::install_experience_commands(*app);
    activate_scope();
  }
};

// An argument of the wrong shape ends in an error naming the argument and the command. A fault
// inside the connection object is reported under `connection` as a whole, followed by the missing
// field or the wrong type. Error bodies are JSON strings, hence the quotes inside the raw
// literals.
TEST_F(RepeatCommandsThroughTheGate, ValidAndInvalidCalls) {
  const std::string nodes = kNodes;
  const std::string edges = edges_with(R"({"id":"r","source":"c","target":"a","sourceHandle":"repeat"})");
  const struct {
    const char* name;
    std::string args;
    Kind kind;
    std::string body;
  } rows[] = {
      {"validate_repeat_edges", R"({"nodes":)" + nodes + R"(,"edges":)" + edges + "}", Kind::json,
       R"({"edges":[{"edgeId":"r","valid":true,"reasons":[]}]})"},
      {"validate_repeat_edges", R"({"nodes":{},"edges":[]})", Kind::error,
       R"("invalid args `nodes` for command `validate_repeat_edges`: invalid type: map, expected a sequence")"},
      {"validate_repeat_connection",
       R"({"nodes":)" + nodes + R"(,"edges":)" + edges +
           R"(,"connection":{"source":"c","target":"b","sourceHandle":"repeat","targetHandle":null}})",
       Kind::json, R"({"valid":false,"reason":"A step can only have one repeat."})"},
      {"validate_repeat_connection", R"({"nodes":[],"edges":[],"connection":{"target":"b"}})", Kind::error,
       R"("invalid args `connection` for command `validate_repeat_connection`: missing field `source`")"},
      {"validate_repeat_connection", R"({"nodes":[],"edges":[],"connection":{"source":"a","target":"b","sourceHandle":1}})",
       Kind::error,
       R"("invalid args `connection` for command `validate_repeat_connection`: invalid type: integer `1`, expected a string")"},
  };
  // Kind and body are checked apart, so a right text delivered as the wrong kind of answer still
  // fails.
  for (const auto& r : rows) {
    auto a = call(r.name, r.args);
    EXPECT_EQ(a.kind, r.kind) << r.name << " " << r.args;
    EXPECT_EQ(a.body, r.body) << r.name << " " << r.args;
  }
}

// Two empty arrays are valid arguments that otherwise answer with an empty edge list, so the
// refusal can only come from the poisoned storage state.
TEST_F(RepeatCommandsThroughTheGate, NeedAnAccountScope) {
  app->state<storage::StorageManager>().poison_for_test();
  EXPECT_EQ(call("validate_repeat_edges", R"({"nodes":[],"edges":[]})").body, R"("authentication_required")");
}

}  // namespace
}  // namespace corvane::experience::test
