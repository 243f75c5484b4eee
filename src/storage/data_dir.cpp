/*
 * Locates and prepares the application's data directory and keeps older program versions from
 * opening data that a newer one has used. A marker file in that directory records the lowest
 * version allowed. At the check the marker is read, compared with the running version, and then
 * left alone, raised or reported as an error. Outside services come in through StorageHost and
 * FileOps, and failures travel as values up to the dialog shown to the user.
 */
#include "storage/data_dir.hpp"

#include <random>

#include "foundation/json.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

namespace corvane::storage {

namespace fs = std::filesystem;

StorageHost default_storage_host() {
  StorageHost host;
  // The platform gives the full data directory; this module appends the product name itself.
  host.data_home = []() -> std::expected<fs::path, std::string> {
    auto dir = platform::data_directory();
    if (!dir) return std::unexpected(dir.error());
    // Dropping the last component keeps the product name from appearing twice, because
    // resolve_app_data_dir appends it to whatever data_home returns.
    return dir->parent_path();
  };
  return host;
}

// Only computes the path and creates nothing. A host without a data_home function gets an error
// here instead of an exception from calling an empty std::function.
std::expected<fs::path, std::string> resolve_app_data_dir(const StorageHost& host) {
  if (!host.data_home) return std::unexpected(std::string("Failed to resolve application data directory: unknown path"));
  auto home = host.data_home();
  if (!home) return std::unexpected("Failed to resolve application data directory: " + home.error());
  return *home / fs::path(std::string(kProductDirName));
}

// The directory is created and its parent flushed before access is granted, and the first failure
// ends the sequence. Running it again on an existing directory is fine as long as
// create_directories accepts one.
std::expected<void, std::string> prepare_app_data_dir(const StorageHost& host) {
  auto dir = resolve_app_data_dir(host);
  if (!dir) return std::unexpected(dir.error());
  if (auto ec = host.fs().create_directories(*dir))
    return std::unexpected("Failed to create application data directory '" + dir->string() + "': " + error_text(ec));
  // The window's web engine makes this folder for its own profile before we run, without
  // flushing the folder that holds it: the whole data folder would not outlive a power cut.
  if (auto ec = host.fs().sync_directory(dir->parent_path()); ec && ec != std::errc::invalid_argument)
    return std::unexpected("Failed to create application data directory '" + dir->string() + "': " + error_text(ec));
  // Both access hooks are optional; one that is not set is skipped and does not count as a
  // failure.
  if (host.allow_file_access)
    if (auto ok = host.allow_file_access(*dir); !ok)
      return std::unexpected("Failed to allow application file access: " + ok.error());
  if (host.allow_asset_access)
    if (auto ok = host.allow_asset_access(*dir); !ok)
      return std::unexpected("Failed to allow application asset access: " + ok.error());
  return {};
}

namespace {

// Separates a wrong type from a wrong range: 1.5 or a string is an invalid type, while 256 and -1
// are integers with an invalid value. The negative one never reaches the comparison with 255,
// since it is not unsigned.
std::expected<std::uint8_t, std::string> read_format_version(const Json& value) {
  if (!value.is_number_integer()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + " " + value.dump() +
                           ", expected u8");
  }
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
  }
  return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u8");
}

// Any string passes here, even one that is no version; check_startup_version parses it later and
// reports that with its own message.
std::expected<std::string, std::string> read_minimum_version(const Json& value) {
  if (!value.is_string())
    return std::unexpected("invalid type: " + std::string(value.type_name()) + " " + value.dump() +
                           ", expected a string");
  return value.get<std::string>();
}

}  // namespace

// Accepts the marker as an object with named fields in any order, or as an array of exactly two
// elements, format first, such as [1, "2.3.0"]. Anything unexpected is an error, so a damaged
// marker is never read as a lower minimum.
std::expected<VersionMarker, std::string> parse_version_marker(std::string_view bytes) {
  // With duplicates refused, a marker holding two minimumVersion entries fails instead of letting
  // one of them silently win.
  auto parsed = parse_json(bytes, ParseOptions{.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  const Json& doc = *parsed;
  if (doc.is_array()) {
    if (doc.size() != 2)
      return std::unexpected("invalid length " + std::to_string(doc.size()) + ", expected struct VersionMarker with 2 elements");
    auto format = read_format_version(doc[0]);
    if (!format) return std::unexpected(format.error());
    auto minimum = read_minimum_version(doc[1]);
    if (!minimum) return std::unexpected(minimum.error());
    return VersionMarker{*format, std::move(*minimum)};
  }
  if (!doc.is_object())
    return std::unexpected("invalid type: " + std::string(doc.type_name()) + ", expected struct VersionMarker");
  std::optional<std::uint8_t> format;
  std::optional<std::string> minimum;
  // Optionals record which fields were seen, so a missing field can be told from one with a zero
  // or empty value after the loop.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "formatVersion") {
      auto v = read_format_version(it.value());
      if (!v) return std::unexpected(v.error());
      format = *v;
    } else if (it.key() == "minimumVersion") {
      auto v = read_minimum_version(it.value());
      if (!v) return std::unexpected(v.error());
      minimum = std::move(*v);
    } else {
      return std::unexpected("unknown field `" + it.key() + "`, expected `formatVersion` or `minimumVersion`");
    }
  }
  if (!format) return std::unexpected(std::string("missing field `formatVersion`"));
  if (!minimum) return std::unexpected(std::string("missing field `minimumVersion`"));
  return VersionMarker{*format, std::move(*minimum)};
}

// Writes the object form only; the field names must match those parse_version_marker accepts, or
// the next start could not read the marker.
std::string serialize_version_marker(const VersionMarker& marker) {
  Json doc = Json::object();
  doc["formatVersion"] = marker.formatVersion;
  doc["minimumVersion"] = marker.minimumVersion;
  return doc.dump();
}

std::string DataVersionError::text() const {
  if (auto* u = std::get_if<Unverifiable>(&value)) return u->message;
  const auto& o = std::get<OlderThanMinimum>(value);
  return "controller version " + o.current.to_string() + " is older than recorded minimum " + o.minimum.to_string();
}

namespace {

std::unexpected<DataVersionError> unverifiable(std::string message) {
  return std::unexpected(DataVersionError{Unverifiable{std::move(message)}});
}

// The 62 symbols in six places give about 57 billion names, so clashes are rare but still
// possible, and the caller has to handle them. The generator is seeded once per thread and needs
// no lock.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = alphabet[pick(rng)];
  return s;
}

// Temporary file beside the marker, written, flushed and renamed over it. The temporary is
// removed whenever the write stops before the rename.
std::expected<void, DataVersionError> write_marker(const fs::path& path, const SemanticVersion& current, FileOps& files) {
  const std::string shown = path.string();
  fs::path dir = path.parent_path();
  if (dir.empty()) return unverifiable("version marker '" + shown + "' has no parent directory");
  if (auto ec = files.create_directories(dir))
    return unverifiable("create version marker directory '" + dir.string() + "': " + error_text(ec));

  fs::path temp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    // The temporary lies in the marker's own directory, as a rename replaces a file in one step
    // only within a single file system.
    temp = dir / ("." + std::string(kVersionMarkerFileName) + "." + random_suffix());
    // Exclusive creation never opens an existing file. Attempts 0 to 63 may draw again after a
    // clash, so the 65th taken name ends in an error; any other error ends the loop at once.
    auto opened = files.create_exclusive(temp);
    if (opened) {
      fd = *opened;
      break;
    }
    // A leftover of an interrupted write has this name: draw another.
    if (opened.error() == std::errc::file_exists && attempt < 64) continue;
    return unverifiable("open version marker '" + shown + "': " + error_text(opened.error()));
  }
  // Only for failures while fd is open. After the close below it would close the descriptor a
  // second time, which is why a failed rename removes the temporary itself.
  auto fail = [&](std::string message) {
    files.close(fd);
    files.remove(temp);
    return unverifiable(std::move(message));
  };
  // The running version becomes the new minimum, in marker format 1, the only format
  // check_startup_version accepts.
  if (auto ec = files.write_all(fd, serialize_version_marker(VersionMarker{1, current.to_string()})))
    return fail("serialize version marker '" + shown + "': " + error_text(ec));
  // The content must be on disk before the rename, or a power cut could leave the marker's name on
  // an empty or partial file.
  if (auto ec = files.sync(fd)) return fail("sync version marker '" + shown + "': " + error_text(ec));
  if (auto ec = files.sync(fd)) return fail("commit version marker '" + shown + "': " + error_text(ec));
  files.close(fd);
  if (auto ec = files.rename(temp, path)) {
    files.remove(temp);
    return unverifiable("commit version marker '" + shown + "': " + error_text(ec));
  }
  // The marker is in place; a failed directory flush only weakens durability.
  (void)files.sync_directory(dir);
  return {};
}

}  // namespace

// With 2.3.0 recorded, version 2.4.0 passes and raises the marker to 2.4.0; from then on 2.3.0 is
// refused. A refused start leaves the marker as it was.
std::expected<void, DataVersionError> check_startup_version(const fs::path& data_dir, const SemanticVersion& current,
                                                            FileOps& files) {
  const fs::path path = data_dir / fs::path(std::string(kVersionMarkerFileName));
  const std::string shown = path.string();
  auto bytes = files.read_file(path);
  if (!bytes) {
    // Only a missing file counts as a first start. Treating other read errors the same way would
    // overwrite a minimum that exists but could not be read.
    if (bytes.error() != std::errc::no_such_file_or_directory)
      return unverifiable("read version marker '" + shown + "': " + error_text(bytes.error()));
    return write_marker(path, current, files);
  }
  auto marker = parse_version_marker(*bytes);
  if (!marker) return unverifiable("parse version marker '" + shown + "': " + marker.error());
  // The format is checked before the minimum is interpreted, since another format may give that
  // field a different meaning.
  if (marker->formatVersion != 1)
    return unverifiable("unsupported version marker format " + std::to_string(marker->formatVersion) + " in '" + shown + "'");
  auto minimum = SemanticVersion::parse(marker->minimumVersion);
  if (!minimum) return unverifiable("parse minimum version in '" + shown + "': " + minimum.error());
  auto order = current <=> *minimum;
  if (order == std::strong_ordering::less)
    return std::unexpected(DataVersionError{OlderThanMinimum{current, std::move(*minimum)}});
  // An equal version needs no write, so repeated starts of the same version leave the file
  // untouched.
  if (order == std::strong_ordering::equal) return {};
  return write_marker(path, current, files);
}

// Does not need the directory to exist: the marker then reads as missing, and write_marker creates
// the directory. A directory that cannot be resolved is reported as unverifiable, not as a first
// start.
std::expected<void, DataVersionError> enforce_data_version_marker(const StorageHost& host, const SemanticVersion& current) {
  auto dir = resolve_app_data_dir(host);
  if (!dir) return unverifiable("resolve marker directory: " + dir.error());
  return check_startup_version(*dir, current, host.fs());
}

// Builds the wording without showing anything. The technical message of an unverifiable marker is
// left out of the dialog; DataVersionError::text gives it.
UpdateRequiredDialog update_required_dialog(const DataVersionError& error) {
  UpdateRequiredDialog dialog{"Update required", {}};
  if (auto* o = std::get_if<OlderThanMinimum>(&error.value)) {
    const auto minimum = o->minimum.to_string();
    dialog.text = "Corvane Controller " + o->current.to_string() +
                  " cannot open data that has already been used by version " + minimum +
                  ".\n\nInstall version " + minimum + " or newer to continue.";
  } else {
    dialog.text =
        "Corvane Controller could not verify which application version is safe for the existing data."
        "\n\nInstall the latest version to continue.";
  }
  return dialog;
}

void show_update_required_dialog(platform::Shell& shell, const DataVersionError& error) {
  auto dialog = update_required_dialog(error);
  shell.message_box(dialog.caption, dialog.text, platform::MessageBoxIcon::error);
}

}  // namespace corvane::storage
