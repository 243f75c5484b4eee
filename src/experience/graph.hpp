#pragma once
// The experience graph as it travels: nodes and edges as JSON, their typed readings, repeat
// edges and their settings, and the lenient readings of repeat validation.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "experience/node_types.hpp"
#include "foundation/json.hpp"

namespace corvane::experience {

struct Node {
  std::string id;
  NodeType kind;
  bool operator==(const Node&) const = default;
};

// Members keep their JSON names.
struct Edge {
  std::optional<std::string> id;
  std::string source;
  std::string target;
  std::optional<std::string> sourceHandle;
  std::optional<std::string> targetHandle;
  std::optional<std::string> type;
  Json data;  // null when absent
};
bool operator==(const Edge& a, const Edge& b);

struct RepeatEdgeData {
  RepeatMode mode = RepeatMode::until_experience_ends;
  std::uint32_t repeat_count = 1;
  bool operator==(const RepeatEdgeData&) const = default;
};

enum class StepKind : std::uint8_t { start, end, join, normal };

// A node as repeat validation sees it.
struct GraphStep {
  std::string id;
  StepKind kind = StepKind::normal;
  bool operator==(const GraphStep&) const = default;
};

StepKind step_kind_of(const NodeType& kind);

// --- typed readings ---------------------------------------------------------------------------

std::expected<Node, std::string> read_node(const Json& value);
std::expected<Edge, std::string> read_edge(const Json& value);
// A JSON array of nodes or edges; the first failing element's message ends the reading.
std::expected<std::vector<Node>, std::string> read_nodes(const Json& value);
std::expected<std::vector<Edge>, std::string> read_edges(const Json& value);

// A kind with its data from a bare object holding `type` and `data`, or from the two-element
// array [name, data].
std::expected<NodeType, std::string> read_node_type(const Json& value);

// --- repeat edges -----------------------------------------------------------------------------

bool is_repeat_edge(const Edge& edge);
// Absent or null data reads as {}, giving the defaults.
std::expected<RepeatEdgeData, std::string> read_repeat_edge_data(const Edge& edge);

// --- lenient readings -------------------------------------------------------------------------

std::expected<std::vector<GraphStep>, std::string> read_graph_steps(std::span<const Json> nodes);
std::expected<std::vector<Edge>, std::string> read_edges_leniently(std::span<const Json> edges);

}  // namespace corvane::experience
