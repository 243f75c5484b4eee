#pragma once
// Sends one operation to the storage worker: waits for the gate's permit, runs the frame on
// the blocking pool inside the requester's diagnostic context, and answers "stale_scope" when
// the scope changed while it ran.
#include <utility>

#include "diagnostics/blocking_scope.hpp"
#include "experience_storage/experience_storage.hpp"
#include "experience_storage/storage_operations.hpp"

namespace corvane::experience_storage {

template <class Body>
auto run_store_operation(ExperienceStorage& storage, boost::asio::thread_pool& pool, StoreHost& host,
                         storage::StorageScope scope, Body body)
    -> boost::asio::awaitable<std::invoke_result_t<Body&, OperationContext&>> {
  auto call = [&storage, &host, scope, body = std::move(body)]() mutable {
    return storage_worker_operation(storage, host, scope, body);
  };
  auto check = [&host, scope] { return host.storage_manager().ensure_current_scope(scope); };
  auto result = co_await diagnostics::run_storage_operation(storage.worker_gate(), pool, std::move(call), std::move(check));
  co_return result;
}

// The same for a handle: the work item owns the worker handle, the scope and the body with its
// arguments, so a caller that stops waiting after the hand-over leaves nothing dangling.
template <class Body>
auto run_storage_operation(ScopedStorageHandle handle, Body body)
    -> boost::asio::awaitable<std::invoke_result_t<Body&, OperationContext&>> {
  std::shared_ptr<const StorageWorker> worker = handle.worker;
  storage::StorageScope scope = storage::clone_storage_scope(handle.scope);
  auto call = [worker, scope, body = std::move(body)]() mutable {
    return storage_worker_operation(*worker->storage, *worker->host, scope, body);
  };
  auto check = [worker, scope] { return storage::require_storage_scope(worker->host->storage_manager(), scope); };
  auto result = co_await diagnostics::run_storage_operation(worker->storage->worker_gate(), *worker->pool,
                                                            std::move(call), std::move(check));
  co_return result;
}

}  // namespace corvane::experience_storage
