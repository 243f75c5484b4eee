/*
 * Gives a test a signed-in scope on a scratch folder and lets it make chosen file calls fail.
 * SetUp points the storage host at that folder and at the file layer, then activates the scope,
 * and only then is the location folder known. Tests add rules, run bodies or write records
 * directly, and read back the files, the order of commits and what the store host recorded. The
 * parts refer to one another by pointer or reference, so they all live in the fixture.
 */
#pragma once
// A signed-in storage scope in a scratch data home, a file layer that fails single calls on
// cue, and a store host that records events and sync requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "experience_storage/content.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/local_status.hpp"
#include "experience_storage/store_files.hpp"
#include "storage/data_dir.hpp"
#include "storage/support.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::experience_storage::testing {

namespace fs = std::filesystem;

using storage::testing::ScratchDir;
using storage::testing::read_text;
using storage::testing::write_text;

// The experience most tests store.
inline constexpr const char* kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Sorted because directory order is unspecified. Names with a leading dot are included, so
// leftover temporaries show up. A folder that cannot be opened gives an empty list.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The real file system; a call fails when its operation and a part of its path match a rule.
class FailingFiles : public storage::FileOps, public FileRemoval {
 public:
  // The operation is compared whole, path_part as a plain substring of the full path, so a short
  // part can also match a parent folder.
  struct Rule {
    std::string op;
    std::string path_part;
    std::error_code error;
  };
  std::vector<Rule> rules;
  // Renames (by target name) and directory syncs (by directory name), in order.
  std::vector<std::string> commits;
  // Files read and folders listed, by path, since the last clear.
  std::map<std::string, int> reads;
  std::map<std::string, int> listings;
  // Rules add up and stay until the test clears them. The default error is EIO, which gives the
  // "(os error 5)" in messages.
  void fail(std::string op, std::string path_part, std::errc e = std::errc::io_error) {
    rules.push_back({std::move(op), std::move(path_part), std::make_error_code(e)});
  }

  std::error_code create_directories(const fs::path& d) override { return hit("mkdirs", d).value_or(FileOps::create_directories(d)); }
  std::error_code create_private_directory(const fs::path& d) override {
    return hit("mkdir", d).value_or(FileOps::create_private_directory(d));
  }
  std::expected<std::string, std::error_code> read_file(const fs::path& f) override {
    // Counted before the rule is checked, so failed reads count too.
    ++reads[f.string()];
    if (auto e = hit("read", f)) return std::unexpected(*e);
    return FileOps::read_file(f);
  }
  std::expected<std::vector<storage::DirEntry>, std::error_code> list_directory(const fs::path& d) override {
    ++listings[d.string()];
    if (auto e = hit("list", d)) return std::unexpected(*e);
    auto listing = FileOps::list_directory(d);
    // An entry whose metadata is made unreadable is listed without its kind, as a file system
    // that does not tell it lists it.
    if (listing)
      for (auto& entry : *listing)
        if (hit("stat", entry.path)) entry.kind = fs::file_type::none;
    return listing;
  }
  // Shares the "list" rule and the listings count with list_directory. On a rule hit the callback
  // is not called at all.
  storage::NameWalk for_each_name(const fs::path& d, const std::function<void(std::string_view)>& each) override {
    ++listings[d.string()];
    if (auto e = hit("list", d)) return storage::NameWalk{*e, false};
    return FileOps::for_each_name(d, each);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (auto e = hit("rename", to)) return *e;
    // Noted after the rule, so a rename that a rule refuses is not in commits. A directory sync is
    // noted before its rule and appears even when it fails.
    commits.push_back("rename " + to.filename().string());
    return FileOps::rename(from, to);
  }
  std::expected<int, std::error_code> create_exclusive(const fs::path& p) override {
    if (auto e = hit("create", p)) return std::unexpected(*e);
    auto fd = FileOps::create_exclusive(p);
    // The write and sync calls get only a descriptor, so its path is kept here for the rules. When
    // a number is reused, the later create overwrites the entry.
    if (fd) open_paths[*fd] = p;
    return fd;
  }
  std::error_code write_all(int fd, std::string_view bytes) override {
    if (auto e = hit("write", open_paths[fd])) return *e;
    return FileOps::write_all(fd, bytes);
  }
  std::error_code sync(int fd) override {
    if (auto e = hit("sync", open_paths[fd])) return *e;
    return FileOps::sync(fd);
  }
  std::error_code sync_directory(const fs::path& d) override {
    commits.push_back("sync " + d.filename().string());
    return hit("syncdir", d).value_or(FileOps::sync_directory(d));
  }
  // A "stat" rule makes the entry's metadata unreadable.
  std::optional<fs::file_type> entry_kind(const fs::path& p) override {
    if (hit("stat", p)) return std::nullopt;
    return FileOps::entry_kind(p);
  }
  std::error_code remove_file(const fs::path& f) override {
    if (auto e = hit("unlink", f)) return *e;
    // Qualified, as the member function hides the free one and a plain call would call itself.
    return experience_storage::remove_file(f);
  }

 private:
  // The first matching rule decides; nullopt means that no rule applies. An empty path_part
  // matches every path.
  std::optional<std::error_code> hit(std::string_view op, const fs::path& p) {
    const std::string s = p.string();
    for (const auto& r : rules)
      if (r.op == op && s.find(r.path_part) != std::string::npos) return r.error;
    return std::nullopt;
  }
  std::map<int, fs::path> open_paths;
};

class RecordingHost final : public StoreHost {
 public:
  RecordingHost(storage::StorageManager& manager, storage::StorageHost& host) : manager_(manager), host_(host) {}
  const storage::StorageManager& storage_manager() override { return manager_; }
  const storage::StorageHost& storage_host() override { return host_; }
  std::expected<std::string, std::string> read_controller_id() override {
    if (controller_error) return std::unexpected(*controller_error);
    return std::string("Controller-0123456789ab");
  }
  std::expected<void, std::string> emit_local_status(const ExperienceLocalStatus& status) override {
    // A status whose emission fails is not recorded in events.
    if (emit_error) return std::unexpected(*emit_error);
    events.push_back(status);
    return {};
  }
  void request_sync_after_local_change() override { ++sync_requests; }
  // Time stands still at clock_now until a test moves it, so stamps can be compared exactly.
  std::chrono::system_clock::time_point now() override { return clock_now; }
  // Out of order, as helpers on a pool may take them.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) override {
    // With a count of 3 the calls are 2, 1, 0. The loop stops at 1 and subtracts inside, since an
    // unsigned index cannot go below zero.
    if (!reverse_indexes) return StoreHost::for_each_index(count, work);
    for (std::size_t i = count; i > 0; --i) work(i - 1);
  }

  bool reverse_indexes = false;
  std::vector<ExperienceLocalStatus> events;
  int sync_requests = 0;
  std::optional<std::string> emit_error;
  std::optional<std::string> controller_error;
  std::chrono::system_clock::time_point clock_now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5};

 private:
  storage::StorageManager& manager_;
  storage::StorageHost& host_;
};

inline ExperienceContent sample_content(std::string name = "Escape") {
  ExperienceContent c;
  c.name = std::move(name);
  c.start_message = "Welcome";
  c.nodes = *parse_json(R"([{"id":"start","type":"start","position":{"x":1,"y":2},"data":{}}])");
  c.edges = Json::array();
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shost.data_home = [home = home.path()]() -> std::expected<fs::path, std::string> { return home; };
    shost.files = &files;
    ASSERT_TRUE(manager.activate_scope(shost, "user-1", "Ann", "loc-1"));
    location = manager.current_scope(shost)->location_dir;
  }

  fs::path experiences() const { return location / "experiences"; }
  // The id has to be a valid uuid, since an error result is not handled here.
  ExperiencePaths paths(std::string_view id) const { return *experience_paths(location, id); }
  std::expected<void, std::string> open() { return storage.open(host); }
  storage::StorageScope scope() const { return *manager.current_scope(shost); }

  // Calls the operation on the test's own thread, with the scope that is current at the call.
  template <class Body>
  auto run(Body body) {
    auto s = scope();
    return storage_worker_operation(storage, host, s, body);
  }

  // A valid record written straight to disk (the store's own writer, no checkpoint).
  LocalExperienceRecord put_record(const std::string& id, ExperienceContent content = sample_content()) {
    auto record = new_local_record(id, strip_editor_only_node_fields(std::move(content)), "2025-01-01T00:00:00Z",
                                   std::string("user-1"), std::string("Ann"));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(record);
    // Goes through files, so active rules can fail it and its rename shows up in commits. The
    // folder name comes from the parsed id, so any accepted form of the id works.
    EXPECT_TRUE(write_atomic_json(files, experiences() / *parse_experience_id(id) / "current.json", *record));
    return *record;
  }
  // Writes the record as it stands. A caller that changes the content has to set sync.content_hash
  // itself.
  void save_record(const LocalExperienceRecord& record) {
    ASSERT_TRUE(write_atomic_json(files, paths(record.experience_id).current, record));
  }
  // Copies the record's present content and hash into a new revision file named after the
  // revision's id. The record is not changed, so its latest_local_revision_id stays as it was. A
  // chain is built by passing the former revision's id as parent.
  ExperienceRevision put_pending(LocalExperienceRecord& record, std::optional<std::string> parent,
                                 RevisionKind kind = RevisionKind::automatic) {
    ExperienceRevision r;
    r.revision_id = new_uuid_v4();
    r.experience_id = record.experience_id;
    r.lineage_id = record.local.lineage_id;
    r.parent_revision_id = std::move(parent);
    r.source_device_id = "Controller-x";
    r.kind = kind;
    r.edited_at = record.local.content_modified_at;
    r.content_hash = record.sync.content_hash;
    r.content = record.content;
    EXPECT_TRUE(write_atomic_json(files, paths(record.experience_id).pending / (r.revision_id + ".json"), r));
    return r;
  }
  void make_empty_store() { ASSERT_TRUE(open()); }

  ScratchDir home;
  FailingFiles files;
  storage::StorageHost shost;
  storage::StorageManager manager;
  // Binds references to manager and shost, which therefore have to be declared above it.
  RecordingHost host{manager, shost};
  ExperienceStorage storage;
  fs::path location;
};

}  // namespace corvane::experience_storage::testing
