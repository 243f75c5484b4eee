#pragma once
// The shared registries of one run that step execution, the console's service and the device
// links meet in: the screens still waiting for their completion and the background playbacks.
// Each has its own mutex, taken after the AppState lock or without it, never the reverse; an
// outcome is handed over only after the mutex is released.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/async.hpp"
#include "shared/types.hpp"

namespace corvane::experience {

// --- pending screens ----------------------------------------------------------------------------

enum class ScreenWaitOutcome : std::uint8_t { Completed = 0, Replaced = 1, Cancelled = 2 };

struct PendingScreen {
  std::string step_id;
  std::string screen_id;
  OneShot<ScreenWaitOutcome>::Sender completion;
};

// Device id to the one screen the run still waits for there.
class PendingScreenRegistry {
 public:
  struct Registration {
    std::string screen_id;
    OneShot<ScreenWaitOutcome>::Receiver completion;
  };
  // Replaces the device's earlier screen, which is told Replaced.
  Registration register_screen(const std::string& device_id, const std::string& step_id);
  // Removes the device's entry when it carries `screen_id`, and tells it Completed.
  bool complete(const std::string& device_id, const std::string& screen_id);
  // The same match, told Cancelled.
  void cancel(const std::string& device_id, const std::string& screen_id);
  // Takes out every screen of the step and tells each Replaced.
  std::size_t replace_step(const std::string& step_id);
  std::size_t size() const;
  bool has(const std::string& device_id) const;

 private:
  std::optional<PendingScreen> take_matching(const std::string& device_id, const std::string& screen_id);
  mutable std::mutex m_;
  std::map<std::string, PendingScreen> screens_;
};

// --- background audio sessions ----------------------------------------------------------------

struct AudioSessionFinished {
  shared::BackgroundAudioResult result;
};
struct AudioSessionReplaced {};
struct AudioSessionRemoved {};
struct AudioSessionDisconnected {};
using AudioSessionOutcome =
    std::variant<AudioSessionFinished, AudioSessionReplaced, AudioSessionRemoved, AudioSessionDisconnected>;

class AudioSessionRegistry;

// A step's hold on its session; dropping it removes the session if it is still its own.
class PendingAudioSession {
 public:
  PendingAudioSession(PendingAudioSession&&) noexcept = default;
  PendingAudioSession& operator=(PendingAudioSession&&) noexcept;
  PendingAudioSession(const PendingAudioSession&) = delete;
  ~PendingAudioSession();

  std::string audio_id;
  std::string device_id;
  std::uint64_t connection_id = 0;
  OneShot<AudioSessionOutcome>::Receiver outcome;
  std::optional<std::string> previous_audio_id;  // the replaced session's, over the same connection

 private:
  friend class AudioSessionRegistry;
  PendingAudioSession() = default;
  std::weak_ptr<AudioSessionRegistry> registry_;
};

struct RemovedAudioSession {
  std::string device_id;
  std::string audio_id;
  std::uint64_t connection_id = 0;
};

class AudioSessionRegistry : public std::enable_shared_from_this<AudioSessionRegistry> {
 public:
  static std::shared_ptr<AudioSessionRegistry> create() { return std::make_shared<AudioSessionRegistry>(); }

  PendingAudioSession register_session(const std::string& device_id, const std::string& node_id,
                                       std::uint64_t connection_id);
  // The device's report for this playback over this connection; true when it was delivered.
  bool complete(const std::string& device_id, std::uint64_t connection_id, const std::string& audio_id,
                const shared::BackgroundAudioResult& result);
  // The connection ended: its session, if any, is told Disconnected.
  void fail(const std::string& device_id, std::uint64_t connection_id);
  // The first session of the node (map order), told Removed.
  std::optional<RemovedAudioSession> remove_node(const std::string& node_id);
  // The handle's own session, told Removed; a newer session of the device stays.
  void remove(const PendingAudioSession& handle);
  std::size_t size() const;

 private:
  struct Session {
    std::string node_id;
    std::string audio_id;
    std::uint64_t connection_id = 0;
    OneShot<AudioSessionOutcome>::Sender outcome;
  };
  mutable std::mutex m_;
  std::map<std::string, Session> sessions_;
};

}  // namespace corvane::experience
