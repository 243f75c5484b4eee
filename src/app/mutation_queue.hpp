#pragma once
// The mutation queue: every change of device ownership goes through its single worker.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "foundation/async.hpp"
#include "foundation/runtime.hpp"
#include "foundation/json.hpp"

namespace corvane::app {

class Application;

inline constexpr std::size_t kMutationQueueCapacity = 256;

// One request with its one-shot reply. The rooms module brings the typed request kinds; until
// then a request is its JSON form ({"kind": ..., ...}).
struct MutationRequest {
  Json request;
  OneShot<std::expected<Json, std::string>>::Sender reply;
};

using MutationQueue = BoundedQueue<MutationRequest>;
using MutationSender = MutationQueue::Sender;
using MutationReceiver = MutationQueue::Receiver;

inline constexpr std::string_view kMutationWorkerUnavailable = "Mutation worker unavailable";
inline constexpr std::string_view kMutationWorkerQueueClosed = "Mutation worker queue closed";
inline constexpr std::string_view kMutationWorkerDroppedResponse = "Mutation worker dropped response";

// The single consumer; runs until every sender is gone. Until rooms exist it answers each
// request with "not_implemented: mutation worker".
Task<void> run_mutation_worker(std::shared_ptr<Application> app, MutationReceiver receiver);

// Clones the sender out of AppState, queues the request and awaits its reply.
Task<std::expected<Json, std::string>> send_mutation(Application& app, Json request);

}  // namespace corvane::app
