/*
 * Builds experience plans from small graphs written as text and checks the refusal messages, the
 * division into branches, the links between joins and the branches they wait for, and the repeats
 * stored per step. A build goes from nodes and edges to a step graph without the repeat edges, and
 * the branches cover the part reachable from the start. The second half tests the check that a
 * repeat's branches return to its origin, by comparing it with a plain recursive walk on small
 * graphs. Large graphs then show that the check copes where that walk could not.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "diagnostics/log_capture.hpp"
#include "experience/engine_harness.hpp"
#include "experience/runtime_plan.hpp"

namespace corvane::experience {
namespace {

using test::graph;

// Reduces a build to one string, the error text or "ok", so that a table can hold the expected
// result of either kind.
std::string build_message(const test::Graph& g) {
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  return plan ? std::string("ok") : plan.error();
}

// Nodes are words, with an optional type after a colon as in "j:join". Edges are "a>b", and a
// repeat is written id=origin~target*count, so "r=b~a*0" repeats from b back to a zero times.
struct FailureCase {
  const char* nodes;
  const char* edges;
  const char* message;
};

// The structural rules apply to the reachable part. Two parallel edges into a count as two
// incoming edges, just as edges from different steps do, and only a join may have several. An end
// may not lead on to another step, and an end that exists but cannot be reached does not satisfy
// the need for one.
TEST(RuntimePlan, RefusesBrokenGraphsWithTheirMessages) {
  const FailureCase cases[] = {
      {"a end", "a>end", "Start node 'start' not found"},
      {"start a start end", "start>end", "Duplicate node id 'start'"},
      {"start end", "x>end", "Edge is missing source node 'x'"},
      {"start end", "start>y", "Edge is missing target node 'y'"},
      {"start a end", "start>a a>a a>end", "Cycle detected in reachable experience graph at node 'a'"},
      {"start a b end", "start>a a>b b>a b>end", "Cycle detected in reachable experience graph at node 'a'"},
      {"start a end", "start>end end>a", "End node 'end' cannot have outgoing edge to reachable node 'a'"},
      {"start a end", "start>a", "Experience must contain at least one reachable end step"},
      {"start a b c end", "start>a start>b a>c b>c c>end",
       "Reachable non-join node 'c' has multiple incoming edges; use a 'join' node to join branches"},
      {"start a end", "start>a start>a a>end",
       "Reachable non-join node 'a' has multiple incoming edges; use a 'join' node to join branches"},
      {"start a b end", "start>a a>b b>end r=b~a*0", "Repeat count must be at least 1."},
      {"start a b c end", "start>a a>b a>c b>end c>end r=b~a",
       "All branches from the repeat target must return to the repeat origin."},
  };
  for (const auto& c : cases) EXPECT_EQ(build_message(graph(c.nodes, c.edges)), c.message) << c.nodes << " | " << c.edges;
}

// The duration is checked only for power_on, so zero passes with power_off, and an unset duration
// is accepted. Repeat count and delay have different lower limits: a count of 0 is fine, a delay
// of 0 is not, and the delay is checked for power_off too.
TEST(RuntimePlan, ChecksShellyPlugStepsFirstEvenWhenUnreachable) {
  struct Case {
    ShellyPlugAction mode;
    std::optional<std::uint32_t> duration;
    std::uint32_t repeat_count;
    std::uint32_t repeat_delay;
    const char* message;
  };
  const Case cases[] = {
      {ShellyPlugAction::power_on, 0, 3, 10, "Shelly Plug step 'p': duration must be between 1 and 9999 seconds when set"},
      {ShellyPlugAction::power_on, 10000, 3, 10, "Shelly Plug step 'p': duration must be between 1 and 9999 seconds when set"},
      {ShellyPlugAction::power_off, 0, 3, 10, "ok"},
      {ShellyPlugAction::power_on, std::nullopt, 0, 10, "ok"},
      {ShellyPlugAction::power_on, 5, 10000, 10, "Shelly Plug step 'p': repeat count must be between 0 and 9999"},
      {ShellyPlugAction::power_off, 5, 3, 0, "Shelly Plug step 'p': repeat delay must be between 1 and 9999 seconds"},
  };
  for (const auto& c : cases) {
    // The graph itself is valid and the plug step is added without edges. A message can thus come
    // only from checking the step's own settings, reachable or not.
    auto g = graph("start end", "start>end");
    NodeType::ShellyPlug plug;
    plug.mode = c.mode;
    plug.duration = c.duration;
    plug.repeat_count = c.repeat_count;
    plug.repeat_delay = c.repeat_delay;
    g.nodes.push_back(Node{"p", NodeType{plug}});
    EXPECT_EQ(build_message(g), c.message);
  }
  // Before the start check too.
  auto g = graph("a end", "a>end");
  // This graph has no start step, which alone would give the start message. Seeing the delay
  // message instead shows that the plug settings are checked first.
  NodeType::ShellyPlug plug;
  plug.repeat_delay = 0;
  g.nodes.push_back(Node{"p", NodeType{plug}});
  EXPECT_EQ(build_message(g), "Shelly Plug step 'p': repeat delay must be between 1 and 9999 seconds");
}

// Branches in index order, each as its list of step ids, so position i in the result is branch i.
std::vector<std::vector<std::string>> step_lists(const ExperienceEngine& plan) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : plan.branches) out.push_back(b.step_ids);
  return out;
}

TEST(RuntimePlan, NumbersBranchesInSuccessorOrder) {
  // Steps are numbered in the order written: start 0, A 1, B 2, C 3, end1 4, end2 5. The expected
  // successor lists below rely on this.
  auto plan = ExperienceEngine::build(graph("start A B C end1 end2", "start>A A>B A>C B>end1 C>end2").nodes,
                                      graph("start A B C end1 end2", "start>A A>B A>C B>end1 C>end2").edges);
  ASSERT_TRUE(plan) << plan.error();
  using L = std::vector<std::vector<std::string>>;
  // The last edge added comes first among the successors of A, so C opens branch 1 and B branch 2.
  // Code that depends on branch numbers depends on this reversed order.
  EXPECT_EQ(step_lists(*plan), (L{{"start", "A"}, {"C", "end2"}, {"B", "end1"}}));
  EXPECT_EQ(plan->successors(*plan->find_step("A")), (std::vector<StepIndex>{3, 2}));
  EXPECT_TRUE(plan->join_dependencies.empty());
  EXPECT_EQ(plan->branch_by_step.at("end1"), 2u);
}

// The join is listed at the end of the branch that runs into it and at the head of its own, but it
// is owned by just one of them, its own. So branch_by_step gives 1 for J and 0 for X.
TEST(RuntimePlan, AJoinEndsTheBranchesRunningIntoItAndStartsItsOwn) {
  auto g = graph("start X J:join Y E:end", "start>X X>J J>Y Y>E");
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  using L = std::vector<std::vector<std::string>>;
  EXPECT_EQ(step_lists(*plan), (L{{"start", "X", "J"}, {"J", "Y", "E"}}));
  EXPECT_EQ(plan->branch_by_step.at("J"), 1u);
  EXPECT_EQ(plan->branch_by_step.at("X"), 0u);
  EXPECT_EQ(plan->join_branch_by_step.at("J"), 1u);
  // The two maps are inverses: join branch 1 waits for branch 0, and branch 0 names join branch 1
  // as depending on it.
  EXPECT_EQ(plan->join_dependencies.at(1), (std::set<BranchIndex>{0}));
  EXPECT_EQ(plan->dependent_joins.at(0), (std::vector<BranchIndex>{1}));
}

// The start splits, so branch 0 ends there. Its edge straight into j opens no branch in between,
// which makes branch 0 itself a dependency of the join, next to branch 2 that runs through a.
TEST(RuntimePlan, ASplitStraightIntoAJoinIsOneOfItsDependencies) {
  auto g = graph("start a j:join end", "start>a start>j a>j j>end");
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  using L = std::vector<std::vector<std::string>>;
  // The edge to j was added last and is followed first, so j gets branch 1 and a gets 2. Only the
  // branch through a lists j at its end.
  EXPECT_EQ(step_lists(*plan), (L{{"start"}, {"j", "end"}, {"a", "j"}}));
  EXPECT_EQ(plan->join_dependencies.at(1), (std::set<BranchIndex>{0, 2}));
  EXPECT_EQ(plan->dependent_joins.at(0), (std::vector<BranchIndex>{1}));
  EXPECT_EQ(plan->dependent_joins.at(2), (std::vector<BranchIndex>{1}));
}

// Two edges out of a count as a split, so branch 0 stops at a without listing j, unlike the single
// edge case above. The join branch is still created once.
TEST(RuntimePlan, ParallelEdgesToAJoinSplitOnceAndCountOnce) {
  auto g = graph("start a j:join end", "start>a a>j a>j j>end");
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  using L = std::vector<std::vector<std::string>>;
  EXPECT_EQ(step_lists(*plan), (L{{"start", "a"}, {"j", "end"}}));
  EXPECT_EQ(plan->join_dependencies.at(1), (std::set<BranchIndex>{0}));
  // This list is a vector and would show a repeated entry, which the set in the line above cannot.
  EXPECT_EQ(plan->dependent_joins.at(0), (std::vector<BranchIndex>{1}));
}

TEST(RuntimePlan, UnreachableStepsStayInThePlanOutsideEveryBranch) {
  // u1..u3 circle, have two incoming edges and an end with an outgoing edge: none of it counts.
  auto g = graph("start a end u1 u2 u3 uend:end", "start>a a>end u1>u2 u2>u1 u3>u1 uend>u2");
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  // The unreachable steps keep their indices and can be looked up by id, so finding a step does
  // not mean that a branch owns it. Callers have to allow for an empty owner.
  EXPECT_EQ(plan->graph.step_count(), 7u);
  EXPECT_TRUE(plan->find_step("u3"));
  EXPECT_FALSE(plan->branch_owning("u1"));
  EXPECT_EQ(plan->branches.size(), 1u);
}

// A repeat can be marked by its type alone or by a handle on either end, and in each form it is
// stored under its origin step.
TEST(RuntimePlan, RepeatEdgesRunByTheirHandleAndNeverJoinTheStepGraph) {
  auto g = graph("start a b c end", "start>a a>b b>c c>end");
  Edge by_type;
  by_type.id = "r";
  by_type.type = "repeat";
  by_type.source = "c";
  by_type.target = "a";
  g.edges.push_back(by_type);
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  const auto c = *plan->find_step("c");
  ASSERT_TRUE(plan->repeat_of(c));
  EXPECT_EQ(plan->repeat_of(c)->target, *plan->find_step("a"));
  // An edge without configuration repeats until the experience ends, with a count of 1.
  EXPECT_EQ(plan->repeat_of(c)->mode, RepeatMode::until_experience_ends);
  EXPECT_EQ(plan->repeat_of(c)->repeat_count, 1u);
  // The scope holds a, b and c, including both the origin and the target. The start and the end
  // lie outside it.
  EXPECT_EQ(plan->repeat_of(c)->scope.size(), 3u);
  // Four normal edges remain. If the repeat were a fifth one, it would close a cycle and the build
  // would be refused.
  EXPECT_EQ(plan->graph.edge_count(), 4u);

  // targetHandle "repeat": origin is the edge's target.
  g.edges.back() = Edge{};
  // The fresh edge has lost its type, so the target handle is now the only thing that marks it as
  // a repeat.
  g.edges.back().id = "r";
  g.edges.back().source = "a";
  g.edges.back().target = "c";
  g.edges.back().targetHandle = "repeat";
  plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  // The index c was taken from the earlier plan. It still fits because the nodes are the same and
  // in the same order.
  EXPECT_TRUE(plan->repeat_of(c));

  // A self repeat has a scope of its one step.
  auto self = graph("start a end", "start>a a>end r=a~a*2");
  plan = ExperienceEngine::build(self.nodes, self.edges);
  ASSERT_TRUE(plan) << plan.error();
  const auto* loop = plan->repeat_of(*plan->find_step("a"));
  // repeat_of gives a pointer that is null for a step without a repeat, so this has to hold before
  // the fields are read.
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->scope, (std::unordered_set<StepIndex>{*plan->find_step("a")}));
  EXPECT_EQ(loop->repeat_count, 2u);
}

TEST(RuntimePlan, LogsTheBuild) {
  // Has to exist before the build, or the record would not be caught.
  diagnostics::LogCapture capture;
  auto g = graph("start a j:join end lone", "start>a start>j a>j j>end");
  ASSERT_TRUE(ExperienceEngine::build(g.nodes, g.edges));
  auto records = capture.with_event("experience_engine.new");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Experience engine built");
  const Json& fields = records[0].kv();
  // The five nodes include "lone", which no edge reaches. The three branches are start, the join
  // with the end, and a running into the join. The node count is logged as text, while the branch
  // counts are numbers.
  EXPECT_EQ(fields["node_count"], "5");
  EXPECT_EQ(fields["branch_count"], 3);
  EXPECT_EQ(fields["join_branch_count"], 1);
}

// --- the repeat-return check against the walk taken literally ------------------------------------

bool literal_walk(const StepGraph& g, StepIndex origin, StepIndex s, std::vector<StepIndex>& path,
                  std::unordered_set<StepIndex>& scope, std::uint64_t& visits) {
  // Counts calls rather than distinct steps, so a step reached along two paths counts twice. The
  // growth test relies on that.
  ++visits;
  // Must come before the other tests. The origin may have no successors or lie on a cycle, and
  // reaching it is success either way.
  if (s == origin) return true;
  // The step is already on the current path, so this path circles without meeting the origin.
  if (std::find(path.begin(), path.end(), s) != path.end()) return false;
  scope.insert(s);
  auto next = g.successors(s);
  // A dead end that is not the origin means that one branch does not return.
  if (next.empty()) return false;
  path.push_back(s);
  for (StepIndex t : next)
    if (!literal_walk(g, origin, t, path, scope, visits)) return false;
  // Takes the step off again so that another arm may pass through it. In a diamond both arms reach
  // the same closing step, and without this the second would look like a cycle. After a failure
  // the path is left as it is, since the whole walk is given up.
  path.pop_back();
  return true;
}

std::optional<std::unordered_set<StepIndex>> literal_check(const StepGraph& g, StepIndex origin, StepIndex target,
                                                           std::uint64_t& visits) {
  // The walk returns before inserting the origin, so it is put in here. For a self repeat it is
  // the whole scope, and no successors are looked at.
  std::unordered_set<StepIndex> scope{origin};
  if (origin == target) return scope;
  std::vector<StepIndex> path;
  if (!literal_walk(g, origin, target, path, scope, visits)) return std::nullopt;
  return scope;
}

// Steps are added in order, so step "n3" has index 3 and the pairs in the tables can name steps by
// number.
StepGraph graph_of(std::size_t n, const std::vector<std::pair<StepIndex, StepIndex>>& edges) {
  StepGraph g;
  for (std::size_t i = 0; i < n; ++i) g.add_step(Node{"n" + std::to_string(i), NodeType{NodeType::Switch{}}});
  for (auto [a, b] : edges) g.add_edge(a, b);
  return g;
}

// Tries each pair of origin and target, including equal ones. A graph of 5 steps gives 25
// comparisons.
void expect_same_answers(const StepGraph& g) {
  for (StepIndex o = 0; o < g.step_count(); ++o)
    for (StepIndex t = 0; t < g.step_count(); ++t) {
      std::uint64_t visits = 0;
      auto expected = literal_check(g, o, t, visits);
      auto got = check_repeat_returns(g, o, t);
      // Both must agree on success before either value is read. A fatal failure ends this helper,
      // not the test that called it.
      ASSERT_EQ(got.has_value(), expected.has_value()) << "origin " << o << " target " << t;
      if (expected) { EXPECT_EQ(*got, *expected) << "origin " << o << " target " << t; }
      else { EXPECT_EQ(got.error(), "All branches from the repeat target must return to the repeat origin."); }
    }
}

TEST(PlanRepeatReturnCheck, AgreesWithTheLiteralWalkOnSmallGraphs) {
  using E = std::vector<std::pair<StepIndex, StepIndex>>;
  // The number of steps, then the edges as index pairs.
  const std::vector<std::pair<std::size_t, E>> table = {
      {3, {{0, 1}, {1, 2}}},                                  // chain
      {4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}},                  // diamond
      {4, {{0, 1}, {0, 2}, {1, 3}}},                          // one arm a dead end
      {3, {{0, 1}, {1, 0}, {1, 2}}},                          // cycle
      {4, {{0, 1}, {1, 2}, {2, 1}, {2, 3}}},                  // inner cycle
      {3, {{0, 1}, {0, 1}, {1, 2}}},                          // parallel edges
      {5, {{0, 1}, {1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 0}}},  // diamond back to the start
      {2, {{0, 0}, {0, 1}}},                                  // self edge
  };
  for (const auto& [n, edges] : table) expect_same_answers(graph_of(n, edges));
}

TEST(PlanRepeatReturnCheck, AgreesWithTheLiteralWalkOnRandomGraphs) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // can be repeated.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    // Between 2 and 7 steps with 0 to 2n edges, at most 14. The graphs stay small because the
    // literal walk can grow exponentially. Self edges and parallel edges turn up as well, since
    // both ends are drawn freely.
    const std::size_t n = 2 + rng() % 6;
    std::vector<std::pair<StepIndex, StepIndex>> edges;
    const std::size_t m = rng() % (2 * n + 1);
    for (std::size_t i = 0; i < m; ++i)
      edges.emplace_back(static_cast<StepIndex>(rng() % n), static_cast<StepIndex>(rng() % n));
    expect_same_answers(graph_of(n, edges));
  }
}

// A chain of diamonds: the literal walk visits 2^depth paths.
StepGraph diamonds(std::size_t depth) {
  StepGraph g;
  auto add = [&](std::string id) { return g.add_step(Node{std::move(id), NodeType{NodeType::Switch{}}}); };
  // The order matters: the origin must get index 0 and the target index 1, because the test passes
  // those numbers. Each diamond then adds three steps, so a graph of depth d has 3d + 2.
  const StepIndex origin = add("origin");
  StepIndex at = add("target");
  for (std::size_t i = 0; i < depth; ++i) {
    const StepIndex a = add("a" + std::to_string(i));
    const StepIndex b = add("b" + std::to_string(i));
    const StepIndex j = add("j" + std::to_string(i));
    g.add_edge(at, a);
    g.add_edge(at, b);
    g.add_edge(a, j);
    g.add_edge(b, j);
    // The closing step of one diamond is the split of the next, which is what doubles the number
    // of paths.
    at = j;
  }
  // The last closing step leads to the origin, so each path returns. With depth 0 the target leads
  // there directly.
  g.add_edge(at, origin);
  return g;
}

TEST(PlanRepeatReturnCheck, GrowsLinearlyWithNestedSplitsAndJoins) {
  {
    // The literal walk doubles its work with each diamond; the check does not.
    auto g = diamonds(12);
    std::uint64_t visits = 0;
    auto expected = literal_check(g, 0, 1, visits);
    ASSERT_TRUE(expected);
    // Shows that the literal walk really did the repeated work. With 12 diamonds it makes 5 * 4096
    // - 3 = 20477 calls for only 38 steps.
    EXPECT_GT(visits, 1u << 12);
    EXPECT_EQ(*check_repeat_returns(g, 0, 1), *expected);
  }
  // At this depth the literal walk could not finish, so only the scope size is compared. The loop
  // covers the whole graph, 60002 steps.
  auto g = diamonds(20000);
  auto scope = check_repeat_returns(g, 0, 1);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->size(), g.step_count());
}

// Goes through the full build, so the cycle, incoming edge, branch and repeat checks all have to
// cope with 400 splits in a row.
TEST(RuntimePlan, BuildsALoopAroundManyNestedJoins) {
  // start > r > (d > a,b > j)* > x > end, repeating x back to r.
  std::string nodes = "start r x end";
  std::string edges = "start>r";
  std::string at = "r";
  const int depth = 400;
  for (int i = 0; i < depth; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i), j = "j" + std::to_string(i);
    // Only the closing step is declared a join. It has two incoming edges, which an ordinary step
    // is not allowed.
    nodes += " " + a + " " + b + " " + j + ":join";
    edges += " " + at + ">" + a + " " + at + ">" + b + " " + a + ">" + j + " " + b + ">" + j;
    at = j;
  }
  edges += " " + at + ">x x>end loop=x~r*2";
  auto g = graph(nodes, edges);
  auto plan = ExperienceEngine::build(g.nodes, g.edges);
  ASSERT_TRUE(plan) << plan.error();
  const auto* loop = plan->repeat_of(*plan->find_step("x"));
  ASSERT_TRUE(loop);
  // Three steps per diamond plus r and x make 1202. The start and the end are outside the loop.
  EXPECT_EQ(loop->scope.size(), static_cast<std::size_t>(3 * depth + 2));
  EXPECT_EQ(plan->join_branch_count(), static_cast<std::size_t>(depth));
}

}  // namespace
}  // namespace corvane::experience
