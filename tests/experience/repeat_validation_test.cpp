// Repeat loops: the first-failure check of the engine and deployment, and per-edge mode.
#include <gtest/gtest.h>

#include "experience/repeat_validation.hpp"
#include "experience_test_support.hpp"

namespace corvane::experience::test {
namespace {

// "s" start, "e…" end, "j…" join, anything else a normal step.
Json step(const std::string& id) {
  // The type follows from the id alone, which must not be empty because its first character is
  // read. Only the exact id "start" gives a start step, and it has to be tested first. A name like
  // "e1" is an end and "j1" a join, so ordinary steps need other first letters.
  Json n = Json::object();
  n["id"] = id;
  if (id == "start") n["type"] = "start";
  else if (id[0] == 'e') n["type"] = "end_step";
  else if (id[0] == 'j') n["type"] = "join_steps";
  else n["type"] = "timer";
  n["data"] = Json::object();
  return n;
}

// The id is built from the two ends, so "a" and "b" give "xy-edge__a-b". No handle or type is set,
// which keeps the edge out of the repeat checks.
Json flow(const std::string& from, const std::string& to) {
  Json e = Json::object();
  e["id"] = "xy-edge__" + from + "-" + to;
  e["source"] = from;
  e["target"] = to;
  return e;
}

// Marks the edge as a repeat twice, by type and by source handle, so the origin is its source. An
// empty id or null data leaves the key out altogether, which lets tests build an edge without an
// id or without configuration.
Json repeat(const std::string& id, const std::string& origin, const std::string& target, Json data = nullptr) {
  Json e = Json::object();
  if (!id.empty()) e["id"] = id;
  e["type"] = "repeat";
  e["source"] = origin;
  e["target"] = target;
  e["sourceHandle"] = "repeat";
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

// Holds raw JSON, as a deployment would pass it. Tests copy it freely and change the copy.
struct Graph {
  std::vector<Json> nodes;
  std::vector<Json> edges;
};

// Steps named in `ids`, normal edges "a>b" in order.
Graph graph(std::initializer_list<std::string> ids, std::initializer_list<std::string> flows) {
  // Each flow needs a '>' between its ends. In "a>b" it is found at 1, so the source is the first
  // character and the target starts at 2. Names of several characters work the same way.
  Graph g;
  for (const auto& id : ids) g.nodes.push_back(step(id));
  for (const auto& f : flows) {
    auto at = f.find('>');
    g.edges.push_back(flow(f.substr(0, at), f.substr(at + 1)));
  }
  return g;
}

// Runs the deployment check, which stops at the first problem. Success becomes "ok" so that a row
// can hold one expected string for either result.
std::string first_failure(const Graph& g) {
  auto r = repeat_validation::validate_for_deployment(g.nodes, g.edges);
  return r ? std::string("ok") : r.error();
}

// "id: reason | reason; id2: valid" in report order.
std::string per_edge(const Graph& g) {
  // Uses the mode that goes on after a failure and reports for each edge. Graph steps and edges
  // are read first, since validate_graph works on the read forms and not on JSON.
  auto steps = read_graph_steps(g.nodes);
  auto edges = read_edges_leniently(g.edges);
  EXPECT_TRUE(steps && edges);
  std::string out;
  for (const auto& e : repeat_validation::validate_graph(*steps, *edges)) {
    // Keeps the rule that an edge is valid exactly when it has no reasons, checked here so that
    // each test using this helper covers it.
    EXPECT_EQ(e.valid, e.reasons.empty());
    // Two edges come out as "r1: valid; r2: first | second", with "; " between edges and " | "
    // between the reasons of one edge.
    if (!out.empty()) out += "; ";
    out += e.edgeId + ":";
    if (e.valid) out += " valid";
    for (std::size_t i = 0; i < e.reasons.size(); ++i) out += (i ? " | " : " ") + e.reasons[i];
  }
  return out;
}

// Shared by many rows. The loop candidates are a, b and c, while start and e1 stand outside as
// forbidden endpoints.
const Graph kChain = graph({"start", "a", "b", "c", "e1"}, {"start>a", "a>b", "b>c", "c>e1"});

// Takes the graph by value, so kChain stays unchanged for the next row. Extra edges go after the
// normal ones and keep their order.
Graph with(Graph g, std::initializer_list<Json> extra) {
  for (const auto& e : extra) g.edges.push_back(e);
  return g;
}

// Duplicate steps and dangling edges are refused even with no repeat in the graph, whereas a start
// step is demanded only once a repeat exists. That is why the first row passes without one.
TEST(RepeatValidation, FirstFailureMessages) {
  // Loops are compared by the steps they cover. Repeats b to a and c to b cover {a,b} and {b,c}:
  // they share b, yet neither contains the other, so they overlap. With c to a and b to b, {b}
  // lies inside {a,b,c}, which is nesting and allowed.
  const struct {
    const char* what;
    // A join inside the loop needs its inputs inside too. With x feeding j1 from outside, the loop
    // from a is refused, but the loop that begins at j1 is fine, as the outside input then merely
    // enters the loop.
    Graph g;
    // A count of zero fails only when the mode is number_of_times. Without a mode the count is not
    // checked, so the same zero passes.
    const char* expected;
  } rows[] = {
      {"no repeat edges, no start", graph({"a", "b"}, {"a>b"}), "ok"},
      {"duplicate step", graph({"a", "a"}, {}), "Duplicate step id 'a'."},
      {"edge to a missing step", graph({"a"}, {"a>zz"}), "Edge references a missing step."},
      {"both handles", with(kChain, {[] { auto e = repeat("r", "c", "a"); e["targetHandle"] = "repeat"; return e; }()}),
       "Repeat connection must use one repeat handle."},
      {"start missing", with(graph({"a", "b"}, {"a>b"}), {repeat("r", "b", "a")}), "Start step is missing."},
      {"simple loop", with(kChain, {repeat("r", "c", "a")}), "ok"},
      {"endpoint missing", with(kChain, {repeat("r", "c", "zz")}), "Repeat source or target is missing."},
      {"endpoint start", with(kChain, {repeat("r", "c", "start")}), "Repeat cannot connect to starting or ending points."},
      {"endpoint end", with(kChain, {repeat("r", "e1", "e1")}), "Repeat cannot connect to starting or ending points."},
      {"data a string", with(kChain, {repeat("r", "c", "a", "x")}), "Repeat configuration is invalid."},
      {"count zero", with(kChain, {repeat("r", "c", "a", parse(R"({"mode":"number_of_times","repeat_count":0})"))}),
       "Repeat count must be at least 1."},
      {"count zero until end", with(kChain, {repeat("r", "c", "a", parse(R"({"repeat_count":0})"))}), "ok"},
      {"two from one origin", with(kChain, {repeat("r1", "c", "a"), repeat("r2", "c", "b")}),
       "A step can only have one repeat."},
      {"self repeat", with(kChain, {repeat("r", "b", "b")}), "ok"},
      {"self repeat on a join", with(graph({"start", "j1", "e1"}, {"start>j1", "j1>e1"}), {repeat("r", "j1", "j1")}),
       "Only normal steps can repeat themselves."},
      {"branch to an end", with(graph({"start", "a", "b", "c", "e1"}, {"start>a", "a>b", "a>e1", "b>c"}), {repeat("r", "c", "a")}),
       "All branches from the repeat target must return to the repeat origin."},
      {"cycle avoiding the origin",
       with(graph({"start", "a", "b", "c", "d"}, {"start>a", "a>b", "b>d", "d>b", "a>c"}), {repeat("r", "c", "a")}),
       "All branches from the repeat target must return to the repeat origin."},
      {"branches rejoin", with(graph({"start", "a", "b", "c", "d"}, {"start>a", "a>b", "a>c", "b>d", "c>d"}), {repeat("r", "d", "a")}),
       "ok"},
      {"target unreachable", with(graph({"start", "a", "b"}, {"a>b"}), {repeat("r", "b", "a")}),
       "Repeat target must be reachable."},
      {"join fed from outside",
       with(graph({"start", "a", "x", "j1", "c"}, {"start>a", "start>x", "a>j1", "x>j1", "j1>c"}), {repeat("r", "c", "a")}),
       "A repeat loop cannot pass through a join unless all joined branches are inside the loop."},
      {"join as the target",
       with(graph({"start", "a", "x", "j1", "c"}, {"start>a", "start>x", "a>j1", "x>j1", "j1>c"}), {repeat("r", "c", "j1")}),
       "ok"},
      {"nested", with(kChain, {repeat("r1", "c", "a"), repeat("r2", "b", "b")}), "ok"},
      {"separate", with(graph({"start", "a", "b", "c", "d"}, {"start>a", "a>b", "b>c", "c>d"}), {repeat("r1", "b", "a"), repeat("r2", "d", "c")}),
       "ok"},
      {"partial overlap", with(kChain, {repeat("r1", "b", "a"), repeat("r2", "c", "b")}),
       "Repeat loops can be separate or nested, but not partially overlapping."},
  };
  for (const auto& r : rows) EXPECT_EQ(first_failure(r.g), r.expected) << r.what;
}

// The handle, not the direction of the edge, decides which end repeats, and both checking modes
// must agree on it.
TEST(RepeatValidation, TargetHandleMarksTheOrigin) {
  // Drawn into the repeat handle of c: c is the origin, the loop is walked from a.
  Json e = Json::object();
  e["id"] = "r";
  e["source"] = "a";
  e["target"] = "c";
  e["targetHandle"] = "repeat";
  EXPECT_EQ(first_failure(with(kChain, {e})), "ok");
  EXPECT_EQ(per_edge(with(kChain, {e})), "r: valid");
  e["source"] = "c";
  // Swapping the ends keeps the handle on the target, which turns the loop around.
  e["target"] = "a";  // now a is the origin: the walk from c runs into the end
  EXPECT_EQ(first_failure(with(kChain, {e})), "All branches from the repeat target must return to the repeat origin.");
}

TEST(RepeatValidation, TypeAloneMarksARepeatEdge) {
  // With the handle gone only the type is left, and the source is then taken as the origin. Were a
  // the origin instead, the walk from c would leave through e1 and fail.
  Json e = repeat("r", "c", "a");
  e.erase("sourceHandle");
  EXPECT_EQ(first_failure(with(kChain, {e})), "ok");
  EXPECT_EQ(per_edge(with(kChain, {e})), "r: valid");
}

// An edge gathers several reasons in a fixed order: reachability, joins, then overlap. Edges
// without an id get no entry, yet they still count when a step is checked for a second repeat.
TEST(RepeatValidation, PerEdgeReports) {
  const struct {
    const char* what;
    // In the unreachable graph r1 covers {a,j1,c} and r2 covers {j1,c,d}. Both miss the start and
    // overlap, but only r1 has the join complaint, since x feeds j1 from outside. For r2 the join
    // is the target, where outside inputs are allowed.
    Graph g;
    // A missing start is not reported in this mode, although the deployment check refuses the same
    // graph. Two edges with the id "r" share one entry, and a reason both of them produce is
    // listed once.
    const char* expected;
  } rows[] = {
      {"no repeat edges", kChain, ""},
      {"two from one origin", with(kChain, {repeat("r1", "c", "a"), repeat("r2", "c", "b")}),
       "r1: A step can only have one repeat.; r2: A step can only have one repeat."},
      {"partial overlap", with(kChain, {repeat("r1", "b", "a"), repeat("r2", "c", "b")}),
       "r1: Repeat loops can be separate or nested, but not partially overlapping.; "
       "r2: Repeat loops can be separate or nested, but not partially overlapping."},
      {"data is never read", with(kChain, {repeat("r", "c", "a", "x")}), "r: valid"},
      {"edge without id", with(kChain, {repeat("", "c", "start"), repeat("r", "b", "b")}), "r: valid"},
      {"id-less edge still counts for one repeat per step", with(kChain, {repeat("", "c", "a"), repeat("r", "c", "b")}),
       "r: A step can only have one repeat."},
      {"duplicate step hides everything but handles",
       [] {
         // The target zz does not exist, yet r1 is expected to be valid: with a duplicate step id
         // the endpoints are not looked at.
         auto g = with(kChain, {repeat("r1", "c", "zz")});
         g.nodes.push_back(step("a"));
         // Handles on both ends can be judged from the edge alone, so this reason survives the
         // duplicate step.
         auto both = repeat("r2", "c", "a");
         both["targetHandle"] = "repeat";
         g.edges.push_back(both);
         return g;
       }(),
       "r1: valid; r2: Repeat connection must use one repeat handle."},
      {"no start", with(graph({"a", "b"}, {"a>b"}), {repeat("r", "b", "a")}), "r: valid"},
      {"unreachable loop still joins and overlaps",
       with(graph({"start", "a", "x", "j1", "c", "d"}, {"a>j1", "x>j1", "j1>c", "c>d"}),
            {repeat("r1", "c", "a"), repeat("r2", "d", "j1")}),
       "r1: Repeat target must be reachable. | A repeat loop cannot pass through a join unless all joined branches "
       "are inside the loop. | Repeat loops can be separate or nested, but not partially overlapping.; "
       "r2: Repeat target must be reachable. | Repeat loops can be separate or nested, but not partially overlapping."},
      {"same id twice shares an entry", with(kChain, {repeat("r", "c", "start"), repeat("r", "e1", "a")}),
       "r: Repeat cannot connect to starting or ending points."},
      {"endpoint failure ends the work on the link", with(kChain, {repeat("r", "zz", "a")}),
       "r: Repeat source or target is missing."},
  };
  for (const auto& r : rows) EXPECT_EQ(per_edge(r.g), r.expected) << r.what;
}

TEST(RepeatValidation, EngineReadsTheKindsOfTypedNodes) {
  // The join must be recognised from a typed node here, not from the JSON type string the
  // deployment path sees. The expected message is the same as for the self repeat on a join above.
  auto g = with(graph({"start", "j1", "e1"}, {"start>j1", "j1>e1"}), {repeat("r", "j1", "j1")});
  Json nodes_json(g.nodes);
  Json edges_json(g.edges);
  auto nodes = read_nodes(nodes_json);
  auto edges = read_edges(edges_json);
  // Stops the test before either result is dereferenced if reading failed.
  ASSERT_TRUE(nodes && edges);
  EXPECT_EQ(outcome(repeat_validation::validate_for_engine(*nodes, *edges)), "Only normal steps can repeat themselves.");
}

// With both lists broken the node message wins. Once the node is repaired the edge message
// appears, and it names the absent source although the target "b" is not a step either, so reading
// comes before the graph checks.
TEST(RepeatValidation, DeploymentReportsReadingFailuresNodesFirst) {
  std::vector<Json> nodes{parse(R"({"type":"start"})")};
  std::vector<Json> edges{parse(R"({"target":"b"})")};
  EXPECT_EQ(outcome(repeat_validation::validate_for_deployment(nodes, edges)), "A step is missing an id.");
  nodes = {parse(R"({"id":"start","type":"start"})")};
  EXPECT_EQ(outcome(repeat_validation::validate_for_deployment(nodes, edges)), "An edge is missing a source step.");
}

// A walk that recursed once per step would need 200000 nested calls here, far more than a usual
// stack holds. Both modes are run because each has to walk the loop.
TEST(RepeatValidation, LongChainsDoNotExhaustTheStack) {
  Graph g;
  g.nodes.push_back(step("start"));
  const int n = 200000;
  for (int i = 0; i < n; ++i) g.nodes.push_back(step("n" + std::to_string(i)));
  g.edges.push_back(flow("start", "n0"));
  // Stops one short of n, as each edge also names the following step. The last one joins n199998
  // to n199999.
  for (int i = 0; i + 1 < n; ++i) g.edges.push_back(flow("n" + std::to_string(i), "n" + std::to_string(i + 1)));
  // Closes the loop from the last step to the first, so its scope is the whole chain apart from
  // the start.
  g.edges.push_back(repeat("r", "n" + std::to_string(n - 1), "n0"));
  EXPECT_EQ(first_failure(g), "ok");
  EXPECT_EQ(per_edge(g), "r: valid");
}

}  // namespace
}  // namespace corvane::experience::test
