#pragma once
// A child process spoken to a line at a time: its standard input and output are pipes, which
// close with the process at exec in no other child.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test_peers {

struct LineProcess {
  pid_t pid = -1;      // none when it could not be started
  std::FILE* in = nullptr;   // its standard input
  std::FILE* out = nullptr;  // its standard output
};

// Runs `program` with `args` (argv[0] first), on `cpus` when given.
inline LineProcess spawn_line_process(const std::string& program, const std::vector<std::string>& args,
                                      const std::optional<cpu_set_t>& cpus = std::nullopt) {
  LineProcess p;
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return p;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return p;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (p.pid < 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return p;
  }
  p.in = ::fdopen(to_child[1], "w");
  p.out = ::fdopen(from_child[0], "r");
  return p;
}

// The next line it wrote, without its end; empty at the end of its output.
inline std::string read_line(std::FILE* f) {
  std::string line;
  if (!f) return line;
  for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) line += static_cast<char>(c);
  return line;
}

}  // namespace corvane::test_peers
