#include "experience/graph.hpp"

#include "experience/value_readers.hpp"

namespace corvane::experience {

using detail::FieldDef;
using detail::ReadContext;
using detail::Status;

bool operator==(const Edge& a, const Edge& b) {
  return a.id == b.id && a.source == b.source && a.target == b.target && a.sourceHandle == b.sourceHandle &&
         a.targetHandle == b.targetHandle && a.type == b.type && json_equal(a.data, b.data);
}

StepKind step_kind_of(const NodeType& kind) {
  switch (kind.index()) {
    case 0: return StepKind::start;
    case 1: return StepKind::end;
    case 2: return StepKind::join;
    default: return StepKind::normal;
  }
}

namespace {

// The value under `type`: a kind name as a string, or {"name": null}.
std::expected<std::size_t, std::string> read_kind_tag(const Json& value) {
  auto index = detail::read_enum_index(value, node_kind_names(), /*empty_map_is_unit=*/false);
  if (!index) return std::unexpected(std::move(index.error()));
  return *node_kind_of(node_kind_names()[*index]);
}

// Reads the kind from the entries `type` and `data` of an object, in either order, leaving
// every other entry unread. Data met after the kind is read by `after_type`; data held until the
// kind is known is buffered content.
std::expected<NodeType, std::string> read_kind_entries(const Json& object, NodeDataSource after_type) {
  std::optional<std::size_t> kind;
  const Json* held = nullptr;
  std::optional<NodeType> result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key == "type") {
      auto tag = read_kind_tag(it.value());
      if (!tag) return std::unexpected(std::move(tag.error()));
      kind = *tag;
      if (held) {
        auto data = read_buffered_node_data(*kind, *held);
        if (!data) return std::unexpected(std::move(data.error()));
        result = std::move(*data);
      }
    } else if (key == "data") {
      if (kind) {
        auto data = read_node_data(*kind, it.value(), after_type);
        if (!data) return std::unexpected(std::move(data.error()));
        result = std::move(*data);
      } else {
        held = &it.value();
      }
    }
  }
  if (!kind) return std::unexpected(missing_field("type"));
  if (!result) return std::unexpected(missing_field("data"));
  return std::move(*result);
}

Status read_optional_text(std::optional<std::string>& out, const Json& j) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  out = j.get_ref<const std::string&>();
  return {};
}

Status read_text(std::string& out, const Json& j) {
  if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
  out = j.get_ref<const std::string&>();
  return {};
}

// Edge members in declared order: the array form's element positions.
Status read_edge_member(Edge& edge, std::size_t k, const Json& j) {
  switch (k) {
    case 0: return read_optional_text(edge.id, j);
    case 1: return read_text(edge.source, j);
    case 2: return read_text(edge.target, j);
    case 3: return read_optional_text(edge.sourceHandle, j);
    case 4: return read_optional_text(edge.targetHandle, j);
    case 5: return read_optional_text(edge.type, j);
    default: edge.data = j; return {};
  }
}
constexpr std::array<std::string_view, 7> kEdgeKeys{"id", "source", "target", "sourceHandle", "targetHandle", "type",
                                                    "data"};

const std::array<FieldDef<RepeatEdgeData>, 2> kRepeatEdgeDataFields{{
    {"mode", false,
     [](RepeatEdgeData& r, const Json& j, const ReadContext& c) {
       return detail::assign_enum(r.mode, j, detail::kRepeatModeNames, c);
     }},
    {"repeat_count", false,
     [](RepeatEdgeData& r, const Json& j, const ReadContext&) { return detail::assign(r.repeat_count, j); }},
}};

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_string_member(const Json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

std::expected<Node, std::string> read_node(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Node"));
  const Json* id = find_member(value, "id");
  if (!id) return std::unexpected(missing_field("id"));
  if (!id->is_string()) return std::unexpected(invalid_type(*id, "a string"));
  // A Node keeps its other entries buffered, so its data always comes through that path.
  auto kind = read_kind_entries(value, NodeDataSource::buffered);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return Node{id->get<std::string>(), std::move(*kind)};
}

std::expected<Edge, std::string> read_edge(const Json& value) {
  Edge edge;
  if (value.is_object()) {
    bool seen[7] = {};
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t k = 0;
      while (k < kEdgeKeys.size() && kEdgeKeys[k] != it.key()) ++k;
      if (k == kEdgeKeys.size()) continue;
      if (seen[k]) return std::unexpected(duplicate_field(kEdgeKeys[k]));
      seen[k] = true;
      if (auto r = read_edge_member(edge, k, it.value()); !r) return std::unexpected(std::move(r.error()));
    }
    if (!seen[1]) return std::unexpected(missing_field("source"));
    if (!seen[2]) return std::unexpected(missing_field("target"));
    return edge;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t k = 0; k < 7 && k < n; ++k)
      if (auto r = read_edge_member(edge, k, value[k]); !r) return std::unexpected(std::move(r.error()));
    // The length names the position of the first missing required member.
    if (n < 3) return std::unexpected(invalid_length(n < 2 ? 1 : 2, "struct Edge with 7 elements"));
    if (n > 7) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return edge;
  }
  return std::unexpected(invalid_type(value, "struct Edge"));
}

std::expected<std::vector<Node>, std::string> read_nodes(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Node> nodes;
  nodes.reserve(value.size());
  for (const auto& element : value) {
    auto node = read_node(element);
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::expected<std::vector<Edge>, std::string> read_edges(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Edge> edges;
  edges.reserve(value.size());
  for (const auto& element : value) {
    auto edge = read_edge(element);
    if (!edge) return std::unexpected(std::move(edge.error()));
    edges.push_back(std::move(*edge));
  }
  return edges;
}

std::expected<NodeType, std::string> read_node_type(const Json& value) {
  if (value.is_object()) return read_kind_entries(value, NodeDataSource::direct);
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n < 2) return std::unexpected(invalid_length(n, "adjacently tagged enum NodeType"));
    if (!value[0].is_string()) return std::unexpected(invalid_type(value[0], "variant identifier"));
    auto kind = node_kind_of(value[0].get_ref<const std::string&>());
    if (!kind) return std::unexpected(unknown_variant(value[0].get_ref<const std::string&>(), node_kind_names()));
    auto data = read_node_data(*kind, value[1], NodeDataSource::direct);
    if (!data) return data;
    if (n > 2) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return data;
  }
  return std::unexpected(invalid_type(value, "adjacently tagged enum NodeType"));
}

bool is_repeat_edge(const Edge& edge) {
  return edge.type == "repeat" || edge.sourceHandle == "repeat" || edge.targetHandle == "repeat";
}

std::expected<RepeatEdgeData, std::string> read_repeat_edge_data(const Edge& edge) {
  RepeatEdgeData out;
  const Json& data = edge.data;
  const ReadContext ctx{};  // read straight from the value: only null is a unit payload
  Status r;
  if (data.is_null()) return out;
  if (data.is_object()) {
    r = detail::read_fields(data, out, kRepeatEdgeDataFields, ctx);
  } else if (data.is_array()) {
    r = detail::read_field_array(data, out, kRepeatEdgeDataFields, ctx);
  } else {
    return std::unexpected(invalid_type(data, "struct RepeatEdgeData"));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::vector<GraphStep>, std::string> read_graph_steps(std::span<const Json> nodes) {
  std::vector<GraphStep> steps;
  steps.reserve(nodes.size());
  for (const auto& node : nodes) {
    const std::string* id = string_member(node, "id");
    if (!id) return std::unexpected(std::string("A step is missing an id."));
    const std::string* type = string_member(node, "type");
    if (!type) return std::unexpected("Step '" + *id + "' is missing a type.");
    StepKind kind = StepKind::normal;
    if (*type == "start") kind = StepKind::start;
    else if (*type == "end" || *type == "end_step") kind = StepKind::end;
    else if (*type == "join" || *type == "join_steps") kind = StepKind::join;
    steps.push_back(GraphStep{*id, kind});
  }
  return steps;
}

std::expected<std::vector<Edge>, std::string> read_edges_leniently(std::span<const Json> edges) {
  std::vector<Edge> out;
  out.reserve(edges.size());
  for (const auto& value : edges) {
    const std::string* source = string_member(value, "source");
    if (!source) return std::unexpected(std::string("An edge is missing a source step."));
    const std::string* target = string_member(value, "target");
    if (!target) return std::unexpected(std::string("An edge is missing a target step."));
    Edge edge;
    edge.source = *source;
    edge.target = *target;
    edge.id = optional_string_member(value, "id");
    edge.sourceHandle = optional_string_member(value, "sourceHandle");
    edge.targetHandle = optional_string_member(value, "targetHandle");
    edge.type = optional_string_member(value, "type");
    const Json* data = find_member(value, "data");
    edge.data = data ? *data : Json(nullptr);
    out.push_back(std::move(edge));
  }
  return out;
}

}  // namespace corvane::experience
