// Stand-in for the application core until it is linked: the start-up commands only.
#include "platform/shell.hpp"

#include <memory>

#include "platform/paths.hpp"

namespace corvane::shell {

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
    answer({Kind::not_found, {}});
  };
  hooks.run_event = [](const platform::RunEvent&, bool&) {};
  return hooks;
}

}  // namespace corvane::shell
