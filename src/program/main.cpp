// tamberlo: the console's executable.
#include "app/app_settings.hpp"
#include "program/program.hpp"
#include "shell/entrance.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  auto entrance = program::entrance(app::build_settings);
  entrance.adjust_options = [](shell::ShellOptions& options) { options.dev_server = CORVANE_DEV_SERVER != 0; };
  return shell::enter(argc, argv, std::move(entrance));
}
