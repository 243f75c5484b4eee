/*
 * Carries device ownership changes to one worker coroutine and the results back to the callers. A
 * caller copies the sender out of the slot, wraps its values and a one-shot reply sender in a
 * request and waits. The worker passes each request to the handler interface registered for it and
 * sends the handler's result through that reply. The next request is received only after the
 * current one is finished, so requests from this queue never overlap.
 */
#include "app/mutation_queue.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "app/room_mutations.hpp"
#include "app/scope_services.hpp"
#include "diagnostics/log.hpp"

namespace corvane::app {

using diagnostics::kLibTarget;

namespace {

// The caller receives this as its error text, for example "not_implemented: LinkRoomDevice".
std::string not_implemented(std::string_view variant) { return "not_implemented: " + std::string(variant); }

void reload_room_displays(Application& app) {
  if (auto* rooms = app.try_state<RoomDisplayService>()) rooms->reload_room_displays(app);
}

// The request stays in the worker's loop variable across each co_await, so its members can be
// moved out here. The handlers are looked up anew per request, which lets them be registered after
// the worker has started.
Task<void> handle(Application& app, MutationRequest& request) {
  auto* locks = app.try_state<ExperienceLockHandlers>();
  auto* rooms = app.try_state<RoomMutationHandlers>();
  // The case numbers are positions in the MutationRequest variant, so its order and these cases
  // must change together.
  switch (request.index()) {
    case 0: {
      auto& link = std::get<0>(request);
      if (!rooms) {
        // Answering here gives the waiting caller a definite error instead of a dropped reply.
        link.reply.send(std::unexpected(not_implemented("LinkRoomDevice")));
        break;
      }
      auto result = co_await rooms->link(app, link.scope, std::move(link.room_id), std::move(link.device_id));
      link.reply.send(std::move(result));
      break;
    }
    case 1: {
      auto& remove = std::get<1>(request);
      if (!rooms) {
        remove.reply.send(std::unexpected(not_implemented("RemoveByRoom")));
        break;
      }
      auto result = co_await rooms->remove_by_room(app, remove.scope, std::move(remove.room_id));
      remove.reply.send(std::move(result));
      break;
    }
    case 2: {
      auto& remove = std::get<2>(request);
      if (!rooms) {
        remove.reply.send(std::unexpected(not_implemented("RemoveByDevice")));
        break;
      }
      auto result = co_await rooms->remove_by_device(app, remove.scope, std::move(remove.device_id));
      remove.reply.send(std::move(result));
      break;
    }
    case 3: {
      auto& clear = std::get<3>(request);
      if (!rooms) {
        clear.reply.send(std::unexpected(not_implemented("ClearRoomDeviceMap")));
        break;
      }
      auto result = co_await rooms->clear(app, clear.scope);
      clear.reply.send(std::move(result));
      break;
    }
    case 4: {
      auto& lock = std::get<4>(request);
      if (!locks) {
        lock.reply.send(std::unexpected(not_implemented("LockExperienceDevices")));
        break;
      }
      auto result = co_await locks->lock(app, lock.experience_id, lock.run_id, std::move(lock.nodes));
      // Runs whether or not the lock succeeded, and before the reply, so the caller resumes only
      // after the reload call has returned.
      reload_room_displays(app);
      lock.reply.send(std::move(result));
      break;
    }
    case 5: {
      auto& unlock = std::get<5>(request);
      if (!locks) {
        unlock.reply.send(std::unexpected(not_implemented("UnlockExperienceDevices")));
        break;
      }
      auto result = co_await locks->unlock(app, unlock.experience_id, unlock.run_id);
      // A failed release leaves the devices held, so their menus stay as they are.
      if (result) reload_room_displays(app);
      unlock.reply.send(std::move(result));
      break;
    }
    case 6: {
      auto& reconcile = std::get<6>(request);
      // This request has no reply sender: without handlers it ends here, and a failure goes to the
      // log only.
      if (!rooms) break;
      auto result = co_await rooms->reconcile(app, reconcile.scope, reconcile.reason, std::move(reconcile.device_id));
      if (!result) {
        Json fields = Json::object();
        fields["reason"] = reconcile.reason;
        fields["error"] = result.error();
        diagnostics::log_event(diagnostics::Level::warn, kLibTarget, "lib.run_mutation_worker",
                               "Failed room assignment reconciliation (reason=)", fields);
      }
      break;
    }
    // Takes index 7, the last alternative. A ninth one would land here too and make std::get<7>
    // throw, so it needs a case of its own.
    default: {
      auto& relock = std::get<7>(request);
      if (!locks) {
        relock.reply.send(std::unexpected(not_implemented("RelockReturnedDevice")));
        break;
      }
      auto result = co_await locks->relock(app, std::move(relock.device_id));
      reload_room_displays(app);
      relock.reply.send(std::move(result));
      break;
    }
  }
}

}  // namespace

Task<void> run_mutation_worker(std::shared_ptr<Application> app, MutationReceiver receiver) {
  // An empty result means the queue is closed and ends the loop. Handlers have to report failure
  // in their result, because an exception would leave this loop and end the worker.
  while (auto request = co_await receiver.recv()) {
    co_await handle(*app, *request);
  }
}

void MutationSenderSlot::set(std::optional<MutationSender> sender) {
  // Declared before the lock so that it is destroyed after it: the old sender's destructor then
  // runs with the mutex already released.
  std::optional<MutationSender> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(sender_, std::move(sender));
}

std::optional<MutationSender> MutationSenderSlot::get() const {
  // The caller gets its own copy, which keeps counting as a sender after the slot has been
  // emptied.
  std::lock_guard lock(mutex_);
  return sender_;
}

MutationSenderSlot& install_mutation_sender_slot(Application& app) {
  if (!app.try_state<MutationSenderSlot>()) app.manage(std::make_shared<MutationSenderSlot>());
  return app.state<MutationSenderSlot>();
}

std::expected<MutationSender, std::string> mutation_worker_sender(Application& app) {
  auto* slot = app.try_state<MutationSenderSlot>();
  // A slot that was never installed and one that is empty give the same error.
  auto sender = slot ? slot->get() : std::nullopt;
  if (!sender) return std::unexpected(std::string(kMutationWorkerUnavailable));
  return std::move(*sender);
}

Task<VoidReply> request_device_relock(Application& app, std::string device_id) {
  // Capturing by reference is sound because device_id lives in this coroutine's frame, which stays
  // suspended until the reply arrives. The builder runs at most once, so it may move the id out.
  co_return co_await send_mutation<void>(app, [&](OneShot<VoidReply>::Sender reply) -> MutationRequest {
    return mutation::RelockReturnedDevice{std::move(device_id), std::move(reply)};
  });
}

Task<VoidReply> request_experience_unlock(Application& app, std::string experience_id,
                                          std::optional<std::string> run_id) {
  // An absent run_id is passed on as it is, leaving its meaning to the unlock handler.
  co_return co_await send_mutation<void>(app, [&](OneShot<VoidReply>::Sender reply) -> MutationRequest {
    return mutation::UnlockExperienceDevices{std::move(experience_id), std::move(run_id), std::move(reply)};
  });
}

}  // namespace corvane::app
