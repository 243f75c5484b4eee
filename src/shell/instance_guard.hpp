#pragma once
// One console per data directory: an flock in that directory, and a local socket (named in the
// lock file by its holder) through which a second start asks the running instance to show its
// window.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::shell {

inline constexpr std::string_view kInstanceName = "corvane.pellatrope.tamberlo";
inline constexpr std::string_view kInstanceLockFile = "corvane.pellatrope.tamberlo.lock";
// Request line a second start sends, and the running instance's acknowledgement.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAcknowledged = "shown\n";

// Holds the lock until destroyed (normally for the whole process).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class InstanceState { first, already_running };

struct InstanceGuardResult {
  InstanceState state = InstanceState::first;
  InstanceLock lock;  // held only when state == first
};

// Takes the lock in `lock_dir` without waiting. An error means the guard could not be set up at
// all.
std::expected<InstanceGuardResult, std::string> acquire_instance_lock(const std::filesystem::path& lock_dir);

// What a start may do: run as the first instance (holding the lock, listening on `socket`, which
// the lock file names), hand over to the running one (whose socket the lock file names), or
// nothing at all when no guard can be had (`reason` says why): running unguarded would put two
// consoles on one data directory and its devices.
struct InstanceStart {
  enum class Kind { first, second, refused };
  Kind kind = Kind::refused;
  InstanceLock lock;
  std::filesystem::path socket;
  std::filesystem::path lock_file;
  std::string reason;
};
InstanceStart start_instance_guard(const std::expected<std::filesystem::path, std::string>& lock_dir,
                                   const std::expected<std::filesystem::path, std::string>& socket_dir);

// Path of the hand-over socket in a folder.
std::filesystem::path instance_socket_path(const std::filesystem::path& socket_dir);

// The socket the lock's holder named in `lock_file`; none while it has named none (or something
// that is no hand-over socket).
std::optional<std::filesystem::path> announced_instance_socket(const std::filesystem::path& lock_file);

struct HandOverOptions {
  int attempts = 40;
  std::chrono::milliseconds pause{50};
};

// Second start: connects to the running instance up to `attempts` times, pausing after every
// failed attempt, and asks it to show its window. True when the request was acknowledged.
bool ask_running_instance_to_show(const std::filesystem::path& socket_path, HandOverOptions options = {});
// The same, looking the socket up again before every attempt (the running instance may not
// have named it yet).
bool ask_running_instance_to_show(const std::function<std::optional<std::filesystem::path>()>& socket_path,
                                  HandOverOptions options = {});

// True when the peer of a connected Unix socket runs as this process's user.
bool peer_is_same_user(int socket_fd);

}  // namespace corvane::shell
