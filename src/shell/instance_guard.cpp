#include "shell/instance_guard.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace corvane::platform {
namespace {

// Waits for the acknowledgement so the running instance has acted before we exit.
bool send_show_request(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  const std::string p = socket_path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShowRequest.size())) {
    std::string reply;
    char buf[32];
    pollfd pfd{fd, POLLIN, 0};
    while (reply.size() < kShowAcknowledged.size() && poll(&pfd, 1, 2000) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ok = reply.starts_with(kShowAcknowledged);
  }
  close(fd);
  return ok;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::expected<InstanceGuardResult, std::string> acquire_instance_lock(const std::filesystem::path& runtime_dir) {
  const auto path = runtime_dir / kInstanceLockFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open '" + path.string() + "': " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceGuardResult{InstanceState::first, InstanceLock(fd)};
  const int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return InstanceGuardResult{InstanceState::already_running, InstanceLock()};
  return std::unexpected("cannot lock '" + path.string() + "': " + std::strerror(err));
}

InstanceStart start_instance_guard(const std::expected<std::filesystem::path, std::string>& runtime_dir) {
  InstanceStart out;
  if (!runtime_dir) {
    out.reason = runtime_dir.error();
    return out;
  }
  auto guard = acquire_instance_lock(*runtime_dir);
  if (!guard) {
    out.reason = guard.error();
    return out;
  }
  out.socket = instance_socket_path(*runtime_dir);
  out.kind = guard->state == InstanceState::first ? InstanceStart::Kind::first : InstanceStart::Kind::second;
  out.lock = std::move(guard->lock);
  return out;
}

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kInstanceName;
}

bool ask_running_instance_to_show(const std::filesystem::path& socket_path, HandOverOptions options) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (send_show_request(socket_path)) return true;
    std::this_thread::sleep_for(options.pause);
  }
  return false;
}

bool peer_is_same_user(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == getuid();
}

}  // namespace corvane::platform
