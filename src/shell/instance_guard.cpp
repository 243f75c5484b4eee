/*
 * Keeps one running instance per lock directory and lets a later start reach it. The first start
 * takes an flock and writes its socket path into the locked file; a later start fails to get the
 * lock, reads that path and sends a show request over the socket. The lock decides who is first,
 * while the file's text only says where to knock. Because the path is written after the lock is
 * taken, a later start may find none yet and has to look again.
 */
#include "shell/instance_guard.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace corvane::shell {
namespace {

// Waits for the acknowledgement so the running instance has acted before we exit.
bool send_show_request(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  const std::string p = socket_path.string();
  // The path must leave room for its terminating NUL in sun_path; a longer one is refused instead
  // of being cut to a different path.
  if (p.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // MSG_NOSIGNAL turns a peer that has already hung up into a failed send instead of a SIGPIPE
  // that would end the process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kShowRequest.size())) {
    std::string reply;
    char buf[32];
    pollfd pfd{fd, POLLIN, 0};
    // A stream may deliver the reply in pieces, such as "sho" and then "wn\n", so reading goes on
    // until enough bytes are in. Each wait lasts up to two seconds.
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
    // Closing the descriptor gives up the lock held so far; the source is then left at -1 so that
    // only one object closes the new one.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

std::expected<InstanceGuardResult, std::string> acquire_instance_lock(const std::filesystem::path& lock_dir) {
  const auto path = lock_dir / kInstanceLockFile;
  // A later start opens this same file before it knows whether it is first, so there is no
  // O_TRUNC: it would wipe the path the holder wrote. O_CLOEXEC keeps the lock from living on in a
  // program this process executes.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open '" + path.string() + "': " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceGuardResult{InstanceState::first, InstanceLock(fd)};
  // close may overwrite errno, so it is saved first.
  const int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return InstanceGuardResult{InstanceState::already_running, InstanceLock()};
  return std::unexpected("cannot lock '" + path.string() + "': " + std::strerror(err));
}

InstanceStart start_instance_guard(const std::expected<std::filesystem::path, std::string>& lock_dir,
                                   const std::expected<std::filesystem::path, std::string>& socket_dir) {
  // The kind starts as refused, so the early returns only have to fill in the reason.
  InstanceStart out;
  if (!lock_dir) {
    out.reason = lock_dir.error();
    return out;
  }
  if (!socket_dir) {
    out.reason = socket_dir.error();
    return out;
  }
  auto guard = acquire_instance_lock(*lock_dir);
  if (!guard) {
    out.reason = guard.error();
    return out;
  }
  out.lock_file = *lock_dir / kInstanceLockFile;
  if (guard->state == InstanceState::already_running) {
    out.kind = InstanceStart::Kind::second;
    // Empty when the holder has not named its socket yet.
    out.socket = announced_instance_socket(out.lock_file).value_or(std::filesystem::path());
    return out;
  }
  out.kind = InstanceStart::Kind::first;
  out.lock = std::move(guard->lock);
  out.socket = instance_socket_path(*socket_dir);
  // A later start may see another runtime folder than this one: the lock file tells it where
  // to knock. Without it the later start still stays out, it only shows no window.
  const std::string named = out.socket.string() + "\n";
  // A reader arriving between the two calls finds an empty file, and the trailing newline marks a
  // complete path.
  if (ftruncate(out.lock.fd(), 0) == 0) (void)pwrite(out.lock.fd(), named.data(), named.size(), 0);
  return out;
}

std::filesystem::path instance_socket_path(const std::filesystem::path& socket_dir) {
  return socket_dir / kInstanceName;
}

std::optional<std::filesystem::path> announced_instance_socket(const std::filesystem::path& lock_file) {
  const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[PATH_MAX + 1];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto end = text.find('\n');
  // Without the newline the path is unfinished or too long for the buffer, and counts as not
  // named.
  if (end == std::string_view::npos) return std::nullopt;
  const std::filesystem::path socket{std::string(text.substr(0, end))};
  if (!socket.is_absolute() || socket.filename() != kInstanceName) return std::nullopt;
  return socket;
}

bool ask_running_instance_to_show(const std::filesystem::path& socket_path, HandOverOptions options) {
  return ask_running_instance_to_show([&] { return std::optional(socket_path); }, options);
}

bool ask_running_instance_to_show(const std::function<std::optional<std::filesystem::path>()>& socket_path,
                                  HandOverOptions options) {
  // The defaults give 40 attempts with 50 ms pauses, about two seconds of pausing in addition to
  // the time the requests take.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (auto socket = socket_path(); socket && send_show_request(*socket)) return true;
    std::this_thread::sleep_for(options.pause);
  }
  return false;
}

bool peer_is_same_user(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed credentials query counts as a different user.
  if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == getuid();
}

}  // namespace corvane::shell
