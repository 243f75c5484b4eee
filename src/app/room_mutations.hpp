#pragma once
// The room display requests of the mutation worker, carried out by the rooms module on the
// worker's task (registered as managed state; without it the worker answers "not implemented").
#include <optional>
#include <string>

#include "app/mutation_queue.hpp"

namespace corvane::app {

class RoomMutationHandlers {
 public:
  virtual ~RoomMutationHandlers() = default;
  virtual Task<VoidReply> link(Application& app, storage::StorageScope scope, std::string room_id,
                               std::string device_id) = 0;
  virtual Task<OptionalIdReply> remove_by_room(Application& app, storage::StorageScope scope, std::string room_id) = 0;
  virtual Task<OptionalIdReply> remove_by_device(Application& app, storage::StorageScope scope,
                                                 std::string device_id) = 0;
  virtual Task<VoidReply> clear(Application& app, storage::StorageScope scope) = 0;
  virtual Task<VoidReply> reconcile(Application& app, storage::StorageScope scope, std::string reason,
                                    std::optional<std::string> device_id) = 0;
};

}  // namespace corvane::app
