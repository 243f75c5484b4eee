#include "app/mutation_queue.hpp"

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/scope_services.hpp"

namespace corvane::app {

namespace {

std::string not_implemented(std::string_view variant) { return "not_implemented: " + std::string(variant); }

void reload_room_displays(Application& app) {
  if (auto* rooms = app.try_state<RoomDisplayService>()) rooms->reload_room_displays(app);
}

Task<void> handle(Application& app, MutationRequest& request) {
  auto* locks = app.try_state<ExperienceLockHandlers>();
  switch (request.index()) {
    case 0:
      std::get<0>(request).reply.send(std::unexpected(not_implemented("LinkRoomDevice")));
      break;
    case 1:
      std::get<1>(request).reply.send(std::unexpected(not_implemented("RemoveByRoom")));
      break;
    case 2:
      std::get<2>(request).reply.send(std::unexpected(not_implemented("RemoveByDevice")));
      break;
    case 3:
      std::get<3>(request).reply.send(std::unexpected(not_implemented("ClearRoomDeviceMap")));
      break;
    case 4: {
      auto& lock = std::get<4>(request);
      if (!locks) {
        lock.reply.send(std::unexpected(not_implemented("LockExperienceDevices")));
        break;
      }
      auto result = co_await locks->lock(app, lock.experience_id, lock.run_id, std::move(lock.nodes));
      lock.reply.send(std::move(result));
      reload_room_displays(app);
      break;
    }
    case 5: {
      auto& unlock = std::get<5>(request);
      if (!locks) {
        unlock.reply.send(std::unexpected(not_implemented("UnlockExperienceDevices")));
        break;
      }
      auto result = co_await locks->unlock(app, unlock.experience_id, unlock.run_id);
      unlock.reply.send(std::move(result));
      reload_room_displays(app);
      break;
    }
    default:
      // Reconciliation arrives with the rooms module; it expects no answer.
      break;
  }
}

}  // namespace

Task<void> run_mutation_worker(std::shared_ptr<Application> app, MutationReceiver receiver) {
  while (auto request = co_await receiver.recv()) {
    co_await handle(*app, *request);
  }
}

std::expected<MutationSender, std::string> mutation_worker_sender(Application& app) {
  auto state = lock_app_state(app);
  if (!state->mutation_sender) return std::unexpected(std::string(kMutationWorkerUnavailable));
  return *state->mutation_sender;
}

Task<VoidReply> request_experience_unlock(Application& app, std::string experience_id,
                                          std::optional<std::string> run_id) {
  co_return co_await send_mutation<void>(app, [&](OneShot<VoidReply>::Sender reply) -> MutationRequest {
    return mutation::UnlockExperienceDevices{std::move(experience_id), std::move(run_id), std::move(reply)};
  });
}

}  // namespace corvane::app
