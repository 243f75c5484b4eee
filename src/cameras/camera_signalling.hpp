#pragma once
// Camera stream sessions relayed to the device (start, stop, poll, answer, candidate), the
// one-line summaries of SDP and ICE texts that logs carry instead of the texts themselves.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "shared/types.hpp"

namespace corvane::cameras {

// "sdp_len=<bytes> m_lines=<n> codecs=<a|b|...>" ("none" without codecs).
std::string summarize_sdp(std::string_view sdp);
// "candidate_len=<bytes> protocol=<third token> type=<token after typ>".
std::string summarize_ice_candidate(std::string_view candidate);

// {"status", "reason"} of a start result.
Json camera_stream_start_result_json(const shared::CameraStreamStartResult& result);
// CameraStreamStartResult { status: Started, reason: None }
std::string camera_stream_start_result_debug(const shared::CameraStreamStartResult& result);

// The command arguments, bounded: the reader's reason on failure.
std::expected<shared::WebRtcSessionDescription, std::string> read_session_description_argument(const Json& value);
std::expected<shared::WebRtcIceCandidate, std::string> read_ice_candidate_argument(const Json& value);

using CameraCommandOutcome = std::expected<Json, std::string>;

Task<CameraCommandOutcome> start_device_camera_stream(std::shared_ptr<app::Application> app, std::string device_id,
                                                      std::string session_id);
Task<CameraCommandOutcome> stop_device_camera_stream(std::shared_ptr<app::Application> app, std::string device_id,
                                                     std::string session_id);
Task<CameraCommandOutcome> poll_device_camera_stream_events(std::shared_ptr<app::Application> app,
                                                            std::string device_id, std::string session_id);
Task<CameraCommandOutcome> submit_device_camera_stream_answer(std::shared_ptr<app::Application> app,
                                                              std::string device_id, std::string session_id,
                                                              shared::WebRtcSessionDescription answer);
Task<CameraCommandOutcome> add_device_camera_stream_ice_candidate(std::shared_ptr<app::Application> app,
                                                                  std::string device_id, std::string session_id,
                                                                  shared::WebRtcIceCandidate candidate);

}  // namespace corvane::cameras
