#pragma once
// The requester's diagnostic context carried into blocking storage work: storage jobs run one
// at a time for the whole application (one worker permit), on the blocking pool, under the
// context their requester had when it asked.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/async.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

inline constexpr std::string_view kExperienceStorageClosed = "experience_storage_closed";
inline constexpr std::string_view kStorageWorkerFailed = "experience_storage_worker_failed:";

// Runs `work` on this thread with `context` as the task context and restores what was there
// before, also when `work` throws. Scopes nest.
template <class F>
decltype(auto) run_in_diagnostic_scope(Json context, F&& work) {
  return run_with_diagnostic_context(std::move(context), std::forward<F>(work));
}

// "task <n> panicked with message \"...\"", "task <n> panicked" or "task <n> was cancelled".
std::string describe_storage_job_failure(std::uint64_t task_number, std::exception_ptr error);
std::string describe_storage_job_cancelled(std::uint64_t task_number);
// The next positive job number of this process.
std::uint64_t next_storage_job_number() noexcept;

// One storage call with its requester's context and the worker permit it holds for its life.
template <class R>
class StorageJob {
 public:
  StorageJob(std::move_only_function<R()> call, Json context, Semaphore::Permit permit)
      : call_(std::move(call)), context_(std::move(context)), permit_(std::move(permit)) {}

  // Runs the call once inside the requester's context, then returns the permit. An exception
  // leaves the scope restored and the permit returned on its way out.
  R run() {
    auto call = std::move(call_);
    auto permit = std::move(permit_);
    R result = run_in_diagnostic_scope(std::move(context_), [&] { return call(); });
    permit.release();
    return result;
  }

 private:
  std::move_only_function<R()> call_;
  Json context_;
  Semaphore::Permit permit_;
};

namespace detail {

template <class R>
struct StorageJobOutcome {
  std::optional<R> value;
  std::string failure;  // set when the job did not end normally
};

// Shared between the pool's task and the waiting request; completes the request exactly once.
template <class R>
struct StorageJobShared {
  std::mutex m;
  std::optional<StorageJob<R>> job;
  StorageJobOutcome<R> outcome;
  std::move_only_function<void()> complete;
  std::uint64_t number = 0;

  void finish() {
    std::move_only_function<void()> done;
    {
      std::lock_guard l(m);
      done = std::move(complete);
    }
    if (done) done();
  }
};

// The pool's task. Destroyed unrun (the pool shut down), it releases the job whole and tells
// the request that the job was cancelled.
template <class R>
class SubmittedStorageJob {
 public:
  explicit SubmittedStorageJob(std::shared_ptr<StorageJobShared<R>> shared) : shared_(std::move(shared)) {}
  SubmittedStorageJob(SubmittedStorageJob&&) noexcept = default;
  SubmittedStorageJob& operator=(SubmittedStorageJob&&) noexcept = default;
  ~SubmittedStorageJob() {
    if (!shared_) return;
    shared_->job.reset();
    shared_->outcome.failure = describe_storage_job_cancelled(shared_->number);
    shared_->finish();
  }

  void operator()() {
    auto shared = std::move(shared_);
    auto job = std::move(*shared->job);
    shared->job.reset();
    try {
      shared->outcome.value.emplace(job.run());
    } catch (...) {
      shared->outcome.failure = describe_storage_job_failure(shared->number, std::current_exception());
    }
    shared->finish();
  }

 private:
  std::shared_ptr<StorageJobShared<R>> shared_;
};

template <class R>
boost::asio::awaitable<StorageJobOutcome<R>> submit_storage_job(boost::asio::thread_pool& pool, StorageJob<R> job) {
  auto shared = std::make_shared<StorageJobShared<R>>();
  shared->job.emplace(std::move(job));
  shared->number = next_storage_job_number();
  auto initiation = [&pool, shared](auto handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    shared->complete = [handler = std::move(handler), work = std::move(work)]() mutable {
      auto ex = work.get_executor();
      boost::asio::post(ex, std::move(handler));
    };
    boost::asio::post(pool, SubmittedStorageJob<R>(shared));
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
  co_return std::move(shared->outcome);
}

}  // namespace detail

// Requests one storage operation. `call` (run once on `pool`) yields std::expected<T,
// std::string>; `check_scope` (run on the requester afterwards) yields std::expected<void,
// std::string> and refuses when the requester's storage scope is no longer the active one.
// The requester's context is captured once, before waiting for the permit.
template <class F, class ScopeCheck>
  requires std::invocable<F&> && std::invocable<ScopeCheck&>
auto run_storage_operation(Semaphore worker_permits, boost::asio::thread_pool& pool, F call, ScopeCheck check_scope)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  Json context = with_diagnostic_context(Json::object());
  auto permit = co_await worker_permits.acquire();
  std::optional<R> result;
  if (!permit) {
    result.emplace(std::unexpected(std::string(kExperienceStorageClosed)));
  } else {
    StorageJob<R> job(std::move(call), std::move(context), std::move(*permit));
    auto outcome = co_await detail::submit_storage_job(pool, std::move(job));
    if (outcome.value)
      result.emplace(std::move(*outcome.value));
    else
      result.emplace(std::unexpected(std::string(kStorageWorkerFailed) + outcome.failure));
  }
  if (auto current = check_scope(); !current) co_return R(std::unexpected(std::move(current.error())));
  co_return std::move(*result);
}

}  // namespace corvane::diagnostics
