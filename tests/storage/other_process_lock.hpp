#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "storage/settings_store.hpp"

namespace corvane::storage::testing {

// Another process holding a store file's inter-process lock until it is told to let go.
class OtherProcessLock {
 public:
  // Returns once the child holds the lock (or failed to take it: see held()).
  explicit OtherProcessLock(const std::filesystem::path& path) {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      auto lock = lock_store_file(path);
      char c = lock ? 'y' : 'n';
      (void)!::write(to_parent_[1], &c, 1);
      (void)!::read(to_child_[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    held_ = child_ > 0 && ::read(to_parent_[0], &c, 1) == 1 && c == 'y';
  }
  OtherProcessLock(const OtherProcessLock&) = delete;
  OtherProcessLock& operator=(const OtherProcessLock&) = delete;
  ~OtherProcessLock() { release(); }

  bool held() const { return held_; }

  // Lets the lock go and waits until the child has ended.
  void release() {
    if (child_ > 0) {
      (void)!::write(to_child_[1], "x", 1);
      int status = 0;
      ::waitpid(child_, &status, 0);
      child_ = -1;
    }
    for (int* fd : {&to_child_[0], &to_child_[1], &to_parent_[0], &to_parent_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  pid_t child_ = -1;
  bool held_ = false;
};

}  // namespace corvane::storage::testing
