/*
 * Parses the input as JSON and hands a node list and an edge list to fuzz_graph. That function
 * sends the elements one by one through the node and edge readers, then runs the repeat validators
 * over the whole lists. Besides looking for empty error texts, the checks compare two readings of
 * the same value and hold a verdict against its reasons. The functions keep no state between
 * calls, so a failure depends on the one input.
 */
#pragma once
// Fuzz entry point of the experience graph and node-data readers, shared by the libFuzzer
// program and by the bounded random-input test in test_experience. Returns 0 and traps on a
// broken invariant; every failure must come back as a non-empty message.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "experience/camera_rules.hpp"
#include "experience/graph.hpp"
#include "experience/node_types.hpp"
#include "experience/repeat_validation.hpp"
#include "foundation/json.hpp"

namespace corvane::fuzz {

inline void expect(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void expect_clear(const std::expected<T, std::string>& r) {
  if (!r) expect(!r.error().empty());
}

// A value that is not an array gives an empty list, so the validators still run while read_nodes
// and read_edges get the raw value.
inline std::vector<Json> elements(const Json& v) {
  if (!v.is_array()) return {};
  return std::vector<Json>(v.begin(), v.end());
}

// The same object with its members in reverse order.
inline Json reversed(const Json& object) {
  Json out = Json::object();
  std::vector<std::pair<std::string, const Json*>> members;
  // The pointers refer into object, so nothing is copied until the members are written to out.
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &it.value());
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = *it->second;
  return out;
}

inline void check_report(const std::vector<experience::RepeatEdgeValidation>& report) {
  std::set<std::string> ids;
  for (const auto& e : report) {
    // The insert fails on an id already seen, so a report may hold one entry per edge id.
    expect(ids.insert(e.edgeId).second);
    expect(e.valid == e.reasons.empty());
    std::set<std::string> reasons(e.reasons.begin(), e.reasons.end());
    // The set drops duplicates, so equal sizes mean that no reason is listed twice for an edge.
    expect(reasons.size() == e.reasons.size());
    for (const auto& r : e.reasons) expect(!r.empty());
  }
}

inline void fuzz_node(const Json& value) {
  using namespace corvane::experience;
  auto node = read_node(value);
  expect_clear(node);
  if (value.is_object()) {
    // A Node's members may stand in any order.
    auto again = read_node(reversed(value));
    // Both orders must succeed or both must fail; the two error texts are not compared.
    expect(node.has_value() == again.has_value());
    if (node && again) expect(*node == *again);
  }
  expect_clear(read_node_type(value));
  const Json* data = find_member(value, "data");
  if (!data) return;
  // Each kind is tried on the same data, whatever type the node states, so readers also meet data
  // meant for another kind.
  for (std::size_t kind = 0; kind < kNodeKindCount; ++kind) {
    auto direct = read_node_data(kind, *data, NodeDataSource::direct);
    auto buffered = read_buffered_node_data(kind, *data);
    expect_clear(direct);
    expect_clear(buffered);
    // Buffered content accepts everything the direct reading does, and reads it the same.
    if (direct) expect(buffered && *buffered == *direct);
    // The kind number is also the index of the alternative held, so the two orders must change
    // together.
    if (direct) expect(direct->index() == kind);
  }
  if (const Json* rules = find_member(*data, "rules")) {
    auto read = read_camera_object_rules(*rules);
    expect_clear(read);
    if (read) expect_clear(validate_camera_object_rules(*read));
  }
}

inline void fuzz_graph(const Json& nodes_value, const Json& edges_value) {
  using namespace corvane::experience;
  expect_clear(read_nodes(nodes_value));
  auto edges_typed = read_edges(edges_value);
  expect_clear(edges_typed);
  for (const auto& n : elements(nodes_value)) fuzz_node(n);
  for (const auto& e : elements(edges_value)) {
    auto edge = read_edge(e);
    expect_clear(edge);
    if (edge) expect_clear(read_repeat_edge_data(*edge));
  }
  const auto nodes = elements(nodes_value);
  const auto edges = elements(edges_value);
  expect_clear(repeat_validation::validate_for_deployment(nodes, edges));
  auto steps = read_graph_steps(nodes);
  auto lenient = read_edges_leniently(edges);
  expect_clear(steps);
  expect_clear(lenient);
  if (steps && lenient) {
    check_report(repeat_validation::validate_graph(*steps, *lenient));
    auto typed_nodes = read_nodes(nodes_value);
    // The engine check takes the typed lists, so it runs only when these strict reads succeed as
    // well as the two above.
    if (typed_nodes && edges_typed) expect_clear(repeat_validation::validate_for_engine(*typed_nodes, *edges_typed));
  }
  // This runs even when the reads above failed, and must still answer with an object holding an
  // edges array.
  const Json answer = validate_repeat_edges(nodes, edges);
  expect(answer.is_object() && answer["edges"].is_array());
  // The connection uses the first two step ids where present: steps x and y give x to y, x alone
  // gives x to "b", and none gives "a" to "b".
  std::string a = steps && !steps->empty() ? steps->front().id : "a";
  std::string b = steps && steps->size() > 1 ? (*steps)[1].id : "b";
  // Pass 0 sets "repeat" in the third field and leaves the fourth empty; pass 1 swaps them.
  for (int handle = 0; handle < 2; ++handle) {
    RepeatConnection c{a, b, handle ? std::nullopt : std::optional<std::string>("repeat"),
                       handle ? std::optional<std::string>("repeat") : std::nullopt, std::nullopt};
    const Json r = validate_repeat_connection(nodes, edges, c);
    expect(r["valid"].is_boolean());
    expect(r["valid"].get<bool>() == r["reason"].is_null());
  }
}

// Input: a JSON document; {"nodes": [...], "edges": [...]} is read as a graph, anything else
// as both lists at once.
inline int fuzz_experience_readers(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Json& doc = *parsed;
  const Json* nodes = find_member(doc, "nodes");
  const Json* edges = find_member(doc, "edges");
  if (nodes || edges) {
    // A missing list counts as empty, so a document with only nodes is checked against no edges.
    fuzz_graph(nodes ? *nodes : Json::array(), edges ? *edges : Json::array());
  } else {
    fuzz_graph(doc, doc);
  }
  return 0;
}

}  // namespace corvane::fuzz
