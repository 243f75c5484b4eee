// tamberlo_shell_seams: the real program whose opener and native boxes record what the page asked.
#include "program/program.hpp"
#include "test_builds.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  auto entrance = program::entrance(app::build_settings);
  entrance.adjust_options = shell::install_test_seams;
  return shell::enter(argc, argv, std::move(entrance));
}
