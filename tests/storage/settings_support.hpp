/*
 * Lets a test run settings operations against real files, break one chosen step and then look at
 * the files, the published sections and the log. The fixture activates a scope in SetUp, and its
 * run and read helpers pass that scope to a SettingsAccess made from the fixture's storage,
 * manager and publisher. The storage is constructed with the fixture's fault object, so tests arm
 * a fault there before starting an operation. Overrides without an armed fault fall through to the
 * real FileOps work. The free helpers build room values and list directories for comparison.
 */
#pragma once
// Shared pieces of the settings-store tests: an active scope in a scratch data home, the
// settings entry over a file layer that fails on cue, and a publisher that records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/log_capture.hpp"
#include "storage/settings_storage.hpp"
#include "storage/storage_manager.hpp"
#include "support.hpp"

namespace corvane::storage::testing {

// Real files; single steps of a settings commit made to fail.
class SettingsFaults : public FileOps {
 public:
  // An empty optional means the real operation runs. A set one fails every call of its step until
  // the test resets it.
  std::optional<std::error_code> mkdir_error, open_lock_error, lock_error, read_error, create_error, write_error;
  std::optional<std::error_code> rename_error, dir_sync_error;
  bool rename_anyway = false;  // do the rename, then report rename_error
  int fail_sync_call = 0;      // 1: the first flush of a replacement fails, 2: the second
  int sync_calls = 0;
  // Counts how many coming create_exclusive calls report an existing file; each such call uses one
  // up.
  int collisions = 0;
  std::vector<fs::path> created;
  std::function<void(const fs::path&)> after_rename;

  std::error_code create_directories(const fs::path& dir) override {
    if (mkdir_error) return *mkdir_error;
    return FileOps::create_directories(dir);
  }
  std::expected<int, std::error_code> open_lock_file(const fs::path& path) override {
    if (open_lock_error) return std::unexpected(*open_lock_error);
    return FileOps::open_lock_file(path);
  }
  std::error_code lock_exclusive(int fd) override {
    if (lock_error) return *lock_error;
    return FileOps::lock_exclusive(fd);
  }
  std::expected<std::string, std::error_code> read_file(const fs::path& file) override {
    if (read_error) return std::unexpected(*read_error);
    return FileOps::read_file(file);
  }
  // The path is recorded before the outcome is decided, so created also lists refused attempts.
  // Collisions are used up before create_error is looked at: with collisions at 2 and create_error
  // set, the third call is the first to return create_error.
  std::expected<int, std::error_code> create_exclusive(const fs::path& path) override {
    created.push_back(path);
    if (collisions > 0) {
      --collisions;
      return std::unexpected(os_error(std::errc::file_exists));
    }
    if (create_error) return std::unexpected(*create_error);
    return FileOps::create_exclusive(path);
  }
  std::error_code write_all(int fd, std::string_view bytes) override {
    if (write_error) {
      // A partial write before the failure, as a full disk gives.
      (void)FileOps::write_all(fd, bytes.substr(0, bytes.size() / 2));
      return *write_error;
    }
    return FileOps::write_all(fd, bytes);
  }
  std::error_code sync(int fd) override {
    // The counter rises before the comparison, so the first flush is number 1 and the default of 0
    // never matches. It is not reset between replacements: the number counts from the object's
    // construction.
    if (++sync_calls == fail_sync_call) return os_error(std::errc::io_error);
    return FileOps::sync(fd);
  }
  // With rename_error alone nothing is moved. With rename_anyway as well, the target is replaced,
  // after_rename runs, and the error is still returned, which imitates a commit that took effect
  // but was reported as failed. A rename without an armed error doesn't call the hook.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (rename_error) {
      if (rename_anyway) {
        (void)FileOps::rename(from, to);
        if (after_rename) after_rename(to);
      }
      return *rename_error;
    }
    return FileOps::rename(from, to);
  }
  std::error_code sync_directory(const fs::path& dir) override {
    if (dir_sync_error) return *dir_sync_error;
    return FileOps::sync_directory(dir);
  }
};

// The mutex covers publishing and last(); a test that reads published directly does so without it.
// A refusal through fail_with returns before recording, so published holds accepted sections only.
class RecordingPublisher : public SettingsPublisher {
 public:
  std::mutex mutex;
  std::vector<std::pair<SettingsStoreKind, Json>> published;
  std::optional<std::string> fail_with;

  std::expected<void, std::string> publish_settings_section(SettingsStoreKind store, const Json& section) override {
    std::lock_guard lock(mutex);
    if (fail_with) return std::unexpected(*fail_with);
    published.emplace_back(store, section);
    return {};
  }
  std::optional<Json> last(SettingsStoreKind store) {
    std::lock_guard lock(mutex);
    // Searches from the newest entry back: after rooms, preferences, rooms, asking for rooms gives
    // the third entry. The section is returned as a copy and stays valid once the lock is gone.
    for (auto it = published.rbegin(); it != published.rend(); ++it)
      if (it->first == store) return it->second;
    return std::nullopt;
  }
};

inline Json parse(std::string_view text) { return Json::parse(text); }

// Names in the directory, sorted; empty when it does not exist.
inline std::vector<std::string> files_in_dir(const fs::path& dir) {
  std::vector<std::string> names;
  // Constructing a directory_iterator on a missing directory would throw.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so comparing with a fixed list needs the sort.
  std::sort(names.begin(), names.end());
  return names;
}

// A room record in its stored form.
inline Json room_json(std::string_view name) {
  // The name is pasted into the JSON text as it is, so it must not contain characters that need
  // escaping, such as quotes or backslashes.
  return Json::parse(R"({"name":")" + std::string(name) +
                     R"(","experience_ids":[],"archived":false,"background_image_data":null,)"
                     R"("background_image_name":null,"background_color":"#000","experience_color":"#111",)"
                     R"("room_text_color":"#dedede","experience_text_color":"#dedede","scale_background":true})");
}

// Sets the same name, two colours and scale flag as room_json; the remaining members keep the
// defaults of shared::Room.
inline shared::Room room_record(std::string_view name) {
  shared::Room room;
  room.name = std::string(name);
  room.background_color = "#000";
  room.experience_color = "#111";
  room.scale_background = true;
  return room;
}

// Declaration order matters: host is built from home and settings from faults, so those two must
// come first, and they are also destroyed later.
class SettingsFixture : public ::testing::Test {
 protected:
  ScratchDir home;
  SettingsFaults faults;
  StorageHost host = host_at(home.path());
  StorageManager manager;
  SettingsStorage settings{faults};
  RecordingPublisher publisher;
  diagnostics::LogCapture log;
  StorageScope scope;

  void SetUp() override { scope = activate("user-1", "loc-1"); }

  // Returns the new scope without storing it, so a test can activate a second one while path and
  // run go on using the first. EXPECT is used because ASSERT macros need a function returning
  // void.
  StorageScope activate(std::string_view user, std::string_view location) {
    auto ok = manager.activate_scope(host, user, "Ada", location);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return manager.current_scope(host).value();
  }

  // Each call builds a new access object, so state that must last between operations lives in the
  // fixture's members.
  SettingsAccess access() { return SettingsAccess{settings, manager, &publisher}; }

  fs::path path(SettingsStoreKind store, const StorageScope* in = nullptr) {
    return SettingsStorage::store_path(in ? *in : scope, store);
  }

  // By default there is no apply step and create is true; read passes false for create.
  std::expected<Json, std::string> run(SettingsStoreKind store, std::string_view operation, ApplyStep apply = {},
                                       bool create = true) {
    return access().run_operation(scope, store, operation, create, std::move(apply));
  }
  std::expected<Json, std::string> read(SettingsStoreKind store) { return run(store, "read", {}, false); }

  std::size_t committed() { return log.with_event("settings.committed").size(); }
  std::vector<diagnostics::CapturedRecord> failures() { return log.with_event("settings.failed"); }

};

}  // namespace corvane::storage::testing
