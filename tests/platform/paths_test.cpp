/*
 * Checks how the data directory, the runtime directory and the controller id are derived from
 * values and paths that the tests pass in. Cases that touch the disk build their tree in a fresh
 * temporary directory and judge the outcome by the returned path, the permission bits or the error
 * text. Results carry either a value or an error string, so a test asserts success before it
 * dereferences one and prints the error if that fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.hpp"

namespace fs = std::filesystem;
using corvane::platform::controller_id_from;
using corvane::platform::data_directory_from;
using corvane::platform::runtime_directory_from;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string of its own.
    std::string tmpl = (fs::temp_directory_path() / "corvane-paths-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  // remove_all deletes a symlink itself and not what it points to, so a test's link to /usr leaves
  // /usr untouched.
  ~TempDir() { fs::remove_all(path); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  // The mask drops the file type bits, so a directory's 040700 compares equal to 0700. stat
  // follows links, so a link reports its target's mode.
  return st.st_mode & 0777;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(DataDirectory, FollowsXdgDataHomeElseHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  // An empty or relative XDG value counts as unset: "relative/dir" with home /home/u gives the
  // path under /home/u/.local/share.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/Corvane Controller"},
      {std::nullopt, "/home/u", "/home/u/.local/share/Corvane Controller"},
      {"", "/home/u", "/home/u/.local/share/Corvane Controller"},
      {"relative/dir", "/home/u", "/home/u/.local/share/Corvane Controller"},
  };
  for (const auto& c : cases) {
    auto dir = data_directory_from(c.xdg, c.home);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
  EXPECT_FALSE(data_directory_from(std::nullopt, std::nullopt));
  EXPECT_FALSE(data_directory_from(std::nullopt, "not/absolute"));
}

TEST(RuntimeDirectory, UsesAPrivateXdgRuntimeDir) {
  TempDir t;
  const auto xdg = t.path / "xdg";
  fs::create_directory(xdg);
  // chmod sets the exact bits, whereas the mode from create_directory depends on the umask.
  chmod(xdg.c_str(), 0700);
  auto dir = runtime_directory_from(xdg.string(), t.path / "data" / "Corvane Controller");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, xdg);
  // A usable XDG directory must leave the fallback uncreated, its parent included.
  EXPECT_FALSE(fs::exists(t.path / "data"));
}

// Without a private runtime directory the guard moves into the data directory, never into a
// shared folder another user could have made first.
TEST(RuntimeDirectory, FallsBackToThePrivateDataDirectory) {
  TempDir t;
  const auto open_dir = t.path / "shared";
  fs::create_directory(open_dir);
  chmod(open_dir.c_str(), 0755);
  const auto data = t.path / "data" / "Corvane Controller";
  // In turn: unset, open to others (0755), relative, and absent. The first pass starts with no
  // data folder, so both of its levels have to be created.
  for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{open_dir.string()},
                                         std::optional<std::string>{"relative"},
                                         std::optional<std::string>{(t.path / "missing").string()}}) {
    auto dir = runtime_directory_from(xdg, data);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, data);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
  // A data folder that already exists with looser bits is tightened back from 0755 to 0700.
  chmod(data.c_str(), 0755);
  ASSERT_TRUE(runtime_directory_from(std::nullopt, data));
  EXPECT_EQ(mode_of(data), 0700u);
}

TEST(RuntimeDirectory, WithoutAnyPrivateFolderThereIsNoGuardPlace) {
  TempDir t;
  const auto data = t.path / "data";
  write(data, "not a directory");
  auto file = runtime_directory_from(std::nullopt, data);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find(data.string()), std::string::npos);

  // A link to a folder of another user never holds the guard.
  fs::remove(data);
  const auto foreign = t.path / "foreign";
  fs::create_directory(foreign);
  chmod(foreign.c_str(), 0700);
  // Root owns /usr, so a root run needs a folder given to another uid. An ordinary user cannot
  // chown but can link to /usr.
  const fs::path foreign_target = getuid() == 0 ? foreign : fs::path("/usr");
  if (getuid() == 0) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  fs::create_directory_symlink(foreign_target, data);
  EXPECT_FALSE(runtime_directory_from(std::nullopt, data)) << "a link to another user's folder";

  // The data directory's own error has to show through in the final one.
  auto none = runtime_directory_from(std::nullopt, std::unexpected(std::string("no home directory")));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no home directory"), std::string::npos);
}

// A data folder moved to another disk and linked back: judged by its target, made private.
TEST(RuntimeDirectory, ALinkedDataFolderOfTheUserIsUsedThroughTheLink) {
  TempDir t;
  const auto moved = t.path / "other-disk" / "Corvane Controller";
  fs::create_directories(moved);
  chmod(moved.c_str(), 0755);
  const auto data = t.path / "data";
  fs::create_directory_symlink(moved, data);
  auto dir = runtime_directory_from(std::nullopt, data);
  ASSERT_TRUE(dir) << dir.error();
  // The result keeps the link's path, while the mode change lands on the target.
  EXPECT_EQ(*dir, data);
  EXPECT_EQ(mode_of(moved), 0700u);
}

TEST(ControllerId, FirstTwelveCharactersOfTheFirstUsableMachineId) {
  TempDir t;
  const auto etc = t.path / "machine-id";
  const auto dbus = t.path / "dbus-machine-id";
  struct Case {
    std::optional<std::string> etc_text, dbus_text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"3d1219c7c4c54f0e9d3b8f2a1c0e7b6a\n", "ffffffffffffffffffffffffffffffff\n", "Controller-3d1219c7c4c5"},
      {"ABCDEF123456789\n", std::nullopt, "Controller-ABCDEF123456"},  // case kept as stored
      {std::nullopt, "0123456789abcdef\n", "Controller-0123456789ab"},
      {"", "0123456789abcdef", "Controller-0123456789ab"},                // empty first file
      {"short\n", "0123456789abcdef\n", "Controller-0123456789ab"},
      {"123456789012", std::nullopt, "Controller-123456789012"},          // exactly 12, no newline
      {std::nullopt, std::nullopt, std::nullopt},
      {"short", "tiny\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files go before each case, or an id left by the previous one could answer for a nullopt
    // entry.
    fs::remove(etc);
    fs::remove(dbus);
    if (c.etc_text) write(etc, *c.etc_text);
    if (c.dbus_text) write(dbus, *c.dbus_text);
    const fs::path files[] = {etc, dbus};
    auto id = controller_id_from(files);
    if (c.expected) {
      ASSERT_TRUE(id) << id.error();
      EXPECT_EQ(*id, *c.expected);
    } else {
      ASSERT_FALSE(id);
      // The error names both paths, whether a file was absent or too short.
      EXPECT_NE(id.error().find(etc.string()), std::string::npos);
      EXPECT_NE(id.error().find(dbus.string()), std::string::npos);
    }
  }
}
