#pragma once
// A private session bus with gnome-keyring's Secret Service on it (an empty login password),
// its home and runtime directory in a scratch directory.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace corvane::test_peers {

class KeyringSession {
 public:
  KeyringSession() = default;
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;
  ~KeyringSession();
  // False when the daemons are missing or the service did not come up.
  bool start();
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir;
  pid_t bus = -1, keyring = -1;
  std::string address_;
};

}  // namespace corvane::test_peers
