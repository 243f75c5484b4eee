#include "shelly/shelly_owed_switch_offs.hpp"

#include <algorithm>
#include <cctype>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "diagnostics/log.hpp"
#include "foundation/atomic_file.hpp"
#include "shelly/shelly_connection.hpp"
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

std::string serialize_owed_switch_offs(const std::map<std::string, std::string>& owed) {
  return dump_pretty(owed_switch_offs_document(owed));
}

std::expected<std::map<std::string, std::string>, std::string> parse_owed_switch_offs(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const Json* list = find_member(*parsed, "owed_switch_offs");
  if (!list || !list->is_array()) return std::unexpected(std::string("missing field `owed_switch_offs`"));
  std::map<std::string, std::string> owed;
  for (const Json& item : *list) {
    const Json* id = find_member(item, "device_id");
    if (!id || !id->is_string()) continue;
    auto normalized = app::normalize_device_id(id->get_ref<const std::string&>());
    if (!normalized) continue;
    const Json* reason = find_member(item, "reason");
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
  enum class State { missing, read, set_aside, failed } state = State::missing;
  OwedMap owed;
  std::string error;
  fs::path aside;
};

bool is_owed_temp_suffix(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// What interrupted writes left beside the file: the store's own replacements, and the
// "<name>.tmp.<12 hex digits>" files that earlier versions wrote.
void sweep_owed_temporaries(const fs::path& path, fs::file_time_type opened, storage::FileOps& files) {
  storage::remove_stale_replacements(path, opened, files);
  const std::string prefix = path.filename().string() + ".tmp.";
  auto listing = files.list_directory(path.parent_path());
  if (!listing) return;
  for (const auto& entry : *listing) {
    if (entry.error) continue;
    const std::string name = entry.path.filename().string();
    if (name.size() != prefix.size() + 12 || !name.starts_with(prefix) ||
        !is_owed_temp_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    if (files.kind(entry.path) != fs::file_type::regular) continue;
    files.remove(entry.path);
  }
}

OwedFileRead read_owed_file(const fs::path& path, storage::FileOps& files) {
  OwedFileRead out;
  auto bytes = files.read_file(path);
  if (!bytes) {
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
  aside += ".unreadable." + diagnostics::make_uuid_v4();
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

OwedSwitchOffs::OwedSwitchOffs(std::optional<fs::path> file, storage::FileOps* files)
    : file_(std::move(file)), files_(files), opened_(fs::file_time_type::clock::now()) {}

std::map<std::string, std::string> OwedSwitchOffs::snapshot() const {
  std::lock_guard l(m_);
  return owed_;
}

bool OwedSwitchOffs::settled() const {
  std::lock_guard l(m_);
  return loaded_ && version_ == stored_version_;
}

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

Task<void> OwedSwitchOffs::load_locked(app::Application& app) {
  bool sweep = false;
  {
    std::lock_guard l(m_);
    if (loaded_) co_return;
    if (!file_) {
      loaded_ = true;
      co_return;
    }
    sweep = !std::exchange(swept_, true);
  }
  storage::FileOps& files = files_ ? *files_ : storage::real_file_ops();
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
  std::size_t from_file = read.owed.size();
  bool recovered = false;
  bool rewrite = false;
  {
    std::lock_guard l(m_);
    // What happened since the start is newer than the file.
    OwedMap merged = read.owed;
    for (const auto& id : forgotten_unread_) merged.erase(id);
    for (const auto& entry : owed_) merged[entry.first] = entry.second;
    rewrite = merged != read.owed;
    owed_ = std::move(merged);
    forgotten_unread_.clear();
    loaded_ = true;
    recovered = std::exchange(read_failing_, false);
    if (rewrite) ++version_;
    else stored_version_ = version_;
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
  if (rewrite) retry_later(app);
}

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
    if (!loaded_) co_return false;
    if (version_ == stored_version_) co_return true;
    version = version_;
    document = owed_switch_offs_document(owed_);
  }
  storage::FileOps& files = files_ ? *files_ : storage::real_file_ops();
  auto job = [path = *file_, &files, document = std::move(document)]() -> std::expected<void, std::string> {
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
      first = !std::exchange(write_failing_, true);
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
    recovered = std::exchange(write_failing_, false);
  }
  if (recovered)
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent, "Stored owed Shelly Plug switch-offs again");
  co_return true;
}

Task<void> OwedSwitchOffs::persist(app::Application& app) {
  auto storing = store(app);
  if (!co_await std::move(storing)) retry_later(app);
}

void OwedSwitchOffs::retry_later(app::Application& app) {
  {
    std::lock_guard l(m_);
    if (retrying_) return;
    retrying_ = true;
  }
  app.runtime().spawn(retry_writes(app.weak_from_this(), app.shared_clock(), shared_from_this()));
}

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
    auto app = weak.lock();
    if (!app) co_return;
    auto storing = table->store(*app);
    (void)co_await std::move(storing);
    delay = std::min<Duration>(delay * 2, kLongestWriteRetry);
  }
}

Task<void> OwedSwitchOffs::owe(app::Application& app, std::string device_id, std::string reason) {
  std::vector<std::string> ids;
  ids.push_back(std::move(device_id));
  auto owing = owe(app, std::move(ids), std::move(reason), Owing::failure);
  co_await std::move(owing);
}

Task<void> OwedSwitchOffs::owe(app::Application& app, std::vector<std::string> device_ids, std::string reason,
                               Owing owing) {
  const bool intent = owing == Owing::intent;
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  std::vector<std::string> fresh;
  bool changed = false;
  {
    std::lock_guard l(m_);
    for (const auto& id : ids) {
      auto it = owed_.find(id);
      if (it == owed_.end()) {
        owed_[id] = reason;
        if (intent) unannounced_.insert(id);
        else fresh.push_back(id);
        changed = true;
      } else if (!intent) {
        // Owed so far only as an intent: this failure is the first the log hears of it.
        if (unannounced_.erase(id) > 0) fresh.push_back(id);
        if (it->second != reason) {
          it->second = reason;
          changed = true;
        }
      }
      forgotten_unread_.erase(id);
      ++epochs_[id];
    }
    if (changed) ++version_;
  }
  if (!intent)
    for (const auto& id : fresh)
      diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent,
                            "Shelly Plug will be switched off when it is back",
                            [&] { return plug_fields(id, reason); });
  if (!changed) co_return;
  auto persisting = persist(app);
  co_await std::move(persisting);
}

Task<void> OwedSwitchOffs::forget(app::Application& app, std::vector<std::string> device_ids) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  bool changed = false;
  {
    std::lock_guard l(m_);
    for (const auto& id : ids) {
      changed = owed_.erase(id) > 0 || changed;
      unannounced_.erase(id);
      // The file, once it can be read, must not bring it back.
      if (!loaded_) changed = forgotten_unread_.insert(id).second || changed;
    }
    if (changed) ++version_;
  }
  if (!changed) co_return;
  auto persisting = persist(app);
  co_await std::move(persisting);
}

Task<void> OwedSwitchOffs::settle(app::Application& app, std::map<std::string, std::uint64_t> off,
                                  std::vector<std::string> failed, std::string reason) {
  if (off.empty() && failed.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  std::vector<std::string> fresh;
  bool changed = false;
  {
    std::lock_guard l(m_);
    for (const auto& [id, taken] : off) {
      auto e = epochs_.find(id);
      if (e != epochs_.end() && e->second != taken) continue;  // owed again since: a run may have it on
      changed = owed_.erase(id) > 0 || changed;
      unannounced_.erase(id);
      if (!loaded_) changed = forgotten_unread_.insert(id).second || changed;
    }
    for (const auto& id : failed) {
      auto it = owed_.find(id);
      if (it == owed_.end()) {
        owed_[id] = reason;
        fresh.push_back(id);
        changed = true;
      } else {
        if (unannounced_.erase(id) > 0) fresh.push_back(id);
        if (it->second != reason) {
          it->second = reason;
          changed = true;
        }
      }
      forgotten_unread_.erase(id);
    }
    if (changed) ++version_;
  }
  for (const auto& id : fresh)
    diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent, "Shelly Plug will be switched off when it is back",
                          [&] { return plug_fields(id, reason); });
  if (!changed) co_return;
  auto persisting = persist(app);
  co_await std::move(persisting);
}

std::uint64_t OwedSwitchOffs::epoch(const std::string& device_id) const {
  std::lock_guard l(m_);
  auto it = epochs_.find(device_id);
  return it == epochs_.end() ? 0 : it->second;
}

bool OwedSwitchOffs::begin_delivery(const std::string& device_id) {
  std::lock_guard l(m_);
  return delivering_.insert(device_id).second;
}

void OwedSwitchOffs::end_delivery(const std::string& device_id) {
  std::lock_guard l(m_);
  delivering_.erase(device_id);
}

void OwedSwitchOffs::begin_pass_switch(const std::vector<std::string>& device_ids) {
  std::lock_guard l(m_);
  // One mark for the plug's ask, which may outlive the pass, and one for the pass's own settling.
  for (const auto& id : device_ids) pass_switching_[id] += 2;
}

void OwedSwitchOffs::end_pass_switch(const std::string& device_id) {
  std::lock_guard l(m_);
  auto it = pass_switching_.find(device_id);
  if (it != pass_switching_.end() && --it->second == 0) pass_switching_.erase(it);
}

bool OwedSwitchOffs::pass_switching(const std::string& device_id) const {
  std::lock_guard l(m_);
  return pass_switching_.contains(device_id);
}

Task<std::optional<std::string>> OwedSwitchOffs::owed(app::Application& app, std::string device_id) {
  auto id = app::normalize_device_id(device_id);
  if (!id) co_return std::nullopt;
  auto loading = load(app);
  co_await std::move(loading);
  std::optional<std::string> reason;
  {
    std::lock_guard l(m_);
    if (auto it = owed_.find(*id); it != owed_.end()) reason = it->second;
  }
  co_return reason;
}

void OwedSwitchOffs::note_switch_on(const std::string& device_id, bool went_through, bool plug_away) {
  auto id = app::normalize_device_id(device_id);
  if (!id) return;
  std::lock_guard l(m_);
  if (went_through) missed_switch_ons_.erase(*id);
  else if (plug_away) missed_switch_ons_.insert(*id);
}

bool OwedSwitchOffs::missed_switch_on(const std::string& device_id) const {
  auto id = app::normalize_device_id(device_id);
  if (!id) return false;
  std::lock_guard l(m_);
  return missed_switch_ons_.contains(*id);
}

void OwedSwitchOffs::clear_missed_switch_ons(const std::vector<std::string>& device_ids) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  std::lock_guard l(m_);
  for (const auto& id : ids) missed_switch_ons_.erase(id);
}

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
  app.manage(std::make_shared<OwedSwitchOffs>(std::move(file), files));
}

OwedSwitchOffs& owed_switch_offs(app::Application& app) { return app.state<OwedSwitchOffs>(); }

bool plug_held_by_run(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  for (const auto& run : state->workflow_runtimes) {
    if (run.second.state == app::WorkflowRuntimeState::preparing) continue;
    const auto& plugs = run.second.plug_device_ids;
    if (std::find(plugs.begin(), plugs.end(), device_id) != plugs.end()) return true;
  }
  return false;
}

bool plug_held_by_running_run(app::Application& app, const std::string& device_id) {
  auto state = app::lock_app_state(app);
  for (const auto& run : state->workflow_runtimes) {
    if (run.second.state != app::WorkflowRuntimeState::running || run.second.stop_requested) continue;
    const auto& plugs = run.second.plug_device_ids;
    if (std::find(plugs.begin(), plugs.end(), device_id) != plugs.end()) return true;
  }
  return false;
}

Task<void> deliver_owed_switch_off(std::shared_ptr<app::Application> app, std::string device_id) {
  OwedSwitchOffs& table = owed_switch_offs(*app);
  if (!table.begin_delivery(device_id)) co_return;
  struct EndDelivery {
    OwedSwitchOffs& table;
    const std::string& id;
    ~EndDelivery() { table.end_delivery(id); }
  } end_delivery{table, device_id};
  std::optional<app::DeviceOperationLocks> locks;
  {
    // Looked at under the plug's operation lock: a pass about to owe it a switch-off, or a
    // run's step switching it, has done so by then.
    auto locking = app::acquire_device_operation_locks(*app, {device_id});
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
    co_return;
  }
  auto settling = table.settle(*app, {{device_id, epoch}}, {}, *reason);
  co_await std::move(settling);
  diagnostics::log_lazy(Level::info, kLibTarget, kOwedSwitchOffEvent,
                        "Switched off Shelly Plug that could not be switched off before",
                        [&] { return plug_fields(device_id, *reason); });
}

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

Task<std::expected<void, std::string>> switch_plug_for_run(std::shared_ptr<app::Application> app,
                                                           std::string device_id, bool on) {
  OwedSwitchOffs& table = owed_switch_offs(*app);
  std::optional<app::DeviceOperationLocks> locks;
  {
    auto locking = app::acquire_device_operation_locks(*app, {device_id});
    locks.emplace(co_await std::move(locking));
  }
  // A switch-on that waited for the lock past its run's stop stays unsent: the run's end may
  // have switched the plug off already.
  if (on && !plug_held_by_running_run(*app, device_id))
    co_return std::unexpected("Shelly device '" + device_id + "' is not held by a running run.");
  // On disk before the switch-on goes out: a kill or a power cut from here on leaves it owed.
  if (on) {
    auto owing = table.owe(*app, {device_id}, std::string(kStepSwitchOffReason), OwedSwitchOffs::Owing::intent);
    co_await std::move(owing);
  }
  auto switching = switch_shelly_output(*app, device_id, on, [&locks] { locks.reset(); });
  auto switched = co_await std::move(switching);
  if (on)
    table.note_switch_on(device_id, switched.has_value(),
                         !switched && switched.error().kind == ShellySwitchFailureKind::not_connected);
  if (switched) co_return std::expected<void, std::string>{};
  if (!on) {
    auto owing = table.owe(*app, device_id, std::string(kStepSwitchOffReason));
    co_await std::move(owing);
  }
  co_return std::unexpected(std::move(switched.error().text));
}

}  // namespace corvane::shelly
