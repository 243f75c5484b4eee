#pragma once
// The shell's own plugins as the page calls them ("plugin:<name>|<command>"): "fs" reads files
// inside the allowed folders, "store" keeps key-value files, "opener" hands addresses to the
// system, "dialog" asks the native dialogs. No Qt here; the Qt shell supplies the system parts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "platform/shell.hpp"

namespace corvane::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Folders the page may read from. A path is inside when, taken literally and resolved by the
// kernel, it stays beneath an allowed folder: ".." anywhere and symbolic links that lead out
// are refused.
class FileScope {
 public:
  // The folder must exist; it and everything beneath it become readable.
  std::expected<void, std::string> allow(const std::filesystem::path& directory);
  // One file the operator picked in the open dialog becomes readable (itself, nothing beside it).
  void allow_file(const std::filesystem::path& file);
  bool empty() const;
  std::optional<std::filesystem::path> first_directory() const;

  // The whole contents of a regular file inside the scope.
  std::expected<std::string, std::string> read_file(const std::filesystem::path& path) const;

  // Where a file inside the scope lives (it may not exist yet); its folder is created when
  // `create_parent` and must resolve inside the scope; the file itself must not be a link.
  std::expected<std::filesystem::path, std::string> resolve_file(const std::filesystem::path& path,
                                                                 bool create_parent) const;

 private:
  struct Located {
    std::filesystem::path root;
    std::filesystem::path relative;  // beneath root, never empty
  };
  std::expected<Located, std::string> locate(const std::filesystem::path& path) const;

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
  std::set<std::filesystem::path> files_;
};

// One key-value file: a JSON object, written pretty-printed and atomically on every change.
class KeyValueStore {
 public:
  // A missing file, or one that is not a JSON object, is an empty store.
  static std::shared_ptr<KeyValueStore> load(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::optional<Json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const;
  std::expected<void, std::string> set(std::string key, Json value);
  std::expected<bool, std::string> remove(std::string_view key);
  std::expected<void, std::string> clear();
  std::expected<void, std::string> save() const;

 private:
  explicit KeyValueStore(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> save_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json entries_ = Json::object();
};

// What the plugins reach outside: the system's handler for addresses and the native dialogs.
struct PluginSystem {
  // Hands the address to the system's handler; false when it could not be started.
  std::function<bool(const std::string& url)> open_url;
  platform::NativeDialogs* dialogs = nullptr;
  // Where an open dialog starts when the page names no folder: the operator's home.
  std::string home_directory;
};

// The addresses the opener hands to the system: http and https with a host, mailto and tel.
bool openable_url(std::string_view url);

class ShellPlugins {
 public:
  // The four plugins this class answers; the others are not plugins of the shell.
  static bool is_shell_plugin(std::string_view name);

  void enable(std::string_view name);
  bool enabled(std::string_view name) const;

  FileScope& file_scope() { return scope_; }

  // "plugin:<name>|<command>" -> <name>, <command>; nullopt for other command names.
  static std::optional<std::pair<std::string, std::string>> split(std::string_view command);

  // Answers one plugin call. The dialog's calls must come on the window's thread; the others
  // may come on any thread.
  platform::CommandAnswer call(std::string_view command, std::string_view args_json, const PluginSystem& system);

 private:
  platform::CommandAnswer fs_call(std::string_view command, const Json& args);
  platform::CommandAnswer store_call(std::string_view command, const Json& args);
  platform::CommandAnswer opener_call(std::string_view command, const Json& args, const PluginSystem& system);
  platform::CommandAnswer dialog_call(std::string_view command, const Json& args, const PluginSystem& system);
  std::expected<std::shared_ptr<KeyValueStore>, std::string> store_of(const Json& args);

  FileScope scope_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> enabled_;
  std::map<std::filesystem::path, std::uint32_t> store_ids_;
  std::map<std::uint32_t, std::shared_ptr<KeyValueStore>> stores_;
  std::uint32_t next_store_id_ = 1;
};

}  // namespace corvane::shell
