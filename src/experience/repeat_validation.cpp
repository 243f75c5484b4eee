/*
 * Judges whether repeat edges form well-shaped loops over the normal edges of an experience graph.
 * A repeat edge is turned into an origin and a target, the normal edges into adjacency lists, and
 * the steps from target back to origin are collected as the loop's body, on which the
 * reachability, join and overlap checks work. Two drivers share these checks: one stops at the
 * first failure, the other gathers reasons per edge id. The reachable set must exist before a body
 * is checked, and overlap comes last because it compares finished bodies. Links and graph only
 * point into the steps and edges, which must stay in place meanwhile.
 */
#include "experience/repeat_validation.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane::experience {

Json to_json(const RepeatEdgeValidation& entry) {
  Json out = Json::object();
  out["edgeId"] = entry.edgeId;
  out["valid"] = entry.valid;
  out["reasons"] = entry.reasons;
  return out;
}

namespace {

// These views refer to string literals, so a check can return one as its error without copying.
// Report::add recognises a repeated reason by its text, so two different failures need different
// wording.
constexpr std::string_view kOneRepeatHandle = "Repeat connection must use one repeat handle.";
constexpr std::string_view kEdgeMissingStep = "Edge references a missing step.";
constexpr std::string_view kStartMissing = "Start step is missing.";
constexpr std::string_view kEndpointMissing = "Repeat source or target is missing.";
constexpr std::string_view kEndpointStartEnd = "Repeat cannot connect to starting or ending points.";
constexpr std::string_view kConfigInvalid = "Repeat configuration is invalid.";
constexpr std::string_view kCountAtLeastOne = "Repeat count must be at least 1.";
constexpr std::string_view kOneRepeatPerStep = "A step can only have one repeat.";
constexpr std::string_view kSelfRepeatNormal = "Only normal steps can repeat themselves.";
constexpr std::string_view kMustReturn = "All branches from the repeat target must return to the repeat origin.";
constexpr std::string_view kTargetReachable = "Repeat target must be reachable.";
constexpr std::string_view kPathReachable = "Repeat path must only contain reachable steps.";
constexpr std::string_view kJoinInside =
    "A repeat loop cannot pass through a join unless all joined branches are inside the loop.";
constexpr std::string_view kOverlap = "Repeat loops can be separate or nested, but not partially overlapping.";

using StepIndex = std::uint32_t;
using Body = std::unordered_set<StepIndex>;
template <class T>
using Checked = std::expected<T, std::string_view>;

// A repeat edge oriented by its repeat handle.
struct Link {
  // All four members point into the Edge the link was derived from; the vector holding the edges
  // must not change while links are in use.
  const std::string* origin;
  const std::string* target;
  const std::optional<std::string>* edge_id;
  const Json* data;
};

// The origin is the side with the repeat handle, and the loop jumps from there back to the target.
// An edge A to B with the handle on B gives origin B and target A. A repeat edge without any
// repeat handle falls through to the last return and keeps its source as origin.
Checked<Link> derive_link(const Edge& e) {
  if (e.sourceHandle == "repeat" && e.targetHandle == "repeat") return std::unexpected(kOneRepeatHandle);
  if (e.targetHandle == "repeat") return Link{&e.target, &e.source, &e.id, &e.data};
  return Link{&e.source, &e.target, &e.id, &e.data};
}

// Step table, adjacency over normal edges and the set reachable from "start". Ids are viewed,
// not copied: the steps outlive the graph.
struct RepeatGraph {
  std::unordered_map<std::string_view, StepIndex> index;
  // Indexed by StepIndex, as are the three vectors below; a step's index is its position in the
  // input.
  std::vector<StepKind> kinds;
  std::vector<std::vector<StepIndex>> successors;
  std::vector<std::vector<StepIndex>> predecessors;
  // Empty until build_reachable has run, so check_reachability must not be called before that.
  std::vector<char> reachable;

  std::optional<StepIndex> find(const std::string& id) const {
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
};

// All steps are indexed before the first edge is looked at, so an edge may name steps in any
// order.
std::expected<RepeatGraph, std::string> build_graph(std::span<const GraphStep> steps, std::span<const Edge> edges) {
  RepeatGraph g;
  g.index.reserve(steps.size());
  g.kinds.reserve(steps.size());
  for (const auto& step : steps) {
    auto [it, added] = g.index.emplace(step.id, static_cast<StepIndex>(g.kinds.size()));
    if (!added) return std::unexpected("Duplicate step id '" + step.id + "'.");
    g.kinds.push_back(step.kind);
  }
  g.successors.resize(steps.size());
  g.predecessors.resize(steps.size());
  for (const auto& edge : edges) {
    // Repeat edges stay out of the adjacency lists; otherwise the jump back would look like a
    // cycle to the loop walk. A missing step at one end of a repeat edge is therefore found by
    // check_endpoints, not here.
    if (is_repeat_edge(edge)) continue;
    auto from = g.find(edge.source);
    auto to = g.find(edge.target);
    if (!from || !to) return std::unexpected(std::string(kEdgeMissingStep));
    g.successors[*from].push_back(*to);
    g.predecessors[*to].push_back(*from);
  }
  return g;
}

// Looks the start up by the id "start", not by its kind.
std::expected<void, std::string> build_reachable(RepeatGraph& g) {
  auto start = g.find("start");
  if (!start) return std::unexpected(std::string(kStartMissing));
  g.reachable.assign(g.kinds.size(), 0);
  std::vector<StepIndex> pending{*start};
  g.reachable[*start] = 1;
  while (!pending.empty()) {
    const StepIndex at = pending.back();
    pending.pop_back();
    for (StepIndex next : g.successors[at]) {
      if (g.reachable[next]) continue;
      // Marked when pushed, not when popped, so a step with several predecessors enters the list
      // once and cycles end.
      g.reachable[next] = 1;
      pending.push_back(next);
    }
  }
  return {};
}

struct Endpoints {
  StepIndex origin;
  StepIndex target;
};

Checked<Endpoints> check_endpoints(const RepeatGraph& g, const Link& link) {
  auto origin = g.find(*link.origin);
  auto target = g.find(*link.target);
  // Both lookups must succeed before the kinds are read, since the indexes are dereferenced next.
  if (!origin || !target) return std::unexpected(kEndpointMissing);
  auto terminal = [&](StepIndex s) { return g.kinds[s] == StepKind::start || g.kinds[s] == StepKind::end; };
  if (terminal(*origin) || terminal(*target)) return std::unexpected(kEndpointStartEnd);
  return Endpoints{*origin, *target};
}

// Only first_failure runs this check. The per-edge report carries no configuration reasons, so a
// candidate connection, which is built without data, is not judged by it.
std::expected<void, std::string_view> check_configuration(const Link& link) {
  Edge carrier;
  carrier.data = *link.data;
  auto data = read_repeat_edge_data(carrier);
  if (!data) return std::unexpected(kConfigInvalid);
  // A count of 0 fails only in number_of_times mode; with until_experience_ends the count is not
  // looked at.
  if (data->mode == RepeatMode::number_of_times && data->repeat_count == 0) return std::unexpected(kCountAtLeastOne);
  return {};
}

// Every path leaving the target along normal edges must come back to the origin, without a
// cycle of its own. Walked with an explicit stack: a chain may be as long as the graph.
Checked<Body> loop_body(const RepeatGraph& g, Endpoints ends) {
  // The origin belongs to the body from the outset, so a body is never empty. With origin D,
  // target A and edges A-B, A-C, B-D, C-D the result is {D, A, B, C}; one more edge from C to a
  // step without successors makes the whole loop fail.
  Body body{ends.origin};
  if (ends.origin == ends.target) {
    if (g.kinds[ends.origin] != StepKind::normal) return std::unexpected(kSelfRepeatNormal);
    return body;
  }
  // Open means the step is still on the stack, closed that all its successors have been walked
  // without failure.
  enum class Walk : std::uint8_t { open, closed };
  std::unordered_map<StepIndex, Walk> state;
  struct Frame {
    StepIndex step;
    std::size_t next;
  };
  std::vector<Frame> stack;
  bool reached_origin = false;
  // False when the visit fails; pushes a frame when the step's successors are to be walked.
  auto enter = [&](StepIndex s) -> bool {
    // The walk stops at the origin and does not follow its successors, so steps after the loop do
    // not enter the body.
    if (s == ends.origin) {
      reached_origin = true;
      return true;
    }
    auto it = state.find(s);
    // Meeting a closed step is two branches merging and is fine; meeting an open one is a cycle
    // that bypasses the origin.
    if (it != state.end()) return it->second == Walk::closed;
    state.emplace(s, Walk::open);
    body.insert(s);
    // A dead end: this branch can never return to the origin.
    if (g.successors[s].empty()) return false;
    stack.push_back(Frame{s, 0});
    return true;
  };
  if (!enter(ends.target)) return std::unexpected(kMustReturn);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const auto& next = g.successors[top.step];
    if (top.next == next.size()) {
      state[top.step] = Walk::closed;
      stack.pop_back();
      continue;
    }
    // The position is advanced and the step copied before enter runs, because enter may push a
    // frame and reallocate the stack, which leaves `top` dangling.
    const StepIndex s = next[top.next++];
    if (!enter(s)) return std::unexpected(kMustReturn);
  }
  if (!reached_origin) return std::unexpected(kMustReturn);
  return body;
}

std::optional<std::string_view> check_reachability(const RepeatGraph& g, Endpoints ends, const Body& body) {
  // The target is in the body too, so it is tested first to get its own message instead of the
  // general path one.
  if (!g.reachable[ends.target]) return kTargetReachable;
  for (StepIndex s : body)
    if (!g.reachable[s]) return kPathReachable;
  return std::nullopt;
}

std::optional<std::string_view> check_joins(const RepeatGraph& g, Endpoints ends, const Body& body) {
  for (StepIndex s : body) {
    // The target is exempt because the loop is entered there, so a join in that place may have
    // predecessors outside. The origin is not exempt.
    if (s == ends.target || g.kinds[s] != StepKind::join) continue;
    for (StepIndex p : g.predecessors[s])
      if (!body.contains(p)) return kJoinInside;
  }
  return std::nullopt;
}

// Sharing a step while neither holds the other.
bool overlap_partially(const Body& a, const Body& b) {
  const Body& small = a.size() <= b.size() ? a : b;
  const Body& large = a.size() <= b.size() ? b : a;
  std::size_t shared = 0;
  // Bodies {1,2,3} and {3,4} share 1 of the smaller one's 2 steps: partial. {1,2,3} and {2,3}
  // share 2 of 2: nested. Equal bodies count as nested, and nothing shared means separate.
  for (StepIndex s : small) shared += large.contains(s);
  return shared > 0 && shared < small.size();
}

// The order of the checks decides which message the caller sees. Duplicate ids and normal edges to
// missing steps fail even when the graph has no repeat edge.
std::expected<void, std::string> first_failure(std::span<const GraphStep> steps, std::span<const Edge> edges) {
  auto graph = build_graph(steps, edges);
  if (!graph) return std::unexpected(std::move(graph.error()));
  std::vector<Link> links;
  for (const auto& edge : edges) {
    if (!is_repeat_edge(edge)) continue;
    auto link = derive_link(edge);
    if (!link) return std::unexpected(std::string(link.error()));
    links.push_back(*link);
  }
  // Leaving before build_reachable means that a graph without repeat edges needs no start step.
  if (links.empty()) return {};
  if (auto r = build_reachable(*graph); !r) return r;
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  std::unordered_set<std::string_view> origins;
  std::vector<Body> bodies;
  for (const auto& link : links) {
    auto ends = check_endpoints(*graph, link);
    if (!ends) return fail(ends.error());
    if (auto r = check_configuration(link); !r) return fail(r.error());
    // The second link from an origin fails here, before its own loop is walked.
    if (!origins.insert(*link.origin).second) return fail(kOneRepeatPerStep);
    auto body = loop_body(*graph, *ends);
    if (!body) return fail(body.error());
    if (auto m = check_reachability(*graph, *ends, *body)) return fail(*m);
    if (auto m = check_joins(*graph, *ends, *body)) return fail(*m);
    bodies.push_back(std::move(*body));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i)
    for (std::size_t j = i + 1; j < bodies.size(); ++j)
      if (overlap_partially(bodies[i], bodies[j])) return fail(kOverlap);
  return {};
}

// Entries in order of first appearance; reasons for edges without an id are dropped.
class Report {
 public:
  // Creates an entry that counts as valid until a reason is added, so faultless repeat edges are
  // listed too.
  void ensure(const std::optional<std::string>& id) {
    if (id) entry(*id);
  }
  // The same reason is kept once per id, for instance when one loop overlaps two others. An entry
  // is invalid exactly when it has reasons.
  void add(const std::optional<std::string>& id, std::string_view reason) {
    if (!id) return;
    RepeatEdgeValidation& e = entry(*id);
    for (const auto& r : e.reasons)
      if (r == reason) return;
    e.reasons.emplace_back(reason);
    e.valid = false;
  }
  // Moves the entries out while positions_ keeps its old indexes, so this has to be the last call
  // on a report.
  std::vector<RepeatEdgeValidation> take() { return std::move(entries_); }

 private:
  RepeatEdgeValidation& entry(const std::string& id) {
    // The size before insertion is the index the new entry will get. The returned reference holds
    // only until the next entry is added.
    auto [it, added] = positions_.emplace(id, entries_.size());
    if (added) entries_.push_back(RepeatEdgeValidation{id, true, {}});
    return entries_[it->second];
  }
  std::vector<RepeatEdgeValidation> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace

namespace repeat_validation {

std::expected<void, std::string> validate_for_engine(std::span<const Node> nodes, std::span<const Edge> edges) {
  std::vector<GraphStep> steps;
  steps.reserve(nodes.size());
  for (const auto& node : nodes) steps.push_back(GraphStep{node.id, step_kind_of(node.kind)});
  // A repeated step id or an edge to a missing step is left to the engine's own checks, whose
  // texts name the step.
  if (!build_graph(steps, edges)) return {};
  return first_failure(steps, edges);
}

// Unlike validate_for_engine, this passes on every failure, including unreadable values, duplicate
// step ids and normal edges to missing steps.
std::expected<void, std::string> validate_for_deployment(std::span<const Json> nodes, std::span<const Json> edges) {
  auto steps = read_graph_steps(nodes);
  if (!steps) return std::unexpected(std::move(steps.error()));
  auto read = read_edges_leniently(edges);
  if (!read) return std::unexpected(std::move(read.error()));
  return first_failure(*steps, *read);
}

std::vector<RepeatEdgeValidation> validate_graph(std::span<const GraphStep> steps, std::span<const Edge> edges) {
  Report report;
  std::vector<Link> links;
  for (const auto& edge : edges) {
    if (!is_repeat_edge(edge)) continue;
    report.ensure(edge.id);
    auto link = derive_link(edge);
    if (!link) {
      report.add(edge.id, link.error());
      continue;
    }
    links.push_back(*link);
  }
  if (links.empty()) return report.take();
  auto graph = build_graph(steps, edges);
  // Loop checks need a complete graph and a start step; without them the report holds only the
  // handle reasons gathered so far.
  if (!graph || !build_reachable(*graph)) return report.take();

  std::unordered_map<std::string_view, std::size_t> per_origin;
  // Counting first lets every edge that shares an origin get the reason. With origins A, A and B
  // the counts are 2 and 1, so both A edges are marked, whereas first_failure would stop at the
  // second.
  for (const auto& link : links) ++per_origin[*link.origin];
  for (const auto& link : links)
    if (per_origin[*link.origin] > 1) report.add(*link.edge_id, kOneRepeatPerStep);

  struct Loop {
    const std::optional<std::string>* edge_id;
    Body body;
  };
  // Only links whose body could be collected are compared for overlap. A loop that failed the
  // reachability or join check still takes part.
  std::vector<Loop> loops;
  for (const auto& link : links) {
    auto ends = check_endpoints(*graph, link);
    if (!ends) {
      report.add(*link.edge_id, ends.error());
      continue;
    }
    auto body = loop_body(*graph, *ends);
    if (!body) {
      report.add(*link.edge_id, body.error());
      continue;
    }
    if (auto m = check_reachability(*graph, *ends, *body)) report.add(*link.edge_id, *m);
    if (auto m = check_joins(*graph, *ends, *body)) report.add(*link.edge_id, *m);
    loops.push_back(Loop{link.edge_id, std::move(*body)});
  }
  for (std::size_t i = 0; i < loops.size(); ++i)
    for (std::size_t j = i + 1; j < loops.size(); ++j)
      if (overlap_partially(loops[i].body, loops[j].body)) {
        // Both partners get the reason, so a candidate connection learns of an overlap whichever
        // edge comes first.
        report.add(*loops[i].edge_id, kOverlap);
        report.add(*loops[j].edge_id, kOverlap);
      }
  return report.take();
}

}  // namespace repeat_validation

std::expected<RepeatConnection, std::string> read_record(const Json& value, std::type_identity<RepeatConnection>) {
  FieldReader r(value, "RepeatConnection");
  r.objects_only();
  auto source = r.required<std::string>("source");
  auto target = r.required<std::string>("target");
  auto source_handle = r.optional<std::string>("sourceHandle");
  auto target_handle = r.optional<std::string>("targetHandle");
  auto existing = r.optional<std::string>("existingEdgeId");
  return r.finish(RepeatConnection{std::move(source), std::move(target), std::move(source_handle),
                                   std::move(target_handle), std::move(existing)});
}

namespace {

// The "reason" key is always present and is null for a valid connection.
Json connection_result(std::optional<std::string_view> reason) {
  Json out = Json::object();
  out["valid"] = !reason.has_value();
  out["reason"] = reason ? Json(std::string(*reason)) : Json(nullptr);
  return out;
}

}  // namespace

Json validate_repeat_edges(std::span<const Json> nodes, std::span<const Json> edges) {
  Json out = Json::object();
  // Set before anything is read, so the early returns still give an object with an empty "edges"
  // array.
  out["edges"] = Json::array();
  auto steps = read_graph_steps(nodes);
  if (!steps) return out;
  auto read = read_edges_leniently(edges);
  if (!read) return out;
  for (const auto& entry : repeat_validation::validate_graph(*steps, *read)) out["edges"].push_back(to_json(entry));
  return out;
}

Json validate_repeat_connection(std::span<const Json> nodes, std::span<const Json> edges,
                                const RepeatConnection& connection) {
  auto steps = read_graph_steps(nodes);
  if (!steps) return connection_result(steps.error());
  auto read = read_edges_leniently(edges);
  if (!read) return connection_result(read.error());

  const bool from_source = connection.sourceHandle == "repeat";
  const bool from_target = connection.targetHandle == "repeat";
  // Equal flags mean that neither or both ends use the repeat handle; past this point exactly one
  // does.
  if (from_source == from_target) return connection_result(kOneRepeatHandle);

  // The repeat handle's side is always the candidate's source.
  Edge candidate;
  candidate.source = from_source ? connection.source : connection.target;
  candidate.target = from_source ? connection.target : connection.source;
  candidate.targetHandle = from_source ? connection.targetHandle : connection.sourceHandle;
  candidate.sourceHandle = "repeat";
  candidate.type = "repeat";

  std::vector<Edge> all;
  all.reserve(read->size() + 1);
  // The edge being redrawn is left out, or its old version would clash with the candidate as a
  // second repeat of the same step. The test for existingEdgeId matters: two empty optionals
  // compare equal, so without it every edge lacking an id would be dropped.
  for (auto& edge : *read)
    if (!(connection.existingEdgeId && edge.id == connection.existingEdgeId)) all.push_back(std::move(edge));

  std::unordered_set<std::string_view> taken;
  for (const auto& edge : all)
    if (edge.id) taken.insert(*edge.id);
  std::string id(kCandidateRepeatEdgeId);
  // Tries the plain name, then the name followed by 1, 2 and so on. The id must be unique because
  // the report merges edges with equal ids, which would mix another edge's reasons into the
  // candidate's.
  for (std::size_t n = 1; taken.contains(id); ++n) id = std::string(kCandidateRepeatEdgeId) + std::to_string(n);
  candidate.id = id;
  all.push_back(std::move(candidate));

  // The whole graph is judged, but only the candidate's entry counts, and of its reasons only the
  // first is returned.
  for (const auto& entry : repeat_validation::validate_graph(*steps, all)) {
    if (entry.edgeId != id) continue;
    if (entry.reasons.empty()) break;
    return connection_result(entry.reasons.front());
  }
  return connection_result(std::nullopt);
}

}  // namespace corvane::experience
