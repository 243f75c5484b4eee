#pragma once
// The editor's commands: the repeat checks of the experience model, and the way into the
// experience store (`window_load`, `save_experience_view`, `save_experience`,
// `create_experience`).
namespace corvane::app {
class Application;
}

namespace corvane::sync {

void install_experience_commands(app::Application& app);

}  // namespace corvane::sync
