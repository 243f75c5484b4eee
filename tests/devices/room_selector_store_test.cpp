// A room display's menu fed by the real experience store: an experience created or saved with
// the editor's commands reaches a simulated tablet over the real link.
#include "device_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/scope_stand_ins.hpp"
#include "app/command_bodies.hpp"
#include "app/commands.hpp"
#include "sync/experience_commands.hpp"
#include "app/experience_store_host.hpp"
#include "devices/controller_service.hpp"
#include "devices/room_selector.hpp"
#include "experience_storage/experience_storage.hpp"
#include "shared/types_json.hpp"

namespace corvane::devices::test {
namespace {

using shared::device_service::ChangeScreen;
using shared::device_service::GetUsageState;

// The tablet reports this id as its owner. It has to equal the console's own id, because displays
// of another console get no menu.
const std::string kStoreController = "Controller-test";
const std::string kStoreTablet = "11223344";
// The room lists this id from the start, before anything is stored under it, so the menu stays
// empty until the create command has run.
constexpr const char* kStoreExperienceId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

class RoomSelectorStoreTest : public DeviceLinkTest {
 protected:
  RoomSelectorStoreTest()
      : DeviceLinkTest([](DeviceLinkServices& s) {
          // list_experiences is not replaced here, so menus are not filled from a list kept by the
          // test.
          s.for_each_room_display = for_each_room_display;
          s.read_preferences = [](app::Application&, const storage::StorageScope&)
              -> std::expected<storage::Preferences, std::string> { return storage::Preferences{}; };
        }) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-selector-store-XXXXXX";
    home = mkdtemp(tmpl);
    storage::StorageHost host = storage::default_storage_host();
    // Sends all storage under data_home to the temporary directory. The lambda holds its own copy
    // of the path and so does not depend on the fixture.
    host.data_home = [h = home]() -> std::expected<std::filesystem::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(std::move(host)));
    app->manage(std::make_shared<storage::StorageManager>());
    app->manage(std::make_shared<experience_storage::ExperienceStorage>());
    test_support::register_stand_in_scope_services(*app);
    install_end_device_service(*app);
    sync::install_experience_commands(*app);
    // Looks up the host and the manager through the app, so both must have been managed before
    // this line.
    EXPECT_TRUE(app->state<storage::StorageManager>().activate_scope(app->state<storage::StorageHost>(), "u", "Ann", "l"));
    app::AppExperienceStoreHost store_host(*app);
    EXPECT_TRUE(app->state<experience_storage::ExperienceStorage>().open(store_host));

    shared::Room room;
    room.name = "Room 1";
    room.experience_ids = {kStoreExperienceId};
    app::lock_app_state(*app)->rooms["room1"] = shared::to_named_json(room);
  }
  // The error_code overload keeps a failed removal from throwing, which would end the process from
  // inside a destructor.
  ~RoomSelectorStoreTest() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Runs the command on the runtime and blocks until it is done, so call it from the test thread.
  // An exception from the handler comes out of get(). The name must be a registered command, since
  // the lookups are dereferenced unchecked.
  platform::CommandAnswer call(std::string_view name, Json args) {
    const auto* spec = app::find_command(name);
    auto handler = app->commands().async_handler(name);
    return boost::asio::co_spawn(runtime->executor(), (*handler)(app, *spec, std::move(args)), boost::asio::use_future).get();
  }
  // Calls to other methods and screens other than a room menu are passed over, so the result is
  // the sequence of menus alone.
  static std::vector<shared::screen::Room> menus(const test_peers::SimDevice& sim) {
    std::vector<shared::screen::Room> out;
    for (auto& c : sim.calls())
      if (auto* change = std::get_if<ChangeScreen>(&c.request))
        if (auto* room = std::get_if<shared::screen::Room>(&change->screen)) out.push_back(*room);
    return out;
  }
  // The names the display's latest menu shows.
  std::vector<std::string> latest_names(const test_peers::SimDevice& sim) {
    // Empty both when no menu has arrived and when the latest lists nothing, so a test that
    // expects an empty menu must first wait for one.
    auto all = menus(sim);
    std::vector<std::string> names;
    if (!all.empty())
      for (const auto& e : all.back().experiences) names.push_back(e.name);
    return names;
  }

  std::filesystem::path home;
};

// After the first menu the test never asks for a reload: the later ones have to be set off by the
// create and save commands themselves.
TEST_F(RoomSelectorStoreTest, CreatedAndSavedExperiencesReachTheDisplaysMenu) {
  auto& sim = add_device(kStoreTablet, true);
  sim.on<GetUsageState>(test_peers::SimReply::value(
      shared::make_reply<GetUsageState>(shared::DeviceUsageState{std::nullopt, {}, kStoreController, "room1", 1})));
  ASSERT_TRUE(connect(known_device(kStoreTablet, "Tablet", sim)));
  // Being connected is not enough. Owner and room come from the usage report, and without them the
  // tablet is not yet a display of this room.
  ASSERT_TRUE(eventually([&] {
    auto r = record(kStoreTablet);
    return r && r->connection_state == app::DeviceConnectionState::Connected && r->usage_state_known;
  }));
  // Nothing stored yet: whatever menu went out lists nothing.
  for_each_room_display(*app);
  ASSERT_TRUE(eventually([&] { return !menus(sim).empty(); }));
  EXPECT_TRUE(latest_names(sim).empty());

  // A start node linked to an end node is enough to pass the startability check, which the last
  // line relies on when it expects the entry to be available.
  Json content = Json::parse(R"({"name":"Vault","start_message":"Go","initialized":false,"archived":false,)"
                             R"("viewport":{"x":0,"y":0,"zoom":1},"nodes":[{"id":"s","type":"start","data":{}},)"
                             R"({"id":"e","type":"end","data":{}}],"edges":[{"source":"s","target":"e"}],"label":null})");
  auto created = call("create_experience", Json{{"experienceId", kStoreExperienceId}, {"content", content}});
  ASSERT_EQ(created.kind, platform::CommandAnswer::Kind::json) << created.body;
  ASSERT_TRUE(eventually([&] { return latest_names(sim) == std::vector<std::string>{"Vault"}; }));

  // The save names the version it was based on, so the hash must come from the answer to the
  // create command.
  const std::string hash = Json::parse(created.body)["sync"]["content_hash"].get<std::string>();
  auto saved = call("save_experience", Json{{"experienceId", kStoreExperienceId},
                                            {"expectedContentHash", hash},
                                            {"patch", {{"name", "Vault II"}}},
                                            {"reason", "editor_exit"},
                                            {"initialized", true},
                                            {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}}});
  ASSERT_EQ(saved.kind, platform::CommandAnswer::Kind::json) << saved.body;
  // Waits for the content and not for a number of menus, because a command may cause more than one
  // push.
  ASSERT_TRUE(eventually([&] { return latest_names(sim) == std::vector<std::string>{"Vault II"}; }));
  EXPECT_TRUE(menus(sim).back().experiences[0].available);
}

}  // namespace
}  // namespace corvane::devices::test
