#pragma once
// The python3-zeroconf responder of tests/peers as a child process driven line by line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/json.hpp"

namespace corvane::devices::test {

class ResponderProcess {
 public:
  ResponderProcess() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl("/usr/bin/python3", "python3", CORVANE_TEST_PEERS_DIR "/mdns_responder.py", nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    ready_ = read_line() == "ready";
  }
  ~ResponderProcess() {
    if (in_) {
      std::fputs("{\"op\":\"quit\"}\n", in_);
      std::fclose(in_);
    }
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  ResponderProcess(const ResponderProcess&) = delete;
  ResponderProcess& operator=(const ResponderProcess&) = delete;

  bool ready() const { return ready_; }

  // "ok", or the responder's error line.
  std::string command(const Json& cmd) {
    const std::string line = dump_compact(cmd) + "\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
    return read_line();
  }

 private:
  std::string read_line() {
    if (!out_) return {};
    std::string line;
    for (int c = std::fgetc(out_); c != EOF && c != '\n'; c = std::fgetc(out_)) line += static_cast<char>(c);
    return line;
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ready_ = false;
};

}  // namespace corvane::devices::test
