#pragma once
// Whether the repeat loops of an experience graph are well formed: first-failure mode for the
// engine and the startability check, per-edge mode for the editor's commands.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "experience/graph.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"

namespace corvane::experience {

struct RepeatEdgeValidation {
  std::string edgeId;
  bool valid = true;
  std::vector<std::string> reasons;
  bool operator==(const RepeatEdgeValidation&) const = default;
};
Json to_json(const RepeatEdgeValidation& entry);  // {"edgeId", "valid", "reasons"}

namespace repeat_validation {

// Typed nodes and edges, as the engine's build received them.
std::expected<void, std::string> validate_for_engine(std::span<const Node> nodes, std::span<const Edge> edges);
// Plain node and edge values of stored content, read leniently first.
std::expected<void, std::string> validate_for_deployment(std::span<const Json> nodes, std::span<const Json> edges);
// Per-edge mode: one entry per distinct repeat-edge id, in order of first appearance.
std::vector<RepeatEdgeValidation> validate_graph(std::span<const GraphStep> steps, std::span<const Edge> edges);

}  // namespace repeat_validation

// A repeat connection the operator is about to draw.
struct RepeatConnection {
  std::string source;
  std::string target;
  std::optional<std::string> sourceHandle;
  std::optional<std::string> targetHandle;
  std::optional<std::string> existingEdgeId;
};
std::expected<RepeatConnection, std::string> read_record(const Json& value, std::type_identity<RepeatConnection>);

inline constexpr std::string_view kCandidateRepeatEdgeId = "__candidate_repeat_edge__";

// The bodies of the editor's two commands: {"edges": [...]} and {"valid", "reason"}.
Json validate_repeat_edges(std::span<const Json> nodes, std::span<const Json> edges);
Json validate_repeat_connection(std::span<const Json> nodes, std::span<const Json> edges,
                                const RepeatConnection& connection);

}  // namespace corvane::experience
