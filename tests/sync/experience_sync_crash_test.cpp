// A journalled restore stopped by SIGKILL at each point, then finished by a new process
// against the same simulated cloud and the same data directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "sync/experience_sync_support.hpp"

extern char** environ;

namespace corvane::sync::sync_test {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process the parent starts: runs only when the parent set its role.
class SyncCrashChild : public SyncFixture {
 protected:
  app::AppSettings settings() override {
    app::AppSettings s;
    s.cloud_base_url = env("CORVANE_SYNC_BASE_URL");
    s.cloud_ca_pem = read_file(env("CORVANE_SYNC_CA"));
    s.offline_grant_public_keys = env("CORVANE_SYNC_KEYS");
    return s;
  }
  void SetUp() override {
    if (std::string(env("CORVANE_SYNC_ROLE")).empty()) GTEST_SKIP() << "started by SyncCrash only";
    scratch = dir;
    dir = env("CORVANE_SYNC_DIR");
    SyncFixture::SetUp();
  }
  void TearDown() override {
    SyncFixture::TearDown();
    dir = scratch;  // the shared directory outlives this process
  }
  std::filesystem::path scratch;
};

TEST_F(SyncCrashChild, Run) {
  const std::string role = env("CORVANE_SYNC_ROLE");
  const std::string id = env("CORVANE_SYNC_EXPERIENCE");
  const std::filesystem::path shared = env("CORVANE_SYNC_DIR");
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
    if (role != "journal") {
      PromotionRequest promotion{journal->resolution_revision_id, journal->expected_current_revision_id,
                                 journal->source_revision_id, journal->source_device_id, journal->kind};
      ASSERT_TRUE(run(promote_revision(*app, scope(), id, promotion)).has_value());
    }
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
  std::ofstream(shared / "result") << record.sync.base_cloud_revision_id.value_or("") << "\n" << record.content.name;
}

class SyncCrash : public SyncFixture {
 protected:
  int start_child(const std::string& role, const std::string& finish, const std::filesystem::path& shared,
                  const std::string& experience_id) {
    const std::filesystem::path ca = shared / "ca.pem";
    { std::ofstream(ca) << peer.ca_pem(); }
    std::vector<std::string> vars = {"CORVANE_SYNC_ROLE=" + role, "CORVANE_SYNC_EXPERIENCE=" + experience_id,
                                     "CORVANE_SYNC_FINISH=" + finish,
                                     "CORVANE_SYNC_DIR=" + shared.string(), "CORVANE_SYNC_BASE_URL=" + peer.base_url(),
                                     "CORVANE_SYNC_CA=" + ca.string(), "CORVANE_SYNC_KEYS=" + peer.public_keys_setting()};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SyncCrashChild.Run";
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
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
    const std::filesystem::path shared = dir / ("child-" + std::to_string(n++));
    std::filesystem::create_directories(shared);
    const std::string id = uuid(10 + n);  // a fresh cloud experience per case
    int killed = start_child(c.stage, c.finish, shared, id);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    const std::string resolution = read_file(shared / "resolution");
    ASSERT_FALSE(resolution.empty());
    int finished = start_child("finish", c.finish, shared, id);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    const std::string result = read_file(shared / "result");
    EXPECT_EQ(result, resolution + "\nDemo");
    auto head = peer.experience_head(kLocation, id);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ((*head)["current_revision_id"], resolution);
  }
}

}  // namespace
}  // namespace corvane::sync::sync_test
