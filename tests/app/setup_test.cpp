// The set-up hook: its order of registration, its failures and the mutation queue.
#include "app/command_bodies.hpp"
#include "app/entry.hpp"
#include "app/exit_hooks.hpp"
#include "app/mutation_queue.hpp"
#include "app_core_support.hpp"
#include "storage/remembered_devices.hpp"
#include "storage/settings_storage.hpp"
#include "diagnostics/connection_diagnostics.hpp"
#include "diagnostics/log_capture.hpp"
#include "experience_storage/experience_storage.hpp"
#include "media/preview_server.hpp"

#include <fstream>

namespace corvane::app::core_test {
namespace {

// Runs the application's start-up sequence on a data directory that does not exist at first, and
// checks what it registers, logs, shows and returns. Some tests call run_setup directly to inspect
// the error with its optional exit status; others go through the shell hooks, whose set-up returns
// plain text. The managed states of the application and the shell's recorded boxes and events are
// the evidence. Markers, prepared states and log captures have to be in place before set-up runs,
// because it reads or writes them on the way. The later tests use the mutation queue and the run
// events of an application that is already set up.
class SetupTest : public AppFixture {
 protected:
  // Creates the directory first because an output stream does not create missing parents. The
  // stream is a temporary, so the file is flushed and closed when the statement ends and set-up
  // reads the whole text.
  void write_marker(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "minimum-controller-version.json") << text;
  }
  // Drops the first registered type, which the fixture adds before set-up, so an empty result
  // means that set-up itself registered nothing. The refused starts below rely on that.
  std::vector<std::string> registered_after_host() {
    auto order = app->registration_order();
    EXPECT_FALSE(order.empty());
    // Erasing from an empty vector is undefined, and the expectation above reports a failure
    // without leaving the function, so this check has to stay.
    if (!order.empty()) order.erase(order.begin());  // the data-directory host of the fixture
    return order;
  }
};

TEST_F(SetupTest, FirstStartCreatesTheDirectoryAndRegistersInOrder) {
  // Without this precondition the directory check after set-up would also pass for a directory
  // that had been there before.
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  setup_or_fail();
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "minimum-controller-version.json"));
  // The whole list is compared, so a registration that is added, dropped or moved fails here. A
  // deliberate change of the set-up order has to be repeated in this list.
  const std::vector<std::string> expected = {
      std::string(type_name<storage::StorageManager>()),
      std::string(type_name<experience_storage::ExperienceStorage>()),
      std::string(type_name<storage::RememberedDeviceStorage>()),
      std::string(type_name<storage::SettingsStorage>()),
      std::string(type_name<test_support::ExperienceSyncManager>()),
      std::string(type_name<test_support::NetworkCredentialManager>()),
      std::string(type_name<test_support::WifiScanner>()),
      std::string(type_name<test_support::AuthManager>()),
      std::string(type_name<media::PreviewServerState>()),
      std::string(type_name<ExitCleanupState>()),
      std::string(type_name<SharedAppState>()),
      std::string(type_name<MutationSenderSlot>()),
  };
  EXPECT_EQ(registered_after_host(), expected);
  // Both sides of the comparison above come from type_name, so a change in how it spells names
  // would go unnoticed there. One literal pins the spelling.
  EXPECT_EQ(expected.front(), "corvane::storage::StorageManager");

  auto state = lock_app_state(*app);
  EXPECT_EQ(state->controller_id, kTestControllerId);
  EXPECT_EQ(state->devices_snapshot_version, 0u);
  EXPECT_TRUE(app->state<MutationSenderSlot>().get().has_value());
  EXPECT_TRUE(state->network_change_sender.has_value());
  EXPECT_TRUE(state->ble_restart_sender.has_value());
  EXPECT_FALSE(app->state<ExitCleanupState>().started);
  EXPECT_FALSE(app->state<storage::StorageManager>().has_active_scope());
}

TEST_F(SetupTest, WritesTheStartRecords) {
  // The capture is created before set-up because the records it looks for are written during
  // set-up.
  diagnostics::LogCapture capture;
  setup_or_fail();
  EXPECT_EQ(capture.with_event("lib.run").size(), 1u);  // TLS provider
  auto started = capture.with_event("application.started");
  // An assertion, not an expectation: the lines below index the first record and must not run on
  // an empty list.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].message, "Controller application started");
  EXPECT_EQ(started[0].target, diagnostics::kDiagnosticsRuntimeTarget);
}

TEST_F(SetupTest, PreflightRecordNamesTheViewsWebRtcRuntime) {
  diagnostics::LogCapture capture;
  setup_or_fail();
  auto preflight = capture.with_event("lib.log_webrtc_preflight_snapshot");
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(preflight[0].message, "WebRTC runtime capabilities observed");
  EXPECT_EQ(preflight[0].target, diagnostics::kLibTarget);
  const Json& kv = preflight[0].kv();
  EXPECT_EQ(kv["runtime"], "qtwebengine");
  EXPECT_EQ(kv["webrtc_setting"], "default_runtime");
  EXPECT_EQ(kv["platform"], "linux");
}

TEST_F(SetupTest, StartRecordNamesThePlatformAndArchitecture) {
  diagnostics::LogCapture capture;
  setup_or_fail();
  auto started = capture.with_event("application.started");
  ASSERT_EQ(started.size(), 1u);
  const Json& kv = started[0].kv();
  EXPECT_EQ(kv["platform"], "linux");
  // The value differs between machines, so only a non-empty string is required. The type is
  // asserted first because reading a non-string as a string throws.
  ASSERT_TRUE(kv["architecture"].is_string());
  EXPECT_FALSE(kv["architecture"].get<std::string>().empty());
  EXPECT_EQ(kv["app_version"], "0.1.0");
  // The start is followed by the "startup" snapshot.
  auto snapshots = capture.with_event("application.snapshot");
  // Only the first snapshot is pinned to the startup reason; further snapshots after it do not
  // disturb the test.
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(snapshots[0].kv()["reason"], "startup");
}

TEST_F(SetupTest, NewerDataShowsTheBoxAndExitsWithOneBeforeRegistering) {
  // The marker names 9.0.0 as the lowest version allowed to open the data and the running version
  // is 0.1.0, so the start is refused. The running version is spelled out in the expected error
  // and box text too and has to change with it.
  write_marker(R"({"formatVersion":1,"minimumVersion":"9.0.0"})");
  diagnostics::LogCapture capture;
  auto done = run_setup(*app, environment());
  ASSERT_FALSE(done);
  // The exit status is optional. It is set where the user has already been told by a box and the
  // process should end with that status; the directory failure further down leaves it empty and
  // shows no box.
  EXPECT_EQ(done.error().exit_status, 1);
  EXPECT_EQ(done.error().error, "controller version 0.1.0 is older than recorded minimum 9.0.0");
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].caption, "Update required");
  EXPECT_EQ(shell.boxes[0].icon, platform::MessageBoxIcon::error);
  EXPECT_EQ(shell.boxes[0].text,
            "Corvane Controller 0.1.0 cannot open data that has already been used by version 9.0.0.\n\n"
            "Install version 9.0.0 or newer to continue.");
  auto records = capture.with_event("lib.run");
  ASSERT_FALSE(records.empty());
  // The last record is taken because the TLS provider record of a start uses the same event name.
  EXPECT_EQ(records.back().message, "Startup version check failed");
  EXPECT_EQ(records.back().level, diagnostics::Level::error);
  // The version check comes before the first registration, so a refused start leaves no half-built
  // state behind.
  EXPECT_TRUE(registered_after_host().empty());
}

TEST_F(SetupTest, UnverifiableMarkerShowsTheOtherText) {
  write_marker("this is not json");
  auto done = run_setup(*app, environment());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().exit_status, 1);
  ASSERT_EQ(shell.boxes.size(), 1u);
  // Only the opening of the text is compared: it tells this refusal from the one for newer data,
  // which has the same exit status and also shows a single box.
  EXPECT_TRUE(shell.boxes[0].text.starts_with("Corvane Controller could not verify")) << shell.boxes[0].text;
  EXPECT_TRUE(registered_after_host().empty());
}

TEST_F(SetupTest, UncreatableDirectoryFailsWithThePath) {
  std::filesystem::create_directories(dir / "data");
  // A regular file now occupies the path of the data directory, so creating the directory fails
  // whatever rights the user running the tests has.
  std::ofstream(data_dir()) << "a file in the way";
  auto done = run_setup(*app, environment());
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().exit_status);
  // The reason given by the system follows the path and varies, so the comparison stops at the
  // colon.
  EXPECT_TRUE(done.error().error.starts_with("Failed to create application data directory '" + data_dir().string() + "': "))
      << done.error().error;
  EXPECT_TRUE(shell.boxes.empty());
  EXPECT_TRUE(registered_after_host().empty());
}

TEST_F(SetupTest, UnreadableMachineIdStopsStartUp) {
  SetupEnvironment env = environment();
  env.read_controller_id = [] { return std::expected<std::string, std::string>(std::unexpected("no /etc/machine-id")); };
  auto done = run_setup(*app, env);
  ASSERT_FALSE(done);
  // The reader's own reason is not part of the returned error; the caller gets this fixed text.
  EXPECT_EQ(done.error().error, "Failed retrieving the machine ID");
  EXPECT_FALSE(done.error().exit_status);
  // What was registered before stays; the state record never came.
  EXPECT_NE(app->try_state<test_support::AuthManager>(), nullptr);
  // try_state answers null for a type that was not registered, where state() would end the
  // process.
  EXPECT_EQ(app->try_state<SharedAppState>(), nullptr);
}

// A program built without one of the modules set-up registers does not start.
TEST_F(SetupTest, AMissingModuleRegistrationStopsStartUp) {
  using Registration = std::function<std::expected<void, std::string>(Application&)> SetupEnvironment::*;
  // Each row holds a pointer to a member of the environment, so one loop can empty a different
  // registration function each time and expect the text that belongs to it.
  const std::pair<Registration, std::string> cases[] = {
      {&SetupEnvironment::register_experience_sync, "no experience sync module registered"},
      {&SetupEnvironment::register_network, "no network module registered"},
      {&SetupEnvironment::register_auth_manager, "no sign-in module registered"},
  };
  // The runs share one application, so the second and third meet states that the earlier ones
  // registered. That works because manage keeps the first value and refuses a repeat.
  for (const auto& [registration, error] : cases) {
    SetupEnvironment env = environment();
    // Assigning null empties the function object. Calling it would throw, so the error text
    // expected below shows that set-up looks before it calls.
    env.*registration = nullptr;
    auto done = run_setup(*app, env);
    ASSERT_FALSE(done) << error;
    EXPECT_EQ(done.error().error, error);
    EXPECT_FALSE(done.error().exit_status);
  }
  EXPECT_EQ(app->try_state<SharedAppState>(), nullptr);
}

// The scope steps' adapters come from the modules; a forgotten one fails the start, named.
TEST_F(SetupTest, AMissingScopeServiceFailsTheStart) {
  app->manage<ShellyPowerOffService>(nullptr);
  test_support::register_stand_in_scope_services(*app);
  auto hooks = shell_hooks(app, ShellHookOptions{.environment = environment()});
  auto done = hooks.setup(shell);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no module registered ShellyPowerOffService");
}

// The checks of the modules above the core run after the scope services' check; the first
// refusal fails the start with its text, and a later check does not run.
TEST_F(SetupTest, AStartCheckThatRefusesFailsTheStart) {
  test_support::register_stand_in_scope_services(*app);
  int later_checks = 0;
  ShellHookOptions options{.environment = environment()};
  // A check that succeeds comes first, to show that success moves on to the next one and does not
  // end the run.
  options.start_checks.push_back([](Application&) { return std::expected<void, std::string>{}; });
  options.start_checks.push_back([](Application&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no module filled the device-link slot run_shelly_connection"));
  });
  options.start_checks.push_back([&](Application&) {
    ++later_checks;
    return std::expected<void, std::string>{};
  });
  auto hooks = shell_hooks(app, std::move(options));
  auto done = hooks.setup(shell);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no module filled the device-link slot run_shelly_connection");
  EXPECT_EQ(later_checks, 0);
}

// A body taking another number of arguments than its row names keys: the program logs it and
// starts, a test build does not start.
TEST_F(SetupTest, ABodyThatDiffersFromItsRowIsCaughtAtSetUp) {
  // The body takes no arguments while the command's row names one key. It is installed before
  // set-up because set-up is where rows and bodies are compared.
  const auto install_mismatch = [](Application& a) {
    a.commands().install_async("forget_device", async_command<>([](std::shared_ptr<Application>) -> Task<Json> {
                                 co_return Json(nullptr);
                               }));
  };
  const std::string mismatch = "command `forget_device`: its row names 1 argument keys, its body takes 0";
  {
    install_mismatch(*app);
    diagnostics::LogCapture capture;
    auto hooks = stand_in_hooks();
    ASSERT_TRUE(hooks.setup(shell).has_value());
    auto logged = capture.with_event("lib.command_table");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, diagnostics::Level::error);
    // The array is compared as a whole, so it also proves that no other command differs from its
    // row.
    EXPECT_EQ(logged[0].kv()["mismatches"], Json::array({mismatch}));
  }
  // The same core built as a test build, on a data directory of its own.
  AppSettings strict = app->settings();
  strict.fail_on_command_mismatch = true;
  // This is a copy, taken while the first application is still alive. The assignment to app below
  // releases the fixture's hold on that application and the states it manages.
  storage::StorageHost host = app->state<storage::StorageHost>();
  host.data_home = [home = dir / "strict"]() -> std::expected<std::filesystem::path, std::string> { return home; };
  // The new application starts without managed states, so the host and the mismatching body are
  // put in again before its set-up runs.
  app = std::make_shared<Application>(runtime, clock, strict, &shell);
  app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
  install_mismatch(*app);
  auto done = stand_in_hooks().setup(shell);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the command table differs from its bodies: " + mismatch);
}

TEST(ManagedState, FirstRegistrationWins) {
  Application app(nullptr, nullptr, AppSettings{});
  // States are keyed by type and manage reports whether it stored the value. The second int is
  // refused and the 1 stays, which lets a test plant a state before set-up reaches it.
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(app.state<int>(), 1);
  EXPECT_EQ(app.try_state<double>(), nullptr);
}

// The statement runs in a child process, so its abort does not end the test program. The expected
// text is a regular expression matched against standard error, hence the escaped brackets.
TEST(ManagedStateDeathTest, MissingStateIsFatal) {
  EXPECT_DEATH(
      {
        Application app(nullptr, nullptr, AppSettings{});
        (void)app.state<storage::StorageManager>();
      },
      "state\\(\\) called before manage\\(\\) for corvane::storage::StorageManager");
}

TEST_F(SetupTest, MutationQueueHoldsTwoHundredFiftySixAndMakesTheNextSenderWait) {
  // A queue of the same shape, with no consumer running: the 257th send waits for room.
  auto [sender, receiver] = MutationQueue::make(kMutationQueueCapacity);
  // The sender is passed by value so that it lives in the coroutine's frame. The reply receivers
  // are dropped after each round, since nobody reads the answers here.
  auto fill = [](MutationSender s) -> Task<void> {
    for (std::size_t i = 0; i < kMutationQueueCapacity; ++i) {
      auto channel = make_oneshot<VoidReply>();
      MutationRequest request{mutation::UnlockExperienceDevices{std::to_string(i), std::nullopt, std::move(channel.first)}};
      (void)co_await s.send(std::move(request));
    }
  };
  // Returns once the last of the 256 sends is done, which shows that a queue with room does not
  // hold up its senders.
  run_task(*runtime, fill(sender));
  EXPECT_EQ(receiver.size(), kMutationQueueCapacity);
  // Shared with the spawned coroutine, which may still be waiting when an assertion ends this test
  // early.
  auto extra_sent = std::make_shared<std::promise<void>>();
  auto extra_future = extra_sent->get_future();
  // The sender and the promise are parameters, not captures: the lambda is a temporary that is
  // gone after this statement, while the parameters are kept in the coroutine's frame.
  runtime->spawn([](MutationSender s, std::shared_ptr<std::promise<void>> done) -> Task<void> {
    auto channel = make_oneshot<VoidReply>();
    MutationRequest request{mutation::UnlockExperienceDevices{"extra", std::nullopt, std::move(channel.first)}};
    (void)co_await s.send(std::move(request));
    done->set_value();
  }(sender, extra_sent));
  EXPECT_EQ(extra_future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Taking one request out makes room for exactly one. The id 0 shows that requests leave in the
  // order they were sent.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<mutation::UnlockExperienceDevices>(*first).experience_id, "0");
  EXPECT_EQ(extra_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // 256 queued, one taken and the waiting one let in gives 256 again.
  EXPECT_EQ(receiver.size(), kMutationQueueCapacity);
}

TEST_F(SetupTest, RoomRequestsOfTheWorkerAnswerNotImplemented) {
  setup_or_fail();
  // The lambda receives the reply sender and builds the request around it, so the answer of the
  // worker started by set-up comes back as the result of the task.
  auto reply = run_task(*runtime, send_mutation<void>(*app, [](OneShot<VoidReply>::Sender s) -> MutationRequest {
    return mutation::ClearRoomDeviceMap{storage::StorageScope{}, std::move(s)};
  }));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "not_implemented: ClearRoomDeviceMap");
}

TEST_F(SetupTest, MutationWithoutSenderIsUnavailable) {
  setup_or_fail();
  // Set-up has filled the slot, so it is emptied afterwards. A request then gets an error at once
  // and does not wait for a reply that nobody would send.
  install_mutation_sender_slot(*app).set(std::nullopt);
  auto reply = run_task(*runtime, request_experience_unlock(*app, "e", std::string("r")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Mutation worker unavailable");
}

// What the shell does with a run event: every plugin in order, then the application.
void deliver(const platform::ShellHooks& hooks, const platform::RunEvent& event, bool& prevent) {
  // The same prevent flag passes through all handlers by reference, so a plugin's decision to hold
  // the exit is visible to those after it. A plugin without a handler is skipped because calling
  // an empty function throws.
  for (const auto& plugin : hooks.plugins)
    if (plugin.run_event) plugin.run_event(event, prevent);
  if (hooks.run_event) hooks.run_event(event, prevent);
}

TEST_F(SetupTest, ShellHooksNameThePluginsInTheirOrder) {
  auto hooks = stand_in_hooks();
  std::vector<std::string> names;
  for (const auto& plugin : hooks.plugins) names.push_back(plugin.name);
  const std::vector<std::string> expected = {"fs",     "logging", "webview-settings", "opener",
                                             "store",  "dialog",  "trusted-navigation",
                                             "auth-lifecycle", "shelly-exit-cleanup"};
  EXPECT_EQ(names, expected);
  // The logging plugin is the only one here with a set-up of its own, so the logger is in
  // place before the application's set-up hook writes its first record.
  for (const auto& plugin : hooks.plugins) EXPECT_EQ(static_cast<bool>(plugin.setup), plugin.name == "logging") << plugin.name;
}

TEST_F(SetupTest, SetUpAllowsTheDataDirectoryInTheShellsFileScope) {
  auto hooks = stand_in_hooks();
  ASSERT_TRUE(hooks.setup(shell).has_value());
  EXPECT_EQ(shell.allowed_files, std::vector<std::filesystem::path>{data_dir()});
}

TEST_F(SetupTest, ShellHooksWireSetupGateAndExit) {
  int exit_status = -1;
  auto hooks = stand_in_hooks([&](int s) { exit_status = s; });
  // Run events before set-up are ignored rather than fatal.
  bool prevent = false;
  // Set-up has not run yet, so the states that an exit would look up are not there; the event has
  // to pass without touching them.
  deliver(hooks, platform::RunEvent{platform::RunEventKind::exit_requested, 0}, prevent);
  EXPECT_FALSE(prevent);

  ASSERT_TRUE(hooks.setup(shell).has_value());
  EXPECT_EQ(exit_status, -1);

  // The answer arrives through a callback, possibly on a runtime thread. The promise carries it
  // over, and get below waits for it.
  std::promise<platform::CommandAnswer> p;
  hooks.invoke({"get_controller_id", "{}"}, [&](platform::CommandAnswer a) { p.set_value(a); });
  EXPECT_EQ(p.get_future().get().body, std::string("\"") + kTestControllerId + "\"");

  // No scope: the exit is not held.
  deliver(hooks, platform::RunEvent{platform::RunEventKind::exit_requested, 3}, prevent);
  EXPECT_FALSE(prevent);
}

// The shell goes after its exit event while runtime threads may still report to the page.
TEST_F(SetupTest, NoEventReachesTheShellAfterItsExitEvent) {
  auto hooks = stand_in_hooks();
  ASSERT_TRUE(hooks.setup(shell).has_value());
  // This emission has to succeed, otherwise the refusal after the exit event would prove nothing
  // about that event.
  ASSERT_TRUE(app->emit("bluetooth-adapter-state", R"({"found":false})").has_value());
  bool prevent = false;
  deliver(hooks, platform::RunEvent{platform::RunEventKind::exit, 0}, prevent);
  // Counted after the exit event was delivered, so events sent by the exit handling itself are
  // left out of the comparison.
  const auto before = shell.events.size();
  EXPECT_FALSE(app->emit("bluetooth-adapter-state", R"({"found":false})").has_value());
  EXPECT_EQ(shell.events.size(), before);
}

TEST_F(SetupTest, ShellHooksExitWithOneOnNewerData) {
  write_marker(R"({"formatVersion":1,"minimumVersion":"9.0.0"})");
  int exit_status = -1;
  auto hooks = stand_in_hooks([&](int s) { exit_status = s; });
  auto r = hooks.setup(shell);
  // The refusal is reported twice: the exit callback receives the status and the hook returns an
  // error.
  EXPECT_EQ(exit_status, 1);
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace corvane::app::core_test
