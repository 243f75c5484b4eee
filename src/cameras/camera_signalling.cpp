#include "cameras/camera_signalling.hpp"

#include <cstdint>
#include <vector>

#include "cameras/camera_frame_call.hpp"
#include "foundation/record_reader.hpp"
#include "foundation/text.hpp"
#include "shared/types_json.hpp"

namespace corvane::cameras {

namespace {

namespace ds = shared::device_service;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Length in bytes of the Unicode White_Space character at `i`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const auto t = byte(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    if (const std::size_t w = whitespace_at(s, i)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view status_debug_name(shared::CameraStreamStartStatus s) {
  switch (s) {
    case shared::CameraStreamStartStatus::started: return "Started";
    case shared::CameraStreamStartStatus::already_active: return "AlreadyActive";
    case shared::CameraStreamStartStatus::rejected: return "Rejected";
  }
  return "Started";
}

std::string_view start_status_name(shared::CameraStreamStartStatus s) {
  switch (s) {
    case shared::CameraStreamStartStatus::started: return "started";
    case shared::CameraStreamStartStatus::already_active: return "already_active";
    case shared::CameraStreamStartStatus::rejected: return "rejected";
  }
  return "started";
}


std::string too_long(std::size_t length, std::size_t bound) {
  return "invalid length " + std::to_string(length) + ", expected at most " + std::to_string(bound) + " bytes";
}

// A command whose device answers yes or no: the answer is recorded as `field` and returned.
template <class Call>
Task<CameraCommandOutcome> yes_or_no_command(app::Application& app, std::string_view command,
                                             const std::string& device_id, const std::string& session_id,
                                             std::string_view subject, const char* field, Call call) {
  auto id = check_camera_device_id(command, device_id, session_id);
  if (!id) co_return std::unexpected(id.error());
  const CameraCommandLog log{std::string(command), *id, session_id};
  log.phase("begin", "requested");
  auto make = [&call](const std::string&, const shared::DeviceServiceClient& client) { return call(client); };
  auto answer = co_await camera_frame_call<bool>(app, log, subject, false, std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  const bool yes = *answer;
  log.phase("complete", "success", [&] {
    Json f = Json::object();
    f[field] = yes;
    return f;
  });
  co_return Json(yes);
}

}  // namespace

std::string summarize_sdp(std::string_view sdp) {
  std::size_t m_lines = 0;
  std::vector<std::string_view> codecs;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) ++m_lines;
    if (line.starts_with("a=rtpmap:")) {
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto name = line.substr(space + 1);
        name = name.substr(0, name.find('/'));
        bool seen = name.empty();
        for (const auto& kept : codecs) seen = seen || equal_ignoring_ascii_case(kept, name);
        if (!seen) codecs.push_back(name);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (const auto& c : codecs) {
    if (!joined.empty()) joined += '|';
    joined += c;
  }
  return "sdp_len=" + std::to_string(sdp.size()) + " m_lines=" + std::to_string(m_lines) +
         " codecs=" + (joined.empty() ? std::string("none") : joined);
}

std::string summarize_ice_candidate(std::string_view candidate) {
  const auto tokens = split_unicode_whitespace(candidate);
  std::string protocol = tokens.size() > 2 ? std::string(tokens[2]) : std::string("unknown");
  std::string type = "unknown";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != "typ") continue;
    if (i + 1 < tokens.size()) type = std::string(tokens[i + 1]);
    break;
  }
  return "candidate_len=" + std::to_string(candidate.size()) + " protocol=" + protocol + " type=" + type;
}

Json camera_stream_start_result_json(const shared::CameraStreamStartResult& result) {
  Json out = Json::object();
  out["status"] = std::string(start_status_name(result.status));
  out["reason"] = result.reason ? Json(*result.reason) : Json(nullptr);
  return out;
}

std::string camera_stream_start_result_debug(const shared::CameraStreamStartResult& result) {
  std::string out = "CameraStreamStartResult { status: ";
  out += status_debug_name(result.status);
  out += ", reason: ";
  out += result.reason ? "Some(" + debug_quoted(*result.reason) + ")" : std::string("None");
  out += " }";
  return out;
}

std::expected<shared::WebRtcSessionDescription, std::string> read_session_description_argument(const Json& value) {
  auto read = shared::session_description_from_named_json(value);
  if (!read) return std::unexpected(read.error());
  if (read->sdp.size() > kMaxSdpBytes) return std::unexpected(too_long(read->sdp.size(), kMaxSdpBytes));
  return read;
}

std::expected<shared::WebRtcIceCandidate, std::string> read_ice_candidate_argument(const Json& value) {
  auto read = shared::ice_candidate_from_named_json(value);
  if (!read) return std::unexpected(read.error());
  if (read->candidate.size() > kMaxIceCandidateBytes)
    return std::unexpected(too_long(read->candidate.size(), kMaxIceCandidateBytes));
  if (read->sdp_mid && read->sdp_mid->size() > kMaxIceCandidateBytes)
    return std::unexpected(too_long(read->sdp_mid->size(), kMaxIceCandidateBytes));
  return read;
}

Task<CameraCommandOutcome> start_device_camera_stream(std::shared_ptr<app::Application> app, std::string device_id,
                                                      std::string session_id) {
  constexpr std::string_view kCommand = "start_device_camera_stream";
  auto id = check_camera_device_id(kCommand, device_id, session_id);
  if (!id) co_return std::unexpected(id.error());
  const std::string trimmed(trim_unicode_whitespace(session_id));
  if (trimmed.empty()) {
    CameraCommandLog{std::string(kCommand), *id, std::nullopt}.summary("missing_session_id");
    co_return std::unexpected(std::string("Missing camera stream session ID"));
  }
  const CameraCommandLog log{std::string(kCommand), *id, trimmed};
  log.phase("begin", "requested");
  auto make = [&trimmed, &app](const std::string& controller_id, const shared::DeviceServiceClient& client) {
    return client.start_camera_stream(shared::default_call_context(app->clock()), trimmed, controller_id);
  };
  auto answer = co_await camera_frame_call<shared::CameraStreamStartResult>(*app, log, "Camera stream start", true,
                                                                            std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  log.phase("complete", "success", [&] {
    Json f = Json::object();
    f["result"] = camera_stream_start_result_debug(*answer);
    return f;
  });
  co_return camera_stream_start_result_json(*answer);
}

Task<CameraCommandOutcome> stop_device_camera_stream(std::shared_ptr<app::Application> app, std::string device_id,
                                                     std::string session_id) {
  auto call = [&session_id, &app](const shared::DeviceServiceClient& client) {
    return client.stop_camera_stream(shared::default_call_context(app->clock()), session_id);
  };
  auto outcome = co_await yes_or_no_command(*app, "stop_device_camera_stream", device_id, session_id,
                                            "Camera stream stop", "stopped", std::move(call));
  co_return outcome;
}

Task<CameraCommandOutcome> poll_device_camera_stream_events(std::shared_ptr<app::Application> app,
                                                            std::string device_id, std::string session_id) {
  constexpr std::string_view kCommand = "poll_device_camera_stream_events";
  auto id = check_camera_device_id(kCommand, device_id, session_id);
  if (!id) co_return std::unexpected(id.error());
  const CameraCommandLog log{std::string(kCommand), *id, session_id};
  log.phase("begin", "requested");
  auto make = [&session_id, &app](const std::string&, const shared::DeviceServiceClient& client) {
    return client.poll_camera_stream_events(shared::default_call_context(app->clock()), session_id);
  };
  auto answer = co_await camera_frame_call<std::vector<shared::CameraStreamSignalEvent>>(
      *app, log, "Camera stream event polling", false, std::move(make));
  if (!answer) co_return std::unexpected(answer.error());
  const std::size_t count = answer->size();
  if (count > kMaxPollEvents) {
    // A device that floods one poll is answered as a failed call, not relayed.
    const std::string error = "Device answered with " + std::to_string(count) +
                              " camera stream events, more than the " + std::to_string(kMaxPollEvents) +
                              " one poll may carry";
    log.phase("rpc_result", "error", [&] {
      Json f = Json::object();
      f["error"] = error;
      return f;
    });
    co_return std::unexpected(error);
  }
  log.phase("complete", "success", [&] {
    Json f = Json::object();
    f["event_count"] = count;
    return f;
  });
  Json events = Json::array();
  for (const auto& e : *answer) events.push_back(shared::to_named_json(e));
  co_return events;
}

Task<CameraCommandOutcome> submit_device_camera_stream_answer(std::shared_ptr<app::Application> app,
                                                              std::string device_id, std::string session_id,
                                                              shared::WebRtcSessionDescription answer_sdp) {
  auto call = [&session_id, &answer_sdp, &app](const shared::DeviceServiceClient& client) {
    return client.submit_camera_stream_answer(shared::default_call_context(app->clock()), session_id, answer_sdp);
  };
  auto outcome = co_await yes_or_no_command(*app, "submit_device_camera_stream_answer", device_id, session_id,
                                            "Camera stream answer submission", "accepted", std::move(call));
  co_return outcome;
}

Task<CameraCommandOutcome> add_device_camera_stream_ice_candidate(std::shared_ptr<app::Application> app,
                                                                  std::string device_id, std::string session_id,
                                                                  shared::WebRtcIceCandidate candidate) {
  auto call = [&session_id, &candidate, &app](const shared::DeviceServiceClient& client) {
    return client.add_camera_stream_ice_candidate(shared::default_call_context(app->clock()), session_id, candidate);
  };
  auto outcome = co_await yes_or_no_command(*app, "add_device_camera_stream_ice_candidate", device_id, session_id,
                                            "Camera stream ICE submission", "accepted", std::move(call));
  co_return outcome;
}

}  // namespace corvane::cameras
