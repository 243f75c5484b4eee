/*
 * Lets a test check the exact order in which account-scope code calls its services. The fakes
 * write short texts such as "release:exp-1/run-1" into one shared CallLog, which can also make a
 * chosen call fail, while the storage manager and the app state stay real. Tests hand coroutines
 * to run_virtual, which moves the manual clock from deadline to deadline, so a wait of seconds
 * costs little real time. The fixture constructor registers no maintenance service: a test adds
 * the fake or its own before it runs code that uses one.
 */
#pragma once
// Recording fakes of the scope services, and a fixture that owns an application on a one-thread
// runtime with a manual clock and a temporary data directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "foundation/async.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "platform/shell.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app::testing {

// The calls of every fake, in order, with per-call failures and hooks.
class CallLog {
 public:
  // Locked because the fakes run on the runtime's worker while the test thread reads the log.
  void add(std::string call) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  // Matches the whole text, arguments included: "stop:exp-1/run-1" is counted, while a bare "stop"
  // would find nothing.
  std::size_t count(const std::string& call) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // The next calls named `call` fail with `error` (each use consumes nothing: it stays).
  void fail(std::string call, std::string error) {
    std::lock_guard l(m_);
    failures_[std::move(call)] = std::move(error);
  }
  // Records the call first, so a failing call still shows up in the order. The lock is taken only
  // after add has returned, because add locks the same non-recursive mutex.
  ScopeResult result_of(const std::string& call) {
    add(call);
    std::lock_guard l(m_);
    if (auto it = failures_.find(call); it != failures_.end()) return std::unexpected(it->second);
    return {};
  }
  // Runs once when `call` is made (after it is recorded).
  void on(std::string call, std::function<void()> hook) {
    std::lock_guard l(m_);
    hooks_[std::move(call)] = std::move(hook);
  }
  void run_hook(const std::string& call) {
    std::function<void()> hook;
    {
      std::lock_guard l(m_);
      // Copied under the lock and run after it is released, so a hook may itself use this log
      // without a deadlock.
      if (auto it = hooks_.find(call); it != hooks_.end()) hook = it->second;
    }
    if (hook) hook();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  // Keyed by the full recorded text, so a test can fail the release of one run and let another
  // succeed.
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::function<void()>> hooks_;
};

struct FakeExperienceStore final : ExperienceStoreService {
  // The name outside the parentheses is the member, the one inside is the parameter. The fake
  // keeps a reference, so the log must live as long as calls can arrive.
  explicit FakeExperienceStore(CallLog& log) : log(log) {}
  ScopeResult open(Application&) override { return log.result_of("experience.open"); }
  CallLog& log;
};

struct FakeSettings final : SettingsStoresService {
  explicit FakeSettings(CallLog& log) : log(log) {}
  ScopeResult initialize(Application&, const storage::StorageScope&, storage::SettingsStoreKind store) override {
    // The store name is part of the text, so a test can fail one store and see in which order the
    // stores were initialized.
    return log.result_of("settings.initialize:" + std::string(storage::store_name(store)));
  }
  std::expected<Json, std::string> read_rooms(Application&, const storage::StorageScope&) override {
    // A planned failure returns before the hook is reached, so the hook runs on successful reads.
    if (auto r = log.result_of("settings.read:rooms"); !r) return std::unexpected(r.error());
    log.run_hook("settings.read:rooms");
    // Read after the hook, so a hook can still change what this call returns.
    return rooms;
  }
  std::expected<RoomDeviceMap, std::string> read_room_devices(Application&, const storage::StorageScope&) override {
    if (auto r = log.result_of("settings.read:room_devices"); !r) return std::unexpected(r.error());
    log.run_hook("settings.read:room_devices");
    return room_devices;
  }
  CallLog& log;
  // An empty object rather than a default Json value, so a test that sets nothing reads a table
  // without rooms.
  Json rooms = Json::object();
  RoomDeviceMap room_devices;
};

struct FakeRemembered final : RememberedDevicesService {
  explicit FakeRemembered(CallLog& log) : log(log) {}
  ScopeResult initialize_and_publish(Application&, const storage::StorageScope&) override {
    return log.result_of("remembered.initialize");
  }
  CallLog& log;
};

struct FakeReconcile final : RoomReconcileService {
  explicit FakeReconcile(CallLog& log) : log(log) {}
  void schedule_reconcile(Application&, std::optional<std::string> device_id, std::string_view reason) override {
    // A call for device AABBCCDD ends in ":AABBCCDD"; one without a device ends in ":all".
    log.add("reconcile:" + std::string(reason) + (device_id ? ":" + *device_id : ":all"));
  }
  CallLog& log;
};

struct FakeBackground final : BackgroundServicesService {
  explicit FakeBackground(CallLog& log) : log(log) {}
  void start(Application&, BackgroundService service) override {
    log.add("background:" + std::string(to_string(service)));
  }
  CallLog& log;
};

struct FakeMaintenance final : MaintenanceService {
  explicit FakeMaintenance(CallLog& log) : log(log) {}
  Task<void> start_maintenance(Application&) override {
    log.add("maintenance.start");
    co_return;
  }
  Task<void> stop_maintenance(Application&) override {
    // Logged before the gate, so a test can see that the stop was asked for while it is still
    // being held back.
    log.add("maintenance.stop");
    if (gate) co_await gate->cancelled();
    // Comes after the gate, so with both set the stop first waits and then fails; the exception
    // reaches whoever awaits the task.
    if (throw_on_stop) throw std::runtime_error("maintenance stop failed");
  }
  Task<bool> offer_wake(Application&) override {
    log.add("maintenance.wake");
    co_return loop_running;
  }
  // Hands out a reference to the fake's own instant, so what a caller changes there is still
  // present at the next call.
  LifecycleWakeInstant& last_wake() override { return instant; }
  CallLog& log;
  bool loop_running = true;
  // When set, stop_maintenance waits until the signal is given.
  std::optional<CancellationSignal> gate;
  bool throw_on_stop = false;
  LifecycleWakeInstant instant;
};

struct FakeSync final : ExperienceSyncService {
  explicit FakeSync(CallLog& log) : log(log) {}
  Task<void> activate(Application&) override {
    log.add("sync.activate");
    co_return;
  }
  Task<void> deactivate(Application&) override {
    log.add("sync.deactivate");
    co_return;
  }
  Task<void> wake(Application&, bool refresh, bool clear_due) override {
    // The two digits are refresh and clear_due: refresh without clear_due is logged as
    // "sync.wake:10".
    log.add(std::string("sync.wake:") + (refresh ? "1" : "0") + (clear_due ? "1" : "0"));
    co_return;
  }
  CallLog& log;
};

// Run control over AppState's run table: a successful release removes the record, as the
// mutation worker does; a stop marks the run stopping.
struct FakeRunControl final : RunControlService {
  explicit FakeRunControl(CallLog& log) : log(log) {}
  Task<ScopeResult> release_run(Application& app, std::string experience_id, std::string run_id) override {
    auto r = log.result_of("release:" + experience_id + "/" + run_id);
    // The table is keyed by experience, so the run id matters only for the log. The state lock
    // lasts for this one statement. After a failed release the record stays, which is what makes a
    // shutdown go on to its wait.
    if (r) lock_app_state(app)->workflow_runtimes.erase(experience_id);
    co_return r;
  }
  // Leaves the record in the table, so code waiting for the run to end keeps waiting until
  // something else removes it. An unknown experience id is logged and changes nothing.
  void stop_workflow(Application& app, std::string_view run_id, std::string_view experience_id) override {
    log.add("stop:" + std::string(experience_id) + "/" + std::string(run_id));
    auto state = lock_app_state(app);
    if (auto it = state->workflow_runtimes.find(std::string(experience_id)); it != state->workflow_runtimes.end()) {
      it->second.state = WorkflowRuntimeState::stopping;
    }
  }
  CallLog& log;
};

struct FakeShelly final : ShellyPowerOffService {
  explicit FakeShelly(CallLog& log) : log(log) {}
  Task<void> power_off(Application&, std::string_view reason) override {
    log.add("shelly.power_off:" + std::string(reason));
    co_return;
  }
  Task<void> power_off_devices(Application&, std::vector<std::string>, std::string reason, PlugPassRun) override {
    // The text carries the reason alone; the device list and the pass are not recorded.
    log.add("shelly.power_off_devices:" + reason);
    co_return;
  }
  Task<void> take_over_plugs(Application&, std::vector<std::string>, PlugPassRun) override {
    log.add("shelly.take_over_plugs");
    co_return;
  }
  CallLog& log;
};

// Logs the cleanup but leaves leases and claims in place, so a test that finds those tables empty
// knows that the shutdown code itself emptied them.
struct FakeCleanup final : PostRunCleanupService {
  explicit FakeCleanup(CallLog& log) : log(log) {}
  Task<void> cleanup_camera_inference(Application&, std::string run_id) override {
    log.add("cleanup.camera:" + run_id);
    co_return;
  }
  Task<void> cleanup_tracking(Application&, std::string run_id) override {
    log.add("cleanup.tracking:" + run_id);
    co_return;
  }
  CallLog& log;
};

struct FakeSnapshot final : DiagnosticSnapshotService {
  explicit FakeSnapshot(CallLog& log) : log(log) {}
  void log_snapshot(Application&, std::string_view reason) override { log.add("snapshot:" + std::string(reason)); }
  CallLog& log;
};

struct RecordingShell final : platform::Shell {
  bool show_main_window() override { return true; }
  std::expected<void, std::string> emit_event(std::string_view name, std::string) override {
    std::lock_guard l(m);
    // Counts by name and drops the payload; a name seen for the first time starts from zero.
    ++emitted[std::string(name)];
    return {};
  }
  std::size_t events_named(std::string_view name) {
    std::lock_guard l(m);
    auto it = emitted.find(std::string(name));
    // Uses find, because indexing would insert an entry for a name that was never emitted.
    return it == emitted.end() ? 0 : it->second;
  }
  void request_exit(std::int32_t code) override {
    std::lock_guard l(m);
    // Only noted, so the test process keeps running and can check the code.
    exits.push_back(code);
  }
  void message_box(std::string_view, std::string_view, platform::MessageBoxIcon) override {}
  std::vector<std::int32_t> exit_codes() {
    std::lock_guard l(m);
    return exits;
  }
  std::mutex m;
  std::vector<std::int32_t> exits;
  std::map<std::string, std::size_t> emitted;
};

class ScopeFixture : public ::testing::Test {
 protected:
  ScopeFixture() {
    // The process id separates test programs running side by side, and the counter separates
    // fixtures within one process.
    data_home = std::filesystem::temp_directory_path() /
                ("corvane-scope-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(data_home);
    runtime = std::make_shared<Runtime>(Runtime::Options{1, 1});
    clock = std::make_shared<ManualClock>();
    // The application gets a plain pointer to the shell, which is declared before app so that it
    // is destroyed after it.
    app = std::make_shared<Application>(runtime, clock, AppSettings{}, &shell);
    storage::StorageHost host;
    host.data_home = [dir = data_home]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<SharedAppState>(make_initial_app_state("Controller-0123456789AB")));
    // The interface is named explicitly so that a lookup by ExperienceStoreService finds the fake;
    // the registrations below follow the same pattern.
    app->manage<ExperienceStoreService>(std::make_shared<FakeExperienceStore>(log));
    // Kept as a member too, so tests can fill in the rooms and devices it returns.
    settings = std::make_shared<FakeSettings>(log);
    app->manage<SettingsStoresService>(settings);
    app->manage<RememberedDevicesService>(std::make_shared<FakeRemembered>(log));
    app->manage<RoomReconcileService>(std::make_shared<FakeReconcile>(log));
    app->manage<BackgroundServicesService>(std::make_shared<FakeBackground>(log));
    app->manage<ExperienceSyncService>(std::make_shared<FakeSync>(log));
    app->manage<RunControlService>(std::make_shared<FakeRunControl>(log));
    app->manage<ShellyPowerOffService>(std::make_shared<FakeShelly>(log));
    app->manage<PostRunCleanupService>(std::make_shared<FakeCleanup>(log));
    app->manage<DiagnosticSnapshotService>(std::make_shared<FakeSnapshot>(log));
  }

  ~ScopeFixture() override {
    // Stopping and joining come first, since tasks still running would use the log, the shell and
    // the directory that are about to go.
    runtime->stop();
    runtime->join();
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  }

  // Registers the maintenance service; the recording fake unless a test brings its own.
  void use_fake_maintenance() {
    maintenance = std::make_shared<FakeMaintenance>(log);
    app->manage<MaintenanceService>(maintenance);
  }

  storage::StorageManager& storage() { return app->state<storage::StorageManager>(); }

  // Activates a scope directly in the storage manager (no scope services).
  storage::StorageScope open_storage_scope(std::string user = "user-1") {
    auto done = storage().activate_scope(app->state<storage::StorageHost>(), user, "Ada Lovelace", "loc-1");
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return *storage().current_scope(app->state<storage::StorageHost>());
  }

  void add_run(std::string experience_id, std::string run_id, WorkflowRuntimeState state) {
    auto s = lock_app_state(*app);
    WorkflowRuntime run;
    // Copied here, because the same string is moved into the table key below.
    run.experience_id = experience_id;
    run.run_id = std::move(run_id);
    run.state = state;
    s->workflow_runtimes[std::move(experience_id)] = std::move(run);
  }

  // Runs `task` on the runtime to its end; whenever it sleeps on the manual clock, moves
  // virtual time to the earliest deadline. Returns the virtual time that passed.
  template <class T>
  Duration run_virtual(Task<T> task, bool drive_clock = true,
                       std::chrono::seconds real_limit = std::chrono::seconds(20)) {
    // Shared by waiter and coroutine, so a task that finishes after the waiter has given up still
    // has a valid promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    runtime->spawn([](Task<T> t, std::shared_ptr<std::promise<void>> done) -> Task<void> {
      (void)co_await std::move(t);
      done->set_value();
    }(std::move(task), done));
    // Reading this after the spawn loses nothing, because virtual time stands still until the loop
    // below advances it.
    const SteadyTime start = clock->steady_now();
    const auto give_up = std::chrono::steady_clock::now() + real_limit;
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "task did not finish";
        break;
      }
      // A task that sleeps on the manual clock cannot finish in this mode and runs into the
      // real-time limit.
      if (!drive_clock) continue;
      // With sleepers due in 100 ms and in 5 s, the first step is 100 ms, so the earlier one can
      // act before the later one is due. The maximum keeps an overdue deadline from giving a
      // negative step.
      if (auto next = clock->next_deadline()) clock->advance(std::max(Duration::zero(), *next - clock->steady_now()));
    }
    return clock->steady_now() - start;
  }

  // Runs `task` to its end without moving virtual time.
  template <class T>
  void run_now(Task<T> task) {
    run_virtual(std::move(task), false);
  }

  static int& counter() {
    // One counter for the process, even when several test files include this header.
    static int c = 0;
    return c;
  }

  std::filesystem::path data_home;
  RecordingShell shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Application> app;
  CallLog log;
  std::shared_ptr<FakeSettings> settings;
  // Null until use_fake_maintenance is called.
  std::shared_ptr<FakeMaintenance> maintenance;
};

}  // namespace corvane::app::testing
