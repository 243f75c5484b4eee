#pragma once
// Paths an experience can name that lead to no media file a step may use: made under `folder`
// (a directory of its own), with files in the console's data folder `data_dir`. Each must
// read as a missing file, without a byte of it read and without waiting on the FIFO.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::test_support {

// Second names, made like media under `folder`, of a private file of the user's (0600, outside
// the data folder) and of the console's own account list in `data_dir`. The folders must lie on
// one file system.
inline std::vector<std::string> make_hard_linked_media(const std::filesystem::path& folder,
                                                       const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(folder / "private");
  fs::create_directories(data_dir / "auth");
  const fs::path key = folder / "private" / "id_ed25519";
  std::ofstream(key, std::ios::binary) << "private key";
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path accounts = data_dir / "auth" / "accounts.json";
  std::ofstream(accounts, std::ios::binary) << R"({"accounts":[]})";
  fs::create_hard_link(key, folder / "key.png");
  fs::create_hard_link(accounts, folder / "accounts.mp4");
  return {(folder / "key.png").string(), (folder / "accounts.mp4").string()};
}

inline std::vector<std::string> make_hostile_media_paths(const std::filesystem::path& folder,
                                                         const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::create_directories(data_dir);
  const auto put = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary) << "four";
    return p;
  };
  const fs::path secret = put(data_dir / "still.png");
  const fs::path notes = put(folder / "notes.txt");
  const fs::path film = put(folder / "film.mp4");
  fs::create_symlink("/etc/passwd", folder / "passwd");
  fs::create_symlink("/etc/passwd", folder / "passwd.png");
  fs::create_symlink(notes, folder / "notes.mp3");
  fs::create_symlink(film, folder / "poster.png");
  fs::create_symlink(secret, folder / "inside.png");
  ::mkfifo((folder / "pipe.mp4").c_str(), 0600);
  fs::create_directories(folder / "folder.mp4");
  const auto linked = make_hard_linked_media(folder / "linked", data_dir);
  return {
      linked[0],  // a hard link to a private file
      linked[1],  // a hard link to a file of the data folder
      "/etc/passwd",
      folder.string() + "/../../../../../../../../etc/passwd",
      folder.string() + "/../" + fs::relative(secret, folder.parent_path()).string(),
      (folder / "passwd").string(),      // a link to a file that is no media
      (folder / "passwd.png").string(),  // a media name for a target that is none
      (folder / "notes.mp3").string(),
      (folder / "poster.png").string(),  // a picture's name on a film
      (folder / "inside.png").string(),
      (folder / "pipe.mp4").string(),
      (folder / "folder.mp4").string(),
      secret.string(),
      notes.string(),
      "/dev/zero",
      "film.mp4",  // relative
      (folder / "missing.png").string(),
      "",
  };
}

}  // namespace corvane::test_support
