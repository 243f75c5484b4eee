/*
 * Provides the fixture and the data builders with which the sync tests drive the manager against a
 * local store and a simulated cloud. The manager is created and registered in before_setup, and
 * SetUp then prepares its scope unless a worker is to do so. Tests change local data through the
 * store helpers, push it through a cycle, and compare what the store, the manager's state and the
 * peer hold afterwards. Most helpers block until their task is done; start_task is for a test that
 * must act while a task is still running.
 */
#pragma once
// A signed-in application with the real experience store and the sync manager against the
// simulated cloud service over real TLS, in virtual time, with seeded jitter.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app/experience_store_host.hpp"
#include "experience_storage/content.hpp"
#include "experience_storage/identifiers.hpp"
#include "foundation/record_reader.hpp"
#include "sync/experience_api_support.hpp"
#include "sync/experience_sync.hpp"
#include "support/eventually.hpp"

namespace corvane::sync::sync_test {

using namespace api_test;
namespace es = experience_storage;

// The scope steps see a service that does nothing, so a test drives every cycle itself.
class QuietSync final : public app::ExperienceSyncService {
 public:
  Task<void> activate(app::Application&) override { co_return; }
  Task<void> deactivate(app::Application&) override { co_return; }
  Task<void> wake(app::Application&, bool, bool) override { co_return; }
};

// Pads the number to twelve digits, so uuid(7) ends in 000000000007. The result has 36 characters
// and fits the buffer with its terminator.
inline std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Goes through JSON text and the real reader, so hashes are taken over content as the application
// would parse it. Content that does not parse gives an empty value, not a test failure here.
inline es::ExperienceContent content_of(const std::string& name) {
  auto content = read_json_text<es::ExperienceContent>(content_json(name).dump());
  return content ? *content : es::ExperienceContent{};
}

// A revision body the cloud can hold, with its true content hash.
inline json cloud_revision(const std::string& experience_id, const std::string& revision_id,
                           std::optional<std::string> parent, const std::string& name) {
  json r = revision_json(experience_id, revision_id, std::move(parent));
  r["content"] = content_json(name);
  // Content and hash are both derived from the same name and have to be replaced together, or the
  // body would carry the hash of other content.
  r["content_hash"] = es::content_hash(content_of(name));
  return r;
}

class SyncFixture : public ExperienceApi {
 protected:
  std::shared_ptr<ExperienceSyncManager> sync;
  // Read in before_setup, so a derived fixture has to set it earlier, in its constructor.
  bool with_worker = false;

  void before_setup() override {
    sync = std::make_shared<ExperienceSyncManager>(7);
    app->manage(sync);
    // The same object is registered under both types, so the manager whose state a test reads is
    // also the service that the application activates and wakes.
    if (with_worker) app->manage<app::ExperienceSyncService>(sync);
    else app->manage<app::ExperienceSyncService>(std::make_shared<QuietSync>());
  }
  void SetUp() override {
    ExperienceApi::SetUp();
    // The quiet service ignores activation, so the scope has to be prepared by hand.
    if (!with_worker) { ASSERT_TRUE(run(sync->prepare_scope(*app, scope()))); }
  }
  void TearDown() override {
    if (sync) run(sync->stop_and_reset());
  }

  es::ScopedStorageHandle handle() { return app::experience_storage_handle(*app, scope()); }
  std::filesystem::path location_dir() { return scope().location_dir; }
  std::filesystem::path catalog_file() { return location_dir() / "experiences" / "cloud-catalog.json"; }

  // A failure is recorded without stopping the test, because gtest's fatal assertions cannot be
  // used in a function that returns a value; the caller then gets an empty record.
  es::LocalExperienceRecord create(const std::string& id, const std::string& name = "Demo") {
    auto created = run(es::create_local_experience(handle(), id, content_of(name)));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error());
    return created ? *created : es::LocalExperienceRecord{};
  }
  es::LocalExperienceRecord local(const std::string& id) {
    auto read = run(es::read_local_record(handle(), id));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
    return read ? *read : es::LocalExperienceRecord{};
  }
  std::size_t pending(const std::string& id) {
    auto listed = run(es::list_pending_revisions(handle(), id));
    // A failed listing gives a count that no test expects, so it cannot pass for an empty queue.
    return listed ? listed->size() : 999;
  }
  std::optional<es::CloudActionJournal> journal(const std::string& id) {
    auto loaded = run(es::load_cloud_action(handle(), id));
    // No journal and a journal that fails to load both come back as nullopt; a test that must tell
    // them apart looks at the file itself.
    return loaded ? *loaded : std::nullopt;
  }

  // Returns a copy, so a state read before a cycle does not show what the cycle did.
  SyncManagerState state() { return run(sync->state_copy()); }
  // As the tests use them, the flags ask for an upload pass, a catalog refresh and a reset of the
  // backoff. With all three false, the cycle does just what is due.
  SyncResult cycle(SyncCycleRequest request = {true, false, false}) {
    return run(sync->run_sync_cycle(*app, scope(), request));
  }
  SyncResult refresh() { return cycle({true, true, false}); }

  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& e : shell.events_named(name)) out.push_back(nlohmann::json::parse(e.second));
    return out;
  }
  std::size_t requests_to(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (auto& r : peer.requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
  std::string upload_path(const std::string& id) { return kPrefix + "/" + id + "/revisions"; }
  std::string head_path(const std::string& id) { return kPrefix + "/" + id; }
  std::string promote_path(const std::string& id) { return kPrefix + "/" + id + "/current"; }

  // A task started now, its result awaited later.
  template <class T>
  std::future<T> start_task(Task<T> task) {
    // Shared with the coroutine, which may finish long after this function has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its state as parameters, because parameters are kept
    // in the coroutine frame while captures would die with the lambda object at the end of this
    // statement.
    runtime->spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(t);
          p->set_value();
        } else {
          p->set_value(co_await std::move(t));
        }
      } catch (...) {
        // Carried over to the future, so the failure is thrown again in the test that calls get().
        p->set_exception(std::current_exception());
      }
    }(std::move(task), promise));
    return future;
  }
  // Waits (bounded) until `done` holds; false when it never did.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    return test_support::eventually(done, limit);
  }
};

}  // namespace corvane::sync::sync_test
