/*
 * Keeps at most one pending screen and one background audio session per device, and tells the
 * waiter how its entry ended over a one-shot channel. Registering stores the sender in a map under
 * the device id and hands the receiver back with a fresh id. Entries end by one pattern: match and
 * take out under the mutex, unlock, then send. Of two racing calls only one can therefore take an
 * entry, and the other finds no match. An audio handle withdraws its session when destroyed, while
 * a screen stays until it is completed, cancelled or replaced.
 */
#include "experience/step_registries.hpp"

#include "diagnostics/log_line.hpp"

namespace corvane::experience {

// --- pending screens ----------------------------------------------------------------------------

PendingScreenRegistry::Registration PendingScreenRegistry::register_screen(const std::string& device_id,
                                                                           const std::string& step_id) {
  auto [tx, rx] = make_oneshot<ScreenWaitOutcome>();
  Registration out{diagnostics::make_uuid_v4(), std::move(rx)};
  std::optional<PendingScreen> replaced;
  {
    std::lock_guard l(m_);
    auto it = screens_.find(device_id);
    if (it != screens_.end()) {
      // Moved out before the overwrite, as the old sender is still needed to tell the earlier
      // waiter after the lock is gone.
      replaced = std::move(it->second);
      it->second = PendingScreen{step_id, out.screen_id, std::move(tx)};
    } else {
      screens_.emplace(device_id, PendingScreen{step_id, out.screen_id, std::move(tx)});
    }
  }
  if (replaced) replaced->completion.send(ScreenWaitOutcome::Replaced);
  return out;
}

// The shared match of complete and cancel. The screen id must fit as well as the device: if screen
// A was replaced by B, a late call for A gets nullopt and B keeps waiting.
std::optional<PendingScreen> PendingScreenRegistry::take_matching(const std::string& device_id,
                                                                  const std::string& screen_id) {
  std::lock_guard l(m_);
  auto it = screens_.find(device_id);
  if (it == screens_.end() || it->second.screen_id != screen_id) return std::nullopt;
  PendingScreen out = std::move(it->second);
  screens_.erase(it);
  return out;
}

bool PendingScreenRegistry::complete(const std::string& device_id, const std::string& screen_id) {
  auto taken = take_matching(device_id, screen_id);
  if (!taken) return false;
  taken->completion.send(ScreenWaitOutcome::Completed);
  return true;
}

void PendingScreenRegistry::cancel(const std::string& device_id, const std::string& screen_id) {
  if (auto taken = take_matching(device_id, screen_id)) taken->completion.send(ScreenWaitOutcome::Cancelled);
}

// Screens are collected first and told after the unlock. With the step on devices d1 and d2 and
// another step on d3, it returns 2 and d3 stays; an unknown step gives 0.
std::size_t PendingScreenRegistry::replace_step(const std::string& step_id) {
  std::vector<PendingScreen> taken;
  {
    std::lock_guard l(m_);
    for (auto it = screens_.begin(); it != screens_.end();) {
      if (it->second.step_id == step_id) {
        taken.push_back(std::move(it->second));
        // erase returns the next element, so the iterator is advanced only in the other branch.
        it = screens_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : taken) s.completion.send(ScreenWaitOutcome::Replaced);
  return taken.size();
}

std::size_t PendingScreenRegistry::size() const {
  std::lock_guard l(m_);
  return screens_.size();
}

bool PendingScreenRegistry::has(const std::string& device_id) const {
  std::lock_guard l(m_);
  return screens_.contains(device_id);
}

// --- background audio sessions ----------------------------------------------------------------

PendingAudioSession& PendingAudioSession::operator=(PendingAudioSession&& o) noexcept {
  if (this != &o) {
    // Withdraws the session held so far. This must come before the members are overwritten,
    // because remove finds the session by this handle's device_id and audio_id.
    if (auto r = registry_.lock()) r->remove(*this);
    audio_id = std::move(o.audio_id);
    device_id = std::move(o.device_id);
    connection_id = o.connection_id;
    outcome = std::move(o.outcome);
    previous_audio_id = std::move(o.previous_audio_id);
    registry_ = std::move(o.registry_);
    o.registry_.reset();
  }
  return *this;
}

// A moved-from handle has an empty weak pointer and does nothing here. The weak pointer also lets
// a handle outlive the registry.
PendingAudioSession::~PendingAudioSession() {
  if (auto r = registry_.lock()) r->remove(*this);
}

PendingAudioSession AudioSessionRegistry::register_session(const std::string& device_id, const std::string& node_id,
                                                           std::uint64_t connection_id) {
  auto [tx, rx] = make_oneshot<AudioSessionOutcome>();
  PendingAudioSession handle;
  handle.audio_id = diagnostics::make_uuid_v4();
  handle.device_id = device_id;
  handle.connection_id = connection_id;
  handle.outcome = std::move(rx);
  // Needs the registry to be owned by a shared_ptr, as create() arranges; otherwise the pointer
  // stays empty and dropping the handle removes nothing.
  handle.registry_ = weak_from_this();
  std::optional<Session> old;
  {
    std::lock_guard l(m_);
    Session fresh{node_id, handle.audio_id, connection_id, std::move(tx)};
    auto it = sessions_.find(device_id);
    if (it != sessions_.end()) {
      old = std::move(it->second);
      it->second = std::move(fresh);
    } else {
      sessions_.emplace(device_id, std::move(fresh));
    }
  }
  if (old) {
    // The earlier id is passed on only within one connection: a session on connection 7 replaced
    // over 7 fills it, replaced over 8 leaves it empty. The old waiter is told Replaced either
    // way.
    if (old->connection_id == connection_id) handle.previous_audio_id = old->audio_id;
    old->outcome.send(AudioSessionReplaced{});
  }
  return handle;
}

bool AudioSessionRegistry::complete(const std::string& device_id, std::uint64_t connection_id,
                                    const std::string& audio_id, const shared::BackgroundAudioResult& result) {
  std::optional<Session> taken;
  {
    std::lock_guard l(m_);
    auto it = sessions_.find(device_id);
    // All three must match, so a report for a replaced playback or from an earlier connection
    // leaves the current session alone.
    if (it == sessions_.end() || it->second.connection_id != connection_id || it->second.audio_id != audio_id)
      return false;
    taken = std::move(it->second);
    sessions_.erase(it);
  }
  taken->outcome.send(AudioSessionFinished{result});
  return true;
}

void AudioSessionRegistry::fail(const std::string& device_id, std::uint64_t connection_id) {
  std::optional<Session> taken;
  {
    std::lock_guard l(m_);
    auto it = sessions_.find(device_id);
    // No audio id is compared here. If the device has already registered a session over a newer
    // connection, the ids differ and that session stays.
    if (it == sessions_.end() || it->second.connection_id != connection_id) return;
    taken = std::move(it->second);
    sessions_.erase(it);
  }
  taken->outcome.send(AudioSessionDisconnected{});
}

std::optional<RemovedAudioSession> AudioSessionRegistry::remove_node(const std::string& node_id) {
  std::optional<Session> taken;
  RemovedAudioSession out;
  {
    std::lock_guard l(m_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.node_id != node_id) continue;
      // Copied before the move and the erase, which would leave the key and ids unusable.
      out = RemovedAudioSession{it->first, it->second.audio_id, it->second.connection_id};
      taken = std::move(it->second);
      sessions_.erase(it);
      // Stops after one session; a node playing on two devices needs two calls.
      break;
    }
  }
  if (!taken) return std::nullopt;
  taken->outcome.send(AudioSessionRemoved{});
  return out;
}

void AudioSessionRegistry::remove(const PendingAudioSession& handle) {
  std::optional<Session> taken;
  {
    std::lock_guard l(m_);
    auto it = sessions_.find(handle.device_id);
    // Also the normal path after complete, fail or a replacement: the entry is gone or carries
    // another audio id, so the handle's destructor changes nothing.
    if (it == sessions_.end() || it->second.audio_id != handle.audio_id) return;
    taken = std::move(it->second);
    sessions_.erase(it);
  }
  taken->outcome.send(AudioSessionRemoved{});
}

std::size_t AudioSessionRegistry::size() const {
  std::lock_guard l(m_);
  return sessions_.size();
}

}  // namespace corvane::experience
