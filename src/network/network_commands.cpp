#include "network/network_commands.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/account_scope.hpp"
#include "app/command_bodies.hpp"
#include "app/page_events.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "devices/link_services.hpp"
#include "diagnostics/log.hpp"
#include "diagnostics/operation_record.hpp"
#include "foundation/async.hpp"
#include "foundation/runtime.hpp"
#include "network/ble_provisioning.hpp"
#include "network/network_monitor.hpp"
#include "network/wifi_lookup.hpp"
#include "network/wifi_scanner.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_records.hpp"

namespace corvane::network {

using diagnostics::kLibTarget;

using storage::Preferences;

Json to_json(const SelectNetworkResult& result) {
  if (!result.selected) return Json{{"status", "password_required"}};
  Json out = Json::object();
  out["status"] = "selected";
  out["preferences"] = storage::to_json(result.preferences);
  return out;
}

namespace {

// The operation the caller already holds, or one taken here (a thread that may wait).
class HeldOperation {
 public:
  HeldOperation(std::unique_ptr<storage::NetworkOperation> owned, storage::NetworkOperation* operation)
      : owned_(std::move(owned)), operation_(operation) {}
  storage::NetworkOperation& operator*() const { return *operation_; }
  storage::NetworkOperation* operator->() const { return operation_; }

 private:
  std::unique_ptr<storage::NetworkOperation> owned_;
  storage::NetworkOperation* operation_;
};

std::expected<HeldOperation, std::string> take_lock(NetworkCredentialManager& manager,
                                                    storage::NetworkOperation* held) {
  if (held) return HeldOperation(nullptr, held);
  auto operation = manager.begin_network_operation();
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto* raw = operation->get();
  return HeldOperation(std::move(*operation), raw);
}

std::expected<Preferences, std::string> store_password(NetworkCredentialManager& manager,
                                                       storage::NetworkOperation& operation, Preferences preferences,
                                                       const std::string& ssid, const std::string& password) {
  auto loaded = manager.load_credential_bundle(operation.scope(), true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  loaded->bundle.passwords[ssid] = password;
  preferences.selected_network = ssid;
  return manager.save_network_state(operation.scope(), preferences, *loaded);
}

}  // namespace

std::expected<Preferences, std::string> add_manual_network(NetworkCredentialManager& manager, const std::string& ssid,
                                                           const std::string& password,
                                                           storage::NetworkOperation* held) {
  auto operation = take_lock(manager, held);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto valid = validate_network_input(ssid, password); !valid) return std::unexpected(std::move(valid.error()));
  auto preferences = manager.load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  auto& listed = preferences->manual_networks;
  if (std::find(listed.begin(), listed.end(), ssid) != listed.end())
    return std::unexpected(std::string("network_already_exists"));
  auto loaded = manager.load_credential_bundle((*operation)->scope(), true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  loaded->bundle.passwords[ssid] = password;
  listed.push_back(ssid);
  std::sort(listed.begin(), listed.end());
  return manager.save_network_state((*operation)->scope(), *preferences, *loaded);
}

std::expected<Preferences, std::string> remove_manual_network(NetworkCredentialManager& manager,
                                                              const std::string& ssid,
                                                              storage::NetworkOperation* held) {
  auto operation = take_lock(manager, held);
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto preferences = manager.load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  auto& listed = preferences->manual_networks;
  if (std::find(listed.begin(), listed.end(), ssid) == listed.end())
    return std::unexpected(std::string("network_not_found"));
  auto loaded = manager.load_credential_bundle((*operation)->scope(), true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::erase(listed, ssid);
  if (preferences->selected_network == ssid) preferences->selected_network.reset();
  auto saved = manager.save_preferences((*operation)->scope(), *preferences);
  if (!saved) return saved;
  if (auto pruned = manager.prune_after_change(*loaded, *preferences); !pruned)
    return std::unexpected(std::move(pruned.error()));
  return saved;
}

std::expected<SelectNetworkResult, std::string> select_network(NetworkCredentialManager& manager,
                                                               platform::Wlan& wlan, const std::string& ssid,
                                                               storage::NetworkOperation* held) {
  auto operation = take_lock(manager, held);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto valid = validate_network_input(ssid, ""); !valid) return std::unexpected(std::move(valid.error()));
  auto preferences = manager.load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  auto loaded = manager.load_credential_bundle((*operation)->scope(), true);
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  std::optional<std::string> password;
  if (auto it = loaded->bundle.passwords.find(ssid); it != loaded->bundle.passwords.end()) password = it->second;
  if (!password) password = read_saved_wifi_password(wlan, ssid);
  if (!password && is_open_network(wlan, ssid)) password = std::string();
  if (!password) return SelectNetworkResult{};

  loaded->bundle.passwords[ssid] = *password;
  storage::zero_memory(password->data(), password->size());
  preferences->selected_network = ssid;
  auto saved = manager.save_network_state((*operation)->scope(), *preferences, *loaded);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return SelectNetworkResult{true, std::move(*saved)};
}

std::expected<Preferences, std::string> select_network_with_password(NetworkCredentialManager& manager,
                                                                     const std::string& ssid,
                                                                     const std::string& password,
                                                                     storage::NetworkOperation* held) {
  auto operation = take_lock(manager, held);
  if (!operation) return std::unexpected(std::move(operation.error()));
  if (auto valid = validate_network_input(ssid, password); !valid) return std::unexpected(std::move(valid.error()));
  auto preferences = manager.load_network_preferences(**operation);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  return store_password(manager, **operation, std::move(*preferences), ssid, password);
}

namespace {

using app::Application;

std::shared_ptr<platform::Wlan> wlan_of(Application& app) { return app.state<NetworkPlatform>().wlan; }

NetworkCredentialManager& manager_of(Application& app);

// A write that did not get an answer of the credential store in time: the page names the store.
std::string as_unavailable(std::string error) {
  if (storage::secure_storage::is_no_answer(error)) return std::string(kCredentialStoreNoAnswer);
  return error;
}

// The lock, waited for without a thread.
Task<std::expected<std::unique_ptr<storage::NetworkOperation>, std::string>> take_operation(
    std::shared_ptr<Application> app) {
  auto operation = co_await manager_of(*app).begin_network_operation_async(app->runtime().blocking_pool());
  co_return operation;
}

// Each write waits at most one credential-store call from when it was asked: for the lock
// (held by the writes before it) and then for the store, whose calls end by the same
// deadline. The timer is real time, as the store's own bound is. The body then runs on the
// bus pool with the lock (the credential store, store files) inside the operation record's
// context, whose fields name the SSID only.
template <class F>
Task<std::expected<Json, std::string>> run_network_command(std::shared_ptr<Application> app, std::string_view name,
                                                           std::string ssid, F body) {
  using Result = std::expected<Json, std::string>;
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string record_name = "command." + std::string(name);
  const auto deadline = std::chrono::steady_clock::now() + manager_of(*app).call_timeout();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto locked = take_operation(app);
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(locked) || std::move(waited));
  // The lock is held by the writes before it, themselves waiting on the store.
  if (first.index() == 1) co_return Result(std::unexpected(std::string(kCredentialStoreNoAnswer)));
  auto operation = std::move(std::get<0>(first));
  auto held = std::make_shared<decltype(operation)>(std::move(operation));
  auto work = app->runtime().spawn_on_bus([app, record_name, held, deadline, ssid = std::move(ssid),
                                           body = std::move(body)]() mutable {
    StoreDeadline bounded(deadline);
    auto result = diagnostics::run_operation_sync(
        record_name, Json{{"ssid", ssid}}, [&](diagnostics::OperationRecord&) -> std::expected<Json, std::string> {
          if (!*held) return std::unexpected(held->error());
          auto result = body(*app, held->value().get(), ssid);
          if (!result) return std::unexpected(std::move(result.error()));
          return to_json(*result);
        });
    if (*held) held->value().reset();  // the lock ends here, on the pool
    return result;
  });
  auto result = co_await std::move(work);
  // A job the bus pool refused never ran: its lock still ends on a pool, not here.
  if (*held && held->value()) boost::asio::post(app->runtime().blocking_pool(), [held] { held->value().reset(); });
  if (!result) co_return Result(std::unexpected(as_unavailable(std::move(result.error()))));
  co_return result;
}

NetworkCredentialManager& manager_of(Application& app) { return app.state<NetworkCredentialManager>(); }

class NetworkBackgroundServices final : public app::BackgroundServicesService {
 public:
  void start(Application& app, app::BackgroundService service) override {
    auto handle = app.shared_from_this();
    auto wlan = wlan_of(app);
    if (service == app::BackgroundService::network_monitor)
      (void)spawn_task(app.runtime().executor(), run_network_monitor(std::move(handle), std::move(wlan)));
    else if (service == app::BackgroundService::scan_worker)
      (void)spawn_task(app.runtime().executor(), scan_worker(std::move(handle), std::move(wlan)));
  }
};

}  // namespace

std::expected<void, std::string> register_network(Application& app) {
  auto manager = std::make_shared<NetworkCredentialManager>(app::settings_access(app), app::scope_storage_host(app));
  manager->use_bus_pool(app.runtime().bus_pool());
  manager->on_known_passwords_changed([weak = app.weak_from_this()](const storage::StorageScope& scope,
                                                                    std::uint64_t revision) {
    auto owner = weak.lock();
    if (!owner) return;
    Json payload = Json::object();
    payload["scope_generation"] = scope.generation;
    payload["revision"] = revision;
    if (auto emitted = owner->emit(page_events::kNetworkCredentialsUpdated, dump_compact(payload)); !emitted) {
      if (diagnostics::enabled(diagnostics::Level::warn, kCredentialsTarget))
        diagnostics::log_event(diagnostics::Level::warn, kCredentialsTarget, "network_credentials.emit_failed",
                               "Could not tell the page of the saved-network passwords",
                               Json{{"error", emitted.error()}});
    }
  });
  app.manage(manager);
  app.manage<storage::NetworkSettings>(manager);
  app.manage(std::make_shared<WifiScanner>());
  return {};
}

void fill_network_link_services(devices::DeviceLinkServices& services) {
  // The automatic Wi-Fi checks of end devices compare against the selected network.
  if (!services.selected_network_ssid)
    services.selected_network_ssid =
        [](std::shared_ptr<Application> app) -> Task<std::expected<std::string, std::string>> {
      // The selected network counts only with its password at hand; the password itself is
      // not needed here and goes at once.
      auto selection = co_await manager_of(*app).load_selected_network_credential_async(app->runtime().blocking_pool());
      if (!selection) co_return std::unexpected(std::move(selection.error()));
      co_return std::move(selection->ssid);
    };
  if (!services.run_connect_bluetooth_operation)
    services.run_connect_bluetooth_operation = run_connect_bluetooth_operation;
}

void install_network(Application& app, NetworkOptions options) {
  if (!options.wlan) options.wlan = platform::make_networkmanager_wlan();
  app.manage(std::make_shared<NetworkPlatform>(NetworkPlatform{options.wlan}));
  app.manage(std::make_shared<app::AdditionalBackgroundServices>(
      app::AdditionalBackgroundServices{std::make_shared<NetworkBackgroundServices>()}));

  auto& commands = app.commands();
  commands.install_async(
      "add_manual_network",
      app::async_command<std::string, std::string>([](std::shared_ptr<Application> app, std::string ssid,
                                                      std::string password) {
        return run_network_command(app, "add_manual_network", std::move(ssid),
                                   [password = std::move(password)](Application& a, storage::NetworkOperation* held,
                                                                     const std::string& s) mutable {
                                     auto r = add_manual_network(manager_of(a), s, password, held);
                                     storage::zero_memory(password.data(), password.size());
                                     return r;
                                   });
      }));
  commands.install_async("remove_manual_network",
                         app::async_command<std::string>([](std::shared_ptr<Application> app, std::string ssid) {
                           return run_network_command(app, "remove_manual_network", std::move(ssid),
                                                      [](Application& a, storage::NetworkOperation* held, const std::string& s) {
                                                        return remove_manual_network(manager_of(a), s, held);
                                                      });
                         }));
  commands.install_async("select_network",
                         app::async_command<std::string>([](std::shared_ptr<Application> app, std::string ssid) {
                           return run_network_command(app, "select_network", std::move(ssid),
                                                      [](Application& a, storage::NetworkOperation* held, const std::string& s) {
                                                        return select_network(manager_of(a), *wlan_of(a), s, held);
                                                      });
                         }));
  commands.install_async(
      "select_network_with_password",
      app::async_command<std::string, std::string>([](std::shared_ptr<Application> app, std::string ssid,
                                                      std::string password) {
        return run_network_command(app, "select_network_with_password", std::move(ssid),
                                   [password = std::move(password)](Application& a, storage::NetworkOperation* held,
                                                                     const std::string& s) mutable {
                                     auto r = select_network_with_password(manager_of(a), s, password, held);
                                     storage::zero_memory(password.data(), password.size());
                                     return r;
                                   });
      }));

  commands.install_sync("get_wifi_scan_snapshot", app::sync_command<>([](Application& app) -> Json {
                          return to_json(app.state<WifiScanner>().snapshot());
                        }));
  commands.install_sync("get_available_networks", app::sync_command<>([](Application& app) -> Json {
                          return Json(app.state<WifiScanner>().snapshot().networks);
                        }));
  commands.install_async("get_current_network",
                         app::async_command<>([](std::shared_ptr<Application> app) -> Task<std::expected<Json, std::string>> {
                           if (diagnostics::enabled(diagnostics::Level::debug, kLibTarget))
                             diagnostics::log_event(diagnostics::Level::debug, kLibTarget, "lib.get_current_network",
                                                    "Getting current WiFi network", Json::object());
                           auto wlan = wlan_of(*app);
                           auto read = app->runtime().spawn_on_bus([wlan] { return read_current_ssid(*wlan); },
                                                                   [] { return std::optional<std::string>(); });
                           auto ssid = co_await std::move(read);
                           co_return ssid ? Json(*ssid) : Json(nullptr);
                         }));
}

}  // namespace corvane::network
