#include "cameras/camera_link_services.hpp"

#include "cameras/camera_backend.hpp"
#include "cameras/camera_rule_feedback.hpp"
#include "cameras/camera_signalling.hpp"

namespace corvane::cameras {

void fill_camera_link_services(devices::DeviceLinkServices& services) {
  if (!services.enforce_camera_inference_backend)
    services.enforce_camera_inference_backend = enforce_quantized_camera_inference_backend;
  if (!services.summarize_sdp) services.summarize_sdp = summarize_sdp;
  if (!services.summarize_ice_candidate) services.summarize_ice_candidate = summarize_ice_candidate;
  if (!services.publish_camera_object_rule_feedback)
    services.publish_camera_object_rule_feedback = publish_camera_object_rule_feedback;
}

}  // namespace corvane::cameras
