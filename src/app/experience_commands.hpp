#pragma once
// The bodies of the experience model's editor commands: `validate_repeat_edges` and
// `validate_repeat_connection`.
namespace corvane::app {

class Application;

void install_experience_commands(Application& app);

}  // namespace corvane::app
