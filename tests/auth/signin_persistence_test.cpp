// The account saved after an online sign-in while the credential store holds its calls: the
// sign-in answers and opens the scope at once, the saving follows when the store answers, in
// the order asked, and a sign-out is not undone by a saving still running.
#include "auth/signin_support.hpp"

#include <condition_variable>
#include <fstream>
#include <future>

#include "app/exit_hooks.hpp"
#include "auth/account_cache.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/json.hpp"

namespace corvane::auth::signin_test {
namespace {

// Holds every call until released, then answers from the memory store behind it.
class HeldCredentialStore final : public storage::secure_storage::CredentialStore {
 public:
  explicit HeldCredentialStore(std::shared_ptr<testing::MemoryCredentialStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view entry) override {
    wait();
    return inner_->lookup(entry);
  }
  std::expected<void, std::string> store(std::string_view entry, std::string_view secret) override {
    wait();
    return inner_->store(entry, secret);
  }
  std::expected<void, std::string> remove(std::string_view entry) override {
    wait();
    return inner_->remove(entry);
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }

  std::shared_ptr<testing::MemoryCredentialStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  std::size_t waiting_ = 0;
};

class HeldStoreSignIn : public AuthSignIn {
 protected:
  void SetUp() override {
    AuthSignIn::SetUp();
    held = std::make_shared<HeldCredentialStore>(store);
    storage::secure_storage::install_credential_store(held);
    settle_persistence = false;
  }
  void TearDown() override { held->release(); }

  std::string stored_session_token() {
    std::lock_guard lock(store->mutex);
    for (const auto& [entry, text] : store->entries)
      if (entry.rfind("user-1:", 0) == 0) return (*parse_json(text))["session_token"].get<std::string>();
    return {};
  }

  std::shared_ptr<HeldCredentialStore> held;
};

TEST_F(HeldStoreSignIn, TheSignInAnswersAndOpensTheScopeWhileTheStoreHoldsAndTheAccountIsSavedOnceItAnswers) {
  diagnostics::LogCapture capture;
  manager().set_persistence_bound(std::chrono::milliseconds(50));
  Json s = login();
  EXPECT_EQ(s["phase"], "authenticated");
  EXPECT_EQ(s["mode"], "online");
  EXPECT_TRUE(scope_active());
  EXPECT_EQ(call("get_running_experiences").kind, Kind::json);
  ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));
  EXPECT_EQ(store->account_entries(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "auth" / "accounts.json"));
  EXPECT_TRUE(state().grant_verified_online);
  EXPECT_TRUE(eventually([&] { return !capture.with_event("account.persistence_unfinished").empty(); }));

  held->release();
  run_task(*runtime, manager().persistence_settled());
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "accounts.json"));
  EXPECT_FALSE(state().grant_verified_online);
  // The page hears of the saved account from the saving itself.
  Json last = auth_events().back();
  EXPECT_EQ(last["transition_reason"], "account_persisted");
  ASSERT_EQ(last["accounts"].size(), 1u);
  EXPECT_GT(last["revision"].get<std::int64_t>(), s["revision"].get<std::int64_t>());
  EXPECT_EQ(capture.with_event("account.persistence_unfinished").size(), 1u);
}

TEST_F(HeldStoreSignIn, SavingsAskedWhileTheStoreHoldsEndWithTheLatestSession) {
  login_quiet();
  ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));
  // A refresh installs a new session token while the first saving still waits at the store.
  Json refreshed = call_json("auth_go_online", R"({"password":null})");
  ASSERT_EQ(refreshed["mode"], "online");
  const std::string latest(state().session_token->view());

  held->release();
  run_task(*runtime, manager().persistence_settled());
  EXPECT_EQ(store->account_entries(), 1u);
  EXPECT_EQ(stored_session_token(), latest);
  EXPECT_FALSE(state().grant_verified_online);
  auto listed = manager().accounts().read_account_cache();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(HeldStoreSignIn, ALogOutWhileTheSavingWaitsAtTheStoreAnswersAtOnceAndLeavesNoSavedAccount) {
  manager().set_persistence_notice_bound(std::chrono::milliseconds(20));
  login_quiet();
  ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));
  // The page says the account is not saved yet.
  ASSERT_TRUE(eventually([&] { return announced()["account_save_unanswered"] == true; }));
  peer.set_default("/logout", CloudReply::error(503, "down"));
  auto out = std::async(std::launch::async, [&] { return call("auth_logout"); });
  // Answered while the store still holds the saving.
  ASSERT_EQ(out.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_GT(held->waiting(), 0u);
  auto answer = out.get();
  ASSERT_EQ(answer.kind, Kind::json) << answer.body;
  Json signed_out = *parse_json(answer.body);
  EXPECT_EQ(signed_out["phase"], "signed_out");
  EXPECT_EQ(signed_out["account_save_unanswered"], false);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"));

  held->release();
  run_task(*runtime, manager().persistence_settled());
  auto listed = manager().accounts().read_account_cache();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(store->account_entries(), 0u);
  // The saving announced nothing after the sign-out.
  EXPECT_EQ(announced()["transition_reason"], "explicit_account_removal");
  // The queued sign-out goes out later.
  peer.clear_default("/logout");
  (void)call_json("auth_initialize");
  EXPECT_TRUE(eventually([&] { return peer.requests_to("/logout").size() == 2; }));
}

// An account saved while the store answered, then a store that sits on every call: Log out
// answers without it, the entry's deletion following once the store answers.
TEST_F(HeldStoreSignIn, ALogOutOfASavedAccountAnswersWhileTheStoreHolds) {
  held->release();
  settle_persistence = true;
  login_quiet();
  ASSERT_EQ(store->account_entries(), 1u);
  held->hold();
  settle_persistence = false;
  peer.set_default("/logout", CloudReply::error(503, "down"));
  auto out = std::async(std::launch::async, [&] { return call("auth_logout"); });
  ASSERT_EQ(out.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_GT(held->waiting(), 0u);
  auto answer = out.get();
  ASSERT_EQ(answer.kind, Kind::json) << answer.body;
  EXPECT_EQ((*parse_json(answer.body))["phase"], "signed_out");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "auth" / "pending_revocations.json"));
  held->release();
  run_task(*runtime, manager().persistence_settled());
  EXPECT_EQ(store->account_entries(), 0u);
  auto listed = manager().accounts().read_account_cache();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

// The start's sweep of secret files of no saved account waits while a saving is out: the file a
// saving writes is not listed before the saving ends. Once none is out, the next start sweeps.
TEST_F(HeldStoreSignIn, TheStartLeavesSecretFilesOfNoAccountWhileASavingIsOutAndRemovesThemAfter) {
  login_quiet();
  ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));
  // Stands for the file of a saving not listed yet.
  const auto unlisted = account_secret_file_path(data_dir() / "auth", "user-2:0b5c1f7e-2a43-4b0e-9c11-2f1d4c4c9a10");
  std::filesystem::create_directories(unlisted.parent_path());
  { std::ofstream(unlisted) << "{}"; }

  ASSERT_EQ(call_json("auth_initialize")["phase"], "authenticated");
  EXPECT_TRUE(std::filesystem::exists(unlisted));

  held->release();
  run_task(*runtime, manager().persistence_settled());
  (void)call_json("auth_initialize");
  EXPECT_FALSE(std::filesystem::exists(unlisted));
}

// A revocation or an expiry that ends local authorisation while a saving of the same account is
// held at the store: the saving, once the store answers, neither undoes the mark nor replaces
// the page's sign-out notice.
TEST_F(HeldStoreSignIn, AnEndOfLocalAuthorisationDuringASavingHeldAtTheStoreStays) {
  for (const std::string reason : {"offline_authorization_revoked", "offline_authorization_expired"}) {
    SCOPED_TRACE(reason);
    held->release();
    settle_persistence = true;
    login_quiet();
    ASSERT_EQ(store->account_entries(), 1u);
    // A refresh asks for a new saving, which the store now holds.
    held->hold();
    settle_persistence = false;
    ASSERT_EQ(call_json("auth_go_online", R"({"password":null})")["mode"], "online");
    ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));

    auto ended = run_task(*runtime, manager().end_local_authorization(*app, reason));
    ASSERT_TRUE(ended.has_value()) << ended.error();
    held->release();
    run_task(*runtime, manager().persistence_settled());

    auto listed = manager().accounts().read_account_cache();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].reauthentication_reason, reason);
    EXPECT_EQ(store->account_entries(), 1u);
    Json last = announced();
    EXPECT_EQ(last["phase"], "signed_out");
    EXPECT_EQ(last["transition_reason"], reason);
    EXPECT_EQ(last["accounts"][0]["reauthentication_reason"], reason);
    Json args = Json::object();
    args["userId"] = "user-1";
    EXPECT_EQ(call_error("auth_select_account", dump_compact(args)), "online_login_required");
    settle_persistence = true;
    (void)call_json("auth_remove_account", dump_compact(args));
  }
}

// A store that gives up every call unanswered: the saving asks it once, then writes the
// private file at once, and the "not saved yet" line goes.
class SilentCredentialStore final : public storage::secure_storage::CredentialStore {
 public:
  std::expected<std::optional<SecretBytes>, std::string> lookup(std::string_view) override { return silent(); }
  std::expected<void, std::string> store(std::string_view, std::string_view) override { return silent(); }
  std::expected<void, std::string> remove(std::string_view) override { return silent(); }
  std::atomic<int> calls{0};

 private:
  std::unexpected<std::string> silent() {
    ++calls;
    return std::unexpected(std::string(storage::secure_storage::kStoreNoAnswer));
  }
};

TEST_F(AuthSignIn, ASavingWhoseStoreDoesNotAnswerAsksItOnceAndFallsBackToTheFileAtOnce) {
  auto silent = std::make_shared<SilentCredentialStore>();
  storage::secure_storage::install_credential_store(silent);
  login_quiet();
  auto listed = manager().accounts().read_account_cache();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].backend, SecretBackend::file);
  EXPECT_EQ(silent->calls.load(), 1);
  EXPECT_EQ(announced()["transition_reason"], "account_persisted");
  EXPECT_EQ(announced()["account_save_unanswered"], false);

  // Log out leaves no secret file behind.
  ASSERT_EQ(call_json("auth_logout")["phase"], "signed_out");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_dir() / "auth" / "secrets")) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}


// A quit while the saving waits at the store: the exit is held until the saving has landed, in
// the store when it answers within the exit's bound, in the private file without it when it
// sits on the call past the bound.
TEST_F(HeldStoreSignIn, AQuitWhileTheSavingWaitsAtTheStoreLeavesOnceTheAccountIsOnDisk) {
  struct Case {
    const char* name;
    bool store_answers;
    std::chrono::milliseconds exit_bound;
    SecretBackend kept_in;
  };
  // The answering store answers well within its bound however crowded the machine.
  for (const Case& c : {Case{"answers", true, std::chrono::minutes(1), SecretBackend::native},
                        Case{"sits on it", false, kExitSaveBound, SecretBackend::file}}) {
    SCOPED_TRACE(c.name);
    held->hold();
    manager().set_exit_save_bound(c.exit_bound);
    manager().set_persistence_notice_bound(std::chrono::milliseconds(20));
    manager().set_persistence_answer_wait(std::chrono::milliseconds(20));
    Json s = login_quiet();
    ASSERT_EQ(s["phase"], "authenticated");
    EXPECT_EQ(s["account_save_unanswered"], true);
    ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));

    bool prevent = false;
    app::on_exit_requested(*app, platform::RunEvent{platform::RunEventKind::exit_requested, 0}, prevent);
    EXPECT_TRUE(prevent);
    std::thread releaser;
    if (c.store_answers) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held->release();
      });
    }
    const bool left = eventually([&] {
      std::lock_guard lock(shell.m);
      return !shell.exit_requests.empty();
    });
    // What is on disk when the exit is asked for.
    auto listed = AccountCache(data_dir() / "auth").read_account_cache();
    if (releaser.joinable()) releaser.join();
    held->release();
    ASSERT_TRUE(left);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].backend, c.kept_in);
    {
      std::lock_guard lock(shell.m);
      shell.exit_requests.clear();
    }
    // The next round starts signed out with nothing saved.
    bool again = false;
    app::on_exit_requested(*app, platform::RunEvent{platform::RunEventKind::exit_requested, 0}, again);
    run_task(*runtime, manager().persistence_settled());
    call("auth_logout");
    run_task(*runtime, manager().persistence_settled());
  }
}

}  // namespace
}  // namespace corvane::auth::signin_test
