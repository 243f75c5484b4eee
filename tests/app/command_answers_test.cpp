// The answers of the editor's store commands and of the page's first load as the real bodies
// write them, and the account
// records as the account commands write them, kept in
// fixtures/command_answers.json, which the page's answer readers are tested against
// (frontend/src/lib/service/contract/answers.test.ts). A change of shape fails here until the
// file is written again with UPDATE_BACKEND_FIXTURE=1, and then fails there if a reader no
// longer takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/backend_fixture.hpp"
#include "app/experience_store_host.hpp"
#include "app/frontend.hpp"
#include "app/settings_bodies.hpp"
#include "auth/account_admin.hpp"
#include "app_core_support.hpp"
#include "experience_storage/experience_storage.hpp"
#include "support/scope_stand_ins.hpp"
#include "sync/experience_commands.hpp"
#include "sync/library_commands.hpp"

namespace corvane::app::answers_fixture_test {
namespace {

using core_test::AppFixture;
using Kind = platform::CommandAnswer::Kind;

constexpr const char* kAnswersExperience = "6f1c2a34-0b5d-4e0a-9c77-1d2e3f405162";
constexpr const char* kAnswersContent =
    R"({"name":"Vault","start_message":"The Experience Has Begun","initialized":true,"archived":false,)"
    R"("viewport":{"x":0,"y":0,"zoom":1},"nodes":[{"id":"start","type":"start","position":{"x":0,"y":0},"data":{}}],)"
    R"("edges":[],"label":null})";

class NoRoomDisplays final : public RoomDisplayService {
 public:
  void reload_room_displays(Application&) override {}
};

class CommandAnswersFixture : public AppFixture {
 protected:
  void SetUp() override {
    app->manage<RoomDisplayService>(std::make_shared<NoRoomDisplays>());
    setup_or_fail();
    test_support::register_stand_in_scope_services(*app);
    install_settings_commands(*app);
    sync::install_experience_commands(*app);
    sync::install_experience_library_commands(*app);
    activate_scope();
    AppExperienceStoreHost host(*app);
    ASSERT_TRUE(app->state<experience_storage::ExperienceStorage>().open(host));
  }

  // The answer of one call as the page receives it; a bytes answer is the document it carries.
  Json answer(const std::string& name, const Json& args) {
    auto a = call(name, args.dump());
    EXPECT_NE(a.kind, Kind::error) << name << ": " << a.body;
    EXPECT_NE(a.kind, Kind::not_found) << name;
    return parse_json(a.body).value_or(Json("unreadable answer"));
  }

  // The ids a save draws at random are replaced by fixed ones of the same form.
  static void fix_drawn_ids(Json& record) {
    if (!record.is_object() || !record.contains("local")) return;
    Json& local = record["local"];
    for (const char* key : {"lineage_id", "latest_local_revision_id"})
      if (local.contains(key) && local[key].is_string()) local[key] = "00000000-0000-4000-8000-000000000001";
  }

  Json answers() {
    Json out = Json::object();
    const std::string id = kAnswersExperience;
    out["create_experience"] =
        answer("create_experience", {{"experienceId", id}, {"content", parse_json(kAnswersContent).value()}});
    const Json hash = out["create_experience"]["sync"]["content_hash"];
    const Json viewport{{"x", 10}, {"y", 20}, {"zoom", 1.5}};
    out["save_experience"] = answer("save_experience", {{"experienceId", id},
                                                        {"expectedContentHash", hash},
                                                        {"patch", {{"name", "Vault II"}}},
                                                        {"reason", "editor_exit"},
                                                        {"initialized", true},
                                                        {"viewport", viewport}});
    out["save_experience_view"] =
        answer("save_experience_view", {{"experienceId", id}, {"initialized", true}, {"viewport", viewport}});
    out["load_local_experience"] =
        answer("load_local_experience", {{"experienceId", id},
                                         {"expectedContentHash", out["save_experience"]["sync"]["content_hash"]},
                                         {"scopeGeneration", current_generation()}});
    // The page's first load after sign-in: the stored experience and the settings around it.
    out["window_load"] = answer("window_load", Json::object());
    for (auto& [name, value] : out.items()) fix_drawn_ids(value);
    for (auto& [name, value] : out["window_load"]["experiences"].items()) fix_drawn_ids(value);
    // The quarantine sits in the test's temporary directory.
    out["window_load"]["experience_scan_notice"]["quarantine"] = "/data/experiences-quarantine";
    // The account commands answer the records the cloud sent, in these forms.
    const auth::ManagedAccount pending{.id = "acc-2",
                                       .email = "grace@example.com",
                                       .first_name = "Grace",
                                       .last_name = "Hopper",
                                       .role = auth::AccountRole::admin,
                                       .status = auth::AccountStatus::pending_verification,
                                       .created_at = std::nullopt};
    const auth::ManagedAccount owner{.id = "acc-1",
                                     .email = "ada@example.com",
                                     .first_name = "Ada",
                                     .last_name = "Lovelace",
                                     .role = auth::AccountRole::owner,
                                     .status = auth::AccountStatus::active,
                                     .created_at = 1700000000000};
    out["create_account"] = auth::to_json(pending);
    out["list_accounts"] = auth::to_json(auth::AccountsPage{.accounts = {owner, pending}, .offset = 0, .limit = 50});
    return out;
  }

  std::uint64_t current_generation() {
    return app->state<storage::StorageManager>().current_scope(app->state<storage::StorageHost>())->generation;
  }
};

const std::string kAnswersFile = std::string(CORVANE_APP_FIXTURES) + "/command_answers.json";

TEST_F(CommandAnswersFixture, FixtureIsWhatTheBodiesAnswer) {
  const Json now = answers();
  test_support::expect_backend_fixture(kAnswersFile, now);
  // The save answered the record it wrote: the load finds the saved name under the new hash.
  EXPECT_EQ(now["load_local_experience"]["content"]["name"], "Vault II");
  EXPECT_EQ(now["save_experience_view"], Json(nullptr));
}

}  // namespace
}  // namespace corvane::app::answers_fixture_test
