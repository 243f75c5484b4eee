#pragma once
// The mDNS responders of tests/peers as child processes: python3-zeroconf driven line by
// line, and Debian's avahi-daemon publishing static service files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "peers/line_process.hpp"

namespace corvane::devices::test {

class ResponderProcess {
 public:
  ResponderProcess() {
    auto child = test_peers::spawn_line_process("/usr/bin/python3", {"python3", CORVANE_TEST_PEERS_DIR "/mdns_responder.py"});
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    ready_ = test_peers::read_line(out_) == "ready";
  }
  ~ResponderProcess() {
    if (in_) {
      if (pid_ > 0) std::fputs("{\"op\":\"quit\"}\n", in_);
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

  // Ends the process at once: its services go silent without a goodbye.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // "ok", or the responder's error line.
  std::string command(const Json& cmd) {
    const std::string line = dump_compact(cmd) + "\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
    return test_peers::read_line(out_);
  }

 private:

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ready_ = false;
};

// avahi-daemon (tests/peers/avahi_responder.sh) under the host name given, publishing the
// services written into `dir`/services.
class AvahiProcess {
 public:
  static bool available() { return ::access("/usr/sbin/avahi-daemon", X_OK) == 0; }

  AvahiProcess(std::filesystem::path dir, std::string host) : dir_(std::move(dir)), host_(std::move(host)) {
    std::filesystem::create_directories(dir_ / "services");
  }
  ~AvahiProcess() { kill(); }
  AvahiProcess(const AvahiProcess&) = delete;
  AvahiProcess& operator=(const AvahiProcess&) = delete;

  // A static service of `type` (without ".local."), port and TXT entries "key=value".
  void publish(const std::string& file, const std::string& name, const std::string& type, int port,
               const std::vector<std::string>& txt) {
    std::ofstream out(dir_ / "services" / (file + ".service"));
    out << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
        << "<service-group><name>" << name << "</name><service><type>" << type << "</type><port>" << port
        << "</port>";
    for (const auto& entry : txt) out << "<txt-record>" << entry << "</txt-record>";
    out << "</service></service-group>\n";
  }

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string dir = dir_.string();
      ::execl("/bin/sh", "sh", CORVANE_TEST_PEERS_DIR "/avahi_responder.sh", dir.c_str(), host_.c_str(), nullptr);
      ::_exit(127);
    }
  }

  // Removes the service file and has the daemon reload, which withdraws it with a goodbye.
  void withdraw(const std::string& file) {
    std::filesystem::remove(dir_ / "services" / (file + ".service"));
    if (pid_ > 0) ::kill(pid_, SIGHUP);
  }

  // Ends the daemon at once: its services go silent without a goodbye.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  std::string host_;
  pid_t pid_ = -1;
};

}  // namespace corvane::devices::test
