// Secure storage: entries in a real Secret Service (gnome-keyring on a private D-Bus session
// bus started here), a service that never answers, no bus at all, the private-file fallback
// and the backend record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "foundation/record_reader.hpp"
#include "storage/secure_storage.hpp"
#include "support.hpp"

extern char** environ;

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace ss = secure_storage;

// The length is given because the text contains a zero byte: without it the string would end after
// "k". The 11 bytes also include 0xff, which is not valid UTF-8, and a line break, so anything
// that treats secrets as text would show up.
const std::string kBinary("k\0\xff\x01 bytes\n", 11);

// The mask keeps the nine permission bits, so results compare directly with octal values such as
// 0600u.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// A child process started with its own environment, ended by its id.
struct Child {
  // -1 means there is nothing to stop. Child has no destructor, so its owner has to call stop().
  pid_t pid = -1;
  int out = -1;  // its stdout, when piped

  // Asks with SIGTERM and waits up to 200 times 10 ms, about two seconds, before using SIGKILL.
  // May be called again or on a child that never started.
  void stop() {
    if (out >= 0) ::close(out);
    out = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      // If the loop has already collected the child, this returns -1 because there is no such
      // child any more. It returns 0 only when the child is still running, so SIGKILL cannot hit
      // an id that was already given back.
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    // Forgets the id, which the system may give to another process once the child has been
    // collected.
    pid = -1;
  }
};

// The child gets SIGTERM when this process dies, so a crashed test leaves no daemon behind.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string_view stdin_text,
            bool pipe_stdout, const fs::path& stderr_file) {
  // stdin_text is written after the fork and the pipe is then closed, so the child reads the text
  // followed by end of file. The text should be short enough for the pipe's buffer, as the write
  // would otherwise wait for the child to read.
  int in_pipe[2], out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of the started program and of children started later.
  // The copies made by dup2 do not carry the flag, so 0, 1 and 2 stay open across exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  // Built before the fork because allocating memory is not allowed between fork and exec when
  // other threads may exist. The pointers refer to the caller's strings, which outlive the call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // execve finds the end of each array by its null pointer.
  envp.push_back(nullptr);
  // Opened for appending because both daemons log to the same file, and neither may overwrite the
  // other's lines.
  const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Taken before the fork so that the child can compare it with its actual parent.
  const pid_t parent = ::getpid();
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died before that, the
    // child already has another parent and ends itself here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_pipe[0], 0);
    ::dup2(pipe_stdout ? out_pipe[1] : null_out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(err);
  ::close(null_out);
  ::close(in_pipe[0]);
  // While this process held the write end, a reader would not see end of file when the child dies,
  // and read_line would wait out its whole limit.
  if (pipe_stdout) ::close(out_pipe[1]);
  // The fork failed: the pipe ends still open are closed, and the caller recognises the failure by
  // the negative pid.
  if (child.pid < 0) {
    ::close(in_pipe[1]);
    if (pipe_stdout) ::close(out_pipe[0]);
    return child;
  }
  (void)!::write(in_pipe[1], stdin_text.data(), stdin_text.size());
  ::close(in_pipe[1]);
  // The read end now belongs to the returned Child and is closed by its stop().
  child.out = pipe_stdout ? out_pipe[0] : -1;
  return child;
}

// The first line a child writes, waiting at most `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Waits in slices of at most 100 ms so that the limit is checked in between. The total can
    // exceed the limit by one slice.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the line break in the pipe. End of file,
    // as when the daemon dies early, stops the loop at once.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  // Reached at the limit or at end of file, with whatever arrived so far. The caller sees an empty
  // string if nothing did.
  return line;
}

// A private session bus with gnome-keyring's Secret Service on it; HOME and the runtime
// directory live in a scratch directory, the login keyring has an empty password.
class KeyringSession {
 public:
  static constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

  static bool available() { return executable(kDbusDaemon) && executable(kKeyringDaemon); }

  // Empty on success, else what went wrong.
  std::string start() {
    // The order matters: directories and configuration, then the bus, then its address, then the
    // keyring daemon that needs the address, and last a probe that waits for the service.
    const fs::path run = dir_.path() / "run", home = dir_.path() / "home";
    fs::create_directories(run);
    fs::create_directories(home);
    // The runtime directory must be accessible to its owner alone.
    fs::permissions(run, fs::perms::owner_all);
    const fs::path config = dir_.path() / "bus.conf";
    write_text(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:path=" +
                           (dir_.path() / "bus").string() +
                           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n");
    // This is the children's complete environment; nothing is inherited. The user's own home,
    // keyring and session bus therefore stay out of the tests.
    const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                               "XDG_RUNTIME_DIR=" + run.string(),
                                               "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                               "XDG_CONFIG_HOME=" + (home / ".config").string()};
    const fs::path log = dir_.path() / "daemons.log";
    // The address is printed to descriptor 1, which is the pipe read below. With --nofork the
    // daemon keeps the pid returned by spawn, so stop() reaches the right process.
    bus_ = spawn({kDbusDaemon, "--config-file=" + config.string(), "--print-address=1", "--nofork"}, base_env, "",
                 true, log);
    if (bus_.pid < 0) return "dbus-daemon did not start";
    address_ = read_line(bus_.out, 10s);
    // The daemon's log is added to the message, since an early exit is explained only there.
    if (address_.empty()) return "dbus-daemon printed no address: " + read_text(log);
    std::vector<std::string> env = base_env;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    // An empty line on stdin is the empty password that creates and unlocks "login".
    keyring_ = spawn({kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"}, env, "\n", false, log);
    if (keyring_.pid < 0) return "gnome-keyring-daemon did not start";
    // Ready once an item can be stored in the default collection.
    ss::SecretServiceStore probe({address_, 2000ms});
    // Keeps the latest refusal, so that giving up reports why the service was not ready.
    std::string last;
    // A running process is not yet a usable service, so storing is retried up to 100 times with a
    // pause of 100 ms. That makes ten seconds of pauses, plus the time the attempts themselves
    // take.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto stored = probe.store("probe", "ready");
      if (stored) {
        (void)probe.remove("probe");
        return {};
      }
      last = stored.error();
      std::this_thread::sleep_for(100ms);
    }
    return "Secret Service not ready: " + last + "\n" + read_text(log);
  }

  // The keyring daemon is a client of the bus and is stopped first. Both have ended before the
  // members are destroyed, so the scratch directory outlives the processes that use it.
  ~KeyringSession() {
    keyring_.stop();
    bus_.stop();
  }

  const std::string& address() const { return address_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  Child bus_, keyring_;
  std::string address_;
};

// One bus and one keyring serve the whole suite, because starting them is slow. Entries therefore
// carry over between tests, which is why the tests use their own names and delete what they wrote.
class SecureSecretService : public ::testing::Test {
 protected:
  static inline KeyringSession* session = nullptr;
  // Holds the result of start() until SetUp, where each test reports it as its own failure.
  static inline std::string failure;

  static void SetUpTestSuite() {
    // Leaves session null. SetUp repeats the check and skips, so no test body runs without a
    // session.
    if (!KeyringSession::available()) return;
    session = new KeyringSession();
    failure = session->start();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    if (!KeyringSession::available())
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed; no Secret Service to test against";
    ASSERT_TRUE(failure.empty()) << failure;
  }

  // Ten seconds is generous on purpose: here a timeout would mean a broken setup, unlike in the
  // timeout test below.
  ss::SecretServiceStore store() { return ss::SecretServiceStore({session->address(), 10000ms}); }

  // What the service lists for the target name, through its own D-Bus interface.
  std::string gdbus(const std::string& args) {
    // The command goes through a shell, so the address is quoted, and args must bring their own
    // quotes. Error output is merged in so that a failed call can be seen in the test's message.
    const std::string command = "gdbus call --address '" + session->address() + "' --dest org.freedesktop.secrets " +
                                args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    // Empty if the command could not be started, in which case the searches in the result fail.
    return out;
  }
};

TEST_F(SecureSecretService, WrittenBytesReadBackUnchangedAndAreListedUnderTheTargetName) {
  auto s = store();
  ASSERT_TRUE(ss::write_secret(s, "x", kBinary));
  auto read = ss::read_secret(s, "x");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->view(), kBinary);

  // Replacing keeps one entry with the new bytes.
  ASSERT_TRUE(ss::write_secret(s, "y", "first"));
  // A second write under the same key must replace the first. The single delete that follows then
  // has to leave nothing behind.
  ASSERT_TRUE(ss::write_secret(s, "y", "second"));
  EXPECT_EQ(ss::read_secret(s, "y")->view(), "second");
  ASSERT_TRUE(ss::delete_secret(s, "y"));
  EXPECT_FALSE(ss::read_optional_secret(s, "y")->has_value());

  // Placed after the round trip, so the reading and writing above is checked even where gdbus is
  // missing.
  if (!executable("/usr/bin/gdbus")) GTEST_SKIP() << "gdbus is not installed; the service's own listing is not checked";
  // Searches by the stored attributes, not through the class under test, to show that other
  // programs can find the entry under its target name.
  const std::string found = gdbus(
      "--object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.SearchItems "
      "\"{'target': 'x.tech.corvane.controller', 'service': 'tech.corvane.controller'}\"");
  const auto start = found.find("'/org/freedesktop/secrets/collection/");
  ASSERT_NE(start, std::string::npos) << found;
  // Cuts out the object path between the quotes. With the opening quote at 3 and the closing one
  // at 40, it takes 40 - 3 - 1 = 36 characters from position 4.
  const std::string item = found.substr(start + 1, found.find('\'', start + 1) - start - 1);
  EXPECT_NE(gdbus("--object-path " + item +
                  " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Item Label")
                .find("'x.tech.corvane.controller'"),
            std::string::npos);

  ASSERT_TRUE(ss::delete_secret(s, "x"));
}

// Deleting what is not there succeeds, so callers need not check first. read_optional_secret
// reports absence as a successful empty value, and read_secret turns the same state into an error.
TEST_F(SecureSecretService, MissingEntryIsAnErrorOnlyForReadSecret) {
  auto s = store();
  ASSERT_TRUE(ss::delete_secret(s, "never-written"));
  auto optional = ss::read_optional_secret(s, "never-written");
  ASSERT_TRUE(optional) << optional.error();
  EXPECT_FALSE(optional->has_value());
  auto required = ss::read_secret(s, "never-written");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), ss::kNoEntry);
}

// The keys cover a name with a colon and one without. Deleting one must match the full name and
// leave the other readable.
TEST_F(SecureSecretService, DeletedEntryIsGoneAndOthersStay) {
  auto s = store();
  ASSERT_TRUE(ss::write_secret(s, "network:YQ", "{\"a\":1}"));
  ASSERT_TRUE(ss::write_secret(s, "account-1", "{\"b\":2}"));
  ASSERT_TRUE(ss::delete_secret(s, "network:YQ"));
  EXPECT_FALSE(ss::read_optional_secret(s, "network:YQ")->has_value());
  EXPECT_EQ(ss::read_secret(s, "account-1")->view(), "{\"b\":2}");
  ASSERT_TRUE(ss::delete_secret(s, "account-1"));
}

TEST_F(SecureSecretService, InstalledStoreServesTheFreeFunctions) {
  // From here on the overloads without a store argument use this one.
  ss::install_credential_store(std::make_shared<ss::SecretServiceStore>(
      ss::SecretServiceOptions{session->address(), 10000ms}));
  ASSERT_TRUE(ss::write_secret("installed", "v"));
  EXPECT_EQ(ss::read_secret("installed")->view(), "v");
  ASSERT_TRUE(ss::delete_secret("installed"));
  // The installed store is shared by the whole process, so it is taken out again before a later
  // test could reach this session through it.
  ss::install_credential_store(nullptr);
}

// Accepts connections' bytes and never answers: the D-Bus handshake waits forever.
class SilentSocket {
 public:
  // The socket listens but accept is never called. The system still completes a connection into
  // the queue, so the client connects successfully and then waits for a reply, which is a
  // different failure from having no bus.
  explicit SilentSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array, 108 bytes on Linux, so the path must be short enough to fit with
    // its terminator.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 8);
  }
  ~SilentSocket() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(SecureSecretServiceTimeout, AServiceThatDoesNotAnswerTimesOut) {
  ScratchDir dir;
  SilentSocket silent(dir.path() / "bus");
  // A short limit keeps the test quick, and the same number must appear in the error text.
  ss::SecretServiceStore s({silent.address(), 300ms});
  auto written = ss::write_secret(s, "x", "v");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Secret Service did not answer within 300 ms");
  auto read = ss::read_optional_secret(s, "x");
  // No answer is an error and not an empty value. Otherwise a caller would take a service that
  // hangs for a missing secret.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Secret Service did not answer within 300 ms");
  EXPECT_FALSE(ss::delete_secret(s, "x"));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, as setting it to an empty value would
    // not restore the old state.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecurePrivateFileFallback, WithoutAnyBusTheEntryFailsAndThePrivateFileIsWritten) {
  ScratchDir dir;
  // Points to a socket path where nothing exists, so connecting fails instead of reaching a bus
  // the user may have running.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus-here").string());
  ss::SecretServiceStore native({{}, 2000ms});
  auto written = ss::write_secret(native, "network:YQ", "{\"secret\":1}");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  // As with a timeout, a missing bus gives an error and not the answer that there is no such
  // entry.
  EXPECT_FALSE(ss::read_optional_secret(native, "network:YQ"));

  const StorageHost host = host_at(dir.path() / "data");
  auto path = ss::private_file_path(host, "a");
  ASSERT_TRUE(path) << path.error();
  // The key is base64 encoded to form the file name: "a" becomes "YQ", without padding.
  EXPECT_EQ(*path, dir.path() / "data" / "Corvane Controller" / "auth" / "network-secrets" / "YQ.json");
  // Working out the path creates nothing. The directories appear with the first write.
  EXPECT_FALSE(fs::exists(path->parent_path()));
  ASSERT_TRUE(ss::write_private_file(*path, kBinary));
  EXPECT_EQ(read_text(*path), kBinary);
  EXPECT_EQ(mode_of(*path), 0600u);
  // Walks up from network-secrets through auth and the application folder to data. All four were
  // created by the write and must be closed to other users.
  for (fs::path p = path->parent_path(); p != dir.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
}

// The nine bytes of this key become Li4v, Li4v and eC__. The last group encodes x, a slash and
// 0xff, whose final two values are both 63, written as an underscore in the URL-safe alphabet. The
// ordinary alphabet would write a slash there and so add a folder level.
TEST(SecurePrivateFileFallback, PathKeysAreEncodedSoTheyCannotLeaveTheFolder) {
  ScratchDir dir;
  const StorageHost host = host_at(dir.path());
  auto path = ss::private_file_path(host, "../../x/\xff");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), dir.path() / "Corvane Controller" / "auth" / "network-secrets");
  EXPECT_EQ(path->filename(), "Li4vLi4veC__.json");

  StorageHost broken;
  // A failure to find the data directory is passed on with its reason instead of falling back to
  // some other place.
  broken.data_home = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  EXPECT_EQ(ss::private_file_path(broken, "a").error(), "Failed to resolve application data directory: no home");
}

TEST(SecurePrivateFileFallback, ReplacingLeavesOnlyTheNewFileWithPrivateMode) {
  ScratchDir dir;
  const fs::path target = dir.path() / "accounts.json";
  write_text(target, "old");
  // Makes the old file readable for everyone. The result must still be 0600, so the mode comes
  // from the new file and is not taken over from the replaced one.
  fs::permissions(target, static_cast<fs::perms>(0644));
  ASSERT_TRUE(ss::write_private_file(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path()), 0700u);  // an existing directory keeps its mode (mkdtemp: 0700)
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"accounts.json"});
}

// The real file system, with steps of the private write made to fail.
class PrivateFaults : public FileOps {
 public:
  std::optional<std::error_code> write_error, sync_error;
  // How many of the next create calls report that the name is taken. Counts down to zero.
  int collisions = 0;
  std::vector<fs::path> created;

  std::expected<int, std::error_code> create_private_exclusive(const fs::path& path) override {
    // Recorded before the collision check, so refused names are listed as well.
    created.push_back(path);
    if (collisions > 0) {
      --collisions;
      return std::unexpected(os_error(std::errc::file_exists));
    }
    return FileOps::create_private_exclusive(path);
  }
  std::error_code write_all(int fd, std::string_view bytes) override {
    if (write_error) {
      (void)FileOps::write_all(fd, bytes.substr(0, bytes.size() / 2));
      // Half of the bytes are really written before the error: for "new content" that is 11 / 2 =
      // 5 bytes. The cleanup thus has to deal with a partly filled temporary file, as on a full
      // disk.
      return *write_error;
    }
    return FileOps::write_all(fd, bytes);
  }
  std::error_code sync(int fd) override {
    if (sync_error) return *sync_error;
    return FileOps::sync(fd);
  }
};

TEST(SecurePrivateFileFallback, FailuresLeaveTheTargetAndNoTemporaryFile) {
  ScratchDir dir;
  const fs::path target = dir.path() / "secret.json";
  write_text(target, "old");
  PrivateFaults faults;
  faults.write_error = os_error(std::errc::no_space_on_device);
  auto written = ss::write_private_file(target, "new content", faults);
  ASSERT_FALSE(written);
  ASSERT_EQ(faults.created.size(), 1u);
  // The message names the temporary file, since that is where the write failed, and not the
  // target.
  EXPECT_TRUE(written.error().starts_with("write " + faults.created[0].string() + ": ")) << written.error();
  faults.write_error.reset();
  faults.sync_error = os_error(std::errc::io_error);
  // A failed sync must also stop the replacement, because the new content may not have reached the
  // disk.
  EXPECT_FALSE(ss::write_private_file(target, "new content", faults));
  EXPECT_EQ(read_text(target), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.json"});

  // A directory in the target's place: the rename fails and nothing is left behind.
  const fs::path blocked = dir.path() / "blocked";
  // A file cannot be renamed over a directory, so this fails at the very last step, after the
  // temporary file is complete.
  fs::create_directories(blocked / "inside");
  auto renamed = ss::write_private_file(blocked, "x");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("rename ")) << renamed.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // Two entries, secret.json and blocked, so the third failure left no temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(SecurePrivateFileFallback, TemporaryNamesAreDrawnAgainWhenTaken) {
  ScratchDir dir;
  PrivateFaults faults;
  faults.collisions = 2;
  ASSERT_TRUE(ss::write_private_file(dir.path() / "f.json", "x", faults));
  // Two names refused and one accepted make three attempts.
  ASSERT_EQ(faults.created.size(), 3u);
  for (const auto& name : faults.created) {
    const std::string n = name.filename().string();
    // ".tmp" and six further characters make ten.
    EXPECT_TRUE(n.size() == 10 && n.starts_with(".tmp")) << n;
  }
  EXPECT_NE(faults.created[0], faults.created[2]);
}

TEST(SecurePrivateFileFallback, PathsWithoutParentOrBelowAFileFail) {
  // A bare file name has an empty parent path, so there is no directory to put the temporary file
  // in. It is refused before anything is created in the working directory.
  EXPECT_EQ(ss::write_private_file("plain.json", "x").error(), ss::kPrivateFileNoParent);
  ScratchDir dir;
  write_text(dir.path() / "file", "f");
  // "file" is a regular file, so no directory can be made below it. The error comes from that
  // step, and the file in the way is left as it was.
  auto below = ss::write_private_file(dir.path() / "file" / "sub" / "x.json", "x");
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().starts_with("create directory ")) << below.error();
  EXPECT_EQ(read_text(dir.path() / "file"), "f");
}

TEST(SecureSecretRecords, TargetNameAndServiceName) {
  // Together with the next checks this fixes the stored name as key, dot and service name.
  // Changing any part would make existing entries impossible to find.
  EXPECT_EQ(ss::kServiceName.size(), 23u);
  EXPECT_EQ(ss::target_name("x"), "x.tech.corvane.controller");
  EXPECT_EQ(ss::target_name("network:YQ"), "network:YQ.tech.corvane.controller");
}

TEST(SecureSecretRecords, BackendReadsItsWrittenFormsAndRefusesOthers) {
  for (SecretBackend backend : {SecretBackend::native, SecretBackend::secret_service, SecretBackend::file})
    EXPECT_EQ(read_value<SecretBackend>(to_json(backend)).value(), backend);
  // An accepted value is either a plain string or an object whose one key is the variant with null
  // as its value. Cases without an expected backend must be refused: an unknown name and a value
  // of the wrong type.
  const std::pair<const char*, std::optional<SecretBackend>> cases[] = {
      {R"("native")", SecretBackend::native},
      {R"({"native":null})", SecretBackend::native},
      {R"("file")", SecretBackend::file},
      {R"("keychain")", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = read_value<SecretBackend>(Json::parse(text));
    if (expected) {
      EXPECT_EQ(read.value(), *expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
  // The message quotes the unknown name, so a bad record can be recognised from the error alone.
  EXPECT_TRUE(read_value<SecretBackend>(Json("keychain")).error().starts_with("unknown variant `keychain`"));
}

TEST(SecureSecretBytesBuffer, HoldsAnyBytesAndEmptiesOnClear) {
  SecretBytes secret(kBinary);
  EXPECT_EQ(secret.view(), kBinary);
  SecretBytes moved = std::move(secret);
  // The full length, including what follows the zero byte, has to arrive in the new owner.
  EXPECT_EQ(moved.size(), kBinary.size());
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace corvane::storage
