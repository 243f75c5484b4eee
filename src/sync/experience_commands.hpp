#pragma once
// The editor's commands: the repeat checks of the experience model, and the way into the
// experience store (`window_load`, `save_experience_view`, `save_experience`,
// `create_experience`).
namespace corvane::app {

class Application;

void install_experience_commands(Application& app);

}  // namespace corvane::app
