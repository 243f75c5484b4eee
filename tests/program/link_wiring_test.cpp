// The program fills every slot of the device links, one fill per module, and a start without
// one of them refuses, naming what stayed empty.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/application.hpp"
#include "app/entry.hpp"
#include "devices/link_services.hpp"
#include "program/program.hpp"
#include "runs/run_control.hpp"

namespace corvane::program {
namespace {

std::expected<void, std::string> run_start_checks(app::Application& app) {
  for (const auto& check : hook_options().start_checks)
    if (auto checked = check(app); !checked) return checked;
  return {};
}

TEST(ProgramLinkWiring, TheWholeProgramStarts) {
  auto app = program::make_application(app::AppSettings{});
  EXPECT_EQ(devices::empty_link_service_slots(app->state<devices::DeviceLinkServices>()),
            std::vector<std::string_view>{});
  auto checked = run_start_checks(*app);
  EXPECT_TRUE(checked) << checked.error();
}

// Without one module's fill line, the start names each of the slots that module fills.
TEST(ProgramLinkWiring, AStartWithoutOneModulesFillRefusesNamingItsSlots) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"devices",
       "no module filled the device-link slots handle_controller_request, for_each_room_display, "
       "schedule_room_assignment_reconcile, broadcast_device_change, fail_audio_sessions, complete_audio_sessions, "
       "list_experiences, current_scope, require_scope, read_preferences"},
      {"shelly", "no module filled the device-link slots run_shelly_connection, switch_plug"},
      {"cameras",
       "no module filled the device-link slots enforce_camera_inference_backend, summarize_sdp, "
       "summarize_ice_candidate, publish_camera_object_rule_feedback"},
      {"network", "no module filled the device-link slots selected_network_ssid, run_connect_bluetooth_operation"},
  };
  ASSERT_EQ(link_fills().size(), std::size(cases));
  for (const auto& [module, refusal] : cases) {
    LinkFills fills = link_fills();
    auto at = std::ranges::find(fills, module, &LinkFill::module);
    ASSERT_NE(at, fills.end()) << module;
    fills.erase(at);
    auto app = program::make_application(app::AppSettings{}, fills);
    auto checked = run_start_checks(*app);
    ASSERT_FALSE(checked) << module;
    EXPECT_EQ(checked.error(), refusal);
  }
}

// Without the plug switch every plug step of every run would fail: the start refuses instead,
// naming it as it names any other slot.
TEST(ProgramLinkWiring, AStartWithoutThePlugSwitchRefusesNamingIt) {
  LinkFills fills = link_fills();
  fills.push_back({"no plug switch", [](devices::DeviceLinkServices& s) { s.switch_plug = nullptr; }});
  auto app = program::make_application(app::AppSettings{}, fills);
  auto checked = run_start_checks(*app);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "no module filled the device-link slot switch_plug");
}

// A run needs the step module's executor: no quiet stand-in works the steps in its place.
TEST(ProgramLinkWiring, AStartWithoutTheStepExecutorRefuses) {
  auto core = app::make_application(app::AppSettings{});
  auto checked = runs::check_run_control(*core);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "no module registered StepExecutor");
  EXPECT_TRUE(runs::check_run_control(*program::make_application(app::AppSettings{})));
}

}  // namespace
}  // namespace corvane::program
