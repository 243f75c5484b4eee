/*
 * Brings up a dbus-daemon on a socket in a new temporary directory, then a gnome-keyring-daemon
 * that is pointed at that bus, and reports success once a secret has been stored through it. The
 * bus has to come first because the keyring connects to it. Process ids and directory are members,
 * so the destructor can clean up after a failed start too.
 */
#include "peers/keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "storage/secure_storage.hpp"

namespace corvane::test_peers {

namespace fs = std::filesystem;
using namespace corvane::storage;

// Call it once per object: another call would overwrite the process ids and the directory that the
// destructor needs.
bool KeyringSession::start() {
  {
    std::string tmpl = (fs::temp_directory_path() / "corvane-keyring-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "home");
    fs::permissions(dir / "run", fs::perms::owner_all);
    address_ = "unix:path=" + (dir / "bus").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bus daemon is forked and reads it.
    std::ofstream(dir / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig>"
                                       "<type>session</type><listen>"
                                    << address_
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                                       "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                       "<allow own=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (dir / "bus.conf").string();
    bus = ::fork();
    if (bus == 0) {
      if (int q = ::open("/dev/null", O_WRONLY); q >= 0) ::dup2(q, 2);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 5 seconds (500 times 10 ms) for the socket to appear. A timeout is not an error
    // here; the probe below decides.
    for (int i = 0; i < 500 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This pipe becomes the keyring's standard input, from which `--unlock` takes the password: a
    // lone newline, then end of input.
    int in[2];
    if (::pipe(in) != 0) return false;
    keyring = ::fork();
    if (keyring == 0) {
      // A clean environment: nothing of the caller's session reaches the daemon.
      const std::string env[] = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "XDG_DATA_HOME=" + (dir / "home/.local/share").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "home/.config").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + address_};
      const char* envp[] = {env[0].c_str(), env[1].c_str(), env[2].c_str(), env[3].c_str(),
                            env[4].c_str(), env[5].c_str(), nullptr};
      ::dup2(in[0], 0);
      ::close(in[1]);
      if (int q = ::open("/dev/null", O_WRONLY); q >= 0) {
        ::dup2(q, 1);
        ::dup2(q, 2);
      }
      ::execle("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
               "--components=secrets", static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "\n", 1);
    ::close(in[1]);
    secure_storage::SecretServiceStore probe({address_, std::chrono::milliseconds(1000)});
    // Early stores can fail while the service is still registering, so up to 40 attempts are made,
    // 100 ms apart.
    for (int i = 0; i < 40; ++i) {
      if (probe.store("probe", "ready")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
}

KeyringSession::~KeyringSession() {
  {
    // The keyring goes before the bus it uses. Ids still at -1 are skipped, and waitpid reaps each
    // child, so neither is running when the directory is removed.
    for (pid_t p : {keyring, bus})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
}

}  // namespace corvane::test_peers
