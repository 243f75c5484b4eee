/*
 * Maps each settings store to its file and section through one table, and locks, reads, checks and
 * replaces the JSON files behind them. A change should run in this order: lock_store_file,
 * read_store_file, store_section, validate_section on the edited section, then replace_store_file
 * while the StoreLock is still held. None of the later functions checks that the lock is held.
 * Failures travel as text in std::expected, and replace_store_file adds a flag telling whether the
 * file may already have changed. remove_stale_replacements clears temporary files that an
 * interrupted replacement left behind.
 */
#include "storage/settings_store.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>
#include <utility>

#include "foundation/record_reader.hpp"
#include "shared/types_json.hpp"
#include "storage/settings_records.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

namespace {

// The key is the member that holds the section inside the document and need not match the file
// name: network_credentials.json keeps its section under "metadata".
struct StoreRow {
  SettingsStoreKind kind;
  std::string_view file;
  std::string_view key;
  bool user_dir;
};

// row() indexes this table by the numeric value of the kind, so the rows must stand in the order
// of the SettingsStoreKind values. A new kind needs its row at the matching position, and its file
// name must end in ".json" because store_name cuts that suffix off by length.
constexpr StoreRow kRows[] = {
    {SettingsStoreKind::preferences, "preferences.json", "preferences", true},
    {SettingsStoreKind::rooms, "rooms.json", "rooms", false},
    {SettingsStoreKind::room_devices, "room_devices.json", "room_devices", false},
    {SettingsStoreKind::rfid_tag_names, "rfid_tag_names.json", "rfid_tag_names", false},
    {SettingsStoreKind::shelly_device_names, "shelly_device_names.json", "shelly_device_names", false},
    {SettingsStoreKind::shelly_identify_recovery, "shelly_identify_recovery.json", "shelly_identify_recovery", false},
    {SettingsStoreKind::network_credentials, "network_credentials.json", "metadata", true},
};

// The index is not range-checked, so a kind without a row would read past the table.
const StoreRow& row(SettingsStoreKind store) noexcept { return kRows[static_cast<std::size_t>(store)]; }

std::string section_error(SettingsStoreKind store) {
  return std::string(file_name(store)) + " must contain a " + std::string(section_key(store)) + " object";
}

// The converted map is thrown away; the conversion serves only as the type check, and its error
// text is passed on.
std::expected<void, std::string> check_text_map(const Json& section) {
  auto read = read_value<std::map<std::string, std::string>>(section);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

std::expected<void, std::string> check_rooms(const Json& section) {
  if (!section.is_object()) return std::unexpected(std::string(kNotAnObject));
  // All entries are checked for being objects before any is read as a room, so a non-object in the
  // last entry is reported ahead of a bad field in the first.
  for (const auto& entry : section)
    if (!entry.is_object()) return std::unexpected(std::string(kRoomEntriesMustBeObjects));
  for (const auto& entry : section) {
    auto room = shared::room_from_named_json(entry);
    if (!room) return std::unexpected(std::move(room.error()));
  }
  return {};
}

std::expected<void, std::string> check_room_devices(const Json& section) {
  // Must come first: get_ref below throws on an entry that is not a string.
  if (auto texts = check_text_map(section); !texts) return texts;
  // The views point into the section's own strings, so the section must stay unchanged while the
  // set lives. With {"a": "x", "b": "x"} the second insert of "x" reports false and the check
  // fails.
  std::unordered_set<std::string_view> devices;
  for (const auto& entry : section)
    if (!devices.insert(entry.get_ref<const std::string&>()).second)
      return std::unexpected(std::string(kDeviceInTwoRooms));
  return {};
}

std::expected<void, std::string> check_identify_recovery(const Json& section) {
  if (!section.is_object()) return std::unexpected(std::string(kNotAnObject));
  for (const auto& entry : section)
    if (!entry.is_object()) return std::unexpected(std::string(kRecoveryEntriesMustBeObjects));
  for (const auto& entry : section) {
    auto recovery = read_value<ShellyIdentifyRecovery>(entry);
    if (!recovery) return std::unexpected(std::move(recovery.error()));
    // The typed read leaves config as raw JSON, so its shape needs a check of its own.
    if (!recovery->config.is_object()) return std::unexpected(std::string(kRecoveryConfigMustBeObject));
  }
  return {};
}

// The length of six and the alphabet are repeated in remove_stale_replacements; change both places
// together, or leftovers will no longer be recognised. The generator is per thread, so concurrent
// callers share no state.
std::string random_name_part() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// A broken file system that always answers "exists" must not spin forever under the locks.
constexpr int kMaxNameDraws = 1000;

}  // namespace

std::string_view file_name(SettingsStoreKind store) noexcept { return row(store).file; }
// Cuts the five characters of ".json" from the table's file name: "rooms.json" gives "rooms". The
// view stays valid because it points into a string literal.
std::string_view store_name(SettingsStoreKind store) noexcept {
  std::string_view file = row(store).file;
  return file.substr(0, file.size() - std::string_view(".json").size());
}
std::string_view section_key(SettingsStoreKind store) noexcept { return row(store).key; }
bool lives_in_user_dir(SettingsStoreKind store) noexcept { return row(store).user_dir; }

std::optional<SettingsStoreKind> store_for_section_key(std::string_view key) noexcept {
  for (const auto& r : kRows)
    if (r.key == key) return r.kind;
  return std::nullopt;
}

Json default_section(SettingsStoreKind store) {
  switch (store) {
    case SettingsStoreKind::preferences: return to_json(Preferences{});
    // Null stands for "no metadata stored"; the other stores always have an object as their
    // section.
    case SettingsStoreKind::network_credentials: return Json(nullptr);
    default: return Json::object();
  }
}

Json default_document(SettingsStoreKind store) {
  Json document = Json::object();
  Json section = default_section(store);
  // A null section is left out instead of being written as null, because store_section accepts a
  // missing credentials section but rejects one that is present and null.
  if (!section.is_null()) document[std::string(section_key(store))] = std::move(section);
  return document;
}

std::expected<Json, std::string> store_section(SettingsStoreKind store, const Json& document) {
  const Json* section = find_member(document, section_key(store));
  if (!section) {
    if (store == SettingsStoreKind::network_credentials) return Json(nullptr);
    return std::unexpected(section_error(store));
  }
  if (!section->is_object()) return std::unexpected(section_error(store));
  return *section;
}

// Same rules as the overload above, but the section is moved out, which avoids a deep copy and
// leaves the caller's document without usable content under that key. On an error the document is
// untouched.
std::expected<Json, std::string> store_section(SettingsStoreKind store, Json&& document) {
  Json* section = find_member(document, section_key(store));
  if (!section) {
    if (store == SettingsStoreKind::network_credentials) return Json(nullptr);
    return std::unexpected(section_error(store));
  }
  if (!section->is_object()) return std::unexpected(section_error(store));
  return std::move(*section);
}

std::expected<void, std::string> validate_section(SettingsStoreKind store, const Json& section) {
  switch (store) {
    case SettingsStoreKind::preferences: return validate_preferences_section(section);
    case SettingsStoreKind::rooms: return check_rooms(section);
    case SettingsStoreKind::room_devices: return check_room_devices(section);
    case SettingsStoreKind::rfid_tag_names:
    case SettingsStoreKind::shelly_device_names: return check_text_map(section);
    case SettingsStoreKind::shelly_identify_recovery: return check_identify_recovery(section);
    case SettingsStoreKind::network_credentials: return validate_credential_metadata(section);
  }
  return {};
}

// The check runs on a const view before anything is moved, so a rejected section stays intact with
// the caller.
std::expected<Json, std::string> validate_section(SettingsStoreKind store, Json&& section) {
  if (auto checked = validate_section(store, std::as_const(section)); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(section);
}

std::string file_error_text(std::string_view action, const fs::path& path, const std::error_code& ec) {
  return std::string(action) + " " + path.string() + ": " + error_text(ec);
}

// The lock sits in a neighbouring file, "rooms.json" giving "rooms.lock", because replacing the
// store by rename puts a new file at its path; a flock on the old one would not exclude a process
// that opens the new one.
fs::path lock_file_path(const fs::path& store_file) {
  const std::string name = store_file.filename().string();
  const auto dot = name.rfind('.');
  const std::string lock_name = dot == std::string::npos ? name + ".lock" : name.substr(0, dot) + ".lock";
  return store_file.parent_path() / lock_name;
}

// The source is left with descriptor -1, so its own release does nothing and the lock is dropped
// once.
StoreLock::StoreLock(StoreLock&& other) noexcept
    : files_(std::exchange(other.files_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before the members are overwritten; otherwise its descriptor
    // would leak and that flock would stay held.
    release();
    files_ = std::exchange(other.files_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Safe to repeat: after the first call the descriptor is -1 and further calls return at once.
void StoreLock::release() noexcept {
  if (fd_ < 0) return;
  // Closing the descriptor drops the flock.
  files_->close(fd_);
  fd_ = -1;
}

std::expected<StoreLock, std::string> lock_store_file(const fs::path& path, FileOps& files) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string(kNoParent));
  if (auto ec = files.create_directories(dir)) return std::unexpected(file_error_text("create directory", path, ec));
  const fs::path lock_path = lock_file_path(path);
  auto fd = files.open_lock_file(lock_path);
  if (!fd) return std::unexpected(file_error_text("open lock", lock_path, fd.error()));
  // Takes ownership before the lock attempt, so the descriptor already has an owner if locking
  // fails.
  StoreLock lock(files, *fd);
  if (auto ec = files.lock_exclusive(*fd)) return std::unexpected(file_error_text("lock", lock_path, ec));
  return lock;
}

// Only a missing file counts as an empty store, marked by the true flag; any other read error is
// returned, so an unreadable file is not mistaken for a new one. Callers must look at the flag:
// passing the empty object to store_section fails for every store except network_credentials.
std::expected<StoreDocument, std::string> read_store_file(const fs::path& path, FileOps& files) {
  auto bytes = files.read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return StoreDocument{Json::object(), true};
    return std::unexpected(file_error_text("read", path, bytes.error()));
  }
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::unexpected("read " + path.string() + ": " + parsed.error());
  if (!parsed->is_object()) return std::unexpected("read " + path.string() + ": " + invalid_type(*parsed, "a map"));
  return StoreDocument{std::move(*parsed), false};
}

std::string store_file_bytes(const Json& document) { return dump_pretty(document); }

// Writes a temporary file, flushes it, renames it over the store and flushes the directory, so
// readers see either the old or the new document. The flag in ReplaceError is false while the
// store file is certainly unchanged and true from the rename on, when the outcome can't be known.
std::expected<void, ReplaceError> replace_store_file(const fs::path& path, const Json& document, FileOps& files) {
  const std::string bytes = store_file_bytes(document);
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  if (dir.empty() || name.empty())
    return std::unexpected(
        ReplaceError{file_error_text("open replacement", path, std::make_error_code(std::errc::is_a_directory)), false});

  fs::path temp;
  int fd = -1;
  for (int draw = 0;; ++draw) {
    // The temporary file shares the store's directory because a rename is atomic only within one
    // file system. The name looks like ".rooms.json.aB3xY9".
    temp = dir / ("." + name + "." + random_name_part());
    auto opened = files.create_exclusive(temp);
    if (opened) {
      fd = *opened;
      break;
    }
    // Only a name clash is worth another draw. On the last one, draw is 999 and 999 + 1 < 1000 is
    // false, so the clash itself is returned as the error.
    if (opened.error() == std::errc::file_exists && draw + 1 < kMaxNameDraws) continue;
    return std::unexpected(ReplaceError{file_error_text("open replacement", path, opened.error()), false});
  }

  // For failures while fd is still open. After the close below it must not be used, since a second
  // close could hit a descriptor reused by another thread.
  auto abandon = [&](std::string_view action, const std::error_code& ec, bool uncertain) {
    files.close(fd);
    files.remove(temp);
    return std::unexpected(ReplaceError{file_error_text(action, path, ec), uncertain});
  };
  if (auto ec = files.write_all(fd, bytes)) return abandon("write replacement", ec, false);
  // One flush makes the bytes durable; a second one before the rename adds nothing.
  if (auto ec = files.sync(fd)) return abandon("sync replacement", ec, false);
  files.close(fd);
  if (auto ec = files.rename(temp, path)) {
    files.remove(temp);
    return std::unexpected(ReplaceError{file_error_text("commit replacement", path, ec), true});
  }
  // The rename is only durable once the directory is; until then a crash may bring back the old file.
  if (auto ec = files.sync_directory(dir); ec && ec != std::errc::invalid_argument)
    return std::unexpected(ReplaceError{file_error_text("commit replacement", path, ec), true});
  // Also reached when the directory flush answers invalid_argument, as fsync does where the target
  // does not support it; the replacement then counts as done.
  return {};
}

// Best effort: listing, time and removal errors are passed over silently. Files written at or
// after `opened` are kept, since they may belong to a replacement still in progress.
void remove_stale_replacements(const fs::path& path, fs::file_time_type opened, FileOps& files) {
  const std::string prefix = "." + path.filename().string() + ".";
  auto listing = files.list_directory(path.parent_path());
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.error) continue;
    const std::string name = entry.path.filename().string();
    // For rooms.json the prefix ".rooms.json." has 12 characters, so only names of exactly 18 go
    // on to the alphabet check.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const bool temporary = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!temporary || files.kind(entry.path) != fs::file_type::regular) continue;
    std::error_code ec;
    const auto written = fs::last_write_time(entry.path, ec);
    // A file whose age can't be read is kept as well.
    if (ec || written >= opened) continue;
    files.remove(entry.path);
  }
}

}  // namespace corvane::storage
