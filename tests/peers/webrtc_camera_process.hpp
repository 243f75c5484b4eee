#pragma once
// The WebRTC side of a simulated camera: tests/peers/webrtc_camera.py (python3-aiortc) as a
// child process driven by one JSON line per command. It sends a moving VP8 test picture; its
// offers, candidates and connection states go into the camera's session queues.

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/json.hpp"
#include "peers/sim_camera.hpp"

namespace corvane::test_peers {

class WebRtcCameraProcess : public SimCameraMedia, public std::enable_shared_from_this<WebRtcCameraProcess> {
 public:
  // `script`: the path of webrtc_camera.py. Events go to `camera`, which must outlive this.
  static std::shared_ptr<WebRtcCameraProcess> spawn(const std::string& script, SimCamera& camera);
  ~WebRtcCameraProcess() override;

  bool ready() const { return ready_; }
  // The last error line of the process (empty: none).
  std::string last_error() const;

  void start(const std::string& session_id) override;
  void answer(const std::string& session_id, const std::string& sdp) override;
  void candidate(const std::string& session_id, const shared::WebRtcIceCandidate& candidate) override;
  void stop(const std::string& session_id) override;

 private:
  explicit WebRtcCameraProcess(SimCamera& camera) : camera_(camera) {}
  void send(const Json& command);
  void read_events();

  SimCamera& camera_;
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ready_ = false;
  std::thread reader_;
  mutable std::mutex m_;
  std::string last_error_;
};

}  // namespace corvane::test_peers
