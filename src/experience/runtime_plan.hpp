#pragma once
// The runtime plan of one run: the checked step graph cut into branches (maximal chains of
// steps one task executes in order), with the joins, their dependencies and the repeat loops.
// Built once when a run starts and shared read-only by the run task and every branch task.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "experience/graph.hpp"

namespace corvane::experience {

using StepIndex = std::uint32_t;
using BranchIndex = std::size_t;
// Ends an edge list; never a valid index.
inline constexpr std::uint32_t kNoIndex = 0xFFFF'FFFFu;

// Directed multigraph over the nodes; adjacency lists hold the most recently added edge first,
// so successors come in the reverse of the input edge order.
class StepGraph {
 public:
  // GCC drops a loop of __builtin_prefetch as a loop without effect; the instruction stays.
  static void prefetch_line(const void* at) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
    __builtin_prefetch(at);
#endif
  }
  struct Step {
    Node node;
    std::uint32_t first_out = kNoIndex;
    std::uint32_t first_in = kNoIndex;
  };
  struct EdgeEntry {
    StepIndex source = kNoIndex;
    StepIndex target = kNoIndex;
    std::uint32_t next_out = kNoIndex;
    std::uint32_t next_in = kNoIndex;
  };

  StepIndex add_step(Node node);
  void add_edge(StepIndex source, StepIndex target);

  std::size_t step_count() const { return steps_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  const Node& node(StepIndex i) const { return steps_[i].node; }
  const Step& step(StepIndex i) const { return steps_[i]; }
  const EdgeEntry& edge(std::uint32_t e) const { return edges_[e]; }

  template <class F>
  void for_each_successor(StepIndex i, F&& f) const {
    for (std::uint32_t e = steps_[i].first_out; e != kNoIndex; e = edges_[e].next_out) f(edges_[e].target);
  }
  template <class F>
  void for_each_predecessor(StepIndex i, F&& f) const {
    for (std::uint32_t e = steps_[i].first_in; e != kNoIndex; e = edges_[e].next_in) f(edges_[e].source);
  }
  std::vector<StepIndex> successors(StepIndex i) const;
  // Starts fetching the first successor's data, which a long plan's walk would otherwise wait
  // for at its next step: a step's data spans several cache lines.
  void prefetch_first_successor(StepIndex i) const {
    const std::uint32_t e = steps_[i].first_out;
    if (e == kNoIndex) return;
    const char* next = reinterpret_cast<const char*>(&steps_[edges_[e].target]);
    for (std::size_t at = 0; at < sizeof(Step); at += 64) prefetch_line(next + at);
    prefetch_line(next + sizeof(Step) - 1);
  }
  // 0, 1 or 2 (two meaning two or more), without building the list.
  std::size_t successor_count_capped(StepIndex i) const;

 private:
  std::vector<Step> steps_;
  std::vector<EdgeEntry> edges_;
};

struct RuntimeBranch {
  std::string initial_step_id;
  std::string final_step_id;
  std::vector<std::string> step_ids;
  bool operator==(const RuntimeBranch&) const = default;
};

struct RepeatEdge {
  std::optional<std::string> edge_id;
  RepeatMode mode = RepeatMode::until_experience_ends;
  std::uint32_t repeat_count = 1;
  StepIndex target = kNoIndex;
  std::unordered_set<StepIndex> scope;
};

class ExperienceEngine {
 public:
  // Checks the graph and builds the plan; the failure is the one message callers show.
  static std::expected<ExperienceEngine, std::string> build(std::span<const Node> nodes, std::span<const Edge> edges);

  StepGraph graph;
  std::vector<RuntimeBranch> branches;
  std::unordered_map<std::string, StepIndex> step_index_by_id;
  std::unordered_map<std::string, BranchIndex> branch_by_initial_step;
  std::unordered_map<std::string, BranchIndex> branch_by_step;
  std::unordered_map<std::string, BranchIndex> join_branch_by_step;
  std::map<BranchIndex, std::vector<BranchIndex>> dependent_joins;
  std::map<BranchIndex, std::set<BranchIndex>> join_dependencies;
  std::map<StepIndex, RepeatEdge> repeats;

  // --- read-only queries -----------------------------------------------------------------
  const Node& step(StepIndex i) const { return graph.node(i); }
  std::vector<StepIndex> successors(StepIndex i) const { return graph.successors(i); }
  std::optional<StepIndex> find_step(std::string_view id) const;
  std::optional<BranchIndex> branch_starting_at(std::string_view id) const;
  std::optional<BranchIndex> branch_owning(std::string_view id) const;
  std::optional<BranchIndex> join_branch_of(std::string_view id) const;
  const std::vector<BranchIndex>* dependent_joins_of(BranchIndex b) const;
  const std::set<BranchIndex>* join_dependencies_of(BranchIndex b) const;
  const RepeatEdge* repeat_of(StepIndex origin) const;
  bool is_join_step(StepIndex i) const;
  bool is_end_step(StepIndex i) const;
  std::size_t join_branch_count() const { return join_branch_by_step.size(); }
};

// The scope of a repeat loop, or the failure "All branches from the repeat target must return
// to the repeat origin.". Each step is explored once: a step whose successors all returned
// returns from every later path too, so the answer is the path-by-path walk's in linear time.
std::expected<std::unordered_set<StepIndex>, std::string> check_repeat_returns(const StepGraph& graph,
                                                                               StepIndex origin, StepIndex target);

inline constexpr std::string_view kEngineTarget = "tamberlo_lib::experience::experience_engine";

}  // namespace corvane::experience
