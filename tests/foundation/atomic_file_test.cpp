/*
 * Exercises atomic file replacement, reading, durable folder creation and file locks against the
 * real filesystem. Each test gets a fresh folder under /tmp, so fixed names such as store.lock
 * can't collide between tests. The file tests check content, mode bits and how many entries remain
 * after success or failure. The lock tests contend for one path, within a process and across a
 * fork, and check that release lets the next holder in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/atomic_file.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvane-foundation-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner bits are added back first because remove_all can't empty a folder it may not write or
    // search. The error_code overloads keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::size_t entries() const {
    // Counts direct children only; the iterator neither descends nor yields "." and "..".
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

using AtomicFile = TempDir;
using FileLockTest = TempDir;

TEST_F(AtomicFile, WritesAndReplaces) {
  const auto p = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomically(p, "first"));
  EXPECT_EQ(*read_file(p), "first");
  // The explicit length keeps the embedded NUL: 6 + 1 + 5 = 12 bytes. Built from the bare literal,
  // the string would stop at "second".
  ASSERT_TRUE(write_file_atomically(p, std::string("second\0bytes", 12)));
  EXPECT_EQ(*read_file(p), std::string("second\0bytes", 12));
  ASSERT_TRUE(write_file_atomically(p, ""));
  EXPECT_EQ(*read_file(p), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left
}

TEST_F(AtomicFile, AppliesPermissionsRegardlessOfUmask) {
  const auto p = dir_ / "secret";
  // Under this umask a plain create with 0644 would end up as 0600. The old mask is put back
  // before any assertion can return early, since it applies to the whole process.
  const mode_t old = ::umask(077);
  auto r = write_file_atomically(p, "x", static_cast<fs::perms>(0644));
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  ASSERT_TRUE(write_file_atomically(p, "y", static_cast<fs::perms>(0600)));
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
}

TEST_F(AtomicFile, FailureKeepsOldFileAndLeavesNoTemporary) {
  // The target is a non-empty directory: rename fails after the temporary was written.
  const auto p = dir_ / "target";
  fs::create_directory(p);
  std::ofstream(p / "keep") << "old";
  auto r = write_file_atomically(p, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_EQ(*read_file(p / "keep"), "old");
  // Only "target" itself may remain; a temporary left beside it would make this 2.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, MissingDirectoryIsAnError) {
  auto r = write_file_atomically(dir_ / "nope" / "file", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST_F(AtomicFile, DurableFoldersAreMadeLevelByLevelWithTheirMode) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  // The empty last component makes the path end in a slash, which must not count as a further
  // level. The result is an error code, so false means success.
  ASSERT_FALSE(create_directories_durably(deep / "", fs::perms::owner_all));
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    ASSERT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_FALSE(create_directories_durably(deep)) << "an existing folder is fine";
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(create_directories_durably(dir_ / "file" / "below"), std::errc::not_a_directory);
  EXPECT_EQ(create_directories_durably(dir_ / "file"), std::errc::not_a_directory);
}

TEST_F(AtomicFile, ReadMissingFile) {
  auto r = read_file(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("absent: No such file or directory"), std::string::npos) << r.error();
}

TEST_F(FileLockTest, TwoDescriptorsInOneProcessExclude) {
  const auto p = dir_ / "store.lock";
  auto a = FileLock::lock_exclusive(p);
  ASSERT_TRUE(a) << a.error();
  auto b = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(b);
  // Two layers: the outer result says the attempt itself worked, the empty inner optional says
  // someone else holds the lock.
  EXPECT_FALSE(b->has_value());
  auto s = FileLock::try_lock_shared(p);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());
  a->unlock();
  auto c = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(c && c->has_value());
}

TEST_F(FileLockTest, SharedLocksCoexist) {
  const auto p = dir_ / "store.lock";
  auto a = FileLock::lock_shared(p);
  auto b = FileLock::try_lock_shared(p);
  ASSERT_TRUE(a && b && b->has_value());
  auto x = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->has_value());
}

TEST_F(FileLockTest, ReleasedWhenMovedFromHolderGoes) {
  const auto p = dir_ / "store.lock";
  {
    auto a = FileLock::lock_exclusive(p);
    ASSERT_TRUE(a);
    FileLock moved = std::move(*a);
    EXPECT_TRUE(moved.holds());
    // The source must give up ownership, or both objects would claim one lock when the block ends.
    EXPECT_FALSE(a->holds());
  }
  auto again = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(again && again->has_value());
}

TEST_F(FileLockTest, ExcludesAnotherProcess) {
  const auto p = dir_ / "instance.lock";
  // One pipe per direction makes the order certain without sleeps: the parent tries the lock only
  // after 'L' and again only after 'U'.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never returns into gtest or runs TearDown on the folder
  // the parent still uses.
  if (pid == 0) {
    // Child: take the lock, report, wait for the word to let go.
    auto lock = FileLock::lock_exclusive(p);
    char c = lock ? 'L' : 'E';
    (void)::write(to_parent[1], &c, 1);
    (void)::read(to_child[0], &c, 1);
    lock->unlock();
    c = 'U';
    (void)::write(to_parent[1], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto busy = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  c = 'G';
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'U');
  auto free_now = FileLock::try_lock_exclusive(p);
  ASSERT_TRUE(free_now);
  EXPECT_TRUE(free_now->has_value());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileLockTest, LockFileInMissingDirectoryIsAnError) {
  auto r = FileLock::try_lock_exclusive(dir_ / "nope" / "x.lock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open lock file"), std::string::npos);
}

}  // namespace
}  // namespace corvane
