#pragma once
// The console's service that every connected end device calls: run triggers, start requests,
// face forwarding, status, sensor, usage, audio and camera reports.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/application.hpp"
#include "devices/link_services.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/messages.hpp"

namespace corvane::devices {

// Registers the room-display reload that the preferences command runs after a save.
void install_end_device_service(app::Application& app);

// One request of one link, answered with its method's reply; never a server error.
Task<shared::ControllerServiceResponse> serve_controller_request(std::shared_ptr<ControllerServer> server,
                                                                 shared::CallContext context,
                                                                 shared::ControllerServiceRequest request);

struct ActiveTriggerSender {
  std::string experience_id;
  std::string run_id;
  experience::TriggerSender sender;
};
// The trigger senders of the running runs, taken under the lock.
std::vector<ActiveTriggerSender> active_trigger_senders(app::Application& app);

// Output devices showing this tracking device's faces, each once, in the order first met.
std::vector<std::string> face_tracking_outputs(app::Application& app, const std::string& tracking_device_id);

// DeviceChanged to every running run, so that waiting sensor steps look again.
void broadcast_device_change(app::Application& app, const std::string& device_id);

// Distinct class ids 0..79 of the detections, ascending.
std::vector<std::uint32_t> detected_class_ids(const shared::CameraInferenceResult& result);

// The payloads of the three stream events.
Json camera_stream_offer_payload(const std::string& device_id, const std::string& session_id,
                                 const shared::WebRtcSessionDescription& offer);
Json camera_stream_ice_candidate_payload(const std::string& device_id, const std::string& session_id,
                                         const shared::WebRtcIceCandidate& candidate);
Json camera_stream_state_payload(const std::string& device_id, const std::string& session_id,
                                 const shared::CameraStreamState& state);

// status and reason of a stream state, for logs.
std::string describe_stream_state(const shared::CameraStreamState& state);

}  // namespace corvane::devices
