#pragma once
// A scriptable camera on a simulated end device: it answers the camera methods of the
// device's service from a small model (sessions that yield an offer, candidates and states
// through polling; focus, back end, templates and inference consumers), and pushes status
// reports, inference results and stream signals into the console's service.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/sim_device.hpp"

namespace corvane::test_peers {

// Real media for the camera's sessions: it makes each session's offer and candidates (handing
// them back through SimCamera::queue_event) and takes the console's answers and candidates.
class SimCameraMedia {
 public:
  virtual ~SimCameraMedia() = default;
  virtual void start(const std::string& session_id) = 0;
  virtual void answer(const std::string& session_id, const std::string& sdp) = 0;
  virtual void candidate(const std::string& session_id, const shared::WebRtcIceCandidate& candidate) = 0;
  virtual void stop(const std::string& session_id) = 0;
};

class SimCamera {
 public:
  // Installs the model's answers on `device` (scripted replies on the device still win).
  explicit SimCamera(SimDevice& device);

  // --- what the model answers ---
  void set_start_status(shared::CameraStreamStartStatus status, std::optional<std::string> reason = std::nullopt);
  // A refusal text for focus, back end, template capture and inference start (none: accept).
  void refuse_with(std::optional<std::string> text);
  void set_template(shared::TemplateCaptureResult result);
  void set_stop_answer(bool answer);
  // The offer and candidates a started session yields on its first poll.
  void set_session_script(shared::WebRtcSessionDescription offer, std::vector<shared::WebRtcIceCandidate> candidates);
  // With media, sessions yield the media's offer and candidates instead of the script, and the
  // stream state comes from the media too.
  void use_media(std::shared_ptr<SimCameraMedia> media);
  // How long the device takes to answer a stream start.
  void set_start_delay(std::chrono::nanoseconds delay);
  // Adds an event to a session's queue (polled in order).
  void queue_event(const std::string& session_id, shared::CameraStreamSignalEvent event);
  // The same only while the session runs (media events may outlast a stop).
  bool queue_session_event(const std::string& session_id, shared::CameraStreamSignalEvent event);

  // --- what the console sent ---
  std::vector<std::string> started_sessions() const;
  std::vector<std::string> stopped_sessions() const;
  std::vector<shared::WebRtcSessionDescription> answers() const;
  std::vector<shared::WebRtcIceCandidate> candidates() const;
  std::vector<double> focus_values() const;
  std::vector<shared::CameraInferenceBackend> backends() const;
  std::vector<shared::NormalizedPolygonSelection> selections() const;
  std::vector<std::string> inference_consumers() const;  // started and not stopped
  std::vector<std::string> controller_ids() const;

  // --- pushes into the console's service ---
  // A DeviceStatus report; `with_capabilities` false sends none.
  bool push_status(std::uint64_t request_id, std::optional<shared::CameraInferenceBackend> backend,
                   bool with_capabilities = true);
  bool push_status_on(std::size_t session, std::uint64_t request_id,
                      std::optional<shared::CameraInferenceBackend> backend);
  bool push_inference_result(std::uint64_t request_id, shared::CameraInferenceResult result);
  bool push_offer(std::uint64_t request_id, const std::string& session_id, shared::WebRtcSessionDescription offer);
  bool push_candidate(std::uint64_t request_id, const std::string& session_id, shared::WebRtcIceCandidate candidate);
  bool push_state(std::uint64_t request_id, const std::string& session_id, shared::CameraStreamState state);

  static shared::CameraStreamSignalEvent offer_event(shared::WebRtcSessionDescription offer);
  static shared::CameraStreamSignalEvent candidate_event(shared::WebRtcIceCandidate candidate);
  static shared::CameraStreamSignalEvent state_event(shared::CameraStreamStatus status,
                                                     std::optional<std::string> reason = std::nullopt);

 private:
  struct Model;
  SimDevice& device_;
  std::shared_ptr<Model> model_;
};

}  // namespace corvane::test_peers
