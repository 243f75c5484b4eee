/*
 * Turns a list of nodes and edges into a checked ExperienceEngine, or into one failure message.
 * The build loads the nodes and ordinary edges into the step graph, keeps repeat edges apart as
 * loops, rejects graphs that cannot be cut, then cuts the part reachable from "start" into
 * branches and indexes them. Order matters: the cutting loops end only because cycles were ruled
 * out first, and the indexes are filled from the finished branch list. Lookups by step id and
 * branch number then read those maps, giving nullopt or nullptr for a miss.
 */
#include "experience/runtime_plan.hpp"

#include <deque>
#include <variant>

#include "diagnostics/log.hpp"
#include "experience/repeat_validation.hpp"
#include "foundation/json.hpp"

namespace corvane::experience {

// The returned index is the step's position in the vector; no step is removed here, so it stays
// valid as more are added.
StepIndex StepGraph::add_step(Node node) {
  steps_.push_back(Step{std::move(node), kNoIndex, kNoIndex});
  return static_cast<StepIndex>(steps_.size() - 1);
}

// Both indices must come from add_step, as they are used unchecked. Parallel edges are kept as
// separate entries.
void StepGraph::add_edge(StepIndex source, StepIndex target) {
  const auto e = static_cast<std::uint32_t>(edges_.size());
  // The entry copies the old list heads before the next two lines overwrite them; the other order
  // would make the edge link to itself. With A->B as edge 0 and A->C as edge 1, A's list starts at
  // 1 and leads to 0, so C is visited before B.
  edges_.push_back(EdgeEntry{source, target, steps_[source].first_out, steps_[target].first_in});
  steps_[source].first_out = e;
  steps_[target].first_in = e;
}

std::vector<StepIndex> StepGraph::successors(StepIndex i) const {
  std::vector<StepIndex> out;
  for_each_successor(i, [&](StepIndex s) { out.push_back(s); });
  return out;
}

// Follows at most two links, so the cost does not grow with the fan-out. Two parallel edges to one
// target count as 2.
std::size_t StepGraph::successor_count_capped(StepIndex i) const {
  const auto first = steps_[i].first_out;
  if (first == kNoIndex) return 0;
  return edges_[first].next_out == kNoIndex ? 1 : 2;
}

std::optional<StepIndex> ExperienceEngine::find_step(std::string_view id) const {
  auto it = step_index_by_id.find(std::string(id));
  if (it == step_index_by_id.end()) return std::nullopt;
  return it->second;
}

namespace {
template <class Map>
std::optional<BranchIndex> lookup(const Map& map, std::string_view id) {
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<BranchIndex> ExperienceEngine::branch_starting_at(std::string_view id) const {
  return lookup(branch_by_initial_step, id);
}
std::optional<BranchIndex> ExperienceEngine::branch_owning(std::string_view id) const { return lookup(branch_by_step, id); }
std::optional<BranchIndex> ExperienceEngine::join_branch_of(std::string_view id) const {
  return lookup(join_branch_by_step, id);
}

// Points into the plan's own map, so it lives as long as the plan does. A branch that feeds no
// join has no entry and gives nullptr.
const std::vector<BranchIndex>* ExperienceEngine::dependent_joins_of(BranchIndex b) const {
  auto it = dependent_joins.find(b);
  return it == dependent_joins.end() ? nullptr : &it->second;
}

// index_branches makes an entry for each join branch, even one that nothing feeds, so in a built
// plan nullptr means that b is not a join branch.
const std::set<BranchIndex>* ExperienceEngine::join_dependencies_of(BranchIndex b) const {
  auto it = join_dependencies.find(b);
  return it == join_dependencies.end() ? nullptr : &it->second;
}

const RepeatEdge* ExperienceEngine::repeat_of(StepIndex origin) const {
  auto it = repeats.find(origin);
  return it == repeats.end() ? nullptr : &it->second;
}

bool ExperienceEngine::is_join_step(StepIndex i) const { return step_kind_of(graph.node(i).kind) == StepKind::join; }
bool ExperienceEngine::is_end_step(StepIndex i) const { return step_kind_of(graph.node(i).kind) == StepKind::end; }

// Walks depth-first from the target, treating the origin as the end of a path. With t->a, t->b,
// a->o and b->o, origin o and target t, the scope is {o, t, a, b}; if b had no outgoing edge, the
// whole check would fail.
std::expected<std::unordered_set<StepIndex>, std::string> check_repeat_returns(const StepGraph& graph,
                                                                               StepIndex origin, StepIndex target) {
  std::unordered_set<StepIndex> scope{origin};
  // A step that repeats itself has only itself in scope, and its outgoing edges are not looked at.
  if (origin == target) return scope;
  const auto fail = [] {
    return std::unexpected(std::string("All branches from the repeat target must return to the repeat origin."));
  };
  enum : std::uint8_t { on_path = 1, returned = 2 };
  std::unordered_map<StepIndex, std::uint8_t> marks;
  struct Frame {
    StepIndex step;
    std::uint32_t next_edge;
  };
  std::vector<Frame> stack;
  // False when the path through `s` fails; pushes a frame when its successors are to be walked.
  auto enter = [&](StepIndex s) {
    if (s == origin) return true;
    auto [it, fresh] = marks.try_emplace(s, on_path);
    // A step met again while still on the path closes a cycle that bypasses the origin, so it
    // fails; one already marked returned is accepted without a second walk.
    if (!fresh) return it->second == returned;
    scope.insert(s);
    const auto first = graph.step(s).first_out;
    // A dead end is a path that cannot come back to the origin.
    if (first == kNoIndex) return false;
    stack.push_back(Frame{s, first});
    return true;
  };
  if (!enter(target)) return fail();
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_edge == kNoIndex) {
      // Set only once all outgoing edges have been followed, which is what lets later paths trust
      // the mark.
      marks[top.step] = returned;
      stack.pop_back();
      continue;
    }
    const auto& e = graph.edge(top.next_edge);
    // Must advance before enter is called: enter may push a frame, and the vector's growth would
    // leave `top` dangling.
    top.next_edge = e.next_out;
    if (!enter(e.target)) return fail();
  }
  return scope;
}

namespace {

using Build = std::expected<void, std::string>;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The duration is checked only for power_on and only when set. The repeat delay is checked even
// with a repeat count of 0, so a delay of 0 fails there too.
Build check_shelly_plugs(std::span<const Node> nodes) {
  for (const auto& node : nodes) {
    const auto* plug = std::get_if<NodeType::ShellyPlug>(&node.kind.value);
    if (!plug) continue;
    const std::string prefix = "Shelly Plug step '" + node.id + "': ";
    if (plug->mode == ShellyPlugAction::power_on && plug->duration && (*plug->duration < 1 || *plug->duration > 9999))
      return failure(prefix + "duration must be between 1 and 9999 seconds when set");
    if (plug->repeat_count > 9999) return failure(prefix + "repeat count must be between 0 and 9999");
    if (plug->repeat_delay < 1 || plug->repeat_delay > 9999)
      return failure(prefix + "repeat delay must be between 1 and 9999 seconds");
  }
  return {};
}

// Needs all ordinary edges in the graph already, since the return check walks them. The repeat
// edges themselves stay out of it.
Build add_repeat_edges(ExperienceEngine& plan, std::span<const Edge> edges) {
  for (const auto& edge : edges) {
    if (!is_repeat_edge(edge)) continue;
    if (edge.sourceHandle == "repeat" && edge.targetHandle == "repeat")
      return failure("Repeat connection must use one repeat handle.");
    // The end holding the "repeat" handle is the origin, whichever way the edge was drawn. An edge
    // from a to b with targetHandle "repeat" gives origin b and target a.
    const bool reversed = edge.targetHandle == "repeat";
    const std::string& origin_id = reversed ? edge.target : edge.source;
    const std::string& target_id = reversed ? edge.source : edge.target;
    auto origin = plan.find_step(origin_id);
    if (!origin) return failure("Repeat origin step '" + origin_id + "' is missing");
    auto target = plan.find_step(target_id);
    if (!target) return failure("Repeat target step '" + target_id + "' is missing");
    auto data = read_repeat_edge_data(edge);
    if (!data) return failure("Repeat configuration is invalid.");
    // A count of 0 is refused only in the mode that uses a number of times.
    if (data->mode == RepeatMode::number_of_times && data->repeat_count == 0)
      return failure("Repeat count must be at least 1.");
    auto scope = check_repeat_returns(plan.graph, *origin, *target);
    if (!scope) return failure(std::move(scope.error()));
    RepeatEdge loop{edge.id, data->mode, data->repeat_count, *target, std::move(*scope)};
    // Loops are keyed by origin, so a second repeat from the same step fails to insert; several
    // origins may share one target.
    if (!plan.repeats.emplace(*origin, std::move(loop)).second) return failure("A step can only have one repeat.");
  }
  return {};
}

// Breadth-first marking, one flag per step index; `start` must be a valid index.
std::vector<char> reachable_from(const StepGraph& graph, StepIndex start) {
  std::vector<char> marked(graph.step_count(), 0);
  std::deque<StepIndex> queue{start};
  while (!queue.empty()) {
    const StepIndex s = queue.front();
    queue.pop_front();
    // Steps are marked when taken out, not when queued, so one with two predecessors can be queued
    // twice; the second copy is dropped here.
    if (marked[s]) continue;
    marked[s] = 1;
    graph.for_each_successor(s, [&](StepIndex next) {
      if (!marked[next]) queue.push_back(next);
    });
  }
  return marked;
}

// Depth-first with an explicit stack: a chain may be as long as the graph.
Build detect_cycle(const StepGraph& graph, const std::vector<char>& reachable) {
  // Meeting an on_path step means an edge leads back into the current chain, hence a cycle.
  // Meeting a finished one is just two paths coming together, as in a->b, a->c, b->d, c->d, where
  // d is walked once.
  enum : std::uint8_t { unseen, on_path, finished };
  std::vector<std::uint8_t> mark(graph.step_count(), unseen);
  struct Frame {
    StepIndex step;
    std::uint32_t next_edge;
  };
  std::vector<Frame> stack;
  for (StepIndex root = 0; root < graph.step_count(); ++root) {
    // Unreachable steps are skipped, so a cycle among them does not stop the build.
    if (!reachable[root] || mark[root] != unseen) continue;
    mark[root] = on_path;
    stack.push_back(Frame{root, graph.step(root).first_out});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_edge == kNoIndex) {
        mark[top.step] = finished;
        stack.pop_back();
        continue;
      }
      const auto& e = graph.edge(top.next_edge);
      // Advanced before the push below, which may move the frames and invalidate `top`.
      top.next_edge = e.next_out;
      const StepIndex s = e.target;
      if (!reachable[s] || mark[s] == finished) continue;
      if (mark[s] == on_path)
        return failure("Cycle detected in reachable experience graph at node '" + graph.node(s).id + "'");
      mark[s] = on_path;
      stack.push_back(Frame{s, graph.step(s).first_out});
    }
  }
  return {};
}

// Judges only the reachable part: an end step must lead nowhere, at least one end must exist, and
// only joins may have several ways in. The last rule is what keeps a non-join step from landing in
// two branches.
Build check_ends_and_joins(const ExperienceEngine& plan, const std::vector<char>& reachable) {
  const auto& graph = plan.graph;
  bool any_end = false;
  for (StepIndex s = 0; s < graph.step_count(); ++s) {
    if (!reachable[s] || !plan.is_end_step(s)) continue;
    any_end = true;
    std::optional<StepIndex> offending;
    graph.for_each_successor(s, [&](StepIndex t) {
      if (reachable[t] && !offending) offending = t;
    });
    if (offending)
      return failure("End node '" + graph.node(s).id + "' cannot have outgoing edge to reachable node '" +
                     graph.node(*offending).id + "'");
  }
  if (!any_end) return failure("Experience must contain at least one reachable end step");
  for (StepIndex s = 0; s < graph.step_count(); ++s) {
    if (!reachable[s] || plan.is_join_step(s)) continue;
    std::size_t incoming = 0;
    // Counts edges, not distinct predecessors, so two parallel edges from one step already make 2.
    // Edges from unreachable steps add nothing.
    graph.for_each_predecessor(s, [&](StepIndex p) { incoming += reachable[p] ? 1 : 0; });
    if (incoming >= 2)
      return failure("Reachable non-join node '" + graph.node(s).id +
                     "' has multiple incoming edges; use a 'join' node to join branches");
  }
  return {};
}

// Expects a graph that passed the cycle and join checks; a ring of single-successor steps would
// keep the inner loop running. For start->a, a->b, a->c, b->j, c->j, j->end, with j a join and
// edges added in that order, the branches are 0 [start, a], 1 [c, j], 2 [b, j] and 3 [j, end].
void decompose_branches(ExperienceEngine& plan, StepIndex start) {
  const auto& graph = plan.graph;
  std::deque<StepIndex> queue{start};
  std::vector<char> queued(graph.step_count(), 0);
  queued[start] = 1;
  while (!queue.empty()) {
    const StepIndex first = queue.front();
    queue.pop_front();
    RuntimeBranch branch;
    branch.step_ids.push_back(graph.node(first).id);
    StepIndex last = first;
    while (graph.successor_count_capped(last) == 1) {
      last = graph.edge(graph.step(last).first_out).target;
      branch.step_ids.push_back(graph.node(last).id);
      // A join closes the chain that reaches it and is listed as its last step, yet also starts a
      // branch of its own.
      if (plan.is_join_step(last)) break;
    }
    branch.initial_step_id = graph.node(first).id;
    branch.final_step_id = graph.node(last).id;
    plan.branches.push_back(std::move(branch));
    auto enqueue = [&](StepIndex s) {
      // Both c and b above lead to j; this flag lets only the first of them queue it, so no step
      // starts two branches.
      if (queued[s]) return;
      queued[s] = 1;
      queue.push_back(s);
    };
    // When the chain stopped at a join, the join itself is queued, not its successors. A branch
    // made of a lone join has last == first and must go on to the successors, or the walk would
    // stop there.
    if (plan.is_join_step(last) && last != first) enqueue(last);
    else graph.for_each_successor(last, enqueue);
  }
}

// Fills the maps in passes that build on each other: step ownership needs the join branches, and
// so do the dependencies.
Build index_branches(ExperienceEngine& plan) {
  for (BranchIndex b = 0; b < plan.branches.size(); ++b)
    if (!plan.branch_by_initial_step.emplace(plan.branches[b].initial_step_id, b).second)
      return failure("Multiple branches start at step '" + plan.branches[b].initial_step_id + "'");
  // index_join_branches
  for (BranchIndex b = 0; b < plan.branches.size(); ++b) {
    const auto& id = plan.branches[b].initial_step_id;
    auto s = plan.find_step(id);
    if (!s) return failure("Branch starts at unknown step '" + id + "'");
    if (plan.is_join_step(*s) && !plan.join_branch_by_step.emplace(id, b).second)
      return failure("Multiple join branches start at step '" + id + "'");
  }
  // assign_branch_steps
  for (BranchIndex b = 0; b < plan.branches.size(); ++b) {
    for (const auto& id : plan.branches[b].step_ids) {
      auto s = plan.find_step(id);
      if (!s) return failure("Branch references unknown step '" + id + "'");
      // A join's id also sits at the end of the branches that feed it, so only the branch starting
      // at it may claim it. In the example above, j belongs to branch 3, while branches 1 and 2
      // pass over it.
      if (plan.is_join_step(*s)) {
        auto owner = plan.join_branch_of(id);
        if (!owner || *owner != b) continue;
      }
      if (!plan.branch_by_step.emplace(id, b).second)
        return failure("Step '" + id + "' belongs to multiple runtime branches");
    }
  }
  // link_join_dependencies
  for (const auto& [id, j] : plan.join_branch_by_step) plan.join_dependencies[j];
  auto feed = [&](BranchIndex b, const std::string& join_id) -> Build {
    auto j = plan.join_branch_of(join_id);
    if (!j) return failure("Join step '" + join_id + "' does not have a runtime branch");
    // The set drops a repeated feed, such as two parallel edges from a fork to one join, and so
    // keeps the list in dependent_joins free of duplicates. The example gives join_dependencies[3]
    // = {1, 2} and lists 3 under both 1 and 2.
    if (plan.join_dependencies[*j].insert(b).second) plan.dependent_joins[b].push_back(*j);
    return {};
  };
  for (BranchIndex b = 0; b < plan.branches.size(); ++b) {
    const auto& branch = plan.branches[b];
    auto first = plan.find_step(branch.initial_step_id);
    if (!first) return failure("Branch starts at unknown step '" + branch.initial_step_id + "'");
    auto last = plan.find_step(branch.final_step_id);
    if (!last) return failure("Branch ends at unknown step '" + branch.final_step_id + "'");
    // The comparison with the first step keeps a lone join branch from depending on itself.
    if (plan.is_join_step(*last) && *last != *first) {
      if (auto r = feed(b, branch.final_step_id); !r) return r;
    } else if (plan.graph.successor_count_capped(*last) >= 2) {
      // A fork may have a join as a direct successor. No branch lies between them, so the forking
      // branch itself is recorded as the feeder.
      for (StepIndex s : plan.successors(*last))
        if (plan.is_join_step(s))
          if (auto r = feed(b, plan.step(s).id); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Stops at the first failed check and returns its message; the plan is handed out only when all of
// them pass.
std::expected<ExperienceEngine, std::string> ExperienceEngine::build(std::span<const Node> nodes,
                                                                     std::span<const Edge> edges) {
  if (auto r = check_shelly_plugs(nodes); !r) return std::unexpected(std::move(r.error()));
  if (auto r = repeat_validation::validate_for_engine(nodes, edges); !r) return std::unexpected(std::move(r.error()));
  ExperienceEngine plan;
  plan.step_index_by_id.reserve(nodes.size());
  for (const auto& node : nodes) {
    if (plan.step_index_by_id.contains(node.id)) return std::unexpected("Duplicate node id '" + node.id + "'");
    const auto index = plan.graph.add_step(node);
    plan.step_index_by_id.emplace(node.id, index);
  }
  for (const auto& edge : edges) {
    // Repeat edges point back to earlier steps, so in the graph they would count as cycles and as
    // extra ways into a step.
    if (is_repeat_edge(edge)) continue;
    auto source = plan.find_step(edge.source);
    if (!source) return std::unexpected("Edge is missing source node '" + edge.source + "'");
    auto target = plan.find_step(edge.target);
    if (!target) return std::unexpected("Edge is missing target node '" + edge.target + "'");
    plan.graph.add_edge(*source, *target);
  }
  // Runs over all repeat edges before reachability is known, so a bad loop in an unreachable part
  // still fails the build.
  if (auto r = add_repeat_edges(plan, edges); !r) return std::unexpected(std::move(r.error()));
  auto start = plan.find_step("start");
  if (!start) return std::unexpected(std::string("Start node 'start' not found"));
  const auto reachable = reachable_from(plan.graph, *start);
  if (auto r = detect_cycle(plan.graph, reachable); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_ends_and_joins(plan, reachable); !r) return std::unexpected(std::move(r.error()));
  // Relies on the two checks above: one guarantees that the chains end, the other that a shared
  // step is a join.
  decompose_branches(plan, *start);
  if (auto r = index_branches(plan); !r) return std::unexpected(std::move(r.error()));

  if (diagnostics::enabled(diagnostics::Level::info, kEngineTarget)) {
    Json fields = Json::object();
    // Counts all steps, including unreachable ones, whereas the branches cover only what "start"
    // can reach.
    fields["node_count"] = std::to_string(plan.graph.step_count());
    fields["branch_count"] = plan.branches.size();
    fields["join_branch_count"] = plan.join_branch_count();
    diagnostics::log_event(diagnostics::Level::info, kEngineTarget, "experience_engine.new", "Experience engine built",
                           fields);
  }
  return plan;
}

}  // namespace corvane::experience
