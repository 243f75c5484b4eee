// tamberlo_peer_test: the real program against the harness's loopback peers, with recording and
// answering native boxes.
#include "program/program.hpp"
#include "test_builds.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  auto entrance = program::entrance(e2e::peer_test_settings, e2e::with_peer_test_devices);
  entrance.adjust_options = [](shell::ShellOptions& options) {
    shell::install_test_seams(options);
    e2e::install_peer_test_dialogs(options);
  };
  return shell::enter(argc, argv, std::move(entrance));
}
