#pragma once
// What the store needs of the program around it: the data store's scope, the controller
// identifier, the event to the front end and the sync engine's wake-up. The application
// provides it; tests provide recording fakes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "storage/data_dir.hpp"
#include "storage/storage_manager.hpp"

namespace corvane::experience_storage {

struct ExperienceLocalStatus;

class StoreHost {
 public:
  virtual ~StoreHost() = default;
  virtual const storage::StorageManager& storage_manager() = 0;
  virtual const storage::StorageHost& storage_host() = 0;
  storage::FileOps& files() { return storage_host().fs(); }
  // The identifier in the application state; "application state lock poisoned" when broken.
  virtual std::expected<std::string, std::string> read_controller_id() = 0;
  // The status to the front end; the shell's error text when it refuses.
  virtual std::expected<void, std::string> emit_local_status(const ExperienceLocalStatus& status) = 0;
  // Starts a sync cycle in the background and returns at once.
  virtual void request_sync_after_local_change() = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Runs work(i) once for every i below count and returns when all have run. The program
  // spreads them over its blocking pool; here they run on the calling thread, in order.
  virtual void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < count; ++i) work(i);
  }
  // The same for a few slow steps that are worth a thread each however few they are (files
  // written and flushed side by side).
  virtual void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    for (std::size_t i = 0; i < count; ++i) work(i);
  }
};

// now() in the store's time stamp form.
std::expected<std::string, std::string> now_rfc3339(StoreHost& host);

}  // namespace corvane::experience_storage
