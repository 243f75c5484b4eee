/*
 * Keeps the table of plugs that still have to be switched off, in memory and in a JSON file, and
 * switches them off when their session reports. The mutex m_ guards the table and its flags and is
 * not held across a wait; the asynchronous disk_ lock puts loads and writes in sequence. A change
 * to the debts raises version_, and a finished write raises stored_version_ to the version it
 * wrote, so a difference means that a write is due. A failed read or write hands over to a single
 * retry loop. A run's switch-on is entered as a debt before it is sent, and delivery runs under
 * the plug's operation lock, using epochs to tell an old debt from a renewed one.
 */
#include "shelly/shelly_owed_switch_offs.hpp"

#include <algorithm>
#include <cctype>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/page_events.hpp"
#include "devices/device_records.hpp"
#include "diagnostics/log.hpp"
#include "foundation/atomic_file.hpp"
#include "shelly/shelly_connection.hpp"
#include "shelly/shelly_power_off.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_ops.hpp"
#include "storage/settings_store.hpp"
#include "diagnostics/log_line.hpp"

namespace corvane::shelly {

using diagnostics::kLibTarget;

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

Json plug_fields(const std::string& device_id, const std::string& reason) {
  Json f = Json::object();
  f["device_id"] = device_id;
  f["reason"] = reason;
  return f;
}

}  // namespace

namespace {
// The map is ordered by device id, so equal debts give an equal document, such as
// {"owed_switch_offs":[{"device_id":"a","reason":"r"}]}.
Json owed_switch_offs_document(const std::map<std::string, std::string>& owed) {
  Json list = Json::array();
  for (const auto& entry : owed) {
    Json item = Json::object();
    item["device_id"] = entry.first;
    item["reason"] = entry.second;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["owed_switch_offs"] = std::move(list);
  return out;
}
}  // namespace

// store() passes the document itself to the file writer and not this text, so a change of layout
// belongs in owed_switch_offs_document, with parse_owed_switch_offs to match.
std::string serialize_owed_switch_offs(const std::map<std::string, std::string>& owed) {
  return dump_pretty(owed_switch_offs_document(owed));
}

// Fails only when the text is not JSON or the list is absent or no array, and read_owed_file then
// sets the file aside. A single bad entry is skipped, so it does not cost the other debts.
std::expected<std::map<std::string, std::string>, std::string> parse_owed_switch_offs(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Json* list = find_member(*parsed, "owed_switch_offs");
  if (!list || !list->is_array()) return std::unexpected(std::string("missing field `owed_switch_offs`"));
  std::map<std::string, std::string> owed;
  for (const Json& item : *list) {
    const Json* id = find_member(item, "device_id");
    if (!id || !id->is_string()) continue;
    // Two entries whose ids normalize to the same text become one debt, with the later reason.
    auto normalized = app::normalize_device_id(id->get_ref<const std::string&>());
    if (!normalized) continue;
    const Json* reason = find_member(item, "reason");
    // A missing or non-text reason becomes an empty string: the plug is still owed its switch-off.
    owed[*normalized] = reason && reason->is_string() ? reason->get<std::string>() : std::string();
  }
  return owed;
}

namespace {

constexpr std::chrono::seconds kFirstWriteRetry{1};
constexpr std::chrono::seconds kLongestWriteRetry{60};

using OwedMap = std::map<std::string, std::string>;

// What one look at the file found.
struct OwedFileRead {
  // missing, read and set_aside all let the table go on, with an empty map for the first and the
  // last. failed means that the file's debts are unknown, so the table stays unloaded and writes
  // nothing.
  enum class State { missing, read, set_aside, failed } state = State::missing;
  OwedMap owed;
  std::string error;
  fs::path aside;
};

// Gives true for empty text as well; the caller checks the length first.
bool is_owed_temp_suffix(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// What interrupted writes left beside the file: the store's own replacements, and the
// "<name>.tmp.<12 hex digits>" files that earlier versions wrote.
void sweep_owed_temporaries(const fs::path& path, fs::file_time_type opened, storage::FileOps& files) {
  storage::remove_stale_replacements(path, opened, files);
  const std::string prefix = path.filename().string() + ".tmp.";
  auto listing = files.list_directory(path.parent_path());
  // Leftovers do not affect the debts, so a folder that cannot be listed is passed over and the
  // read goes on.
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.error) continue;
    const std::string name = entry.path.filename().string();
    // The length check comes first, so the suffix is exactly 12 characters long. For a file
    // "x.json", "x.json.tmp.0123456789ab" matches, while "x.json.tmp.0123" and "x.json.bak" do
    // not.
    if (name.size() != prefix.size() + 12 || !name.starts_with(prefix) ||
        !is_owed_temp_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    // A directory that happens to have such a name stays.
    if (files.kind(entry.path) != fs::file_type::regular) continue;
    files.remove(entry.path);
  }
}

// Blocking file work, to be called from a job off the runtime.
OwedFileRead read_owed_file(const fs::path& path, storage::FileOps& files) {
  OwedFileRead out;
  auto bytes = files.read_file(path);
  if (!bytes) {
    // No file is the normal first start: the state is still missing, which counts as nothing owed.
    if (bytes.error() == std::errc::no_such_file_or_directory) return out;
    out.state = OwedFileRead::State::failed;
    out.error = storage::file_error_text("read", path, bytes.error());
    return out;
  }
  auto owed = parse_owed_switch_offs(*bytes);
  if (owed) {
    out.state = OwedFileRead::State::read;
    out.owed = std::move(*owed);
    return out;
  }
  // Kept for whoever looks into it; the table goes on without it.
  fs::path aside = path;
  // The fresh UUID keeps a file set aside earlier from being replaced by this one.
  aside += ".unreadable." + diagnostics::make_uuid_v4();
  // A file that could not be moved counts as failed, not as set_aside. Going on as loaded would
  // let the next write replace the content that was to be kept.
  if (auto ec = files.rename(path, aside)) {
    out.state = OwedFileRead::State::failed;
    out.error = path.string() + ": " + owed.error() + "; " + storage::file_error_text("set aside", path, ec);
    return out;
  }
  (void)files.sync_directory(path.parent_path());
  out.state = OwedFileRead::State::set_aside;
  out.error = path.string() + ": " + owed.error();
  out.aside = std::move(aside);
  return out;
}

}  // namespace

// Without a file the table works in memory only. A null `files` selects the real file operations
// at each use. The opening time is taken here and later handed to the sweep of leftovers.
OwedSwitchOffs::OwedSwitchOffs(std::optional<fs::path> file, storage::FileOps* files)
    : file_(std::move(file)), files_(files), opened_(fs::file_time_type::clock::now()) {}

// The caller holds m_. Records without a debt stay in plugs_ for their epoch, marks and flags, and
// are left out here.
std::map<std::string, std::string> OwedSwitchOffs::owed_locked() const {
  std::map<std::string, std::string> out;
  for (const auto& [id, plug] : plugs_)
    if (plug.owed) out.emplace(id, *plug.owed);
  return out;
}

std::map<std::string, std::string> OwedSwitchOffs::snapshot() const {
  std::lock_guard l(m_);
  return owed_locked();
}

// False before the first successful load too, because the file may hold debts the table does not
// know yet.
bool OwedSwitchOffs::settled() const {
  std::lock_guard l(m_);
  return loaded_ && version_ == stored_version_;
}

// The text of the latest failed write, cleared by the next successful one. It is not set when only
// the read failed.
std::optional<std::string> OwedSwitchOffs::write_error() const {
  std::lock_guard l(m_);
  return write_error_;
}

// The caller holds m_. Without a file there is nothing to wait for, so the answer is true.
// Otherwise the write must have reached the version that set the debt: with owed_version 5,
// stored_version_ 4 gives false and 5 or more gives true. A plug that is not owed gives false.
bool OwedSwitchOffs::on_disk_locked(const std::string& device_id) const {
  if (!file_) return true;
  auto it = plugs_.find(device_id);
  if (it == plugs_.end() || !it->second.owed) return false;
  return loaded_ && stored_version_ >= it->second.owed_version;
}

// The first check spares the wait for disk_ once the table is loaded; load_locked checks again
// under that lock.
Task<void> OwedSwitchOffs::load(app::Application& app) {
  {
    std::lock_guard l(m_);
    if (loaded_) co_return;
  }
  auto locking = disk_.lock();
  auto guard = co_await std::move(locking);
  auto loading = load_locked(app);
  co_await std::move(loading);
}

// The caller holds disk_. store() comes here directly, because load() would wait for the lock that
// store() already holds.
Task<void> OwedSwitchOffs::load_locked(app::Application& app) {
  bool sweep = false;
  {
    std::lock_guard l(m_);
    // Another caller may have finished the load while this one waited for disk_.
    if (loaded_) co_return;
    if (!file_) {
      loaded_ = true;
      co_return;
    }
    // Set before the job starts, so leftovers are swept at most once per table, even when a failed
    // read is repeated.
    sweep = !std::exchange(swept_, true);
  }
  storage::FileOps& files = files_ ? *files_ : storage::real_file_ops();
  // The path and the opening time are copied into the job; the file operations are only referenced
  // and must outlive it.
  auto job = [path = *file_, &files, sweep, opened = opened_]() {
    if (sweep) sweep_owed_temporaries(path, opened, files);
    return read_owed_file(path, files);
  };
  auto reading = off_runtime(app.runtime().blocking_pool(), std::move(job));
  OwedFileRead read = co_await std::move(reading);
  if (read.state == OwedFileRead::State::failed) {
    bool first = false;
    {
      std::lock_guard l(m_);
      // Only the first failure of a series is logged. The flag stays set until a read succeeds,
      // which then logs the recovery.
      first = !std::exchange(read_failing_, true);
    }
    // Nothing is written over a file that could not be read; the next use reads it again.
    if (first)
      diagnostics::log_lazy(Level::warn, kLibTarget, kOwedSwitchOffEvent, "Could not read owed Shelly Plug switch-offs",
                            [&] {
        Json f = Json::object();
        f["error"] = read.error;
        return f;
      });
    // loaded_ is still false here, so the loop's next store() begins with another read.
    retry_later(app);
    co_return;
  }
  if (read.state == OwedFileRead::State::set_aside)
    diagnostics::log_lazy(Level::warn, kLibTarget, kOwedSwitchOffEvent,
                          "Set aside an unreadable file of owed Shelly Plug switch-offs", [&] {
                            Json f = Json::object();
                            f["error"] = read.error;
                            f["destination"] = read.aside.string();
                            return f;
                          });
  // Counts what the file held, before the merge drops debts that were forgotten in the meantime.
  std::size_t from_file = read.owed.size();
  bool recovered = false;
  bool rewrite = false;
  {
    std::lock_guard l(m_);
    // What happened since the start is newer than the file.
    for (const auto& [id, reason] : read.owed) {
      PlugRecord& plug = plugs_[id];
      // A plug cleared before the load stays cleared, and one owed again since then keeps its
      // newer reason.
      if (plug.forgotten_unread || plug.owed) continue;
      plug.owed = reason;
      // Marked as logged so that another failure does not announce it as a new debt; from_before
      // lets name_owed_from_before tell the page when its delivery fails.
      plug.logged = true;
      plug.from_before = true;
    }
    // These marks matter only while the file is unread; from here on the table itself is the
    // truth.
    for (auto& [id, plug] : plugs_) plug.forgotten_unread = false;
    // If the file held A and B and B was forgotten before the load, the table now has only A, and
    // the file must be written again.
    rewrite = owed_locked() != read.owed;
    loaded_ = true;
    recovered = std::exchange(read_failing_, false);
    // Raising version_ above stored_version_ makes the write due. When table and file agree, the
    // stored version catches up instead: a forget before the load may have raised version_ to 1,
    // yet nothing needs writing.
    if (rewrite) ++version_;
    else stored_version_ = version_;
    // What the file holds is on disk; what differs is written next.
    for (auto& [id, plug] : plugs_)
      if (plug.owed && rewrite) plug.owed_version = version_;
  }
  if (recovered)
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent, "Read owed Shelly Plug switch-offs again");
  if (from_file > 0) {
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent,
                          "Shelly Plugs are owed a switch-off from before", [&] {
      Json f = Json::object();
      f["count"] = from_file;
      return f;
    });
  }
  // The load itself does not write. If store() called it, that call goes on to write at once, and
  // the loop may find nothing left to do.
  if (rewrite) retry_later(app);
}

// True when the file holds the debts as they were at the snapshot, or when there is no file. disk_
// is held from the load to the end of the write, so an older snapshot cannot land on top of a
// newer one.
Task<bool> OwedSwitchOffs::store(app::Application& app) {
  if (!file_) co_return true;
  auto locking = disk_.lock();
  auto guard = co_await std::move(locking);
  auto loading = load_locked(app);
  co_await std::move(loading);
  Json document;
  std::uint64_t version = 0;
  {
    std::lock_guard l(m_);
    // The file is still unread: writing now would erase debts that nobody has seen.
    if (!loaded_) co_return false;
    // An earlier holder of disk_ may already have written this caller's change.
    if (version_ == stored_version_) co_return true;
    // Version and document are taken under one lock and belong together. If version 7 is being
    // written while another debt raises version_ to 8, stored_version_ becomes 7 and the table
    // still counts as unwritten.
    version = version_;
    document = owed_switch_offs_document(owed_locked());
  }
  storage::FileOps& files = files_ ? *files_ : storage::real_file_ops();
  auto job = [path = *file_, &files, document = std::move(document)]() -> std::expected<void, std::string> {
    // The folder is made at the first write, since installation creates nothing.
    if (auto ec = files.create_directories(path.parent_path()))
      return std::unexpected(storage::file_error_text("create directory", path.parent_path(), ec));
    auto replaced = storage::replace_store_file(path, document, files);
    if (!replaced) return std::unexpected(std::move(replaced.error().message));
    return {};
  };
  auto writing = off_runtime(app.runtime().blocking_pool(), std::move(job));
  auto written = co_await std::move(writing);
  if (!written) {
    bool first = false;
    {
      std::lock_guard l(m_);
      // write_error_ is empty before the first failure of a series, so repeated failures update
      // the text without logging again.
      first = !write_error_;
      write_error_ = written.error();
    }
    if (first)
      diagnostics::log_lazy(Level::warn, kLibTarget, kOwedSwitchOffEvent,
                            "Could not store owed Shelly Plug switch-offs", [&] {
        Json f = Json::object();
        f["error"] = written.error();
        return f;
      });
    co_return false;
  }
  bool recovered = false;
  {
    std::lock_guard l(m_);
    if (version > stored_version_) stored_version_ = version;
    recovered = write_error_.has_value();
    write_error_.reset();
  }
  if (recovered)
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent, "Stored owed Shelly Plug switch-offs again");
  co_return true;
}

// Returns after one attempt, whether it succeeded or not. A caller that needs the debt on disk
// must check on_disk_locked afterwards, as owe() does.
Task<void> OwedSwitchOffs::persist(app::Application& app) {
  auto storing = store(app);
  if (!co_await std::move(storing)) retry_later(app);
}

void OwedSwitchOffs::retry_later(app::Application& app) {
  {
    std::lock_guard l(m_);
    // One loop is enough for every pending change, because each attempt writes the whole table.
    if (retrying_) return;
    retrying_ = true;
  }
  // The loop gets the application weakly, so waiting does not keep it alive, but shares ownership
  // of the table and the clock it works with.
  app.runtime().spawn(retry_writes(app.weak_from_this(), app.shared_clock(), shared_from_this()));
}

// Checking the versions and clearing retrying_ happen under one lock. A change made before it
// keeps the loop going, and one made after it finds retrying_ false and can start a new loop, so
// no change falls between the two.
bool OwedSwitchOffs::retries_done() {
  std::lock_guard l(m_);
  if (!loaded_ || version_ != stored_version_) return false;
  retrying_ = false;
  return true;
}

Task<void> OwedSwitchOffs::retry_writes(std::weak_ptr<app::Application> weak, std::shared_ptr<Clock> clock,
                                        std::shared_ptr<OwedSwitchOffs> table) {
  Duration delay = kFirstWriteRetry;
  while (!table->retries_done()) {
    auto sleeping = clock->sleep_until_unless_cancelled(clock->steady_now() + delay);
    if (!co_await std::move(sleeping)) co_return;
    // Taken after the sleep and held for one attempt only; when the application is gone, the loop
    // ends.
    auto app = weak.lock();
    if (!app) co_return;
    auto storing = table->store(*app);
    (void)co_await std::move(storing);
    // The waits are 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, as 64 is cut to the limit.
    delay = std::min<Duration>(delay * 2, kLongestWriteRetry);
  }
}

// The form for a single plug is always a failure, so a new debt is logged.
Task<bool> OwedSwitchOffs::owe(app::Application& app, std::string device_id, std::string reason) {
  std::vector<std::string> ids;
  ids.push_back(std::move(device_id));
  auto owing = owe(app, std::move(ids), std::move(reason), Owing::failure);
  co_return co_await std::move(owing);
}

// True means that the debt of each given plug is on disk, or that the table has no file. An intent
// is entered without a log line, as nothing has gone wrong yet; a failure is logged once per debt.
Task<bool> OwedSwitchOffs::owe(app::Application& app, std::vector<std::string> device_ids, std::string reason,
                               Owing owing) {
  const bool intent = owing == Owing::intent;
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return true;
  auto loading = load(app);
  co_await std::move(loading);
  std::vector<std::string> fresh;
  bool unwritten = false;
  {
    std::lock_guard l(m_);
    bool changed = false;
    for (const auto& id : ids) {
      // The call stands before `|| changed`, so that it runs for each plug even after one has
      // changed.
      changed = owe_locked(id, reason, intent, fresh) || changed;
      // Raised even when the debt itself stays the same. A delivery that took epoch 3 and finishes
      // after this call finds 4, and settle() then keeps the debt instead of clearing it.
      ++plugs_[id].epoch;
    }
    if (changed) {
      ++version_;
      // Includes plugs whose own debt did not change, so the whole group counts as on disk only
      // after this write.
      for (const auto& id : ids) plugs_[id].owed_version = version_;
    }
    for (const auto& id : ids) unwritten = unwritten || !on_disk_locked(id);
  }
  if (!intent)
    for (const auto& id : fresh)
      diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent,
                            "Shelly Plug will be switched off when it is back",
                            [&] { return plug_fields(id, reason); });
  // Also a debt owed already but not written yet (an earlier write failed) is written again.
  if (!unwritten) co_return true;
  auto persisting = persist(app);
  co_await std::move(persisting);
  // persist() also returns after a failed write, so the answer comes from the versions. A debt
  // cleared in the meantime gives false as well.
  std::lock_guard l(m_);
  for (const auto& id : ids)
    if (!on_disk_locked(id)) co_return false;
  co_return true;
}

// The caller holds m_. Returns whether the stored content changed, and adds to `fresh` the plugs
// whose debt the log has not heard of. Example: an intent returns true and adds nothing; a later
// failure with the same reason adds the plug but returns false, so no new version is needed.
bool OwedSwitchOffs::owe_locked(const std::string& device_id, const std::string& reason, bool intent,
                                std::vector<std::string>& fresh) {
  PlugRecord& plug = plugs_[device_id];
  // A new debt outranks an earlier forget; the load still skips the file's entry, because the plug
  // is owed by now.
  plug.forgotten_unread = false;
  if (!plug.owed) {
    plug.owed = reason;
    plug.logged = !intent;
    if (!intent) fresh.push_back(device_id);
    return true;
  }
  // An intent does not replace the reason of a debt that already exists.
  if (intent) return false;
  // Owed so far only as an intent: this failure is the first the log hears of it.
  if (!std::exchange(plug.logged, true)) fresh.push_back(device_id);
  if (*plug.owed == reason) return false;
  plug.owed = reason;
  return true;
}

// The caller holds m_. The record is emptied but not erased: its epoch, pass count and delivery
// flag must survive, and a fresh record would start again without them.
bool OwedSwitchOffs::clear_debt_locked(const std::string& device_id, std::vector<std::string>& paid) {
  PlugRecord& plug = plugs_[device_id];
  const bool had = plug.owed.has_value();
  plug.owed.reset();
  plug.logged = false;
  plug.from_before = false;
  // Only plugs whose failure was shown on the page get the later word that they were switched off,
  // and only once.
  if (std::exchange(plug.named, false)) paid.push_back(device_id);
  // The file, once it can be read, must not bring it back.
  bool changed = had;
  // Before the load the file may still hold this debt, so the first clearing counts as a change
  // even if memory had none. A second clearing finds the mark set and changes nothing.
  if (!loaded_) changed = !std::exchange(plug.forgotten_unread, true) || changed;
  return changed;
}

// Called after m_ is released, so no event goes out under the table's lock.
void OwedSwitchOffs::tell_paid(app::Application& app, const std::vector<std::string>& paid) {
  for (const auto& id : paid) {
    const std::string name = devices::device_display_name(app, id, id);
    (void)app.emit(page_events::kPersistentNotice, dump_compact(persistent_notice_payload(id, switched_off_text(name))));
  }
}

// Clears the debts whatever their epoch. After a switch-off that ran alongside other work use
// settle(), which spares a debt renewed since.
Task<void> OwedSwitchOffs::forget(app::Application& app, std::vector<std::string> device_ids) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  bool changed = false;
  std::vector<std::string> paid;
  {
    std::lock_guard l(m_);
    for (const auto& id : ids) changed = clear_debt_locked(id, paid) || changed;
    // One step covers the whole group, so a single write stores all of it.
    if (changed) ++version_;
  }
  tell_paid(app, paid);
  if (!changed) co_return;
  auto persisting = persist(app);
  co_await std::move(persisting);
}

// Books the result of switch-offs: `off` maps each plug that went off to the epoch taken before
// its request was sent, and `failed` lists the plugs that are owed from now on. The ids are used
// as given, unlike in owe() and forget(), so they must already be normalized.
Task<void> OwedSwitchOffs::settle(app::Application& app, std::map<std::string, std::uint64_t> off,
                                  std::vector<std::string> failed, std::string reason) {
  if (off.empty() && failed.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  std::vector<std::string> fresh;
  std::vector<std::string> paid;
  bool changed = false;
  {
    std::lock_guard l(m_);
    for (const auto& [id, taken] : off) {
      auto it = plugs_.find(id);
      // A plug without a record passes and is cleared too; before the load this leaves the mark
      // that keeps the file from bringing it back.
      if (it != plugs_.end() && it->second.epoch != taken) continue;  // owed again since: a run may have it on
      changed = clear_debt_locked(id, paid) || changed;
    }
    std::vector<std::string> owed_now;
    for (const auto& id : failed) {
      if (owe_locked(id, reason, false, fresh)) owed_now.push_back(id);
    }
    changed = changed || !owed_now.empty();
    if (changed) ++version_;
    // Only debts that changed move to the new version; an unchanged one already on disk stays
    // counted as such.
    for (const auto& id : owed_now) plugs_[id].owed_version = version_;
  }
  tell_paid(app, paid);
  for (const auto& id : fresh)
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent, "Shelly Plug will be switched off when it is back",
                          [&] { return plug_fields(id, reason); });
  if (!changed) co_return;
  auto persisting = persist(app);
  co_await std::move(persisting);
}

// Take it before the switch-off is sent and hand it to settle(). A plug without a record gives 0,
// the value from before any debt was entered.
std::uint64_t OwedSwitchOffs::epoch(const std::string& device_id) const {
  std::lock_guard l(m_);
  auto it = plugs_.find(device_id);
  return it == plugs_.end() ? 0 : it->second.epoch;
}

// True for the first caller only, until end_delivery. Status reports can come faster than a plug
// answers, and this keeps a second request for the same plug from starting meanwhile.
bool OwedSwitchOffs::begin_delivery(const std::string& device_id) {
  std::lock_guard l(m_);
  return !std::exchange(plugs_[device_id].delivering, true);
}

void OwedSwitchOffs::end_delivery(const std::string& device_id) {
  std::lock_guard l(m_);
  plugs_[device_id].delivering = false;
}

// Passes are counted rather than flagged, so with two marks on one plug the release of the first
// leaves the plug marked.
OwedSwitchOffs::PassMark OwedSwitchOffs::mark_pass(const std::string& device_id) {
  {
    std::lock_guard l(m_);
    ++plugs_[device_id].passes;
  }
  // The mark holds the table: a pass's ask may outlive the pass and the table's registration.
  auto self = shared_from_this();
  // The callable runs when the mark is released and takes this pass off the count again.
  return PassMark(static_cast<void*>(this), [self, device_id](void*) {
    std::lock_guard l(self->m_);
    auto& passes = self->plugs_[device_id].passes;
    if (passes > 0) --passes;
  });
}

bool OwedSwitchOffs::pass_switching(const std::string& device_id) const {
  std::lock_guard l(m_);
  auto it = plugs_.find(device_id);
  return it != plugs_.end() && it->second.passes > 0;
}

void OwedSwitchOffs::name_owed(app::Application& app, const std::string& device_id, const std::string& text) {
  {
    std::lock_guard l(m_);
    auto it = plugs_.find(device_id);
    // Paid meanwhile: nothing to tell.
    if (it == plugs_.end() || !it->second.owed) return;
    // Set under the same lock as the check for the debt, so a payment that follows sees the flag
    // and sends the closing notice.
    it->second.named = true;
  }
  (void)app.emit(page_events::kPersistentNotice, dump_compact(persistent_notice_payload(device_id, text)));
}

void OwedSwitchOffs::name_owed_from_before(app::Application& app, const std::string& device_id,
                                           const ShellySwitchFailure& failure) {
  {
    std::lock_guard l(m_);
    auto it = plugs_.find(device_id);
    // Limits the notice to debts read from the file, and to one per debt: later failed deliveries
    // stay silent on the page until the debt is cleared.
    if (it == plugs_.end() || !it->second.owed || !it->second.from_before || it->second.named) return;
  }
  const std::string name = devices::device_display_name(app, device_id, device_id);
  name_owed(app, device_id, could_not_switch_off_text(name, failure.kind, failure.text));
}

// Waits for the load, so debts from the file are seen. If the file could not be read, the answer
// rests on memory alone.
Task<std::optional<std::string>> OwedSwitchOffs::owed(app::Application& app, std::string device_id) {
  auto id = app::normalize_device_id(device_id);
  if (!id) co_return std::nullopt;
  auto loading = load(app);
  co_await std::move(loading);
  std::optional<std::string> reason;
  {
    std::lock_guard l(m_);
    if (auto it = plugs_.find(*id); it != plugs_.end()) reason = it->second.owed;
  }
  co_return reason;
}

// Three cases: a plug that may be on clears the flag, one that was away and surely stayed off sets
// it, and any other failure leaves the flag as it was.
void OwedSwitchOffs::note_switch_on(const std::string& device_id, bool may_be_on, bool plug_away) {
  auto id = app::normalize_device_id(device_id);
  if (!id) return;
  std::lock_guard l(m_);
  if (may_be_on) plugs_[*id].missed_switch_on = false;
  else if (plug_away) plugs_[*id].missed_switch_on = true;
}

bool OwedSwitchOffs::missed_switch_on(const std::string& device_id) const {
  auto id = app::normalize_device_id(device_id);
  if (!id) return false;
  std::lock_guard l(m_);
  auto it = plugs_.find(*id);
  return it != plugs_.end() && it->second.missed_switch_on;
}

void OwedSwitchOffs::clear_missed_switch_ons(const std::vector<std::string>& device_ids) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  std::lock_guard l(m_);
  // Looks records up without creating any, since a plug without a record has missed nothing.
  for (const auto& id : ids)
    if (auto it = plugs_.find(id); it != plugs_.end()) it->second.missed_switch_on = false;
}

// Without a StorageHost the table is in memory only and nothing is logged; a host whose folder
// cannot be resolved gives the same table and a warning.
void install_owed_switch_offs(app::Application& app) {
  std::optional<fs::path> file;
  storage::FileOps* files = nullptr;
  if (auto* host = app.try_state<storage::StorageHost>()) {
    files = host->files;
    // Resolving names the folder only; nothing is read or made here.
    if (auto dir = storage::resolve_app_data_dir(*host)) {
      file = *dir / kOwedSwitchOffsFileName;
    } else {
      diagnostics::log_lazy(Level::warn, kLibTarget, kOwedSwitchOffEvent,
                            "Owed Shelly Plug switch-offs are kept in memory only", [&] {
                              Json f = Json::object();
                              f["error"] = dir.error();
                              return f;
                            });
    }
  }
  // Must be owned by a shared_ptr, because mark_pass and retry_later call shared_from_this.
  app.manage(std::make_shared<OwedSwitchOffs>(std::move(file), files));
}

OwedSwitchOffs& owed_switch_offs(app::Application& app) { return app.state<OwedSwitchOffs>(); }

// A run still preparing does not count as holding its plugs; in every other state it does, also
// once a stop was requested.
bool plug_held_by_run(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  for (const auto& run : state->workflow_runtimes) {
    if (run.second.state == app::WorkflowRuntimeState::preparing) continue;
    const auto& plugs = run.second.plug_device_ids;
    if (std::find(plugs.begin(), plugs.end(), device_id) != plugs.end()) return true;
  }
  return false;
}

// Stricter than plug_held_by_run: the named run must be running, with no stop requested, and must
// list the plug. An unknown run id gives false.
bool run_may_switch_on(app::Application& app, const std::string& device_id, const std::string& run_id) {
  auto state = app::lock_app_state(app);
  for (const auto& run : state->workflow_runtimes) {
    if (run.second.run_id != run_id) continue;
    if (run.second.state != app::WorkflowRuntimeState::running || run.second.stop_requested) return false;
    const auto& plugs = run.second.plug_device_ids;
    return std::find(plugs.begin(), plugs.end(), device_id) != plugs.end();
  }
  return false;
}

namespace {

// The one place a plug's operation lock is taken: no caller of this module holds it, so none can
// ask for it again while holding it. Released once the write is out, never across the answer.
Task<app::DeviceOperationLocks> lock_plug(app::Application& app, const std::string& device_id) {
  auto locking = app::acquire_device_operation_locks(app, {device_id});
  co_return co_await std::move(locking);
}

}  // namespace

std::string switched_off_text(std::string_view display_name) {
  return "'" + std::string(display_name) + "' was switched off.";
}

// Makes one attempt to pay the plug's debt and gives up quietly when nothing is owed, a pass is at
// it or a run holds the plug. It shares ownership of the application, as it is spawned without
// anyone awaiting it.
Task<void> deliver_owed_switch_off(std::shared_ptr<app::Application> app, std::string device_id) {
  OwedSwitchOffs& table = owed_switch_offs(*app);
  if (!table.begin_delivery(device_id)) co_return;
  // Ends the delivery on every way out, including the early returns; a flag left set would block
  // all later deliveries to this plug.
  struct EndDelivery {
    OwedSwitchOffs& table;
    const std::string& id;
    ~EndDelivery() { table.end_delivery(id); }
  } end_delivery{table, device_id};
  // Optional, so that the callback below can release the lock once the frame is out, while this
  // coroutine still waits for the answer.
  std::optional<app::DeviceOperationLocks> locks;
  {
    // Looked at under the plug's operation lock: a pass about to owe it a switch-off, or a
    // run's step switching it, has done so by then.
    auto locking = lock_plug(*app, device_id);
    locks.emplace(co_await std::move(locking));
  }
  auto asking = table.owed(*app, device_id);
  auto reason = co_await std::move(asking);
  if (!reason) co_return;
  // A pass marks its plugs before it owes them: owed and unmarked means no pass is asking.
  if (table.pass_switching(device_id)) {
    diagnostics::log_lazy(Level::debug, kLibTarget, kOwedSwitchOffEvent,
                          "Owed switch-off left to the pass that is switching the plug off",
                          [&] { return Json{{"device_id", device_id}}; });
    co_return;
  }
  // A run's plug is the run's: its end owes it again.
  if (plug_held_by_run(*app, device_id)) co_return;
  // Read while the plug's lock is still held and before the request goes out, so a debt entered
  // during the wait has a higher epoch and survives the settle.
  const std::uint64_t epoch = table.epoch(device_id);
  auto switching = switch_shelly_output(*app, device_id, false, [&locks] { locks.reset(); });
  auto switched = co_await std::move(switching);
  if (!switched) {
    diagnostics::log_lazy(Level::warn, kLibTarget, kOwedSwitchOffEvent,
                          "Failed switching off Shelly Plug owed a switch-off", [&] {
                            Json f = plug_fields(device_id, *reason);
                            f["error"] = switched.error().text;
                            return f;
                          });
    // The debt stays in the table, so the next status report leads to another attempt.
    table.name_owed_from_before(*app, device_id, switched.error());
    co_return;
  }
  auto settling = table.settle(*app, {{device_id, epoch}}, {}, *reason);
  co_await std::move(settling);
  diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent,
                        "Switched off Shelly Plug that could not be switched off before",
                        [&] { return plug_fields(device_id, *reason); });
}

// Asks once at the start and again after each change of status_reports it sees, and ends when
// changed() gives false. begin_delivery turns away an ask that overlaps an earlier one.
Task<void> owed_switch_off_task(std::shared_ptr<app::Application> app, std::string device_id,
                                WatchChannel<std::uint64_t>::Receiver status_reports) {
  for (;;) {
    // Not awaited: a report that comes while the last ask is out asks nothing more.
    spawn_task(app->runtime().executor(), deliver_owed_switch_off(app, device_id));
    auto next = status_reports.changed();
    auto changed = co_await std::move(next);
    if (!changed) co_return;
  }
}

namespace {

void name_not_switched_on(app::Application& app, const std::string& device_id, const std::string& text) {
  Json out = Json::object();
  // The key is built from the plug's id, so repeated notices about the same plug carry the same
  // key.
  out["key"] = std::string(kNotOnNoticeKeyPrefix) + device_id;
  out["text"] = text;
  (void)app.emit(page_events::kPersistentNotice, dump_compact(out));
}

}  // namespace

// Switches a plug for a run's step. A switch-on is sent only after its switch-off is owed on disk;
// a switch-off that fails becomes a debt. Every failure also goes back to the run as text.
Task<std::expected<void, std::string>> switch_plug_for_run(std::shared_ptr<app::Application> app,
                                                           std::string device_id, bool on, std::string run_id) {
  OwedSwitchOffs& table = owed_switch_offs(*app);
  std::optional<app::DeviceOperationLocks> locks;
  {
    auto locking = lock_plug(*app, device_id);
    locks.emplace(co_await std::move(locking));
  }
  // A switch-on that waited for the lock past its own run's stop stays unsent: the run's end may
  // have switched the plug off already.
  if (on && !run_may_switch_on(*app, device_id, run_id))
    co_return std::unexpected("Shelly device '" + device_id + "' is not held by a running run.");
  // On disk before the switch-on goes out: a kill or a power cut from here on leaves it owed.
  if (on) {
    // Entered as an intent, so the log stays quiet unless a switch-off really fails later.
    auto owing = table.owe(*app, {device_id}, std::string(kStepSwitchOffReason), OwedSwitchOffs::Owing::intent);
    // Not saved means not switched on. The debt stays in the table all the same, and the retry
    // loop goes on trying to store it.
    if (!co_await std::move(owing)) {
      // No write error is present when the file could not even be read, hence the other text.
      const std::string why = table.write_error().value_or("the file of owed switch-offs could not be read");
      const std::string name = devices::device_display_name(*app, device_id, device_id);
      locks.reset();
      name_not_switched_on(*app, device_id,
                           "Did not switch on '" + name + "': the console could not save that it must switch it off (" +
                               why + "). Its prop stays off.");
      co_return std::unexpected("Shelly device '" + device_id +
                                "' was not switched on: its switch-off could not be saved (" + why + ").");
    }
  }
  auto switching = switch_shelly_output(*app, device_id, on, [&locks] { locks.reset(); });
  auto switched = co_await std::move(switching);
  if (on) {
    // A switch-on whose link failed after it went out may have gone through: only one that never
    // reached the plug says its prop never went on.
    const bool may_be_on = switched || switched.error().sent;
    // Counts as missed only if there was no connection and nothing was sent. A link that broke
    // after the frame went out has `sent` set, so the plug may be on and the flag is cleared.
    table.note_switch_on(device_id, may_be_on, !may_be_on && switched.error().kind == ShellySwitchFailureKind::not_connected);
  }
  // A successful switch-off does not clear the debt entered at switch-on; that is left to forget()
  // and settle().
  if (switched) co_return std::expected<void, std::string>{};
  if (on) {
    // A run stopped meanwhile has its end's word on the plug; the page hears no more of this one.
    if (!run_may_switch_on(*app, device_id, run_id)) co_return std::unexpected(std::move(switched.error().text));
    const std::string name = devices::device_display_name(*app, device_id, device_id);
    name_not_switched_on(*app, device_id, could_not_switch_on_text(name, switched.error().kind, switched.error().text));
  } else {
    // A debt known so far only as an intent is logged now, as this is its first real failure.
    auto owing = table.owe(*app, device_id, std::string(kStepSwitchOffReason));
    (void)co_await std::move(owing);
  }
  co_return std::unexpected(std::move(switched.error().text));
}

// Leaves the table untouched: the caller gets the full failure, including whether the request was
// sent, and has to book the result itself. The plug's lock is released as soon as the frame is
// out, as in a delivery.
Task<std::expected<void, ShellySwitchFailure>> switch_off_for_pass(std::shared_ptr<app::Application> app,
                                                                  std::string device_id) {
  std::optional<app::DeviceOperationLocks> locks;
  {
    auto locking = lock_plug(*app, device_id);
    locks.emplace(co_await std::move(locking));
  }
  auto switching = switch_shelly_output(*app, device_id, false, [&locks] { locks.reset(); });
  co_return co_await std::move(switching);
}

}  // namespace corvane::shelly
