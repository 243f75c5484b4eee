// Build tool: writes the command table as JSON, one row a command (name, argument keys, the keys
// that may be absent, binary answer or not), for the page's command contract test (frontend/src/lib/service/commands.test.ts).
// Usage: corvane_command_dump <output .json>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_command_dump <output .json>\n");
    return 2;
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& spec : corvane::app::command_table()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    nlohmann::ordered_json optional = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      args.push_back(std::string(spec.args[i]));
      if (spec.may_be_absent(i)) optional.push_back(std::string(spec.args[i]));
    }
    rows.push_back({{"name", std::string(spec.name)},
                    {"args", std::move(args)},
                    {"optional", std::move(optional)},
                    {"binary", spec.binary}});
  }
  // Written whole to a side file first, so a failed run leaves no half table behind.
  const std::string out = argv[1];
  const std::string partial = out + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << rows.dump(2) << '\n';
    if (!file.flush()) {
      std::fprintf(stderr, "corvane_command_dump: cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  if (std::rename(partial.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "corvane_command_dump: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
