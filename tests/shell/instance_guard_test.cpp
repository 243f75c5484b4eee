/*
 * Exercises the rule that one data folder has one running instance, and the hand-over that asks
 * that instance to show its window. The lock tests open the same lock file repeatedly within this
 * process. The start tests follow the outcome from lock to kind, reason and socket path. The
 * hand-over tests run a FakeInstance on a real Unix socket, whose thread collects the request and
 * sends a chosen reply. Each test works in its own TempDir, removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "shell/instance_guard.hpp"

namespace fs = std::filesystem;
using namespace corvane::shell;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-guard-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a constant
    // string.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A listening Unix socket that serves `connections` clients with `reply`.
class FakeInstance {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not been reached yet.
  FakeInstance(const fs::path& path, std::string reply, int connections) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this, reply, connections] {
      for (int i = 0; i < connections; ++i) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[64];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
        // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
        // SIGPIPE.
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~FakeInstance() {
    // Shutting the socket down wakes a thread still blocked in accept, which then fails and ends
    // the loop. Without it the join could wait forever; the descriptor is closed only once the
    // thread no longer uses it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Blocks until the thread has served its full number of connections, so call it only when that
  // many clients are sure to come. The join also makes it safe to read received_ here.
  std::string received() {
    thread_.join();
    // An idle thread takes the place of the joined one, because the destructor joins again and
    // joining a thread that is not joinable throws.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

}  // namespace

TEST(InstanceLock, OnlyOneHolderAtATime) {
  TempDir t;
  auto first = acquire_instance_lock(t.path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->state, InstanceState::first);
  EXPECT_TRUE(first->lock.held());

  struct stat st {};
  ASSERT_EQ(stat((t.path / kInstanceLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock belongs to the open file, so a second open in this process conflicts like another process.
  auto second = acquire_instance_lock(t.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, InstanceState::already_running);
  EXPECT_FALSE(second->lock.held());

  // Assigning an empty lock gives up the held one, so the next attempt is first again.
  first->lock = InstanceLock();  // released
  auto third = acquire_instance_lock(t.path);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->state, InstanceState::first);
}

TEST(InstanceStart, FirstSecondOrRefused) {
  TempDir t;
  auto first = start_instance_guard(t.path, t.path);
  EXPECT_EQ(first.kind, InstanceStart::Kind::first);
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(first.socket, instance_socket_path(t.path));
  // first is still alive and holding the lock, which is what makes this start the second.
  auto second = start_instance_guard(t.path, t.path);
  EXPECT_EQ(second.kind, InstanceStart::Kind::second);
  EXPECT_FALSE(second.lock.held());
  auto none = start_instance_guard(std::unexpected(std::string("no folder")), t.path);
  EXPECT_EQ(none.kind, InstanceStart::Kind::refused);
  EXPECT_EQ(none.reason, "no folder");
  // The lock is still held at this point, yet a missing runtime folder gives refused and not
  // second.
  auto no_socket = start_instance_guard(t.path, std::unexpected(std::string("no runtime folder")));
  EXPECT_EQ(no_socket.kind, InstanceStart::Kind::refused);
  EXPECT_EQ(no_socket.reason, "no runtime folder");
  auto broken = start_instance_guard(t.path / "absent", t.path);
  EXPECT_EQ(broken.kind, InstanceStart::Kind::refused);
  EXPECT_NE(broken.reason.find("absent"), std::string::npos);
}

// Two starts on one data folder meet one lock whatever runtime folder each sees; the later one
// learns the running one's socket from the lock file.
TEST(InstanceStart, TheLockLivesWithTheDataAndNamesTheRunningSocket) {
  TempDir data, runtime_a, runtime_b;
  auto first = start_instance_guard(data.path, runtime_a.path);
  ASSERT_EQ(first.kind, InstanceStart::Kind::first);
  EXPECT_EQ(first.socket, instance_socket_path(runtime_a.path));
  EXPECT_EQ(first.lock_file, data.path / kInstanceLockFile);
  auto second = start_instance_guard(data.path, runtime_b.path);
  ASSERT_EQ(second.kind, InstanceStart::Kind::second);
  EXPECT_EQ(second.socket, first.socket);
  EXPECT_EQ(announced_instance_socket(second.lock_file), first.socket);

  // first holds the lock but does not listen, so the fake can bind to the socket path it
  // announced.
  FakeInstance running(first.socket, std::string(kShowAcknowledged), 1);
  const auto lock_file = second.lock_file;
  EXPECT_TRUE(ask_running_instance_to_show([&] { return announced_instance_socket(lock_file); },
                                           {3, std::chrono::milliseconds(1)}));
  EXPECT_EQ(running.received(), kShowRequest);

  // A lock file that names nothing usable is no socket to knock at.
  first.lock = InstanceLock();
  // The entries include a relative path, an absolute path with another file name, and the right
  // path without its final newline, which is how a partly written line would look.
  for (const std::string text : {"", "relative/corvane.pellatrope.tamberlo\n", "/tmp/other-socket\n",
                                 "/tmp/corvane.pellatrope.tamberlo"}) {
    FILE* f = std::fopen(lock_file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    EXPECT_FALSE(announced_instance_socket(lock_file)) << text;
  }
}

TEST(InstanceLock, MissingRuntimeDirectoryIsAnError) {
  TempDir t;
  auto r = acquire_instance_lock(t.path / "absent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absent"), std::string::npos);
}

TEST(InstanceLock, RefusesASymlinkInPlaceOfTheLockFile) {
  TempDir t;
  // The link points to a file that does not exist. An open that followed it could create that
  // file, so the test also checks that the target is still absent.
  fs::create_symlink(t.path / "target", t.path / kInstanceLockFile);
  EXPECT_FALSE(acquire_instance_lock(t.path));
  EXPECT_FALSE(fs::exists(t.path / "target"));
}

TEST(HandOver, SendsTheShowRequestAndWaitsForTheAcknowledgement) {
  TempDir t;
  const auto path = instance_socket_path(t.path);
  EXPECT_EQ(path.filename(), "corvane.pellatrope.tamberlo");
  FakeInstance running(path, std::string(kShowAcknowledged), 1);
  EXPECT_TRUE(ask_running_instance_to_show(path, {3, std::chrono::milliseconds(1)}));
  EXPECT_EQ(running.received(), kShowRequest);
}

TEST(HandOver, RetriesUntilTheRunningInstanceAnswers) {
  TempDir t;
  const auto path = instance_socket_path(t.path);
  // Nobody listens yet: the first attempts fail, then the window's socket appears.
  std::thread late([&] {
    // The pause leaves time for some attempts to fail before the socket exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    FakeInstance running(path, std::string(kShowAcknowledged), 1);
    // Waits for the client to be served; otherwise the fake would be destroyed and its socket shut
    // down straight away.
    running.received();
  });
  // 200 attempts spaced 5 ms apart allow about a second, well beyond the 30 ms delay.
  EXPECT_TRUE(ask_running_instance_to_show(path, {200, std::chrono::milliseconds(5)}));
  late.join();
}

TEST(HandOver, GivesUpAfterTheLastAttempt) {
  TempDir t;
  const auto path = instance_socket_path(t.path);
  EXPECT_FALSE(ask_running_instance_to_show(path, {3, std::chrono::milliseconds(1)}));
  // A listener that never acknowledges does not count as shown.
  FakeInstance silent(path, "", 3);
  // The silent listener serves three connections, one for each of the three attempts.
  EXPECT_FALSE(ask_running_instance_to_show(path, {3, std::chrono::milliseconds(1)}));
}

TEST(HandOver, PeerCredentialsNameThisUser) {
  int fds[2];
  // Both ends of the pair belong to this process, so the peer's user is the current one. The
  // invalid descriptor below must give false, not count as a match.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(peer_is_same_user(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(peer_is_same_user(-1));
}
