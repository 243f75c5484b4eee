#pragma once
// Where the program keeps its files on Linux, and the machine's identity.
// Only the data directory is created here (private), for the instance guard.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform {

inline constexpr const char* kDataDirectoryName = "Corvane Controller";

// "$XDG_DATA_HOME/Corvane Controller", or "~/.local/share/Corvane Controller" when
// XDG_DATA_HOME is unset, empty or relative. Does not create anything.
std::expected<std::filesystem::path, std::string> data_directory();

// Same rule from explicit values (tests): `home` is used when `xdg_data_home` does not apply.
std::expected<std::filesystem::path, std::string> data_directory_from(
    std::optional<std::string> xdg_data_home, std::optional<std::string> home);

// `wanted` made a folder only this user can enter: created 0700 when missing, refused when it is
// no directory of the user's own (a link included), its group and other bits cleared.
std::expected<std::filesystem::path, std::string> private_directory(
    const std::expected<std::filesystem::path, std::string>& wanted);

// The data directory as private_directory makes it: where the instance guard's lock lives, so
// that every start on one data directory meets the same lock, whatever its environment.
std::expected<std::filesystem::path, std::string> private_data_directory();

// Where the instance guard's hand-over socket lives: $XDG_RUNTIME_DIR when it is an absolute
// directory only the user can enter, else the private data directory (a shared folder such as
// /tmp would let another user take the socket's place first).
std::expected<std::filesystem::path, std::string> runtime_directory();

// Same rule from explicit values (tests): `fallback` is the folder used without a private
// runtime directory, or why there is none.
std::expected<std::filesystem::path, std::string> runtime_directory_from(
    std::optional<std::string> xdg_runtime_dir, const std::expected<std::filesystem::path, std::string>& fallback);

// "Controller-" + the first 12 characters of /etc/machine-id as stored
// (fallback /var/lib/dbus/machine-id). Error text names the files tried.
std::expected<std::string, std::string> controller_id();

// Same rule over the given candidate files, first readable one with 12+ characters wins.
std::expected<std::string, std::string> controller_id_from(
    std::span<const std::filesystem::path> candidates);

}  // namespace corvane::platform
