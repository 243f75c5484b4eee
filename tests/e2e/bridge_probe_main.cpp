// tamberlo_bridge_probe: the window on the stub core, which signs a test user in and sends events.
#include "shell/entrance.hpp"
#include "test_builds.hpp"

int main(int argc, char** argv) {
  return corvane::shell::enter(argc, argv, {.build = corvane::shell::stub_hooks});
}
