/*
 * Runs small step graphs through the engine to their end and compares what each run leaves behind
 * with exact expected text. A table of cases covers chains, splits, joins, loops and unreachable
 * steps. For each case one loop builds the graph, starts it, then checks the runtime events, the
 * executed steps, the closing cleanup and the leftover counts. A second test reads the captured
 * log to see how a loop brings back a join that had already completed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/log_capture.hpp"
#include "experience/engine_harness.hpp"

namespace corvane::experience {
namespace {

using namespace std::chrono_literals;
using test::EngineRun;
using test::graph;
using test::Lines;
using test::joined;
using test::end_reason;
using test::executed;
using test::finish_lines;

// Compared as a whole list, so a missing, extra or reordered closing line fails the case.
const Lines kFinish = {"camera cleanup", "tracking cleanup", "power off (workflow_stop):", "unlock", "workflow-stopped",
                       "reload rooms"};

// Graphs that run to their end by themselves: the runtime events and the steps executed.
struct RunCase {
  // Added to each failure message, since all cases share one test body.
  const char* name;
  const char* nodes;
  // "a>b" is an edge; "r=b~a*2" is a loop with id r that goes from b back to a twice, so a and b
  // run three times in all.
  const char* edges;
  // "+a" and "-a" mark a step's start and finish; start, join and end steps show up only in the
  // executed steps. "repeat r 1 [r:1]" gives the firings left, then the counters: in the nested
  // case "[in:2 out:0]" shows the outer loop refilling the inner one.
  const char* events;
  const char* steps;
};

TEST(EngineRun, RunsGraphsToTheirEnd) {
  const RunCase cases[] = {
      {"chain", "start a b end", "start>a a>b b>end", "+a | -a | +b | -b", "start | a | b | end"},
      // The first end reached stops the run; the other branch had already run its end step.
      {"split to two ends", "start a b end1 end2", "start>a start>b a>end1 b>end2", "+b | +a | -b | -a",
       "start | b | a | end2 | end1"},
      {"branch completes, other ends", "start a b end", "start>a start>b a>end", "+b | +a | -b | -a",
       "start | b | a | end"},
      {"all-join diamond", "start a b j:join end", "start>a start>b a>j b>j j>end", "+b | +a | -b | -a",
       "start | b | a | j | end"},
      {"any-join diamond", "start a b j:any end", "start>a start>b a>j b>j j>end", "+b | +a | -b | -a",
       "start | b | a | j | end"},
      {"join right after split", "start a j:join end", "start>a start>j a>j j>end", "+a | -a", "start | a | j | end"},
      {"join in a chain", "start x j:join y end", "start>x x>j j>y y>end", "+x | -x | +y | -y",
       "start | x | j | y | end"},
      {"unreachable steps and cycles", "start a end u1 u2 u3", "start>a a>end u1>u2 u2>u1 u3>u1", "+a | -a",
       "start | a | end"},
      {"self repeat", "start a end", "start>a a>end r=a~a*2", "+a | -a | repeat r 1 [r:1] | +a | -a | repeat r 0 [r:0] | +a | -a",
       "start | a | a | a | end"},
      {"counted loop", "start a b end", "start>a a>b b>end r=b~a*2",
       "+a | -a | +b | -b | repeat r 1 [r:1] | +a | -a | +b | -b | repeat r 0 [r:0] | +a | -a | +b | -b",
       "start | a | b | a | b | a | b | end"},
      {"nested loops", "start a b c end", "start>a a>b b>c c>end in=b~b*2 out=c~a*1",
       "+a | -a | +b | -b | repeat in 1 [in:1] | +b | -b | repeat in 0 [in:0] | +b | -b | +c | -c | "
       "repeat out 0 [in:2 out:0] | +a | -a | +b | -b | repeat in 1 [in:1] | +b | -b | repeat in 0 [in:0] | +b | -b | "
       "+c | -c",
       "start | a | b | b | b | c | a | b | b | b | c | end"},
      {"loop through a join", "start a x y j:join b end", "start>a a>x a>y x>j y>j j>b b>end r=b~a*1",
       "+a | -a | +y | +x | -y | -x | +b | -b | repeat r 0 [r:0] | +a | -a | +y | +x | -y | -x | +b | -b",
       "start | a | y | x | j | b | a | y | x | j | b | end"},
      {"loop without an id fires silently", "start a end", "start>a a>end a~a*2", "+a | -a | +a | -a | +a | -a",
       "start | a | a | a | end"},
      {"a hint whose steps are completed announces nothing", "start t:timer0 h:hint(t) g:hint(t,u) end u",
       "start>t t>h h>g g>end", "+t | -t | +g | -g", "start | t | h | g | end"},
  };
  for (const auto& c : cases) {
    diagnostics::LogCapture capture;
    EngineRun run;
    // No step is held here, so the run is already over when this returns.
    run.start(graph(c.nodes, c.edges));
    EXPECT_TRUE(run.done()) << c.name;
    EXPECT_EQ(joined(run.take_events()), c.events) << c.name;
    EXPECT_EQ(joined(executed(*run.trace)), c.steps) << c.name;
    EXPECT_EQ(finish_lines(*run.trace), kFinish) << c.name;
    // Holds for every case, even where two branches each reach an end step.
    EXPECT_EQ(end_reason(capture), "branches_completed") << c.name;
    EXPECT_EQ(run.tracker->alive.load(), 0u) << c.name;
    EXPECT_EQ(run.host->sleep_guards, 0) << c.name;
  }
}

TEST(EngineRun, ALoopThroughAJoinRestartsTheCompletedJoinBranch) {
  diagnostics::LogCapture capture;
  EngineRun run;
  run.start(graph("start a x y j:join b end", "start>a a>x a>y x>j y>j j>b b>end r=b~a*1"));
  ASSERT_TRUE(run.done());
  std::vector<std::string> previous;
  for (const auto& r : capture.with_event("experience_engine.ensure_join_waiting"))
    if (r.message == "Restarting join branch after repeat reset") previous.push_back(r.kv()["previous_status"]);
  // Exactly one restart is expected: the loop fires once, and the join's first pass is not a
  // restart.
  EXPECT_EQ(previous, (std::vector<std::string>{"Completed"}));
  auto cleared = capture.with_event("experience_engine.reset_repeat_scope");
  // Must stop the test on failure, because the next checks index the first record.
  ASSERT_EQ(cleared.size(), 1u);
  // The scope is the loop body from a to b; start and end lie outside it.
  EXPECT_EQ(cleared[0].kv()["node_count"], 5);
  EXPECT_EQ(cleared[0].kv()["cleared_count"], 5);  // a, x, y, j and b had all been marked
}

}  // namespace
}  // namespace corvane::experience
