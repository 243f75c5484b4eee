#pragma once
// Installs the bodies of the camera commands and of the media preview command.
#include "app/application.hpp"

namespace corvane::cameras {

void install_camera_commands(app::Application& app);

}  // namespace corvane::cameras
