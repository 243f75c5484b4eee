// The command table, the sign-in gate and the wrappers' argument and answer handling.
#include <set>

#include "app/command_bodies.hpp"
#include "app_core_support.hpp"
#include "diagnostics/log_capture.hpp"

namespace corvane::app::core_test {
namespace {

using Kind = platform::CommandAnswer::Kind;

// The totals are exact, so adding, dropping or reclassifying a command means changing them here
// too. A second row with the same name makes `insert` return false, and the message then names it.
TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 97u);
  std::set<std::string_view> names;
  std::size_t sync = 0, gated = 0, binary = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Each bool adds 0 or 1, so one pass gives all three totals. Of the 97 rows, 9 are sync, which
    // leaves 88 that are not, and 82 are gated, which leaves 15 that `is_ungated` lets through.
    sync += c.runs == CommandRuns::sync;
    gated += !is_ungated(c.name);
    binary += c.binary;
    // This compares addresses, not contents: `find_command` has to return the very row that
    // `command_table` exposes, so both must look at the same storage.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(sync, 9u);  // start_workflow awaits its power-off, so it runs as a task
  EXPECT_EQ(find_command("start_workflow")->runs, CommandRuns::async);
  EXPECT_EQ(gated, 82u);
  EXPECT_EQ(binary, 7u);
  // The total of 7 above and these seven distinct names together pin the set: no other row can be
  // binary.
  for (auto name : {"get_settings", "window_load", "load_local_experience", "get_experience_revision",
                    "open_cloud_experience", "restore_experience_revision", "use_cloud_experience"})
    EXPECT_TRUE(find_command(name)->binary) << name;
}

// The keys are compared as ordered lists, since a body's parameters are matched to its row's keys
// by position. Swapping two keys in a row would hand a body the wrong values even though every
// name was still present.
TEST(CommandTable, ArgumentKeysAreTheCamelCaseNames) {
  struct Row {
    const char* name;
    std::vector<std::string_view> keys;
    CommandRuns runs;
  };
  const Row rows[] = {
      {"get_controller_id", {}, CommandRuns::sync},
      {"record_frontend_log", {"record"}, CommandRuns::sync},
      {"auth_login", {"email", "password", "staySignedIn"}, CommandRuns::async},
      {"stop_workflow", {"expectedRunId", "expectedExperienceId"}, CommandRuns::sync},
      {"set_device_touch_sensor_point_calibration",
       {"deviceId", "sensorId", "pointIndex", "kind", "reading", "expectedTopologyVersion"},
       CommandRuns::async},
      {"save_experience",
       {"experienceId", "expectedContentHash", "patch", "reason", "initialized", "viewport"},
       CommandRuns::async},
      {"update_camera_object_rule_feedback", {"consumerId", "rules", "minimumConfidence", "rulesVersion"},
       CommandRuns::sync},
      {"list_accounts", {"offset", "limit"}, CommandRuns::async},
  };
  for (const auto& r : rows) {
    const CommandSpec* spec = find_command(r.name);
    // A missing name ends the test here, before the null pointer is dereferenced below.
    ASSERT_NE(spec, nullptr) << r.name;
    EXPECT_EQ(std::vector<std::string_view>(spec->args.begin(), spec->args.end()), r.keys) << r.name;
    EXPECT_EQ(spec->runs, r.runs) << r.name;
  }
}

// A row marks the keys its body reads as optional; set-up names every key the two disagree on.
TEST(CommandTable, ABodyThatReadsAKeyOtherwiseThanItsRowIsNamed) {
  const CommandSpec* history = find_command("get_experience_history");
  EXPECT_EQ(std::vector<std::string_view>(history->args.begin(), history->args.end()),
            (std::vector<std::string_view>{"experienceId", "cursor", "lineageId"}));
  // The index is the key's position in `args`: 0 is `experienceId`, 1 is `cursor` and 2 is
  // `lineageId`.
  EXPECT_FALSE(history->may_be_absent(0));
  EXPECT_TRUE(history->may_be_absent(1));
  EXPECT_TRUE(history->may_be_absent(2));

  using O = std::optional<std::string>;
  // The generic parameter list lets one body serve four signatures. None of these bodies is run;
  // what counts is the type list given to `async_command`, where `std::optional` marks a key the
  // body lets be absent.
  const auto none = [](auto...) -> Task<Json> { co_return Json(nullptr); };
  CommandBodies bodies;
  // Position 1 is a plain string here while the row lets `cursor` be absent, so that key is
  // reported. Position 2 is optional on both sides and stays out of the list.
  bodies.install_async("get_experience_history", async_command<std::string, std::string, O>(none));
  bodies.install_async("auth_login", async_command<std::string, O, bool>(none));
  // This signature agrees with its row, so it adds no line to the expected list.
  bodies.install_async("auth_select_account", async_command<std::string, O>(none));
  bodies.install_async("forget_device", async_command<O>(none));
  // The lines come out ordered by command name, although `get_experience_history` was installed
  // first. The two wordings tell which side is stricter: a row that requires what its body can do
  // without, or a row that permits what its body needs.
  EXPECT_EQ(bodies.mismatches(), (std::vector<std::string>{
                                     "command `auth_login`: its row requires `password`, its body lets it be absent",
                                     "command `forget_device`: its row requires `deviceId`, its body lets it be absent",
                                     "command `get_experience_history`: its row lets `cursor` be absent, its body requires it",
                                 }));
}

// A name is let through if it begins with exactly `auth_` or equals one of the named commands. The
// prefix test does not ask whether the command exists, so `auth_unknown` passes, while `auth`
// without the underscore, a trailing space or the empty name stays gated.
TEST(CommandTable, UngatedNamesAreCaseSensitive) {
  const std::pair<const char*, bool> rows[] = {
      {"auth_login", true},        {"auth_", true},
      {"auth_unknown", true},      {"Auth_login", false},
      {"AUTH_LOGIN", false},       {"auth", false},
      {"record_frontend_log", true}, {"get_controller_id", true},
      {"get_controller_data_dir", true}, {"get_controller_id ", false},
      {"forget_device", false},    {"", false},
  };
  for (auto [name, ungated] : rows) EXPECT_EQ(is_ungated(name), ungated) << name;
}

// Gives `forget_device` a real body that echoes its argument and counts its runs, so a test can
// show that a refused call did not reach the body and not merely that it answered an error. The
// counter is atomic because an async body need not run on the test's thread.
class GateTest : public AppFixture {
 protected:
  void SetUp() override {
    setup_or_fail();
    app->commands().install_async("forget_device",
                                  async_command<std::string>([this](std::shared_ptr<Application>, std::string id) -> Task<Json> {
                                    ++forget_calls;
                                    co_return Json(id);
                                  }));
  }
  std::atomic<int> forget_calls{0};
};

// Pins the order of checks for a signed-out caller: the gate comes first, then the lookup of the
// name, then the arguments. That is why a good call, a missing key, a wrong type and broken JSON
// all get the same answer, and why an unknown gated name does too.
TEST_F(GateTest, WithoutScope) {
  struct Row {
    const char* name;
    const char* args;
    Kind kind;
    const char* body;  // empty: not checked
  };
  const Row rows[] = {
      // Gated names are refused before their arguments are looked at.
      {"forget_device", R"({"deviceId":"AABBCCDDEEFF"})", Kind::error, R"("authentication_required")"},
      {"forget_device", "{}", Kind::error, R"("authentication_required")"},
      {"forget_device", R"({"deviceId":5})", Kind::error, R"("authentication_required")"},
      {"forget_device", "not json", Kind::error, R"("authentication_required")"},
      // Unknown names: "auth_" ones pass the gate and are not found, the rest are gated.
      {"auth_does_not_exist", "{}", Kind::not_found, ""},
      {"does_not_exist", "{}", Kind::error, R"("authentication_required")"},
      {"Auth_login", "{}", Kind::error, R"("authentication_required")"},
      // The three named commands work signed out.
      {"get_controller_id", "{}", Kind::json, R"("Controller-0123456789ab")"},
  };
  for (const auto& r : rows) {
    auto a = call(r.name, r.args);
    EXPECT_EQ(a.kind, r.kind) << r.name << " " << r.args << " -> " << a.body;
    if (*r.body) { EXPECT_EQ(a.body, r.body) << r.name; }
  }
  // Four rows call `forget_device`, and none of them may have reached its body.
  EXPECT_EQ(forget_calls, 0);
}

// With a scope active the same unknown names get past the gate and fail at the lookup, so they
// change from `authentication_required` to not found. The rows also fix two leniencies in the
// arguments: an unknown top-level key is ignored, and an empty argument text is accepted by a
// command that takes no keys.
TEST_F(GateTest, WithScope) {
  activate_scope();
  struct Row {
    const char* name;
    const char* args;
    Kind kind;
    const char* body;
  };
  const Row rows[] = {
      {"forget_device", R"({"deviceId":"AABBCCDDEEFF"})", Kind::json, R"("AABBCCDDEEFF")"},
      {"forget_device", R"({"deviceId":"A","extra":1})", Kind::json, R"("A")"},
      {"does_not_exist", "{}", Kind::not_found, ""},
      {"Auth_login", "{}", Kind::not_found, ""},
      {"get_controller_id", "", Kind::json, R"("Controller-0123456789ab")"},
      // A gated command whose owner is not built yet says so.
      {"has_room", R"({"roomId":"r"})", Kind::error, R"("not_implemented: has_room")"},
      {"get_settings", "{}", Kind::error, R"("not_implemented: get_settings")"},
  };
  for (const auto& r : rows) {
    auto a = call(r.name, r.args);
    EXPECT_EQ(a.kind, r.kind) << r.name << " " << r.args << " -> " << a.body;
    if (*r.body) { EXPECT_EQ(a.body, r.body) << r.name; }
  }
  // Two rows name `forget_device` with usable arguments, so its body ran exactly twice.
  EXPECT_EQ(forget_calls, 2);
}

// The scope is activated before the poisoning, so the refusal comes from the lock's state and not
// from a missing sign-in. A gate that cannot read the scope refuses, while ungated commands still
// answer.
TEST_F(GateTest, PoisonedScopeLockCountsAsNoScope) {
  activate_scope();
  app->state<storage::StorageManager>().poison_for_test();
  EXPECT_EQ(call("forget_device", R"({"deviceId":"x"})").body, R"("authentication_required")");
  EXPECT_EQ(call("get_controller_id").kind, Kind::json);
  EXPECT_EQ(call("auth_initialize").kind, Kind::json);
  EXPECT_EQ(forget_calls, 0);
}

// The error texts are compared whole, so their wording is part of the contract. A missing key, a
// null and a wrong type each read differently. `[1]` is valid JSON but has no keys, so it reports
// the key as missing. A repeated key is refused even inside `x`, which would otherwise be ignored
// as an unknown key.
TEST_F(GateTest, BadArgumentsNameKeyAndCommandAndSkipTheBody) {
  activate_scope();
  struct Row {
    const char* args;
    const char* error;
  };
  const Row rows[] = {
      {"{}", "invalid args `deviceId` for command `forget_device`: command forget_device missing required key deviceId"},
      {R"({"deviceId":null})", "invalid args `deviceId` for command `forget_device`: invalid type: null, expected a string"},
      {R"({"deviceId":5})", "invalid args `deviceId` for command `forget_device`: invalid type: integer `5`, expected a string"},
      {"[1]", "invalid args `deviceId` for command `forget_device`: command forget_device missing required key deviceId"},
      // A key given twice is refused, at the top and inside a value.
      {R"({"deviceId":"a","deviceId":"b"})", "invalid args `deviceId` for command `forget_device`: duplicate field `deviceId`"},
      {R"({"deviceId":"a","x":{"k":1,"k":2}})", "invalid args `deviceId` for command `forget_device`: duplicate field `k`"},
  };
  for (const auto& r : rows) {
    auto a = call("forget_device", r.args);
    EXPECT_EQ(a.kind, Kind::error) << r.args;
    // An error body is itself a JSON string, so the expected text is dumped to get the same quotes
    // and escapes.
    EXPECT_EQ(a.body, Json(r.error).dump()) << r.args;
  }
  EXPECT_EQ(call("forget_device", "{oops").kind, Kind::error);
  // Neither the six rows nor the malformed text above may have run the body.
  EXPECT_EQ(forget_calls, 0);
}

// A `std::optional` parameter turns both an absent key and an explicit null into `nullopt`, so the
// body cannot tell them apart. Being optional does not loosen the type: `true` is still refused,
// with the key and command named.
TEST_F(GateTest, OptionalArgumentsMayBeAbsentOrNull) {
  activate_scope();
  app->commands().install_async(
      "get_room_by_device",
      async_command<std::optional<std::string>>([](std::shared_ptr<Application>, std::optional<std::string> id) -> Task<Json> {
        co_return id ? Json(*id) : Json("none");
      }));
  EXPECT_EQ(call("get_room_by_device", "{}").body, R"("none")");
  EXPECT_EQ(call("get_room_by_device", R"({"deviceId":null})").body, R"("none")");
  EXPECT_EQ(call("get_room_by_device", R"({"deviceId":"d"})").body, R"("d")");
  auto bad = call("get_room_by_device", R"({"deviceId":true})");
  EXPECT_EQ(bad.kind, Kind::error);
  EXPECT_NE(bad.body.find("`deviceId` for command `get_room_by_device`"), std::string::npos) << bad.body;
}

// Each body returns a different type to show how the wrapper turns it into an answer: `void`
// becomes JSON null, `BinaryBody` is passed on unchanged as bytes, and the error side of
// `std::expected` becomes an error holding the string in JSON form.
TEST_F(GateTest, AnswersNullBytesAndErrorValues) {
  activate_scope();
  app->commands().install_async("room_device_map_size", async_command<>([](std::shared_ptr<Application>) -> Task<void> { co_return; }));
  app->commands().install_async("get_settings", async_command<>([](std::shared_ptr<Application>) -> Task<BinaryBody> {
                                  co_return BinaryBody{R"({"scope_generation":1})"};
                                }));
  app->commands().install_async("has_room", async_command<std::string>([](std::shared_ptr<Application>, std::string) -> Task<std::expected<bool, std::string>> {
                                  co_return std::unexpected("room_missing");
                                }));
  app->commands().install_async("delete_room", async_command<std::string>([](std::shared_ptr<Application>,
                                                                             std::string) -> Task<void> { co_return; }));
  app->commands().install_async("get_current_network", async_command<>([](std::shared_ptr<Application>) -> Task<Json> {
                                  throw std::runtime_error("boom");
                                  // This is not reached, but it makes the lambda a coroutine.
                                  // Without it the throw would happen while the task was being
                                  // created, not while it ran.
                                  co_return Json();
                                }));

  auto none = call("room_device_map_size");
  EXPECT_EQ(none.kind, Kind::json);
  EXPECT_EQ(none.body, "null");
  auto bytes = call("get_settings");
  EXPECT_EQ(bytes.kind, Kind::bytes);
  EXPECT_EQ(bytes.body, R"({"scope_generation":1})");
  auto err = call("has_room", R"({"roomId":"r"})");
  EXPECT_EQ(err.kind, Kind::error);
  EXPECT_EQ(err.body, R"("room_missing")");
  EXPECT_EQ(call("delete_room", R"({"uuid":"u"})").body, "null");
  // An exception escaping a body still answers once, as an error.
  auto thrown = call("get_current_network");
  // The exact text is left open; the exception's message must appear somewhere in it.
  EXPECT_EQ(thrown.kind, Kind::error);
  EXPECT_NE(thrown.body.find("boom"), std::string::npos);
}

// A scope is activated and cleared between the two calls, which shows that the id does not depend
// on who is signed in. The length of 23 is 11 characters for `Controller-` plus 12 more, as in
// `0123456789ab`.
TEST_F(GateTest, ControllerIdIsStable) {
  auto first = call("get_controller_id");
  activate_scope();
  app->state<storage::StorageManager>().clear_scope();
  auto second = call("get_controller_id");
  EXPECT_EQ(first.body, second.body);
  auto id = Json::parse(first.body).get<std::string>();
  EXPECT_TRUE(id.starts_with("Controller-"));
  EXPECT_EQ(id.size(), 23u);
}

TEST_F(GateTest, ControllerDataDir) {
  auto a = call("get_controller_data_dir");
  EXPECT_EQ(a.kind, Kind::json);
  // The path travels as a JSON string, so it is parsed first to undo any escaping before it is
  // compared.
  EXPECT_EQ(Json::parse(a.body).get<std::string>(), data_dir().string());
}

TEST_F(GateTest, ControllerDataDirResolutionFailure) {
  // A fresh application whose data folder cannot be resolved.
  auto other = std::make_shared<Application>(runtime, clock, AppSettings{}, &shell);
  storage::StorageHost host;
  // The resolver is replaced by one that fails, and its message `no home` must come back at the
  // end of the command's error.
  host.data_home = []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected("no home"); };
  other->manage(std::make_shared<storage::StorageHost>(host));
  other->manage(std::make_shared<storage::StorageManager>());
  install_core_commands(*other);
  // The gate answers through a callback, so the promise lets the test wait for the answer
  // whichever thread delivers it. A second answer would make `set_value` throw.
  std::promise<platform::CommandAnswer> p;
  // The gate is called directly because this test needs `other` and not the fixture's application.
  // No scope is activated on it, which works because the command is ungated.
  sign_in_gate(*other, {"get_controller_data_dir", "{}"}, [&](platform::CommandAnswer a) { p.set_value(a); });
  auto a = p.get_future().get();
  EXPECT_EQ(a.kind, Kind::error);
  EXPECT_EQ(a.body, R"("Failed to resolve application data directory: no home")");
}

TEST_F(GateTest, RecordFrontendLog) {
  // The capture has to exist before the call, or the record would be written without being seen.
  diagnostics::LogCapture capture;
  auto ok = call("record_frontend_log",
                 R"({"record":{"level":"info","event":"frontend.page_opened","text":"opened","fields":{"page":"/rooms"}}})");
  EXPECT_EQ(ok.kind, Kind::json) << ok.body;
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(capture.with_event("frontend.page_opened").size(), 1u);

  // The record has the right shape but an event name that is not accepted, so the refusal is a
  // plain code and not an `invalid args` text.
  auto bad_event = call("record_frontend_log", R"({"record":{"level":"info","event":"page","text":"t"}})");
  EXPECT_EQ(bad_event.kind, Kind::error);
  EXPECT_EQ(bad_event.body, R"("invalid_log_record")");

  // Unknown keys are refused inside `record`, unlike unknown top-level arguments, and the failure
  // is reported as a bad argument.
  auto unknown_key = call("record_frontend_log", R"({"record":{"level":"info","event":"frontend.x_y","text":"t","extra":1}})");
  EXPECT_EQ(unknown_key.kind, Kind::error);
  EXPECT_NE(unknown_key.body.find("invalid args `record` for command `record_frontend_log`"), std::string::npos)
      << unknown_key.body;
}

TEST_F(GateTest, AuthInitializeShowsTheWindowAndAnswersSignedOut) {
  shell.window_exists = false;  // a failure to show is dropped
  auto a = call("auth_initialize");
  EXPECT_EQ(a.kind, Kind::json);
  EXPECT_EQ(shell.shown, 1);
  auto snapshot = Json::parse(a.body);
  EXPECT_EQ(snapshot["phase"], "signed_out");
  EXPECT_TRUE(snapshot["user"].is_null());
  // The whole text is compared, which also fixes the order of the keys and the fact that empty
  // fields are sent as null and not left out.
  EXPECT_EQ(a.body,
            R"({"revision":0,"generation":0,"transition_reason":null,"phase":"signed_out","accounts":[],"user":null,)"
            R"("mode":null,"offline_valid_until":null,"reconnect_requires_password":false})");
}

TEST_F(GateTest, RunningExperiencesListsOnlyRunningRuns) {
  activate_scope();
  EXPECT_EQ(call("get_running_experiences").body, "[]");
  {
    // The guard lives in its own block so that AppState is released before the next command reads
    // the same map.
    auto state = lock_app_state(*app);
    state->workflow_runtimes["b"] = {"b", "r1", WorkflowRuntimeState::preparing, "", Json::array()};
    state->workflow_runtimes["c"] = {"c", "r2", WorkflowRuntimeState::stopping, "", Json::array()};
  }
  EXPECT_EQ(call("get_running_experiences").body, "[]");
  {
    auto state = lock_app_state(*app);
    state->workflow_runtimes["z"] = {"z", "r3", WorkflowRuntimeState::running, "", Json::array()};
    state->workflow_runtimes["a"] = {"a", "r4", WorkflowRuntimeState::running, "", Json::array()};
  }
  // All four runs are still in the map, but `b` is preparing and `c` is stopping, so they are left
  // out. The ids come back sorted, although `z` was added before `a`.
  EXPECT_EQ(call("get_running_experiences").body, R"(["a","z"])");
}

TEST_F(GateTest, EveryTableCommandAnswersSomething) {
  activate_scope();
  // No command may be silent: each answers once, whether built or not.
  for (const auto& spec : command_table()) {
    // Empty arguments are enough here: a command may answer a value, a missing key or
    // `not_implemented`. Only not found fails, since it would mean the table lists a name that the
    // dispatcher does not know.
    auto a = call(std::string(spec.name), "{}");
    EXPECT_NE(a.kind, Kind::not_found) << spec.name;
  }
}

}  // namespace
}  // namespace corvane::app::core_test
