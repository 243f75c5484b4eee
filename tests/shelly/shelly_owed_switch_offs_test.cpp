// Switch-offs owed to plugs that could not be reached: who owes them, who forgets them, the
// file they are kept in, and the session that delivers them.
#include <filesystem>

#include "foundation/atomic_file.hpp"
#include "shelly/shelly_owed_switch_offs.hpp"
#include "shelly/shelly_power_off.hpp"
#include "shelly_test_support.hpp"

namespace corvane::devices::test {
using namespace corvane::shelly;
namespace {

namespace fs = std::filesystem;
using Owed = std::map<std::string, std::string>;

TEST(OwedSwitchOffsFile, WrittenAndReadBack) {
  const Owed owed{{"0000000000AA", "workflow_stop"}, {"3C6105C0FFEE", "authentication_scope_change"}};
  EXPECT_EQ(parse_owed_switch_offs(serialize_owed_switch_offs(owed)).value(), owed);
  EXPECT_EQ(Json::parse(serialize_owed_switch_offs(owed)),
            Json::parse(R"({"owed_switch_offs":[{"device_id":"0000000000AA","reason":"workflow_stop"},
                            {"device_id":"3C6105C0FFEE","reason":"authentication_scope_change"}]})"));
  // Entries are read as far as they make sense; ids are normalised.
  EXPECT_EQ(parse_owed_switch_offs(R"({"owed_switch_offs":[{"device_id":" 3c6105c0ffee "},{"device_id":"xyz"},
                                      {"reason":"workflow_stop"},7]})")
                .value(),
            (Owed{{"3C6105C0FFEE", ""}}));
  for (const char* bad : {"", "[]", "{}", R"({"owed_switch_offs":{}})", "{\"owed_switch_offs\":["})
    EXPECT_FALSE(parse_owed_switch_offs(bad)) << bad;
}

class OwedSwitchOffsTest : public ShellyTest {
 public:
  OwedSwitchOffsTest() {
    char tmpl[] = "/tmp/corvane-owed-XXXXXX";
    home = mkdtemp(tmpl);
    storage::StorageHost host = storage::default_storage_host();
    host.data_home = [h = home]() -> std::expected<fs::path, std::string> { return h; };
    app->manage(std::make_shared<storage::StorageHost>(host));
  }
  ~OwedSwitchOffsTest() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path file() const { return home / "Corvane Controller" / kOwedSwitchOffsFileName; }
  Owed on_disk() const {
    auto bytes = read_file(file());
    if (!bytes) return {};
    return parse_owed_switch_offs(*bytes).value_or(Owed{});
  }
  fs::path home;
};

TEST_F(OwedSwitchOffsTest, TheEndAndTheScopeOweWhatTheyCouldNotReachAndTheStartForgets) {
  auto& a = add_plug("0000000000AA");
  connect_plug(a);
  ShellyPowerOff service;
  // A run's end: the plug away is owed, the page told once by its name; the one reached is not.
  {
    auto s = app::lock_app_state(*app);
    s->devices["0000000000BB"] = app::make_device_entry("0000000000BB", "Fog machine", "Shelly Plug",
                                                         boost::asio::ip::address_v4::loopback(), 1);
  }
  run(service.power_off_devices(*app, {"0000000000aa", "0000000000BB"}, "workflow_stop"));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(shell.payloads("error-notify"),
            std::vector<Json>{Json("Could not switch off 'Fog machine': it is not connected. It will be switched "
                                   "off when it is back.")});

  // The scope's close owes its plugs too, and tells no page.
  {
    auto s = app::lock_app_state(*app);
    s->workflow_runtimes["e1"].nodes =
        Json::parse(R"([{"id":"1","type":"shelly_plug","data":{"device":"0000000000CC"}}])");
  }
  run(service.power_off(*app, "authentication_scope_change"));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}, {"0000000000CC", "authentication_scope_change"}}));
  EXPECT_EQ(shell.payloads("error-notify").size(), 1u);

  // A start takes its plugs over: what they were owed is gone, and a start owes nothing itself.
  run(service.take_over_plugs(*app, {"0000000000cc", "0000000000DD"}));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}}));
  EXPECT_EQ(shell.payloads("error-notify").size(), 1u);
}

TEST_F(OwedSwitchOffsTest, ARunsOwnSwitchOffIsOwedAndItsSwitchOnTakesThePlugOver) {
  auto& plug = add_plug("0000000000AA");
  connect_plug(plug);
  // Reached: nothing owed.
  EXPECT_TRUE(run(switch_plug_for_run(app, "0000000000AA", false)));
  EXPECT_TRUE(owed_switch_offs(*app).snapshot().empty());
  // Not reached: a switch-off is owed, a switch-on, even one not reached, voids it.
  EXPECT_FALSE(run(switch_plug_for_run(app, "0000000000BB", false)));
  EXPECT_EQ(owed_switch_offs(*app).snapshot(), (Owed{{"0000000000BB", std::string(kStepSwitchOffReason)}}));
  EXPECT_FALSE(run(switch_plug_for_run(app, "0000000000BB", true)));
  EXPECT_TRUE(owed_switch_offs(*app).snapshot().empty());
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(OwedSwitchOffsTest, AFileFromBeforeIsDeliveredWhenThePlugConnects) {
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), serialize_owed_switch_offs({{"AABBCCDDEEFF", "workflow_stop"}})));
  auto& plug = add_plug("AABBCCDDEEFF");
  plug.set_output(true);
  connect_plug(plug);
  ASSERT_TRUE(eventually([&] { return !plug.output(); }));
  EXPECT_TRUE(eventually([&] { return on_disk().empty() && fs::exists(file()); }));
}

TEST_F(OwedSwitchOffsTest, AnUnreadableFileStartsEmptyAndIsWrittenAnew) {
  diagnostics::LogCapture capture("debug");
  ASSERT_FALSE(create_directories_durably(file().parent_path()));
  ASSERT_TRUE(write_file_atomically(file(), "{\"owed_switch_offs\": [ broken"));
  auto& plug = add_plug("AABBCCDDEEFF");
  plug.set_output(true);
  connect_plug(plug);
  ASSERT_TRUE(eventually([&] { return !with_message(capture, "Could not read owed Shelly Plug switch-offs").empty(); }));
  EXPECT_TRUE(plug.output());
  run(owed_switch_offs(*app).owe(*app, "0000000000BB", "workflow_stop"));
  EXPECT_EQ(on_disk(), (Owed{{"0000000000BB", "workflow_stop"}}));
}

TEST_F(OwedSwitchOffsTest, WithoutAStorageHostTheTableLivesInMemory) {
  auto bare = std::make_shared<app::Application>(runtime, clock, app::AppSettings{}, &shell);
  bare->manage(std::make_shared<app::SharedAppState>(app::make_initial_app_state("Controller-test")));
  EXPECT_FALSE(owed_switch_offs(*bare).file());
  run(owed_switch_offs(*bare).owe(*bare, "0000000000BB", "workflow_stop"));
  EXPECT_EQ(owed_switch_offs(*bare).snapshot().size(), 1u);
  EXPECT_EQ(owed_switch_offs(*app).file(), file());
}

}  // namespace
}  // namespace corvane::devices::test
