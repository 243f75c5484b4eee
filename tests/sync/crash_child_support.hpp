#pragma once
// A crash test starts its own binary again as the child it kills, and once more to finish on
// the same data directory; the child's settings and its share of the work come through
// environment variables under the test's own prefix.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sync/experience_sync_support.hpp"

extern char** environ;

namespace corvane::sync::sync_test {

inline const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process the parent starts: runs only when the parent set its role (<prefix>_ROLE).
class CrashChildFixture : public SyncFixture {
 protected:
  CrashChildFixture(std::string prefix, std::string parent) : prefix_(std::move(prefix)), parent_(std::move(parent)) {}

  const char* var(const std::string& name) const { return env((prefix_ + "_" + name).c_str()); }

  app::AppSettings settings() override {
    app::AppSettings s;
    s.cloud_base_url = var("BASE_URL");
    s.cloud_ca_pem = read_file(var("CA"));
    s.offline_grant_public_keys = var("KEYS");
    return s;
  }
  void SetUp() override {
    if (std::string(var("ROLE")).empty()) GTEST_SKIP() << "started by " << parent_ << " only";
    scratch = dir;
    dir = var("DIR");
    SyncFixture::SetUp();
  }
  void TearDown() override {
    SyncFixture::TearDown();
    dir = scratch;  // the shared directory outlives this process
  }
  std::filesystem::path scratch;

 private:
  std::string prefix_;
  std::string parent_;
};

class CrashParentFixture : public SyncFixture {
 protected:
  // This binary again, running only `child_test`, with the cloud's address, CA and keys and the
  // shared directory under `prefix`, plus `vars`; -1 when it cannot start.
  pid_t start_child(const std::string& prefix, const std::string& child_test, const std::filesystem::path& shared,
                    std::vector<std::string> vars) {
    const std::filesystem::path ca = shared / "ca.pem";
    { std::ofstream(ca) << peer.ca_pem(); }
    vars.push_back(prefix + "_DIR=" + shared.string());
    vars.push_back(prefix + "_BASE_URL=" + peer.base_url());
    vars.push_back(prefix + "_CA=" + ca.string());
    vars.push_back(prefix + "_KEYS=" + peer.public_keys_setting());
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + child_test;
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }
  static int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

}  // namespace corvane::sync::sync_test
