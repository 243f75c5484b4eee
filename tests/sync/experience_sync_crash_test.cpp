// A journalled restore stopped by SIGKILL at each point, then finished by a new process
// against the same simulated cloud and the same data directory.
#include <gtest/gtest.h>

#include <signal.h>

#include "sync/crash_child_support.hpp"

namespace corvane::sync::sync_test {
namespace {

// Runs only as a process started by the parent test below: its inputs arrive in environment
// variables, and its findings leave through files in the shared directory.
class SyncCrashChild : public CrashChildFixture {
 protected:
  SyncCrashChild() : CrashChildFixture("CORVANE_SYNC", "SyncCrash") {}
};

// One body serves both processes. A role other than "finish" prepares the restore, goes as far as
// its stage and kills itself; "finish" skips that block and starts from whatever the dead process
// left on disk.
TEST_F(SyncCrashChild, Run) {
  const std::string role = env("CORVANE_SYNC_ROLE");
  const std::string id = env("CORVANE_SYNC_EXPERIENCE");
  const std::filesystem::path shared = env("CORVANE_SYNC_DIR");
  // Keeps the experience's action lock for as long as the work runs: the return value is computed
  // before the guard and the mutex handle go out of scope.
  auto lock_and = [&](auto work) {
    AsyncMutex lock = run(sync->lock_cloud_action(id));
    auto guard = run(lock.lock());
    return work();
  };
  if (role != "finish") {
    // Two backed-up revisions; the restore brings back the first.
    create(id);
    ASSERT_TRUE(refresh().has_value());
    const std::string first = local(id).sync.base_cloud_revision_id.value();
    es::ExperienceContentPatch patch;
    patch.name = "Second";
    ASSERT_TRUE(run(es::save_local_experience(handle(), id, local(id).sync.content_hash, patch,
                                              es::ExperienceSaveReason::editor_exit, false, {}))
                    .has_value());
    ASSERT_TRUE(cycle().has_value());
    const std::string second = local(id).sync.base_cloud_revision_id.value();
    CloudActionRequest request{id, first, second, local(id).sync.content_hash, RevisionKind::restore};
    auto journal = lock_and([&] { return run(sync->begin_cloud_action(*app, scope(), request)); });
    ASSERT_TRUE(journal.has_value());
    { std::ofstream(shared / "resolution") << journal->resolution_revision_id; }
    // The temporary stream above is closed at the end of its statement, so the resolution id has
    // left the process before SIGKILL, which runs no destructors and flushes nothing. Role
    // "journal" goes straight to the kill, "promotion" makes the promotion first, and "adoption"
    // does both steps.
    if (role != "journal") {
      PromotionRequest promotion{journal->resolution_revision_id, journal->expected_current_revision_id,
                                 journal->source_revision_id, journal->source_device_id, journal->kind};
      ASSERT_TRUE(run(promote_revision(*app, scope(), id, promotion)).has_value());
    }
    // Adopts through the store directly, which leaves the journal behind; the finishing process
    // asserts that it is still there.
    if (role == "adoption") {
      auto head = run(download_current_revision(*app, id));
      ASSERT_TRUE(head.has_value());
      auto revision = std::make_shared<const es::CloudRevision>(to_cloud_revision(head->revision));
      ASSERT_TRUE(run(es::adopt_cloud_revision(handle(), request_scope_of(head->context), revision,
                                               journal->expected_local_content_hash, false))
                      .has_value());
    }
    ::raise(SIGKILL);
  }
  // After the restart: the repeated action, or for a finished adoption the next cycle.
  auto stored = journal(id);
  ASSERT_TRUE(stored.has_value());
  if (std::string(env("CORVANE_SYNC_FINISH")) == "cycle") {
    ASSERT_TRUE(refresh().has_value());
  } else {
    // Rebuilt field by field from the stored journal, so that it counts as the same action and
    // keeps the first resolution id.
    CloudActionRequest request{id, stored->source_revision_id, stored->expected_current_revision_id,
                               stored->expected_local_content_hash, stored->kind};
    auto done = lock_and([&]() -> std::expected<PromotedHead, ExperienceCloudError> {
      auto resumed = run(sync->begin_cloud_action(*app, scope(), request));
      if (!resumed) return std::unexpected(resumed.error());
      return run(sync->promote_and_adopt(*app, scope(), *resumed));
    });
    ASSERT_TRUE(done.has_value()) << done.error().code;
  }
  EXPECT_FALSE(journal(id).has_value());
  auto record = local(id);
  // Two lines without a final newline, matched exactly by the parent. A missing base is written as
  // an empty line, which the comparison then rejects.
  std::ofstream(shared / "result") << record.sync.base_cloud_revision_id.value_or("") << "\n" << record.content.name;
}

class SyncCrash : public CrashParentFixture {
 protected:
  // Blocks until the child ends and returns its wait status, not its pid; -1 means that no child
  // was started.
  int start_child(const std::string& role, const std::string& finish, const std::filesystem::path& shared,
                  const std::string& experience_id) {
    const pid_t pid = CrashParentFixture::start_child(
        "CORVANE_SYNC", "SyncCrashChild.Run", shared,
        {"CORVANE_SYNC_ROLE=" + role, "CORVANE_SYNC_EXPERIENCE=" + experience_id, "CORVANE_SYNC_FINISH=" + finish});
    return pid < 0 ? -1 : wait_child(pid);
  }
};

TEST_F(SyncCrash, KilledActionsFinishWithTheSameResolution) {
  struct Case {
    const char* stage;
    const char* finish;
  };
  const std::vector<Case> cases = {{"journal", "repeat"}, {"promotion", "repeat"}, {"adoption", "cycle"},
                                   {"adoption", "repeat"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " then " + c.finish);
    // The counter moves on here, so the first case uses directory child-0 and uuid(11).
    const std::filesystem::path shared = dir / ("child-" + std::to_string(n++));
    std::filesystem::create_directories(shared);
    const std::string id = uuid(10 + n);  // a fresh cloud experience per case
    int killed = start_child(c.stage, c.finish, shared, id);
    // A failed assertion in the child would end it with an ordinary exit, so demanding the signal
    // also shows that it reached its kill point.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    const std::string resolution = read_file(shared / "resolution");
    ASSERT_FALSE(resolution.empty());
    int finished = start_child("finish", c.finish, shared, id);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    const std::string result = read_file(shared / "result");
    // The id was written by the killed process and the base by the new one; equality means no
    // second resolution was made. "Demo" is the restored first name, not the "Second" that came
    // after it.
    EXPECT_EQ(result, resolution + "\nDemo");
    auto head = peer.experience_head(kLocation, id);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ((*head)["current_revision_id"], resolution);
  }
}

}  // namespace
}  // namespace corvane::sync::sync_test
