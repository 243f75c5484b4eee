// Stand-in for the application core until it is linked: the start-up commands only.
#include "platform/shell.hpp"

#include <memory>
#include <vector>

#include "experience/repeat_validation.hpp"
#include "foundation/json.hpp"
#include "platform/paths.hpp"

namespace corvane::shell {
namespace {

// The editor's repeat checks need no sign-in here, so its page can be driven in tests.
std::expected<Json, std::string> repeat_answer(const platform::CommandCall& call) {
  auto args = parse_json(call.args_json);
  if (!args || !args->is_object()) return std::unexpected("invalid args");
  const Json* nodes = find_member(*args, "nodes");
  const Json* edges = find_member(*args, "edges");
  if (!nodes || !edges || !nodes->is_array() || !edges->is_array()) return std::unexpected("invalid args");
  const std::vector<Json> node_list(nodes->begin(), nodes->end());
  const std::vector<Json> edge_list(edges->begin(), edges->end());
  if (call.name == "validate_repeat_edges") return experience::validate_repeat_edges(node_list, edge_list);
  const Json* connection = find_member(*args, "connection");
  if (!connection) return std::unexpected("invalid args");
  auto read = experience::read_record(*connection, std::type_identity<experience::RepeatConnection>{});
  if (!read) return std::unexpected(read.error());
  return experience::validate_repeat_connection(node_list, edge_list, *read);
}

}  // namespace

platform::ShellHooks stub_hooks() {
  auto shell = std::make_shared<platform::Shell*>(nullptr);
  platform::ShellHooks hooks;
  hooks.setup = [shell](platform::Shell& s) -> std::expected<void, std::string> {
    *shell = &s;
    return {};
  };
  hooks.invoke = [shell](platform::CommandCall call, platform::AnswerFn answer) {
    using Kind = platform::CommandAnswer::Kind;
    if (call.name == "get_controller_id") {
      auto id = platform::controller_id();
      if (!id) return answer({Kind::error, "\"Failed retrieving the machine ID\""});
      return answer({Kind::json, "\"" + *id + "\""});
    }
    if (call.name == "auth_initialize") {
      (*shell)->show_main_window();
      const std::string snapshot = R"({"phase":"signed_out","revision":1})";
      (void)(*shell)->emit_event("auth-state-changed", snapshot);
      return answer({Kind::json, snapshot});
    }
    if (call.name == "record_frontend_log") return answer({Kind::json, "null"});
    if (call.name == "validate_repeat_edges" || call.name == "validate_repeat_connection") {
      auto result = repeat_answer(call);
      if (!result) return answer({Kind::error, dump_compact(Json(result.error()))});
      return answer({Kind::json, dump_compact(*result)});
    }
    answer({Kind::not_found, {}});
  };
  hooks.run_event = [](const platform::RunEvent&, bool&) {};
  return hooks;
}

}  // namespace corvane::shell
