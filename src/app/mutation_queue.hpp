#pragma once
// The mutation queue: every change of device ownership goes through its single worker.
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "experience/graph.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::app {

class Application;

inline constexpr std::size_t kMutationQueueCapacity = 256;

using VoidReply = std::expected<void, std::string>;
using OptionalIdReply = std::expected<std::optional<std::string>, std::string>;
using RunIdReply = std::expected<std::string, std::string>;

namespace mutation {
struct LinkRoomDevice {
  storage::StorageScope scope;
  std::string room_id;
  std::string device_id;
  OneShot<VoidReply>::Sender reply;
};
struct RemoveByRoom {
  storage::StorageScope scope;
  std::string room_id;
  OneShot<OptionalIdReply>::Sender reply;
};
struct RemoveByDevice {
  storage::StorageScope scope;
  std::string device_id;
  OneShot<OptionalIdReply>::Sender reply;
};
struct ClearRoomDeviceMap {
  storage::StorageScope scope;
  OneShot<VoidReply>::Sender reply;
};
struct LockExperienceDevices {
  std::string experience_id;
  std::string run_id;
  std::vector<experience::Node> nodes;
  OneShot<RunIdReply>::Sender reply;
};
struct UnlockExperienceDevices {
  std::string experience_id;
  std::optional<std::string> run_id;
  OneShot<VoidReply>::Sender reply;
};
struct ReconcileRoomAssignments {
  storage::StorageScope scope;
  std::string reason;
  std::optional<std::string> device_id;
};
// A device that came back while a run of this console lists it takes that run's lock again.
struct RelockReturnedDevice {
  std::string device_id;
  OneShot<VoidReply>::Sender reply;
};
}  // namespace mutation

using MutationRequest =
    std::variant<mutation::LinkRoomDevice, mutation::RemoveByRoom, mutation::RemoveByDevice,
                 mutation::ClearRoomDeviceMap, mutation::LockExperienceDevices,
                 mutation::UnlockExperienceDevices, mutation::ReconcileRoomAssignments,
                 mutation::RelockReturnedDevice>;

using MutationQueue = BoundedQueue<MutationRequest>;
using MutationSender = MutationQueue::Sender;
using MutationReceiver = MutationQueue::Receiver;

inline constexpr std::string_view kMutationWorkerUnavailable = "Mutation worker unavailable";
inline constexpr std::string_view kMutationWorkerQueueClosed = "Mutation worker queue closed";
inline constexpr std::string_view kMutationWorkerDroppedResponse = "Mutation worker dropped response";

// The experience lock and release, carried out by the run-control module on the worker's task.
class ExperienceLockHandlers {
 public:
  virtual ~ExperienceLockHandlers() = default;
  virtual Task<RunIdReply> lock(Application& app, std::string experience_id, std::string run_id,
                                std::vector<experience::Node> nodes) = 0;
  virtual Task<VoidReply> unlock(Application& app, std::string experience_id, std::optional<std::string> run_id) = 0;
  virtual Task<VoidReply> relock(Application& app, std::string device_id) = 0;
};

// The single consumer; runs until every sender is gone. One request at a time, in queue order.
Task<void> run_mutation_worker(std::shared_ptr<Application> app, MutationReceiver receiver);

// The worker's sender; the worker ends once this one is emptied and the clones are gone.
class MutationSenderSlot {
 public:
  void set(std::optional<MutationSender> sender);
  std::optional<MutationSender> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<MutationSender> sender_;
};

// The registered slot, registering an empty one first when there is none; set-up calls it
// before the worker starts.
MutationSenderSlot& install_mutation_sender_slot(Application& app);

// A clone of the registered sender, or "Mutation worker unavailable".
std::expected<MutationSender, std::string> mutation_worker_sender(Application& app);

// Queues the request that `build` makes around a fresh reply sender and awaits the reply; the
// worker's error text comes back unchanged, an unreachable worker gives one of the three texts.
template <class T, class Build>
Task<std::expected<T, std::string>> send_mutation(Application& app, Build build) {
  auto sender = mutation_worker_sender(app);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  // Named locals only: GCC 12 mishandles braced temporaries inside co_await expressions.
  auto channel = make_oneshot<std::expected<T, std::string>>();
  MutationRequest request = build(std::move(channel.first));
  auto queued = co_await sender->send(std::move(request));
  if (!queued) co_return std::unexpected(std::string(kMutationWorkerQueueClosed));
  auto answer = co_await channel.second.recv();
  if (!answer) co_return std::unexpected(std::string(kMutationWorkerDroppedResponse));
  co_return std::move(*answer);
}

// The lock of a run that lists the returned device, taken again on the worker.
Task<VoidReply> request_device_relock(Application& app, std::string device_id);

// The release of a run's experience locks on the worker.
Task<VoidReply> request_experience_unlock(Application& app, std::string experience_id,
                                          std::optional<std::string> run_id);

}  // namespace corvane::app
