#include "shelly/shelly_owed_switch_offs.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "diagnostics/log.hpp"
#include "foundation/atomic_file.hpp"
#include "shelly/shelly_connection.hpp"
#include "storage/data_dir.hpp"

namespace corvane::shelly {

namespace fs = std::filesystem;
using diagnostics::Level;

namespace {

constexpr std::string_view kTarget = "tamberlo_lib";

template <class F>
void log_owed(Level level, std::string_view text, F&& build) {
  if (!diagnostics::enabled(level, kTarget)) return;
  diagnostics::log_event(level, kTarget, kOwedSwitchOffEvent, text, std::forward<F>(build)());
}

Json plug_fields(const std::string& device_id, const std::string& reason) {
  Json f = Json::object();
  f["device_id"] = device_id;
  f["reason"] = reason;
  return f;
}

}  // namespace

std::string serialize_owed_switch_offs(const std::map<std::string, std::string>& owed) {
  Json list = Json::array();
  for (const auto& entry : owed) {
    Json item = Json::object();
    item["device_id"] = entry.first;
    item["reason"] = entry.second;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["owed_switch_offs"] = std::move(list);
  return dump_pretty(out);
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

OwedSwitchOffs::OwedSwitchOffs(std::optional<fs::path> file) : file_(std::move(file)) {}

std::map<std::string, std::string> OwedSwitchOffs::snapshot() const {
  std::lock_guard l(m_);
  return owed_;
}

Task<void> OwedSwitchOffs::load(app::Application& app) {
  {
    std::lock_guard l(m_);
    if (loaded_) co_return;
  }
  auto locking = disk_.lock();
  auto guard = co_await std::move(locking);
  {
    std::lock_guard l(m_);
    if (loaded_) co_return;
  }
  std::map<std::string, std::string> read;
  if (file_) {
    auto job = [path = *file_]() -> std::expected<std::map<std::string, std::string>, std::string> {
      std::error_code ec;
      if (!fs::exists(path, ec) && !ec) return std::map<std::string, std::string>{};
      auto bytes = read_file(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto owed = parse_owed_switch_offs(*bytes);
      if (!owed) return std::unexpected(path.string() + ": " + owed.error());
      return owed;
    };
    auto loading = off_runtime(app.runtime().blocking_pool(), std::move(job));
    auto loaded = co_await std::move(loading);
    if (loaded) {
      read = std::move(*loaded);
    } else {
      // Started empty: the next change writes the file anew.
      log_owed(Level::warn, "Could not read owed Shelly Plug switch-offs", [&] {
        Json f = Json::object();
        f["error"] = loaded.error();
        return f;
      });
    }
  }
  std::size_t count = 0;
  {
    std::lock_guard l(m_);
    // Every change loads first and the load holds the disk lock: nothing was held before.
    owed_ = std::move(read);
    count = owed_.size();
    loaded_ = true;
    stored_version_ = version_;
  }
  if (count > 0) {
    log_owed(Level::info, "Shelly Plugs are owed a switch-off from before", [&] {
      Json f = Json::object();
      f["count"] = count;
      return f;
    });
  }
}

Task<void> OwedSwitchOffs::store(app::Application& app) {
  if (!file_) co_return;
  auto locking = disk_.lock();
  auto guard = co_await std::move(locking);
  std::string bytes;
  std::uint64_t version = 0;
  {
    std::lock_guard l(m_);
    if (version_ == stored_version_) co_return;
    version = version_;
    bytes = serialize_owed_switch_offs(owed_);
  }
  auto job = [path = *file_, bytes = std::move(bytes)]() -> std::expected<void, std::string> {
    if (auto ec = create_directories_durably(path.parent_path(), fs::perms::owner_all))
      return std::unexpected(path.parent_path().string() + ": " + ec.message());
    return write_file_atomically(path, bytes, static_cast<fs::perms>(0600));
  };
  auto writing = off_runtime(app.runtime().blocking_pool(), std::move(job));
  auto written = co_await std::move(writing);
  if (!written) {
    log_owed(Level::warn, "Could not store owed Shelly Plug switch-offs", [&] {
      Json f = Json::object();
      f["error"] = written.error();
      return f;
    });
    co_return;
  }
  std::lock_guard l(m_);
  if (version > stored_version_) stored_version_ = version;
}

Task<void> OwedSwitchOffs::owe(app::Application& app, std::string device_id, std::string reason) {
  auto id = app::normalize_device_id(device_id);
  if (!id) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  bool fresh = false;
  {
    std::lock_guard l(m_);
    auto it = owed_.find(*id);
    fresh = it == owed_.end();
    if (fresh || it->second != reason) {
      owed_[*id] = reason;
      ++version_;
    }
  }
  if (fresh)
    log_owed(Level::info, "Shelly Plug will be switched off when it is back", [&] { return plug_fields(*id, reason); });
  auto storing = store(app);
  co_await std::move(storing);
}

Task<void> OwedSwitchOffs::forget(app::Application& app, std::vector<std::string> device_ids) {
  const std::vector<std::string> ids = app::normalized_device_id_set(device_ids);
  if (ids.empty()) co_return;
  auto loading = load(app);
  co_await std::move(loading);
  bool changed = false;
  {
    std::lock_guard l(m_);
    for (const auto& id : ids) changed = owed_.erase(id) > 0 || changed;
    if (changed) ++version_;
  }
  if (!changed) co_return;
  auto storing = store(app);
  co_await std::move(storing);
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

OwedSwitchOffs& owed_switch_offs(app::Application& app) {
  if (auto* table = app.try_state<OwedSwitchOffs>()) return *table;
  std::optional<fs::path> file;
  if (auto* host = app.try_state<storage::StorageHost>()) {
    // Resolving names the folder only; nothing is read or made here.
    if (auto dir = storage::resolve_app_data_dir(*host)) {
      file = *dir / kOwedSwitchOffsFileName;
    } else {
      log_owed(Level::warn, "Owed Shelly Plug switch-offs are kept in memory only", [&] {
        Json f = Json::object();
        f["error"] = dir.error();
        return f;
      });
    }
  }
  // Two first users: the registration kept is the one both use.
  app.manage(std::make_shared<OwedSwitchOffs>(std::move(file)));
  return app.state<OwedSwitchOffs>();
}

Task<void> deliver_owed_switch_off(std::shared_ptr<app::Application> app, std::string device_id) {
  OwedSwitchOffs& table = owed_switch_offs(*app);
  // Looked at under the plug's operation lock: a power-off pass about to owe it a switch-off,
  // or a run's step switching it, has done so by then.
  auto locking = app::acquire_device_operation_locks(*app, {device_id});
  auto locks = co_await std::move(locking);
  auto asking = table.owed(*app, device_id);
  auto reason = co_await std::move(asking);
  if (!reason) co_return;
  auto switching = set_shelly_switch(*app, device_id, false);
  auto switched = co_await std::move(switching);
  if (!switched) {
    log_owed(Level::warn, "Failed switching off Shelly Plug owed a switch-off", [&] {
      Json f = plug_fields(device_id, *reason);
      f["error"] = switched.error();
      return f;
    });
    co_return;
  }
  auto forgetting = table.forget(*app, {device_id});
  co_await std::move(forgetting);
  log_owed(Level::info, "Switched off Shelly Plug that could not be switched off before",
           [&] { return plug_fields(device_id, *reason); });
}

Task<void> owed_switch_off_task(std::shared_ptr<app::Application> app, std::string device_id,
                                WatchChannel<std::uint64_t>::Receiver status_reports) {
  for (;;) {
    auto delivering = deliver_owed_switch_off(app, device_id);
    co_await std::move(delivering);
    auto next = status_reports.changed();
    auto changed = co_await std::move(next);
    if (!changed) co_return;
  }
}

Task<std::expected<void, std::string>> switch_plug_for_run(std::shared_ptr<app::Application> app,
                                                           std::string device_id, bool on) {
  auto switching = set_shelly_switch(*app, device_id, on);
  auto switched = co_await std::move(switching);
  OwedSwitchOffs& table = owed_switch_offs(*app);
  if (on || switched) {
    // The run's own command is what the plug is to do now; an older switch-off is void.
    auto forgetting = table.forget(*app, {device_id});
    co_await std::move(forgetting);
  } else {
    auto owing = table.owe(*app, device_id, std::string(kStepSwitchOffReason));
    co_await std::move(owing);
  }
  co_return switched;
}

}  // namespace corvane::shelly
