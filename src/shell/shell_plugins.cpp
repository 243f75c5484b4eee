/*
 * Answers the page's plugin commands: call() splits the name, checks that the plugin is enabled,
 * parses the arguments and passes them to the handler for files, stores, addresses or dialogs.
 * Paths for fs and store go through FileScope, which first matches them as text against the
 * allowed folders and picked files, then has them opened beneath the matched folder so that links
 * are checked too. A file picked in a dialog is added to that scope, which lets a later read_file
 * reach it. FileScope, KeyValueStore and ShellPlugins each guard their own state with their own
 * mutex.
 */
#include "shell/shell_plugins.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/atomic_file.hpp"

namespace corvane::shell {
namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on destruction; -1 stands for none. Declaring the moves
// removes the copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor passes to the moved-from object, which closes it when it is destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

std::string forbidden(const fs::path& path) { return "forbidden path: " + path.string(); }

// Opens `relative` beneath `root`; the kernel refuses every step out of it (a "..", an absolute
// or escaping symbolic link). Older kernels without openat2: the resolved path is checked.
std::expected<Fd, int> open_beneath(const fs::path& root, const fs::path& relative, int flags) {
  // O_PATH is enough to anchor the lookup and needs no read permission on the folder. Links in
  // `root` itself are followed here; only the steps below it are confined.
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  // Zeroed because openat2 rejects a call whose unused fields, such as the mode, are not zero.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  // Only ENOSYS leads to the fallback. An EXDEV, the kernel's answer to a step out of `root`, must
  // go back to the caller and not be tried another way.
  if (errno != ENOSYS) return std::unexpected(errno);

  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.value());
  // Every part must exist for this, so a missing file ends here with ENOENT, which resolve_file()
  // tells apart from other errors.
  const fs::path real = fs::canonical(root / relative, ec);
  if (ec) return std::unexpected(ec.value());
  const auto rel = real.lexically_relative(real_root);
  // With root /data, /data/a gives "a" and /srv/x gives "../srv/x", which is outside. The root
  // itself gives "." and passes, as resolve_file() needs. EXDEV matches what openat2 reports, so
  // callers handle both ways alike.
  if (rel.empty() || *rel.begin() == "..") return std::unexpected(EXDEV);
  Fd opened(::open(real.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!opened.valid()) return std::unexpected(errno);
  return opened;
}

platform::CommandAnswer json_answer(const Json& value) {
  return {platform::CommandAnswer::Kind::json, dump_compact(value)};
}
platform::CommandAnswer error_answer(std::string_view text) {
  // The body is JSON here too: the text goes out as a quoted and escaped string.
  return {platform::CommandAnswer::Kind::error, dump_compact(Json(std::string(text)))};
}
platform::CommandAnswer not_found() { return {platform::CommandAnswer::Kind::not_found, {}}; }

std::expected<std::string, std::string> string_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (!value) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!value->is_string()) return std::unexpected("invalid type: `" + std::string(key) + "` must be a string");
  return value->get<std::string>();
}

}  // namespace

// FileScope

std::expected<void, std::string> FileScope::allow(const fs::path& directory) {
  if (!directory.is_absolute()) return std::unexpected("not an absolute path: " + directory.string());
  std::error_code ec;
  if (!fs::is_directory(directory, ec))
    return std::unexpected("not a directory: " + directory.string() + (ec ? ": " + ec.message() : ""));
  // Taken after the disk has been asked, so a slow folder does not hold up other lookups.
  std::lock_guard lock(mutex_);
  const fs::path normal = directory.lexically_normal();
  // A vector keeps the order in which folders were allowed, on which first_directory() and
  // locate() depend; a folder allowed twice is stored once.
  if (std::find(roots_.begin(), roots_.end(), normal) == roots_.end()) roots_.push_back(normal);
  return {};
}

void FileScope::allow_file(const fs::path& file) {
  // An unfit path is dropped without an error; a later read of it is then refused by locate().
  if (!file.is_absolute()) return;
  for (const auto& part : file)
    if (part == "..") return;
  std::lock_guard lock(mutex_);
  files_.insert(file.lexically_normal());
}

bool FileScope::empty() const {
  std::lock_guard lock(mutex_);
  // Counts folders only: with nothing but picked files the scope still reports empty.
  return roots_.empty();
}

std::optional<fs::path> FileScope::first_directory() const {
  std::lock_guard lock(mutex_);
  if (roots_.empty()) return std::nullopt;
  return roots_.front();
}

// Compares paths as text and touches no disk, so the result is only a candidate: callers must open
// it through open_beneath() to have links checked. The first folder that fits wins: with /data
// allowed before /data/logs, /data/logs/a gives root /data and relative logs/a.
std::expected<FileScope::Located, std::string> FileScope::locate(const fs::path& path) const {
  if (!path.is_absolute()) return std::unexpected(forbidden(path));
  // Must come before the normalising, which folds ".." away: /data/link/../x would become /data/x,
  // though the kernel would go to the parent of whatever the link points to.
  for (const auto& part : path)
    if (part == "..") return std::unexpected(forbidden(path));
  const fs::path normal = path.lexically_normal();
  std::lock_guard lock(mutex_);
  for (const auto& root : roots_) {
    fs::path rel = normal.lexically_relative(root);
    // The folder itself gives "." and is skipped, which keeps `relative` a real step below the
    // root. /database against /data gives "../database" and is skipped as well, where a plain
    // prefix test would have matched.
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    return Located{root, std::move(rel)};
  }
  // A picked file: opened beneath its own folder, so a link in its place cannot lead elsewhere.
  if (files_.contains(normal) && normal.has_filename()) return Located{normal.parent_path(), normal.filename()};
  return std::unexpected(forbidden(path));
}

std::expected<std::string, std::string> FileScope::read_file(const fs::path& path) const {
  auto where = locate(path);
  if (!where) return std::unexpected(where.error());
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, since the file type
  // is known only after opening.
  auto fd = open_beneath(where->root, where->relative, O_RDONLY | O_NOCTTY);
  if (!fd) {
    // EXDEV is a step out of the root; ELOOP is too many links or a magic link. Both are reported
    // as forbidden, not as an ordinary open failure.
    if (fd.error() == EXDEV || fd.error() == ELOOP) return std::unexpected(forbidden(path));
    return std::unexpected("failed to open file '" + path.string() + "': " + errno_text(fd.error()));
  }
  struct stat st {};
  // Asked of the descriptor and not of the path, so the type tested belongs to the very file that
  // is read.
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected("failed to read file '" + path.string() + "': " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file: " + path.string());
  std::string bytes;
  // The size is only a hint. The loop runs to the end of the file, so one that grows meanwhile, or
  // reports size 0 as those in /proc do, is still read.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal that came before any byte was read is no failure.
      if (errno == EINTR) continue;
      return std::unexpected("failed to read file '" + path.string() + "': " + errno_text(errno));
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// Checks the parent folder by opening it, then the last name on its own. The result is joined from
// text, so equal requests give equal paths, which store_call() uses as keys.
std::expected<fs::path, std::string> FileScope::resolve_file(const fs::path& path, bool create_parent) const {
  auto where = locate(path);
  if (!where) return std::unexpected(where.error());
  const fs::path parent_rel = where->relative.parent_path();
  if (create_parent && !parent_rel.empty()) {
    // Made only after its existing part has been checked below, one level at a time.
    fs::path made;
    // For a/b/c.json this visits a, then a/b. An existing level is only opened; a missing one is
    // made inside its opened parent.
    for (const auto& part : parent_rel) {
      made /= part;
      auto dir = open_beneath(where->root, made, O_PATH | O_DIRECTORY);
      if (dir) continue;
      // Anything but a missing folder stops the walk, such as a link leading out or a plain file
      // in the way.
      if (dir.error() != ENOENT) return std::unexpected(forbidden(path));
      const fs::path up = made.parent_path();
      // Opened for reading, not as a bare path: the new entry lasts only once its folder is flushed.
      auto base = up.empty() ? open_beneath(where->root, ".", O_RDONLY | O_DIRECTORY)
                             : open_beneath(where->root, up, O_RDONLY | O_DIRECTORY);
      if (!base) return std::unexpected(forbidden(path));
      // EEXIST means someone else made the folder in between, which serves as well; the next open
      // checks where it leads. Mode 0700 leaves the folder to its owner.
      if (::mkdirat(base->get(), part.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("failed to create folder for '" + path.string() + "': " + errno_text(errno));
      // EINVAL comes from file systems that cannot flush a folder, and is not counted as a
      // failure.
      if (::fsync(base->get()) != 0 && errno != EINVAL)
        return std::unexpected("failed to create folder for '" + path.string() + "': " + errno_text(errno));
    }
  }
  // Without `create_parent` this is the first look at the folder; after the loop it also covers
  // the last level just made.
  auto dir = parent_rel.empty() ? open_beneath(where->root, ".", O_PATH | O_DIRECTORY)
                                : open_beneath(where->root, parent_rel, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (dir.error() == ENOENT) return std::unexpected("no such folder for '" + path.string() + "'");
    return std::unexpected(forbidden(path));
  }
  struct stat st {};
  const fs::path name = where->relative.filename();
  // Looks at the entry itself and not at a link's target. A failing call passes, since the file
  // may not exist yet.
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(forbidden(path));
  return where->root / where->relative;
}

// KeyValueStore

std::shared_ptr<KeyValueStore> KeyValueStore::load(fs::path path) {
  // make_shared could not reach the private constructor.
  std::shared_ptr<KeyValueStore> store(new KeyValueStore(std::move(path)));
  // No lock is needed for `entries_`, as no other thread can hold the store yet.
  if (auto bytes = corvane::read_file(store->path_)) {
    if (auto parsed = parse_json(*bytes); parsed && parsed->is_object()) store->entries_ = std::move(*parsed);
  }
  return store;
}

std::optional<Json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller's value stays put while other threads change the store.
  // nullopt means an absent key; a stored null comes back as a value.
  if (const Json* v = find_member(entries_, key)) return *v;
  return std::nullopt;
}

bool KeyValueStore::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return find_member(entries_, key) != nullptr;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) out.push_back(it.key());
  return out;
}

std::size_t KeyValueStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Changes memory first, writes the whole store, and puts the old copy back if the write fails, so
// memory and file do not drift apart. The lock is held throughout, or other callers could see a
// value that is then undone. Each call costs a full copy and a file write.
std::expected<void, std::string> KeyValueStore::set(std::string key, Json value) {
  std::lock_guard lock(mutex_);
  Json before = entries_;
  entries_[key] = std::move(value);
  auto saved = save_locked();
  if (!saved) entries_ = std::move(before);
  return saved;
}

std::expected<bool, std::string> KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  Json before = entries_;
  // An absent key is not an error and causes no write.
  if (!ordered_remove(entries_, key)) return false;
  if (auto saved = save_locked(); !saved) {
    entries_ = std::move(before);
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<void, std::string> KeyValueStore::clear() {
  std::lock_guard lock(mutex_);
  // Left as an empty object and not as null, because load() accepts only an object.
  Json before = std::exchange(entries_, Json::object());
  auto saved = save_locked();
  if (!saved) entries_ = std::move(before);
  return saved;
}

std::expected<void, std::string> KeyValueStore::save() const {
  std::lock_guard lock(mutex_);
  return save_locked();
}

// The caller must hold `mutex_`. It is not recursive, so locking here would deadlock under set(),
// remove(), clear() and save(). Mode 0600 limits the file to its owner.
std::expected<void, std::string> KeyValueStore::save_locked() const {
  return write_file_atomically(path_, dump_pretty(entries_), static_cast<fs::perms>(0600));
}

// Opener

bool openable_url(std::string_view url) {
  if (url.empty() || url.size() > 32 * 1024) return false;
  // Refuses spaces, control bytes and DEL. The unsigned type matters: as signed chars, bytes from
  // 0x80 up would be negative and fail the first test, refusing raw UTF-8.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // These need no host, only something after the colon: "tel:" alone is refused.
  if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  // Runs to the first of / ? #, so //host:80/a gives host:80. When none is found, npos - 2 is
  // still larger than any length here and substr takes the rest.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // The host starts after the last @, so user@other@host yields host.
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // An empty authority, or one with only a port such as :80, names no host.
  return !host.empty() && host.front() != ':';
}

// ShellPlugins

bool ShellPlugins::is_shell_plugin(std::string_view name) {
  return name == "fs" || name == "opener" || name == "store" || name == "dialog";
}

void ShellPlugins::enable(std::string_view name) {
  std::lock_guard lock(mutex_);
  enabled_.emplace(name);
}

bool ShellPlugins::enabled(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return enabled_.contains(name);
}

std::optional<std::pair<std::string, std::string>> ShellPlugins::split(std::string_view command) {
  if (!command.starts_with(kPluginPrefix)) return std::nullopt;
  const std::string_view rest = command.substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  // Still a plugin name, so not nullopt: the empty command makes call() answer not_found. With a
  // bar, only the first one splits: plugin:store|get gives store and get.
  if (bar == std::string_view::npos) return std::pair<std::string, std::string>{std::string(rest), std::string()};
  return std::pair<std::string, std::string>{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

platform::CommandAnswer ShellPlugins::call(std::string_view command, std::string_view args_json,
                                           const PluginSystem& system) {
  auto parts = split(command);
  // A disabled plugin looks the same to the page as an unknown one, and its arguments are not even
  // parsed.
  if (!parts || parts->second.empty() || !is_shell_plugin(parts->first) || !enabled(parts->first)) return not_found();
  // Empty text counts as no arguments.
  auto args = parse_json(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args || !args->is_object()) return error_answer("invalid arguments: expected an object");
  const auto& [plugin, name] = *parts;
  if (plugin == "fs") return fs_call(name, *args);
  if (plugin == "store") return store_call(name, *args);
  if (plugin == "opener") return opener_call(name, *args, system);
  // is_shell_plugin() lets four names through, so only "dialog" is left here. A name added there
  // needs its own branch above.
  return dialog_call(name, *args, system);
}

platform::CommandAnswer ShellPlugins::fs_call(std::string_view command, const Json& args) {
  if (command != "read_file") return not_found();
  auto path = string_arg(args, "path");
  if (!path) return error_answer(path.error());
  auto bytes = scope_.read_file(fs::path(*path));
  if (!bytes) return error_answer(bytes.error());
  // Raw bytes and not JSON, as a file need not be valid UTF-8.
  return {platform::CommandAnswer::Kind::bytes, std::move(*bytes)};
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> ShellPlugins::store_of(const Json& args) {
  const Json* rid = find_member(args, "rid");
  // Only a non-negative whole number counts: -1, 1.5 and "1" get the same error as a missing
  // field.
  if (!rid || !rid->is_number_unsigned()) return std::unexpected(std::string("missing field `rid`"));
  std::lock_guard lock(mutex_);
  auto it = stores_.find(rid->get<std::uint32_t>());
  if (it == stores_.end()) return std::unexpected(std::string("store not loaded"));
  // The shared pointer is copied out, so the store is used after this lock is released and its
  // disk writes hold up only callers of that store.
  return it->second;
}

// "load" turns a path into a numeric id; the other commands pass that id back as `rid` and work on
// the store it names.
platform::CommandAnswer ShellPlugins::store_call(std::string_view command, const Json& args) {
  if (command == "load") {
    auto path = string_arg(args, "path");
    if (!path) return error_answer(path.error());
    fs::path file(*path);
    // A relative name lives in the data folder, as the store's files always have.
    if (file.is_relative()) {
      auto base = scope_.first_directory();
      if (!base) return error_answer(forbidden(file));
      file = *base / file;
    }
    auto resolved = scope_.resolve_file(file, true);
    if (!resolved) return error_answer(resolved.error());
    // Lookup and insertion share one lock, so two loads of the same path cannot make two stores
    // that overwrite each other's file. A repeated load returns the first id.
    std::lock_guard lock(mutex_);
    if (auto it = store_ids_.find(*resolved); it != store_ids_.end()) return json_answer(it->second);
    const std::uint32_t id = next_store_id_++;
    store_ids_.emplace(*resolved, id);
    stores_.emplace(id, KeyValueStore::load(*resolved));
    return json_answer(id);
  }
  auto store = store_of(args);
  if (!store) return error_answer(store.error());
  // `store` holds a shared pointer that keeps this object alive until the command is done.
  auto& kv = **store;
  auto key = [&]() { return string_arg(args, "key"); };
  auto done = [](std::expected<void, std::string> r) { return r ? json_answer(nullptr) : error_answer(r.error()); };
  if (command == "get") {
    auto k = key();
    if (!k) return error_answer(k.error());
    auto value = kv.get(*k);
    // A pair of value and found: a stored null gives [null, true], an absent key [null, false].
    return json_answer(Json::array({value ? *value : Json(nullptr), value.has_value()}));
  }
  if (command == "set") {
    auto k = key();
    if (!k) return error_answer(k.error());
    const Json* value = find_member(args, "value");
    // A call without a value stores null under the key.
    return done(kv.set(std::move(*k), value ? *value : Json(nullptr)));
  }
  if (command == "has") {
    auto k = key();
    if (!k) return error_answer(k.error());
    return json_answer(kv.has(*k));
  }
  if (command == "delete") {
    auto k = key();
    if (!k) return error_answer(k.error());
    auto removed = kv.remove(*k);
    return removed ? json_answer(*removed) : error_answer(removed.error());
  }
  if (command == "clear") return done(kv.clear());
  if (command == "keys") return json_answer(kv.keys());
  if (command == "length") return json_answer(kv.size());
  if (command == "save") return done(kv.save());
  return not_found();
}

platform::CommandAnswer ShellPlugins::opener_call(std::string_view command, const Json& args,
                                                  const PluginSystem& system) {
  if (command != "open_url") return not_found();
  auto url = string_arg(args, "url");
  if (!url) return error_answer(url.error());
  if (!openable_url(*url)) return error_answer("not allowed to open this address");
  // Calling an empty std::function throws, so it is tested first; a default PluginSystem has none.
  if (!system.open_url || !system.open_url(*url)) return error_answer("the system could not open the address");
  return json_answer(nullptr);
}

platform::CommandAnswer ShellPlugins::dialog_call(std::string_view command, const Json& args,
                                                  const PluginSystem& system) {
  if (command != "open") return not_found();
  if (!system.dialogs) return error_answer("no dialogs in this shell");
  const Json* given = find_member(args, "options");
  // Options are optional, and one of the wrong type is ignored; only a filter that is not an
  // object is an error.
  const Json options = given && given->is_object() ? *given : Json::object();
  platform::OpenDialogOptions o;
  if (const Json* v = find_member(options, "title"); v && v->is_string()) o.title = v->get<std::string>();
  if (const Json* v = find_member(options, "defaultPath"); v && v->is_string()) o.default_path = v->get<std::string>();
  if (const Json* v = find_member(options, "multiple"); v && v->is_boolean()) o.multiple = v->get<bool>();
  if (const Json* v = find_member(options, "directory"); v && v->is_boolean()) o.directory = v->get<bool>();
  if (const Json* v = find_member(options, "filters"); v && v->is_array()) {
    for (const Json& f : *v) {
      if (!f.is_object()) return error_answer("invalid type: a filter must be an object");
      platform::FileFilter filter;
      if (const Json* n = find_member(f, "name"); n && n->is_string()) filter.name = n->get<std::string>();
      if (const Json* e = find_member(f, "extensions"); e && e->is_array())
        for (const Json& ext : *e)
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      o.filters.push_back(std::move(filter));
    }
  }
  // Filled in after the options are read, so a folder named by the page wins.
  if (!o.default_path && !system.home_directory.empty()) o.default_path = system.home_directory;
  std::vector<std::string> chosen = system.dialogs->open(o);
  // An empty choice is answered with null, not with an empty array, even when `multiple` is set.
  if (chosen.empty()) return json_answer(nullptr);
  // The list is not empty here, so this only shrinks it, and front() below is valid.
  if (!o.multiple) chosen.resize(1);
  // What the operator picked is what the page may then read (the dialog's files, not folders).
  if (!o.directory)
    for (const auto& file : chosen) scope_.allow_file(fs::path(file));
  // The shape follows the request: with `multiple`, even one file comes as an array.
  if (o.multiple) return json_answer(chosen);
  return json_answer(chosen.front());
}

}  // namespace corvane::shell
