/*
 * Exercises the holder of the one active storage scope on real directories below a scratch home.
 * Activation resolves the data directory, creates the location and user directories, moves legacy
 * files and then installs a scope with the next generation. Tests keep the snapshot they get back
 * and present it again later, when it is accepted if user, location and generation still match.
 * Work handed to with_current_scope runs while the scope is held, so a clearing has to wait for
 * it. Poisoning and a preset generation bring about the states in which the manager refuses to
 * act.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "diagnostics/log_capture.hpp"
#include "storage/storage_manager.hpp"
#include "support.hpp"

namespace corvane::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class StorageScopes : public ::testing::Test {
 protected:
  // Declared first because host and data are built from its path. Members are destroyed in reverse
  // order, so the directory is removed after the manager is gone.
  ScratchDir home;
  StorageHost host = host_at(home.path());
  fs::path data = home.path() / "Corvane Controller";
  StorageManager manager;
  diagnostics::LogCapture log;

  StorageScope activate(std::string_view user, std::string_view location, std::string_view name = "Ada L.") {
    // A failed activation is recorded but does not stop the helper. The next line then returns the
    // scope that was active before, or throws from value() if there was none.
    auto ok = manager.activate_scope(host, user, name, location);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return manager.current_scope(host).value();
  }
};

TEST(StorageScopeDirName, IsUnpaddedBase64Url) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"a/b\\c:d", "YS9iXGM6ZA"},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(encode_scope_dir_name(id), expected) << id;
}

TEST(StorageScopeDirName, OddIdentifiersGiveSafeNames) {
  // Path separators, a drive prefix, non-ASCII text and the two dot names would each cause trouble
  // if used as a directory name directly.
  for (std::string_view id : {"../../etc", "a/b", "a\\b", "C:", "Zoë 東京", ".", ".."}) {
    const auto name = encode_scope_dir_name(id);
    ASSERT_FALSE(name.empty());
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
  }
}

TEST_F(StorageScopes, FirstActivationIssuesGenerationOneAndBuildsTheSnapshot) {
  EXPECT_FALSE(manager.has_active_scope());
  auto scope = activate("user-1", "loc-1", "Ada Lovelace");
  // The counter stands at 0 until the first activation, so 0 does not belong to an issued scope.
  EXPECT_EQ(scope.generation, 1u);
  EXPECT_EQ(manager.generation(), 1u);
  EXPECT_EQ(scope.user_id, "user-1");
  EXPECT_EQ(scope.display_name, "Ada Lovelace");
  EXPECT_EQ(scope.location_id, "loc-1");
  EXPECT_EQ(scope.user_dir, data / "users" / encode_scope_dir_name("user-1"));
  EXPECT_EQ(scope.location_dir, data / "locations" / encode_scope_dir_name("loc-1"));
  EXPECT_TRUE(fs::is_directory(scope.user_dir));
  EXPECT_TRUE(fs::is_directory(scope.location_dir));
  EXPECT_TRUE(manager.has_active_scope());
}

TEST_F(StorageScopes, EveryActivationAndClearingAdvancesTheGeneration) {
  activate("u", "l");
  manager.clear_scope();
  // The activation took generation 1 and the clearing took 2, so the next activation gets 3. The
  // two clearings after it lead to 5.
  EXPECT_EQ(manager.generation(), 2u);
  EXPECT_FALSE(manager.has_active_scope());
  EXPECT_EQ(activate("u", "l").generation, 3u);

  manager.clear_scope();
  manager.clear_scope();
  EXPECT_EQ(manager.generation(), 5u) << "clearing with no scope still advances";
}

TEST_F(StorageScopes, WithoutScopeSnapshotNeedsAuthenticationButChecksSayStale) {
  EXPECT_EQ(manager.current_scope(host).error(), "authentication_required");
  // Generation 0 equals the counter of a manager that has not been activated yet. The snapshot is
  // refused all the same, because there is no active scope to match.
  StorageScope any{.user_id = "u", .location_id = "l", .generation = 0};
  EXPECT_EQ(manager.ensure_current_scope(any).error(), "stale_scope");
  EXPECT_EQ(require_storage_scope(manager, any).error(), "stale_scope");
  EXPECT_FALSE(manager.is_current_scope("u", "l", 0));
  auto work = manager.with_current_scope(any, []() -> std::expected<int, std::string> { return 1; });
  EXPECT_EQ(work.error(), "stale_scope");
}

TEST_F(StorageScopes, HandedOverPairCarriesTheSnapshotAndIsCheckedAgain) {
  EXPECT_EQ(current_storage_scope(manager, host).error(), "authentication_required");
  activate("u", "l");
  auto pair = current_storage_scope(manager, host);
  ASSERT_TRUE(pair.has_value());
  // The pair points at the manager itself and not at a copy, so later checks through the pair see
  // every change of scope. The manager has to outlive the pair.
  EXPECT_EQ(pair->manager, &manager);
  EXPECT_EQ(pair->scope.generation, 1u);
  EXPECT_EQ(pair->scope.user_dir, data / "users" / encode_scope_dir_name("u"));
  EXPECT_TRUE(resolve_app_data_dir(pair->host).has_value());
  EXPECT_TRUE(require_storage_scope(*pair).has_value());

  // The clone keeps the directories too, which same_scope alone would not show, so one of them is
  // compared separately.
  StorageScope copy = clone_storage_scope(pair->scope);
  EXPECT_TRUE(copy.same_scope(pair->scope));
  EXPECT_EQ(copy.location_dir, pair->scope.location_dir);

  activate("u", "l");
  EXPECT_EQ(require_storage_scope(*pair).error(), "stale_scope") << "same user and location, older generation";
  manager.clear_scope();
  EXPECT_EQ(require_storage_scope(*pair).error(), "stale_scope");
}

TEST_F(StorageScopes, ReactivationReplacesTheScopeAndOldSnapshotsGoStale) {
  auto old = activate("u", "l");
  // Activating the same user and location again is not a no-op: it issues generation 2, and the
  // snapshot with generation 1 goes stale.
  auto fresh = activate("u", "l");
  EXPECT_EQ(fresh.generation, 2u);
  EXPECT_EQ(manager.ensure_current_scope(old).error(), "stale_scope");
  EXPECT_EQ(require_storage_scope(manager, old).error(), "stale_scope");
  EXPECT_FALSE(manager.is_current_scope("u", "l", old.generation));
  EXPECT_TRUE(manager.is_current_scope("u", "l", fresh.generation));
  EXPECT_TRUE(manager.ensure_current_scope(fresh).has_value());

  manager.clear_scope();
  EXPECT_EQ(manager.ensure_current_scope(fresh).error(), "stale_scope");
  EXPECT_FALSE(manager.is_current_scope("u", "l", fresh.generation));
}

TEST_F(StorageScopes, IdentityIsUserLocationAndGenerationOnly) {
  auto scope = activate("u", "l");
  // Display name and directories are changed here and the checks still pass, because they are not
  // part of the comparison.
  auto renamed = scope;
  renamed.display_name = "Someone else";
  renamed.user_dir = "/elsewhere";
  renamed.location_dir = "/elsewhere/too";
  EXPECT_TRUE(manager.ensure_current_scope(renamed).has_value());
  EXPECT_TRUE(manager.with_current_scope(renamed, [] { return std::expected<int, std::string>(7); }).has_value());

  // Each of these two differs from the active scope in one identity field and keeps the right
  // generation, so a check on the generation alone would let them through.
  auto other_user = scope;
  other_user.user_id = "v";
  auto other_location = scope;
  other_location.location_id = "m";
  for (const auto& s : {other_user, other_location}) {
    EXPECT_EQ(manager.ensure_current_scope(s).error(), "stale_scope");
    EXPECT_FALSE(manager.is_current_scope(s.user_id, s.location_id, s.generation));
  }
}

TEST_F(StorageScopes, DirectoriesOfOddIdentifiersStayBelowTheDataDirectory) {
  auto scope = activate("../../escape", "a/b\\c:d");
  EXPECT_EQ(scope.user_dir.parent_path(), data / "users");
  EXPECT_EQ(scope.location_dir.parent_path(), data / "locations");
  // Joined without encoding, users/../../escape would lead out of the data directory to this very
  // path.
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

TEST_F(StorageScopes, FailedUserDirectoryKeepsThePreviousScope) {
  auto before = activate("u", "l");
  // A plain file where the user directory belongs makes the directory creation fail.
  write_text(data / "users" / encode_scope_dir_name("blocked"), "a file in the way");
  auto result = manager.activate_scope(host, "blocked", "B", "l2");
  ASSERT_FALSE(result.has_value());
  const std::string prefix =
      "Failed creating user storage directory '" + (data / "users" / encode_scope_dir_name("blocked")).string() + "': ";
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  EXPECT_TRUE(fs::is_directory(data / "locations" / encode_scope_dir_name("l2"))) << "created before, stays";
  // The new scope is installed once both directories exist, so a failure on the way leaves
  // generation and active scope as they were. The location directory made earlier is not taken
  // back.
  EXPECT_EQ(manager.generation(), before.generation);
  EXPECT_TRUE(manager.ensure_current_scope(before).has_value());
}

TEST_F(StorageScopes, FailedLocationDirectoryAndResolutionAreReported) {
  // Here the parent of all location directories is a plain file, so activation fails at its first
  // directory and the counter stays at 0.
  write_text(data / "locations", "a file in the way");
  auto result = manager.activate_scope(host, "u", "U", "l");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed creating location storage directory '" +
                                         (data / "locations" / encode_scope_dir_name("l")).string() + "': "))
      << result.error();
  EXPECT_EQ(manager.generation(), 0u);

  StorageHost lost;
  lost.data_home = []() -> std::expected<fs::path, std::string> { return std::unexpected("unknown path"); };
  EXPECT_EQ(manager.activate_scope(lost, "u", "U", "l").error(),
            "Failed to resolve application data directory: unknown path");
  // Removes the obstacle so that a scope can become active. The next check then shows that
  // current_scope also resolves the data directory and fails without it, even with an active
  // scope.
  fs::remove(data / "locations");
  activate("u", "l");
  EXPECT_EQ(manager.current_scope(lost).error(), "Failed to resolve application data directory: unknown path");
}

TEST_F(StorageScopes, FailedMigrationKeepsThePreviousScope) {
  auto before = activate("u", "l");
  FaultyFiles files;
  auto faulty = host_at(home.path(), &files);
  // The listing of this directory succeeds but holds an entry with an error. The migration of
  // legacy files must report that and end the activation before the new scope is installed.
  files.list_entry_errors[data / "locations"] = os_error(std::errc::io_error);
  auto result = manager.activate_scope(faulty, "u2", "U", "l2");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed reading an entry in scoped storage directory '")) << result.error();
  EXPECT_TRUE(manager.ensure_current_scope(before).has_value());
  EXPECT_EQ(manager.generation(), 1u);
}

TEST_F(StorageScopes, ActivationMovesLegacyFilesIntoTheFirstScope) {
  write_text(data / "rooms.json", "{}");
  write_text(data / "preferences.json", "{}");
  auto scope = activate("u", "l");
  // Each legacy file goes to the directory its store belongs to: rooms to the location,
  // preferences to the user. The old path is empty afterwards, so this is a move and not a copy.
  EXPECT_TRUE(fs::exists(scope.location_dir / "rooms.json"));
  EXPECT_TRUE(fs::exists(scope.user_dir / "preferences.json"));
  EXPECT_FALSE(fs::exists(data / "rooms.json"));
}

TEST_F(StorageScopes, ExhaustedGenerationRefusesActivationAndKeepsTheScope) {
  auto before = activate("u", "l");
  // One more step would wrap the counter to 0, and numbers of earlier snapshots could come round
  // again. Activation is refused instead, and the check comes before any directory is created.
  manager.set_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(manager.activate_scope(host, "v", "V", "m").error(), "storage scope generation exhausted");
  EXPECT_EQ(manager.generation(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(manager.has_active_scope());
  EXPECT_EQ(manager.current_scope(host)->user_id, before.user_id);
  EXPECT_FALSE(fs::exists(data / "users" / encode_scope_dir_name("v"))) << "refused before touching the disk";
}

TEST_F(StorageScopes, PoisonedLockRefusesEverythingAndClearingDoesNothing) {
  auto scope = activate("u", "l");
  manager.poison_for_test();
  // With a poisoned lock the yes-or-no queries answer false, while calls that return a result
  // carry the error text.
  EXPECT_FALSE(manager.has_active_scope());
  EXPECT_EQ(manager.current_scope(host).error(), "storage scope lock poisoned");
  EXPECT_EQ(manager.ensure_current_scope(scope).error(), "storage scope lock poisoned");
  EXPECT_FALSE(manager.is_current_scope("u", "l", scope.generation));
  EXPECT_EQ(manager.activate_scope(host, "v", "V", "m").error(), "storage scope lock poisoned");
  bool ran = false;
  auto work = manager.with_current_scope(scope, [&]() -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_EQ(work.error(), "storage scope lock poisoned");
  EXPECT_FALSE(ran);
  // clear_scope has no result to report through, so it returns without effect. The unchanged
  // generation shows that it did not advance the counter.
  manager.clear_scope();
  EXPECT_EQ(manager.generation(), scope.generation);
}

TEST_F(StorageScopes, BackgroundServicesFlagIsTakenOnce) {
  EXPECT_FALSE(manager.background_services_started());
  // The exchange returns the value from before the call. The first caller sees false and may start
  // the services; each later caller sees true.
  EXPECT_FALSE(manager.exchange_background_services_started());
  EXPECT_TRUE(manager.exchange_background_services_started());
  manager.clear_scope();
  EXPECT_TRUE(manager.background_services_started()) << "never set back";
}

// Work run through the scope check.

struct WorkError {
  // A refused scope check has to report in the error type of the work, so that type must be
  // constructible from a string.
  explicit WorkError(std::string t) : text(std::move(t)) {}
  std::string text;
};

TEST_F(StorageScopes, WorkRunsOnceAndItsResultPassesThrough) {
  auto scope = activate("u", "l");
  int runs = 0;
  auto ok = manager.with_current_scope(scope, [&]() -> std::expected<std::string, WorkError> {
    ++runs;
    return "done";
  });
  EXPECT_EQ(ok.value(), "done");
  // An error from the work itself comes back unchanged, not replaced by a text of the scope check.
  auto failed = manager.with_current_scope(scope, [&]() -> std::expected<int, WorkError> {
    ++runs;
    return std::unexpected(WorkError("local_version_changed"));
  });
  EXPECT_EQ(failed.error().text, "local_version_changed");
  EXPECT_EQ(runs, 2);
}

TEST_F(StorageScopes, StaleWorkIsDroppedUnrunAndTouchesNoFiles) {
  auto old = activate("u", "l");
  activate("u", "l");
  auto input = std::make_shared<int>(5);
  std::weak_ptr<int> watch = input;
  // The pointer moves into the lambda, which becomes its sole owner, so the weak pointer expires
  // once the lambda is destroyed. Both activations use the same directory, so the write would
  // succeed if the work ran.
  auto result = manager.with_current_scope(old, [owned = std::move(input), dir = old.location_dir]() -> std::expected<void, WorkError> {
    write_text(dir / "written.json", "should not be");
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "stale_scope");
  EXPECT_TRUE(watch.expired()) << "the work's inputs are released";
  EXPECT_FALSE(fs::exists(old.location_dir / "written.json"));
}

TEST_F(StorageScopes, ClearingWaitsForRunningWork) {
  auto scope = activate("u", "l");
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  std::atomic<bool> work_done{false};
  std::thread worker([&] {
    auto r = manager.with_current_scope(scope, [&]() -> std::expected<void, std::string> {
      started.set_value();
      release_future.wait();
      work_done = true;
      return {};
    });
    EXPECT_TRUE(r.has_value());
  });
  // Waits until the work is inside, otherwise the clearing could win the race and the work would
  // find its scope stale.
  started.get_future().wait();

  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    manager.clear_scope();
    cleared = true;
  });
  // While the clearing waits, a new work must not slip past it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cleared.load());
  std::atomic<bool> late_ran{false};
  // This work uses a snapshot that is still current when it arrives. It must queue behind the
  // waiting clearing, since a steady flow of new work could otherwise hold the clearing off for
  // good.
  std::thread late([&] {
    auto r = manager.with_current_scope(scope, [&]() -> std::expected<void, std::string> {
      late_ran = true;
      return {};
    });
    EXPECT_EQ(r.error(), "stale_scope");
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cleared.load());
  EXPECT_FALSE(late_ran.load());

  // Lets the first work finish. The clearing then goes through, and the late work finds its scope
  // gone and is dropped without running.
  release.set_value();
  worker.join();
  clearer.join();
  late.join();
  EXPECT_TRUE(work_done.load());
  EXPECT_TRUE(cleared.load());
  EXPECT_FALSE(late_ran.load());
  EXPECT_FALSE(manager.has_active_scope());
}

TEST_F(StorageScopes, ShortChecksInsideAWorkDoNotBlock) {
  auto scope = activate("u", "l");
  auto r = manager.with_current_scope(scope, [&]() -> std::expected<bool, std::string> {
    // These checks run on the thread that is already inside the work. If one of them waited for
    // that work to end, the test would hang here.
    return manager.has_active_scope() && manager.ensure_current_scope(scope).has_value() &&
           manager.is_current_scope("u", "l", scope.generation);
  });
  EXPECT_TRUE(r.value());
}

}  // namespace
}  // namespace corvane::storage
