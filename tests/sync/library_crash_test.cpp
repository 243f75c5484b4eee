// Continue-with-local and restore killed by SIGKILL while a request of each step is held by
// the simulated cloud, then repeated by a new process on the same data directory: the action
// completes and the local version it replaced is kept.
#include <gtest/gtest.h>

#include <signal.h>

#include "sync/crash_child_support.hpp"
#include "sync/library_commands.hpp"

namespace corvane::sync::sync_test {
namespace {

using namespace std::chrono_literals;

// The other process polls for the name, so the file appears only once it is whole.
void hand_over(const std::filesystem::path& path, const std::string& text) {
  // The temporary name sits in the same directory, so the rename stays on one file system and
  // replaces the target in a single step. A reader that finds the final name never sees a
  // half-written file.
  const std::filesystem::path partial = path.string() + ".tmp";
  { std::ofstream(partial) << text; }
  std::filesystem::rename(partial, path);
}

class LibraryCrashChild : public CrashChildFixture {
 protected:
  // A skip raised in the base SetUp only returns from that function, so SetUp below has to ask
  // IsSkipped() itself before it uses app.
  LibraryCrashChild() : CrashChildFixture("CORVANE_LIBRARY", "LibraryCrash") {}
  void SetUp() override {
    CrashChildFixture::SetUp();
    if (IsSkipped()) return;
    install_experience_library_commands(*app);
  }
  // Saves a new name against the content hash the experience has at this moment. A failed ASSERT
  // here returns from edit only; the caller carries on and the test is still marked as failed.
  void edit(const std::string& id, const std::string& name) {
    es::ExperienceContentPatch patch;
    patch.name = name;
    ASSERT_TRUE(run(es::save_local_experience(handle(), id, local(id).sync.content_hash, patch,
                                              es::ExperienceSaveReason::editor_exit, false, {}))
                    .has_value());
  }
};

TEST_F(LibraryCrashChild, Run) {
  const std::string role = env("CORVANE_LIBRARY_ROLE");
  const std::string command = env("CORVANE_LIBRARY_COMMAND");
  const std::string id = env("CORVANE_LIBRARY_EXPERIENCE");
  const std::filesystem::path shared = env("CORVANE_LIBRARY_DIR");
  // The "start" role prepares the state and then runs the command until it is killed. Any other
  // role falls through to the repeat below.
  if (role == "start") {
    create(id, "Mine");
    ASSERT_TRUE(refresh().has_value());
    // Revision that the local copy is based on after the first refresh. In the continue case the
    // parent stores its own version on top of it; in the restore case it is the revision to go
    // back to.
    const std::string first = local(id).sync.base_cloud_revision_id.value();
    Json args;
    if (command == "continue_with_local_experience") {
      // The parent stores another console's version on top of the backed-up one; then a
      // local edit that is not sent yet.
      hand_over(shared / "first", first);
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(shared / "theirs"); }, 30s));
      edit(id, "Mine again");
    } else {
      // The cycle follows the edit so that "first" is no longer the newest content: restoring it
      // must turn "Mine later" back into "Mine".
      edit(id, "Mine later");
      ASSERT_TRUE(cycle().has_value());
    }
    // The review comes after the edits, since its hashes must describe the local version that the
    // command is about to replace.
    Json review = call_json("review_experience_versions", dump_compact(Json{{"experienceId", id}}));
    if (command == "continue_with_local_experience") {
      args = Json{{"experienceId", id},
                  {"reviewedCloudRevisionId", review["cloud"]["revision_id"]},
                  {"reviewedCloudContentHash", review["cloud"]["content_hash"]},
                  {"reviewedLocalContentHash", review["local"]["content_hash"]},
                  {"reviewedLocalPreconditionHash", review["local_precondition_hash"]}};
    } else {
      args = Json{{"experienceId", id},
                  {"sourceRevisionId", first},
                  {"reviewedCloudRevisionId", review["cloud"]["revision_id"]},
                  {"reviewedLocalPreconditionHash", review["local_precondition_hash"]}};
    }
    { std::ofstream(shared / "replaced") << local(id).sync.content_hash; }
    // The parent moves on as soon as this name exists, so "replaced" is written and closed before
    // it.
    hand_over(shared / "args", dump_compact(args));
    // Waits until the parent has scripted the held reply; a command sent earlier could run past
    // the step under test.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(shared / "go"); }, 30s));
    call(command, dump_compact(args));  // killed while a request of it is held
    { std::ofstream(shared / "unexpected") << "answered"; }
    return;
  }
  // After the restart: the same command again.
  auto answer = call(command, read_file(shared / "args"));
  ASSERT_NE(answer.kind, platform::CommandAnswer::Kind::error) << answer.body;
  const std::string replaced = read_file(shared / "replaced");
  // The replaced content may survive as a pending revision on this device or as a revision in the
  // history; a match by content hash in either place counts.
  bool kept = false;
  auto listed = run(es::list_pending_revisions(handle(), id));
  ASSERT_TRUE(listed.has_value());
  for (const auto& entry : *listed) {
    auto revision = run(es::load_pending_revision(handle(), id, entry));
    if (revision && revision->content_hash == replaced) kept = true;
  }
  Json history = call_json("get_experience_history", dump_compact(Json{{"experienceId", id}}));
  for (const auto& r : history["revisions"])
    if (r["content_hash"] == replaced) kept = true;
  // The parent reads this only after the process has exited, so a plain write is enough here.
  std::ofstream(shared / "result") << (journal(id).has_value() ? "journal" : "no journal") << "\n"
                                   << local(id).content.name << "\n"
                                   << (kept ? "kept" : "lost");
}

class LibraryCrash : public CrashParentFixture {
 protected:
  pid_t start_child(const std::string& role, const std::string& command, const std::filesystem::path& shared,
                    const std::string& experience_id) {
    return CrashParentFixture::start_child("CORVANE_LIBRARY", "LibraryCrashChild.Run", shared,
                                           {"CORVANE_LIBRARY_ROLE=" + role, "CORVANE_LIBRARY_COMMAND=" + command,
                                            "CORVANE_LIBRARY_EXPERIENCE=" + experience_id});
  }
};

TEST_F(LibraryCrash, KilledAtEachStepTheRepeatedCommandCompletes) {
  struct Case {
    const char* name;
    std::string command;
    std::string method;
    std::string step;  // "upload", "source", "promotion" or "adoption"
    std::string expected_name;
  };
  const std::string keep = "continue_with_local_experience", restore = "restore_experience_revision";
  const std::vector<Case> cases = {
      {"continue at the upload", keep, "POST", "upload", "Mine again"},
      {"continue at the promotion", keep, "POST", "promotion", "Mine again"},
      {"continue at the adoption", keep, "GET", "adoption", "Mine again"},
      {"restore at the source fetch", restore, "GET", "source", "Mine"},
      {"restore at the promotion", restore, "POST", "promotion", "Mine"},
      {"restore at the adoption", restore, "GET", "adoption", "Mine"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The increment happens here, so the ids below use the new value: the first case gets
    // directory child-0, experience uuid(21) and peer revision uuid(501).
    const std::filesystem::path shared = dir / ("child-" + std::to_string(n++));
    std::filesystem::create_directories(shared);
    const std::string id = uuid(20 + n);
    pid_t child = start_child("start", c.command, shared, id);
    ASSERT_GT(child, 0);
    if (c.command == keep) {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(shared / "first"); }, 60s));
      peer.put_experience_revision(kLocation, cloud_revision(id, uuid(500 + n), read_file(shared / "first"), "Theirs"));
      { std::ofstream(shared / "theirs") << "stored"; }
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(shared / "args"); }, 60s));
    const Json args = *parse_json(read_file(shared / "args"));
    std::string path;
    if (c.step == "upload") {
      path = upload_path(id);
    } else if (c.step == "promotion") {
      path = promote_path(id);
    } else if (c.step == "source") {
      path = kPrefix + "/" + id + "/revisions/" + std::string(args["sourceRevisionId"]);
    } else {
      path = head_path(id);
      // Replies for one path are used in order: the first head read is answered and the second,
      // after the promotion, is held.
      peer.script(path, CloudReply::normal());  // the head read before the promotion
    }
    peer.script(path, CloudReply::held());
    { std::ofstream(shared / "go") << "go"; }
    // One held request proves that the command has reached the chosen step and is still waiting
    // for its answer.
    ASSERT_TRUE(eventually([&] { return peer.held_count(path) == 1; }, 30s));
    ::kill(child, SIGKILL);
    // Reaping the child also ensures that it is gone before the next process opens the same data.
    const int killed = wait_child(child);
    // A child that ended by itself, for instance on a failed assertion, is told apart here from
    // one that was killed.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    peer.release(path);
    EXPECT_FALSE(std::filesystem::exists(shared / "unexpected"));

    pid_t again = start_child("finish", c.command, shared, id);
    ASSERT_GT(again, 0);
    const int finished = wait_child(again);
    ASSERT_TRUE(WIFEXITED(finished) && WEXITSTATUS(finished) == 0) << finished;
    EXPECT_EQ(read_file(shared / "result"), "no journal\n" + c.expected_name + "\nkept");
    // The result file shows only the local side, so the cloud head is checked for the same name.
    auto head = peer.experience_head(kLocation, id);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ((*head)["name"], c.expected_name);
  }
}

}  // namespace
}  // namespace corvane::sync::sync_test
