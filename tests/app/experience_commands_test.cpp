// The editor's store commands as the page calls them: through the gate, on a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "support/scope_stand_ins.hpp"
#include "app/app_state.hpp"
#include "sync/experience_commands.hpp"
#include "app/experience_store_host.hpp"
#include "app/frontend.hpp"
#include "app/page_events.hpp"
#include "app/scope_services.hpp"
#include "app/settings_bodies.hpp"
#include "app_core_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/identifiers.hpp"
#include "experience_storage/store_files.hpp"
#include "foundation/json.hpp"
#include "storage/support.hpp"

namespace corvane::app::core_test {
namespace {

// Runs the store commands through call() on a signed-in scope with an opened store, then compares
// the answers with the files under the scope's location, the events the shell received and the
// captured log lines. create() makes the record kA and returns its content hash, which save_args
// hands back as expectedContentHash, so a save needs a create first and the newest hash.
// window_load closes the circle: what the writing commands stored must come back in its answer.
// The later tests damage files, pass bad arguments or end the scope while a save waits.
// LargeLibraryTest repeats the load and the open with a dozen or more records.
constexpr const char* kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// The node carries "selected":true so that a load can show the key is dropped. create_many also
// relies on this text, since it replaces the first "Escape" it finds.
constexpr const char* kContent =
    R"({"name":"Escape","start_message":"Hi","initialized":true,"archived":false,)"
    R"("viewport":{"x":5,"y":6,"zoom":2},"nodes":[{"id":"s","type":"start","position":{"x":1,"y":2},"data":{},"selected":true}],)"
    R"("edges":[],"label":null})";

// Counts the reload requests, so a test can tell that a command reached its end or stopped before
// it. The counter is atomic because commands can run on other threads than the test that reads it.
class CountingDisplays final : public RoomDisplayService {
 public:
  void reload_room_displays(Application&) override { ++reloads; }
  std::atomic<int> reloads{0};
};

class ExperienceCommandsTest : public AppFixture {
 protected:
  // The scope is activated before the store is opened, and the open is asserted, so each test body
  // starts with a usable location() and an open store.
  void SetUp() override {
    app->manage<RoomDisplayService>(displays);
    setup_or_fail();
    test_support::register_stand_in_scope_services(*app);
    install_settings_commands(*app);
    sync::install_experience_commands(*app);
    activate_scope();
    AppExperienceStoreHost host(*app);
    ASSERT_TRUE(app->state<experience_storage::ExperienceStorage>().open(host));
  }
  // Dereferences the current scope without a check, so it may be called only while a scope is
  // active. A test that signs out must take its paths beforehand.
  std::filesystem::path location() {
    return app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>())->location_dir;
  }
  // value() throws when the body is not JSON, so a malformed answer fails the test at once.
  Json answer_json(const platform::CommandAnswer& a) { return parse_json(a.body).value(); }
  // Uses the fixed identifier kA, so a test that needs a second record sends create_experience
  // itself with another identifier. The returned hash is the one the first save has to present.
  std::string create() {
    auto created = call("create_experience", std::string(R"({"experienceId":")") + kA + R"(","content":)" + kContent + "}");
    EXPECT_EQ(created.kind, platform::CommandAnswer::Kind::json) << created.body;
    return answer_json(created)["sync"]["content_hash"].get<std::string>();
  }
  // The patch and the viewport go in as raw JSON text, while hash and reason are put between
  // quotes without escaping. That lets a test pass a patch of the wrong shape, such as
  // {"nodes":{}}, and still send a well-formed argument object.
  std::string save_args(const std::string& hash, const std::string& patch, const std::string& reason = "editor_exit",
                        const std::string& viewport = R"({"x":1,"y":2,"zoom":3})") {
    return std::string(R"({"experienceId":")") + kA + R"(","expectedContentHash":")" + hash + R"(","patch":)" + patch +
           R"(,"reason":")" + reason + R"(","initialized":true,"viewport":)" + viewport + "}";
  }

  // window_load's answer ends with the store's own listing of `count` records: each as its
  // store text, in the listing's order.
  void expect_load_is_listing(const platform::CommandAnswer& loaded, std::size_t count) {
    AppExperienceStoreHost host(*app);
    const auto scope = *app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>());
    auto body = [](experience_storage::OperationContext& ctx) { return experience_storage::list_experiences(ctx); };
    auto listed = experience_storage::storage_worker_operation(app->state<experience_storage::ExperienceStorage>(),
                                                               host, scope, body);
    // An ASSERT here leaves only this helper, not the calling test, so callers use it as their
    // last step.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), count);
    const std::string opening = R"("experiences":{)";
    // Searches from the end because the experiences group closes the answer, and an earlier match
    // must not be taken for it.
    const std::size_t at = loaded.body.rfind(opening);
    ASSERT_NE(at, std::string::npos);
    // The beginning is copied from the answer itself, so the final comparison judges the
    // experiences group alone. For two records a and b the text must go on as
    // "a":<text>,"b":<text>}}.
    std::string expected = loaded.body.substr(0, at + opening.size());
    bool first = true;
    for (const auto& [id, record] : *listed) {
      if (!first) expected += ',';
      first = false;
      expected += '"' + id + "\":" + experience_storage::serialize_record(record);
    }
    // One brace closes the group and one the whole answer. Comparing the full body therefore also
    // proves that nothing follows the last record.
    expected += "}}";
    EXPECT_EQ(loaded.body, expected);
  }

  // Held here as well as by the application, so the tests can read the count of the very object
  // the commands use.
  std::shared_ptr<CountingDisplays> displays = std::make_shared<CountingDisplays>();
};

TEST_F(ExperienceCommandsTest, WindowLoadAnswersEveryGroupInItsOrder) {
  // Created after SetUp, so it holds the lines of this load and none from opening the store.
  diagnostics::LogCapture log;
  auto loaded = call("window_load");
  ASSERT_EQ(loaded.kind, platform::CommandAnswer::Kind::bytes) << loaded.body;
  auto body = answer_json(loaded);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The list is not alphabetical ("rooms" stands before "rfid_tag_names"), so the check holds only
  // while Json keeps the order in which the keys were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"rooms", "rfid_tag_names", "scope_generation", "remembered_devices",
                                            "network_ready", "network_credentials", "preferences",
                                            "experience_scan_notice", "experiences"}));
  EXPECT_EQ(body["experiences"], Json::object());
  // The quarantine path is given even when nothing was set aside or skipped.
  EXPECT_EQ(body["experience_scan_notice"],
            (Json{{"set_aside", Json::array()},
                  {"skipped", Json::array()},
                  {"quarantine", (location() / "experiences-quarantine").string()}}));
  EXPECT_EQ(body["scope_generation"],
            app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>())->generation);
  // The nested generation must match the outer one, which shows that both parts of the answer
  // describe the same scope.
  EXPECT_EQ(body["remembered_devices"]["scope_generation"], body["scope_generation"]);
  auto events = log.with_event("lib.window_load");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kv()["stage"], "experiences_loaded");
  EXPECT_EQ(events[0].kv()["count"], 0);
  EXPECT_EQ(events[1].kv()["stage"], "returning");
  EXPECT_EQ(events[1].kv()["experience_count"], 0);
  // The shell is not cleared after SetUp, so a count of one also requires that SetUp announced
  // neither list.
  EXPECT_EQ(shell.events_named("devices-updated").size(), 1u);
  EXPECT_EQ(shell.events_named("bluetooth-devices-updated").size(), 1u);
}

TEST_F(ExperienceCommandsTest, WindowLoadReannouncesTheLiveStateAlsoWhenTheScopeEndsMeanwhile) {
  // Stands in for the rooms module's emitter; the second case signs out as the events go out.
  auto emitter = std::make_shared<RoomAssignmentStateEmitter>();
  ASSERT_TRUE(app->manage(emitter));
  struct Case {
    const char* name;
    bool sign_out;
  };
  // The sign-out case has to be last: nothing activates a scope again afterwards, so a further
  // case would start signed out.
  for (const Case c : {Case{"scope kept", false}, Case{"scope ended after the events", true}}) {
    {
      // The block ends the lock before the command runs, because the command's events are recorded
      // in the same list.
      std::lock_guard lock(shell.m);
      shell.events.clear();
    }
    // sign_out is copied because the lambda stays in the emitter after this round, when c no
    // longer exists.
    emitter->emit = [&, sign_out = c.sign_out](Application& a) {
      (void)a.emit("room-assignment-state-updated", "[]");
      // The emitter runs twice per load, so the scope already ends at the first room-assignment
      // event. The remaining events must go out all the same, and only the answer turns into
      // stale_scope.
      if (sign_out) a.state<storage::StorageManager>().clear_scope();
    };
    // The state lock is a temporary that ends with this statement, so it is not held while the
    // command runs.
    const auto version_before = lock_app_state(*app)->devices_snapshot_version;
    auto loaded = call("window_load");
    if (c.sign_out) {
      EXPECT_EQ(loaded.body, "\"stale_scope\"") << c.name;
    } else {
      EXPECT_EQ(loaded.kind, platform::CommandAnswer::Kind::bytes) << c.name << ": " << loaded.body;
    }
    std::vector<std::string> names;
    {
      std::lock_guard lock(shell.m);
      for (auto& [name, payload] : shell.events) names.push_back(name);
    }
    // Publishing the device list brings a room-assignment state of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"devices-updated", "room-assignment-state-updated",
                                               "bluetooth-devices-updated", "room-assignment-state-updated"}))
        << c.name;
    // One load raises the version by exactly one, in both cases.
    EXPECT_EQ(lock_app_state(*app)->devices_snapshot_version, version_before + 1) << c.name;
  }
}

TEST_F(ExperienceCommandsTest, CreateSaveAndViewReachTheNextLoad) {
  diagnostics::LogCapture log;
  const std::string h0 = create();
  // The count is 1 after the create and 2 after the save, so each of the two asks for exactly one
  // reload.
  EXPECT_EQ(displays->reloads.load(), 1);
  EXPECT_EQ(log.with_event("command.create_experience.finished").size(), 1u);
  auto statuses = shell.events_named("experience-local-status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(parse_json(statuses[0].second).value(),
            parse_json(std::string(R"({"experience_id":")") + kA +
                       R"(","state":"checkpoint_waiting","pending_revision_count":1,"quarantined_count":0,"backup_pending":false})")
                .value());

  // labelChanged accompanies the label in the patch; the load further down must return both the
  // new name and "L".
  auto saved = call("save_experience", save_args(h0, R"({"name":"Renamed","labelChanged":true,"label":"L"})"));
  ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
  auto summary = answer_json(saved);
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"experience_id", "local", "sync"}));
  const std::string h1 = summary["sync"]["content_hash"].get<std::string>();
  // A changed name gives a new hash, which makes h0 stale for the next save.
  EXPECT_NE(h1, h0);
  EXPECT_EQ(displays->reloads.load(), 2);
  EXPECT_EQ(log.with_event("command.save_experience.finished").size(), 1u);
  auto save_events = log.with_event("lib.save_experience");
  ASSERT_EQ(save_events.size(), 2u);
  EXPECT_EQ(save_events[0].kv()["stage"], "started");
  EXPECT_EQ(save_events[1].kv()["stage"], "returning");
  EXPECT_EQ(save_events[1].kv()["experience_id"], kA);
  EXPECT_FALSE(save_events[1].kv()["operation_id"].is_null());

  // The stale hash is refused and writes nothing.
  auto stale = call("save_experience", save_args(h0, "{}"));
  EXPECT_EQ(stale.body, "\"local_version_changed\"");
  EXPECT_EQ(log.with_event("command.save_experience.failed").size(), 1u);

  // Sends whole numbers and an unknown key inside the viewport. The file must hold 9.0, 8.0 and
  // 1.0 and no "extra", so the text is written from the values read and not copied from the
  // arguments.
  auto view = call("save_experience_view", std::string(R"({"experienceId":")") + kA +
                                                R"(","initialized":false,"viewport":{"x":9,"y":8,"zoom":1,"extra":0}})");
  EXPECT_EQ(view.kind, platform::CommandAnswer::Kind::json) << view.body;
  EXPECT_EQ(view.body, "null");
  auto view_text = storage::testing::read_text(location() / "experiences" / kA / "view.json");
  EXPECT_EQ(view_text, R"({"format_version":1,"initialized":false,"viewport":{"x":9.0,"y":8.0,"zoom":1.0}})");

  auto loaded = answer_json(call("window_load"));
  auto& record = loaded["experiences"][kA];
  EXPECT_EQ(record["content"]["name"], "Renamed");
  EXPECT_EQ(record["content"]["label"], "L");
  // The save sent x 1 and the later view save x 9, so the load takes the viewport from the newest
  // view.
  EXPECT_EQ(record["content"]["viewport"]["x"], 9.0);
  EXPECT_EQ(record["content"]["nodes"][0].count("selected"), 0u);
  // Still h1 although the view was saved after it: a new viewport or initialized flag does not
  // change the content hash, so an editor holding h1 can go on saving.
  EXPECT_EQ(record["sync"]["content_hash"], h1);
}

// Every record goes into the answer as its presented store text, whether its arrays were read
// from the file's text or, for a file written by hand, through the tree.
TEST_F(ExperienceCommandsTest, WindowLoadAnswersEachRecordAsItsStoreText) {
  create();
  constexpr const char* kSpaced = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  auto made = call("create_experience", std::string(R"({"experienceId":")") + kSpaced + R"(","content":)" + kContent + "}");
  ASSERT_EQ(made.kind, platform::CommandAnswer::Kind::json) << made.body;
  const auto spaced = location() / "experiences" / kSpaced / "current.json";
  // Same values, different spacing: this file no longer has the store's own text, while the record
  // of kA still does. Both must appear in the answer in the store's form.
  storage::testing::write_text(spaced, dump_pretty(parse_json(storage::testing::read_text(spaced)).value()));

  auto loaded = call("window_load");
  ASSERT_EQ(loaded.kind, platform::CommandAnswer::Kind::bytes) << loaded.body;
  expect_load_is_listing(loaded, 2u);
}

// A library large enough for the host's threads to share the work: every record lands whole,
// in the listing's order, whether its arrays' texts came from the file or were written again.
class LargeLibraryTest : public ExperienceCommandsTest {
 protected:
  // Gives each record its own name and length, so a text that lands in the wrong place or is cut
  // short shows up. For i = 12 the name is "Escape 12" followed by 444 x's. The identifiers are
  // random, so the returned vector is in order of creation, not of the listing.
  std::vector<std::string> create_many(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(experience_storage::new_uuid_v4());
      std::string content = kContent;
      content.replace(content.find("Escape"), 6, "Escape " + std::to_string(i) + std::string(i * 37, 'x'));
      auto made = call("create_experience", R"({"experienceId":")" + ids.back() + R"(","content":)" + content + "}");
      EXPECT_EQ(made.kind, platform::CommandAnswer::Kind::json) << made.body;
    }
    return ids;
  }
  std::filesystem::path folder(const std::string& id) { return location() / "experiences" / id; }
};

TEST_F(LargeLibraryTest, WindowLoadSplicesEveryRecordWhole) {
  const auto ids = create_many(13);
  // Two records among the thirteen are rewritten with other spacing, so both ways of getting a
  // record's text are mixed within one answer.
  for (std::size_t i : {2u, 9u}) {
    const auto current = folder(ids[i]) / "current.json";
    storage::testing::write_text(current, dump_pretty(parse_json(storage::testing::read_text(current)).value()));
  }
  auto loaded = call("window_load");
  ASSERT_EQ(loaded.kind, platform::CommandAnswer::Kind::bytes) << loaded.body;
  expect_load_is_listing(loaded, ids.size());
}

// The open's experiences are spread over the host's threads: each is repaired and announced
// once, and one that fails fails the open with its own error.
TEST_F(LargeLibraryTest, OpenCheckpointsAndAnnouncesEachExperienceOnce) {
  const auto ids = create_many(12);
  // Removes the revisions the creates left behind. The open then finds records without any
  // revision and has to write one for each, which the count of 1 below confirms.
  for (const auto& id : ids)
    for (const auto& f : std::filesystem::directory_iterator(folder(id) / "pending")) std::filesystem::remove(f.path());
  {
    // Drops the statuses announced by the creates; otherwise each experience would be counted more
    // than once.
    std::lock_guard l(shell.m);
    shell.events.clear();
  }
  AppExperienceStoreHost host(*app);
  auto& storage = app->state<experience_storage::ExperienceStorage>();
  ASSERT_TRUE(storage.open(host));
  std::map<std::string, int> announced;
  for (const auto& [name, payload] : shell.events_named(page_events::kExperienceLocalStatus)) {
    const Json status = parse_json(payload).value();
    ++announced[status["experience_id"].get<std::string>()];
    EXPECT_EQ(status["pending_revision_count"], 1) << payload;
    EXPECT_EQ(status["backup_pending"], false) << payload;
  }
  // Checked before the lookups below, because announced[id] would insert a missing identifier with
  // 0. Equal sizes and a count of one for each identifier leave no room for strangers or repeats.
  ASSERT_EQ(announced.size(), ids.size());
  for (const auto& id : ids) {
    EXPECT_EQ(announced[id], 1) << id;
    std::size_t revisions = 0;
    // Adds one for each .json file, so other files in the folder do not count as revisions.
    for (const auto& f : std::filesystem::directory_iterator(folder(id) / "pending")) revisions += f.path().extension() == ".json";
    EXPECT_EQ(revisions, 1u) << id;
  }

  // Puts a plain file where the pending folder belongs, so this one experience cannot be opened
  // while the others can. The error has to contain this path, which shows that the failure kept
  // its origin.
  const auto blocked = folder(ids[6]) / "pending";
  std::filesystem::remove_all(blocked);
  storage::testing::write_text(blocked, "not a folder");
  auto failed = storage.open(host);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(blocked.string()), std::string::npos) << failed.error();
}

TEST_F(ExperienceCommandsTest, BadArgumentsStopBeforeTheBody) {
  const std::string h0 = create();
  // Starts after create(), whose own "started" line would otherwise break the last check on
  // create_experience.
  diagnostics::LogCapture log;
  // in_error lists fragments that must each occur in the error text; their order and the wording
  // around them are left open.
  struct Case {
    std::string name;
    std::string command;
    std::string args;
    std::vector<std::string> in_error;
  };
  // The first row also expects the permitted patch keys in the error, and the "timed_view" row the
  // accepted reasons. In the last row "x" is no UUID either, yet the error must name the content:
  // arguments are read before the identifier is checked.
  const std::vector<Case> cases = {
      {"unknown patch key", "save_experience", save_args(h0, R"({"title":"x"})"),
       {"patch", "title", "name", "startMessage", "archived", "nodes", "edges", "labelChanged", "label"}},
      {"labelChanged null", "save_experience", save_args(h0, R"({"labelChanged":null})"), {"patch"}},
      {"nodes not a list", "save_experience", save_args(h0, R"({"nodes":{}})"), {"patch"}},
      {"front-end-only reason", "save_experience", save_args(h0, "{}", "timed_view"),
       {"reason", "timed_view", "timed_meaningful", "editor_exit", "archive", "restore"}},
      {"viewport without zoom", "save_experience_view",
       std::string(R"({"experienceId":")") + kA + R"(","initialized":true,"viewport":{"x":1,"y":2}})", {"viewport", "zoom"}},
      {"content without name", "create_experience", R"({"experienceId":"x","content":{}})", {"content"}},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, platform::CommandAnswer::Kind::error) << c.name;
    for (const auto& part : c.in_error) EXPECT_NE(answer.body.find(part), std::string::npos) << c.name << ": " << answer.body;
  }
  // The missing "started" lines show that the calls were refused while reading their arguments,
  // before the command itself began.
  EXPECT_TRUE(log.with_event("command.save_experience.started").empty());
  EXPECT_TRUE(log.with_event("command.create_experience.started").empty());

  // Identifiers joined into paths must be UUIDs.
  EXPECT_EQ(call("create_experience", std::string(R"({"experienceId":"../x","content":)") + kContent + "}").body,
            "\"invalid_uuid:../x\"");
  // "experiences/../x" would resolve to this path, so its absence shows that the identifier was
  // refused before anything was created.
  EXPECT_FALSE(std::filesystem::exists(location() / "x"));
}

// One damaged record must not hide the others: its folder is set aside and the load goes on.
TEST_F(ExperienceCommandsTest, ADamagedRecordIsSetAsideAndTheLoadGoesOn) {
  create();
  constexpr const char* kOther = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  auto other = call("create_experience", std::string(R"({"experienceId":")") + kOther + R"(","content":)" + kContent + "}");
  ASSERT_EQ(other.kind, platform::CommandAnswer::Kind::json) << other.body;
  // A single opening brace is unfinished JSON, so this record cannot be parsed while the other
  // stays intact.
  storage::testing::write_text(location() / "experiences" / kA / "current.json", "{");
  auto loaded = call("window_load");
  ASSERT_NE(loaded.kind, platform::CommandAnswer::Kind::error) << loaded.body;
  const Json answer = answer_json(loaded);
  const Json& experiences = answer["experiences"];
  EXPECT_EQ(experiences.size(), 1u);
  EXPECT_TRUE(experiences.contains(kOther));
  // Set aside means moved out of the experiences folder, so the next load does not meet the
  // damaged record again.
  EXPECT_FALSE(std::filesystem::exists(location() / "experiences" / kA));
  EXPECT_TRUE(std::filesystem::exists(location() / "experiences-quarantine"));
}

TEST_F(ExperienceCommandsTest, SignOutWhileASaveWaitsAnswersStaleScope) {
  const std::string h0 = create();
  // Path and text are taken now, because location() needs the scope that is cleared below.
  const auto current = location() / "experiences" / kA / "current.json";
  const std::string before = storage::testing::read_text(current);
  // Holding the store's gate makes the save stop at a known point, after it was accepted but
  // before it can write.
  auto held = app->state<experience_storage::ExperienceStorage>().worker_gate().try_acquire();
  ASSERT_TRUE(held);
  // Shared with the callback, so the promise still exists if the test returns early and the answer
  // comes later.
  auto promise = std::make_shared<std::promise<platform::CommandAnswer>>();
  auto future = promise->get_future();
  // Bypasses call(), which waits for the answer; with the gate held here that answer could not
  // arrive.
  sign_in_gate(*app, platform::CommandCall{"save_experience", save_args(h0, R"({"name":"Lost"})")},
               [promise](platform::CommandAnswer a) { promise->set_value(std::move(a)); });
  auto& gate = app->state<experience_storage::ExperienceStorage>().worker_gate();
  // Signing out before the save has reached the gate would test a different moment, so the test
  // waits until it is queued.
  ASSERT_TRUE(wait_for_state([&] { return gate.waiter_count() != 0; }));
  ASSERT_EQ(gate.waiter_count(), 1u);
  const int reloads = displays->reloads.load();
  app->state<storage::StorageManager>().clear_scope();
  // Released only after the scope is gone. The save then gets its turn in an ended scope and must
  // neither write the file nor ask for a reload.
  held.reset();
  // The limit turns an answer that never comes into a failure instead of a hanging test.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get().body, "\"stale_scope\"");
  EXPECT_EQ(storage::testing::read_text(current), before);
  EXPECT_EQ(displays->reloads.load(), reloads);
}

}  // namespace
}  // namespace corvane::app::core_test
