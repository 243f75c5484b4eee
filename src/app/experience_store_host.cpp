/*
 * Joins the experience store to the application: it answers the store's calls for scope,
 * controller identifier, time and events, and lends it blocking-pool threads. A handle made here
 * owns a host, a worker and a share of the application together, so holding the handle is enough
 * to keep them alive. The stored-experience service makes such a handle for each call and awaits
 * the store operation through it. Work split by index returns to its caller only when no helper
 * can still touch the caller's function.
 */
#include "app/experience_store_host.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "app/account_scope.hpp"
#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"
#include "experience_storage/local_status.hpp"
#include "foundation/clock.hpp"
#include "foundation/runtime.hpp"
#include "app/page_events.hpp"
#include "diagnostics/blocking_scope.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

const storage::StorageManager& AppExperienceStoreHost::storage_manager() { return app_.state<storage::StorageManager>(); }

const storage::StorageHost& AppExperienceStoreHost::storage_host() { return scope_storage_host(app_); }

std::expected<std::string, std::string> AppExperienceStoreHost::read_controller_id() {
  // A lock that yields nothing becomes an error text for the caller. Otherwise the identifier is
  // copied into the result while the state is still locked.
  auto state = app_.state<SharedAppState>().lock();
  if (!state) return std::unexpected(std::string("application state lock poisoned"));
  return (*state)->controller_id;
}

std::expected<void, std::string> AppExperienceStoreHost::emit_local_status(
    const experience_storage::ExperienceLocalStatus& status) {
  return app_.emit(page_events::kExperienceLocalStatus, dump_compact(experience_storage::to_json(status)));
}

void AppExperienceStoreHost::request_sync_after_local_change() {
  auto keep = app_.weak_from_this().lock();
  // The owner and the application are parameters, not captures: a coroutine keeps its parameters
  // in its own frame, while captures would die with the lambda object when this method returns.
  // The owner is null when no shared_ptr holds the application.
  auto wake = [](std::shared_ptr<Application> keep, Application& app) -> Task<void> {
    (void)keep;
    co_await app.state<ExperienceSyncService>().wake(app, false, false);
  };
  app_.runtime().spawn(wake(std::move(keep), app_));
}

std::chrono::system_clock::time_point AppExperienceStoreHost::now() { return app_.clock().system_now(); }

namespace {

// Shared by the caller and its helpers; a helper that starts after the caller closed it
// does nothing.
struct IndexRun {
  // Points at the caller's function, which need not outlive spread_over_pool. A helper may read it
  // only after raising `active` with `closed` still false.
  const std::function<void(std::size_t)>* work = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable idle;
  std::size_t active = 0;
  bool closed = false;
  std::exception_ptr failure;

  void take_all() {
    try {
      // Each fetch_add hands an index to one thread. With count 2, the threads drawing 0 and 1 do
      // the work and one drawing 2 stops.
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) (*work)(i);
    } catch (...) {
      // Ends the hand-out after a failure. Items already begun on other threads still finish, and
      // only the first exception recorded is kept.
      next.store(count);
      std::lock_guard l(m);
      if (!failure) failure = std::current_exception();
    }
  }
};

constexpr std::size_t kIndexHelpers = 3;
// Fewer items than this per helper are not worth the hand-over.
constexpr std::size_t kItemsPerHelper = 4;

// Runs work(i) for every i below count on the calling thread and on `helpers` threads of the
// blocking pool, taking indexes as they come; returns when every started helper is done.
void spread_over_pool(Application& app, std::size_t count, std::size_t helpers,
                      const std::function<void(std::size_t)>& work) {
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto run = std::make_shared<IndexRun>();
  run->work = &work;
  run->count = count;
  const ContextValue context = DiagnosticContext::capture();
  for (std::size_t h = 0; h < helpers; ++h) {
    boost::asio::post(app.runtime().blocking_pool(), [run, context] {
      {
        std::lock_guard l(run->m);
        if (run->closed) return;
        ++run->active;
      }
      run_with_diagnostic_context(context, [&] { run->take_all(); });
      std::lock_guard l(run->m);
      if (--run->active == 0) run->idle.notify_all();
    });
  }
  run->take_all();
  std::unique_lock l(run->m);
  // Set under the mutex that guards `active`, so a helper has either counted itself already and is
  // waited for, or will see the flag and leave without reading `work`.
  run->closed = true;
  run->idle.wait(l, [&] { return run->active == 0; });
  if (run->failure) std::rethrow_exception(run->failure);
}

}  // namespace

void AppExperienceStoreHost::for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
  // 10 items give min(3, 10 / 4) = 2 helpers; fewer than 4 give none and run on the caller, and 12
  // or more give three.
  spread_over_pool(app_, count, std::min(kIndexHelpers, count / kItemsPerHelper), work);
}

void AppExperienceStoreHost::run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Asks for one thread per item, the caller included: 3 items post two helpers. The test for zero
  // keeps count - 1 from wrapping round.
  spread_over_pool(app_, count, count > 0 ? count - 1 : 0, work);
}

namespace {

// Member order matters: `host` is built from `app`, and `worker` takes the address of `host`. The
// worker's pointer into this object means it must stay where it was built, and `app` is released
// last.
struct AppStorageWorker {
  explicit AppStorageWorker(std::shared_ptr<Application> owner)
      : app(std::move(owner)),
        host(*app),
        worker{&app->state<experience_storage::ExperienceStorage>(), &app->runtime().blocking_pool(), &host} {}
  std::shared_ptr<Application> app;
  AppExperienceStoreHost host;
  experience_storage::StorageWorker worker;
};

class StoreExperiences final : public StoredExperienceService {
 public:
  Task<std::expected<experience_storage::PresentedRecords, std::string>> list_experiences(
      std::shared_ptr<Application> app, storage::StorageScope scope) override {
    // A program without the store (some tests) has nothing stored.
    if (!app->try_state<experience_storage::ExperienceStorage>()) co_return experience_storage::PresentedRecords{};
    auto handle = experience_storage_handle(*app, std::move(scope));
    auto listed = co_await experience_storage::list_experiences(handle);
    co_return listed;
  }
  Task<std::expected<experience_storage::LocalExperienceRecord, std::string>> read_local_experience(
      std::shared_ptr<Application> app, storage::StorageScope scope, std::string experience_id) override {
    if (!app->try_state<experience_storage::ExperienceStorage>())
      co_return std::unexpected(std::string(diagnostics::kExperienceStorageClosed));
    auto handle = experience_storage_handle(*app, std::move(scope));
    auto read = co_await experience_storage::read_local_experience(handle, experience_id);
    co_return read;
  }
};

}  // namespace

experience_storage::ScopedStorageHandle experience_storage_handle(Application& app, storage::StorageScope scope) {
  auto holder = std::make_shared<AppStorageWorker>(app.shared_from_this());
  // An aliasing pointer: it shows the worker but shares ownership of the whole holder, so the host
  // and the application live as long as the handle. shared_from_this above throws unless a
  // shared_ptr already owns the application.
  std::shared_ptr<const experience_storage::StorageWorker> worker(holder, &holder->worker);
  return experience_storage::ScopedStorageHandle{std::move(worker), std::move(scope)};
}

std::expected<experience_storage::ScopedStorageHandle, std::string> current_experience_storage_handle(Application& app) {
  auto scope = app.state<storage::StorageManager>().current_scope(scope_storage_host(app));
  if (!scope) return std::unexpected(std::move(scope.error()));
  return experience_storage_handle(app, std::move(*scope));
}

// A service registered before the first call is the one returned; otherwise the first call
// registers the store's own, and later calls find it.
StoredExperienceService& stored_experiences(Application& app) {
  if (auto* service = app.try_state<StoredExperienceService>()) return *service;
  app.manage<StoredExperienceService>(std::make_shared<StoreExperiences>());
  return app.state<StoredExperienceService>();
}

}  // namespace corvane::app
