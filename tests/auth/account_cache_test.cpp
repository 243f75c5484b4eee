/*
 * Checks the saved account list against a real scratch directory, through a file layer that can be
 * told to fail chosen reads and renames. Tests change the list through the cache and then parse
 * accounts.json from disk themselves, so the list in memory and the list on disk are compared
 * separately. The later tests cover the table that suppresses repeated warnings and the background
 * retry of an authorisation block. That retry runs on a manual clock and a hand-polled io_context,
 * so minutes of back-off need no real waiting.
 */
#include "auth/account_cache.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/saved_account_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/test_async.hpp"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FailingFiles;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// Only the id and email vary between records. The reauthentication reason stays unset, which the
// block tests rely on when they expect none.
StoredAccount account(std::string user_id, std::string email) {
  StoredAccount a;
  a.user_id = std::move(user_id);
  a.email = std::move(email);
  a.first_name = "F";
  a.last_name = "L";
  a.location = AuthLocation{"loc", "Hall", "hall"};
  a.unlock_mode = UnlockMode::automatic;
  a.offline_valid_until = 10;
  return a;
}

class AccountCacheTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the path needs the directory, and
  // the cache needs both the path and the file layer.
  ScratchDir dir;
  fs::path auth = dir.path() / "auth";
  FailingFiles files;
  AccountCache cache{auth, LocalFailures{}, files};
};

TEST_F(AccountCacheTest, MissingFileIsAnEmptyListAndCreatesNothing) {
  EXPECT_TRUE(cache.read_account_cache().value().empty());
  EXPECT_FALSE(fs::exists(auth));
  // The directory does not exist yet, so the write has to create it as well as the file.
  ASSERT_TRUE(cache.write_account_cache({}));
  EXPECT_EQ(read_text(auth / "accounts.json"), "[]");
  struct stat st {};
  ASSERT_EQ(::stat((auth / "accounts.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountCacheTest, AfterTheFirstReadTheFileIsNotReadAgain) {
  write_text(auth / "accounts.json", accounts_file_text({account("u1", "a@x")}));
  EXPECT_EQ(cache.read_account_cache().value().size(), 1u);
  // Changes the file behind the cache's back. A second read of the disk would give 0 accounts, so
  // a size of 1 shows the answer came from memory.
  write_text(auth / "accounts.json", "[]");
  EXPECT_EQ(cache.read_account_cache().value().size(), 1u);
  // A copy is handed out, not a reference into the cache.
  auto copy = cache.read_account_cache().value();
  copy.clear();
  EXPECT_EQ(cache.read_account_cache().value().size(), 1u);
}

TEST_F(AccountCacheTest, RefusedFileIsNotCachedAndARepairIsSeen) {
  // The second text holds a record with only a user_id, and the third a valid array followed by
  // extra text. Both are refused whole rather than read in part.
  for (const char* bad : {"", R"([{"user_id":"u1"}])", "[] trailing"}) {
    write_text(auth / "accounts.json", bad);
    auto read = cache.read_account_cache();
    ASSERT_FALSE(read) << bad;
    // A refused file stays byte for byte as it was, so its content can still be repaired.
    EXPECT_EQ(read_text(auth / "accounts.json"), bad);
  }
  write_text(auth / "accounts.json", accounts_file_text({account("u1", "a@x")}));
  // The same cache object has just failed three reads. This one succeeds only because a failure is
  // not remembered.
  EXPECT_EQ(cache.read_account_cache().value().size(), 1u);
}

TEST_F(AccountCacheTest, UnreadableFileIsAnErrorAndIsRetried) {
  write_text(auth / "accounts.json", "[]");
  // Unlike a missing file, a file that exists but cannot be read must not pass for an empty list,
  // or a later write could replace real accounts.
  files.read_errors[auth / "accounts.json"] = std::make_error_code(std::errc::permission_denied);
  auto read = cache.read_account_cache();
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("accounts.json"), std::string::npos);
  files.read_errors.clear();
  EXPECT_TRUE(cache.read_account_cache());
}

TEST_F(AccountCacheTest, FailedWriteKeepsFileAndCachedList) {
  ASSERT_TRUE(cache.write_account_cache({account("u1", "a@x")}));
  // The error strikes when the new content is renamed onto accounts.json, so the old file is still
  // whole at that point.
  files.rename_target_errors[auth / "accounts.json"] = std::make_error_code(std::errc::io_error);
  EXPECT_FALSE(cache.write_account_cache({account("u2", "b@x")}));
  // Memory and disk must agree on u1 after the failure, so the cached list may change only once
  // the rename has succeeded.
  EXPECT_EQ(cache.read_account_cache().value()[0].user_id, "u1");
  EXPECT_EQ(read_accounts_file_text(read_text(auth / "accounts.json")).value()[0].user_id, "u1");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(auth)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AccountCacheTest, AuthorizationBlockSetsTheReason) {
  ASSERT_TRUE(cache.write_account_cache({account("u1", "a@x"), account("u2", "b@x")}));
  ASSERT_TRUE(cache.store_authorization_block("u2", "offline_authorization_revoked"));
  // A second block for the same user replaces the first reason, so the latest one is stored.
  ASSERT_TRUE(cache.store_authorization_block("u2", "password_changed"));
  auto list = read_accounts_file_text(read_text(auth / "accounts.json")).value();
  EXPECT_FALSE(list[0].reauthentication_reason);
  EXPECT_EQ(list[1].reauthentication_reason, "password_changed");
  // An unknown user leaves the list as it was, and succeeds.
  const std::string before = read_text(auth / "accounts.json");
  EXPECT_TRUE(cache.store_authorization_block("nobody", "password_changed"));
  EXPECT_EQ(read_text(auth / "accounts.json"), before);
}

TEST_F(AccountCacheTest, FailedBlockWriteStillHoldsTheReasonInMemory) {
  ASSERT_TRUE(cache.write_account_cache({account("u1", "a@x")}));
  files.rename_target_errors[auth / "accounts.json"] = std::make_error_code(std::errc::io_error);
  // Unlike a plain list write, a block keeps its change in memory when the disk write fails. The
  // account is then marked here while the file still shows no reason, and the retry has to close
  // that gap.
  EXPECT_FALSE(cache.store_authorization_block("u1", "password_changed"));
  EXPECT_EQ(cache.read_account_cache().value()[0].reauthentication_reason, "password_changed");
  EXPECT_FALSE(read_accounts_file_text(read_text(auth / "accounts.json")).value()[0].reauthentication_reason);
}

TEST_F(AccountCacheTest, UnusableCacheFailsEveryOperation) {
  ASSERT_TRUE(cache.write_account_cache({account("u1", "a@x")}));
  cache.poison_for_test();
  EXPECT_EQ(cache.read_account_cache().error(), kAccountCacheUnavailable);
  // An error here does not mean the disk is unchanged: the new list reaches the file before the
  // unusable cache is noticed.
  EXPECT_EQ(cache.write_account_cache({}).error(), kAccountCacheUnavailable);
  EXPECT_EQ(read_text(auth / "accounts.json"), "[]");  // the file was written first
  EXPECT_EQ(cache.store_authorization_block("u1", "password_changed").error(), kAccountCacheUnavailable);
}

// The last error text is kept per operation, and a warning is logged only when that text changes.
// Clearing one operation makes its next failure count as new, even with the same text.
TEST(AccountLocalFailures, OneWarningPerNewText) {
  diagnostics::LogCapture capture;
  LocalFailures failures;
  auto count = [&] { return capture.with_event("account.local_failure").size(); };
  failures.log_local_account_failure("account_persistence", "disk full");
  failures.log_local_account_failure("account_persistence", "disk full");
  EXPECT_EQ(count(), 1u);
  failures.log_local_account_failure("account_persistence", "permission denied");
  EXPECT_EQ(count(), 2u);
  failures.log_local_account_failure("grant_validation", "permission denied");
  EXPECT_EQ(count(), 3u);
  failures.clear_local_failure("account_persistence");
  failures.log_local_account_failure("account_persistence", "permission denied");
  ASSERT_EQ(count(), 4u);
  const auto record = capture.with_event("account.local_failure").back();
  EXPECT_EQ(record.level, diagnostics::Level::warn);
  EXPECT_EQ(record.target, auth::kAuthLogTarget);
  EXPECT_EQ(record.message, "Local account operation failed; saved account retained");
  EXPECT_EQ(record.kv()["operation"], "account_persistence");
  EXPECT_EQ(record.kv()["error"], "permission denied");
  EXPECT_EQ(record.kv()["account_retained"], true);
  // Copies share the table.
  LocalFailures copy = failures;
  // The result tells whether the text is new. It is false here because the original object already
  // recorded the same text in the shared table.
  EXPECT_FALSE(copy.remember_local_failure("account_persistence", "permission denied"));
  EXPECT_EQ(failures.last_failure("grant_validation"), "permission denied");
}

// The retry of an authorisation block runs in virtual time.
class AccountBlockRetry : public AccountCacheTest {
 protected:
  boost::asio::io_context io;
  ManualClock clock;
  AsyncMutex operation_lock;
  // The lambda captures the fixture by pointer and passes on the task from lock(), so the fixture
  // must outlive any retry that uses it.
  OperationLockAcquirer acquire = [this]() -> Task<AsyncMutex::Guard> { return operation_lock.lock(); };

  // The condition is never true, so polling goes on to its limit and ready handlers get their
  // turn.
  void settle() { test::poll_until(io, [] { return false; }, 50); }
  // Advances to the task's next wake-up and lets it run.
  Duration wake() {
    // The task must have reached its sleep before the deadline is read, and polling again after
    // the advance lets the attempt run and the next sleep begin.
    settle();
    const auto deadline = clock.next_deadline();
    EXPECT_TRUE(deadline);
    const Duration wait = *deadline - clock.steady_now();
    clock.advance(wait);
    settle();
    return wait;
  }
};

TEST_F(AccountBlockRetry, RetriesWithDoublingDelayUntilTheFileIsWritable) {
  diagnostics::LogCapture capture;
  ASSERT_TRUE(cache.write_account_cache({account("u1", "a@x")}));
  files.rename_target_errors[auth / "accounts.json"] = std::make_error_code(std::errc::io_error);
  ASSERT_FALSE(cache.store_authorization_block("u1", "offline_authorization_revoked"));
  cache.schedule_authorization_block_persistence(io.get_executor(), clock, acquire);
  cache.schedule_authorization_block_persistence(io.get_executor(), clock, acquire);  // no second task
  EXPECT_TRUE(cache.authorization_block_pending());
  settle();
  // One sleeper after two schedule calls shows that only one retry task is running.
  EXPECT_EQ(clock.sleeper_count(), 1u);

  std::vector<Duration> waits;
  // The rename error stays in place, so each wake-up ends in another failed attempt. The delay
  // doubles from 15 s to 240 s, and the next step of 480 s is cut to 300 s.
  for (int i = 0; i < 7; ++i) waits.push_back(wake());
  EXPECT_EQ(waits, (std::vector<Duration>{15s, 30s, 60s, 120s, 240s, 300s, 300s}));
  EXPECT_EQ(capture.with_event("account.local_failure").size(), 1u);  // same text, one warning
  EXPECT_TRUE(cache.authorization_block_pending());

  // The attempt waits for the operation lock.
  auto held = operation_lock.try_lock();
  ASSERT_TRUE(held);
  files.rename_target_errors.clear();
  wake();
  EXPECT_TRUE(cache.authorization_block_pending());
  held->unlock();
  // With the lock free, the waiting attempt finishes without any further advance of the clock.
  settle();
  EXPECT_FALSE(cache.authorization_block_pending());
  EXPECT_EQ(clock.sleeper_count(), 0u);
  EXPECT_EQ(read_accounts_file_text(read_text(auth / "accounts.json")).value()[0].reauthentication_reason,
            "offline_authorization_revoked");
  // Success also clears the remembered failure, so the same error would be logged again if it came
  // back later.
  EXPECT_FALSE(cache.local_failures().last_failure("persist_authorization_block"));
}

}  // namespace
}  // namespace corvane::auth
