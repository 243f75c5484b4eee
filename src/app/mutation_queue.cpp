#include "app/mutation_queue.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"

namespace corvane::app {

Task<void> run_mutation_worker(std::shared_ptr<Application> app, MutationReceiver receiver) {
  (void)app;
  // Placeholder until the rooms module brings the real worker: every request gets a clear
  // refusal instead of a silent success.
  while (auto request = co_await receiver.recv()) {
    request->reply.send(std::unexpected(std::string("not_implemented: mutation worker")));
  }
}

Task<std::expected<Json, std::string>> send_mutation(Application& app, Json request) {
  std::optional<MutationSender> sender;
  {
    auto state = lock_app_state(app);
    sender = state->mutation_sender;
  }
  if (!sender) co_return std::unexpected(std::string(kMutationWorkerUnavailable));
  // Named locals only: GCC 12 mishandles structured bindings and braced temporaries inside
  // co_await expressions (double destruction).
  auto channel = make_oneshot<std::expected<Json, std::string>>();
  MutationRequest queued_request{std::move(request), std::move(channel.first)};
  auto queued = co_await sender->send(std::move(queued_request));
  if (!queued) co_return std::unexpected(std::string(kMutationWorkerQueueClosed));
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::unexpected(std::string(kMutationWorkerDroppedResponse));
  co_return std::move(*answer);
}

}  // namespace corvane::app
