#pragma once
// Fuzz entry points of the camera argument readers and log summaries, and of the media
// preview server's request handling (route, Range, dates, token segment, request head), shared
// by the libFuzzer programs and by bounded random-input tests. Trap on a broken invariant.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cameras/camera_frame.hpp"
#include "cameras/camera_rule_feedback.hpp"
#include "cameras/camera_signalling.hpp"
#include "cameras/camera_template.hpp"
#include "foundation/json.hpp"
#include "media/preview_http.hpp"

namespace corvane::fuzz {

inline void camera_expect(bool ok) {
  if (!ok) __builtin_trap();
}

// Any JSON document through the four argument readers; any text through both summaries.
inline int fuzz_camera_readers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string sdp = cameras::summarize_sdp(text);
  camera_expect(sdp.starts_with("sdp_len=" + std::to_string(size) + " m_lines="));
  const std::string ice = cameras::summarize_ice_candidate(text);
  camera_expect(ice.starts_with("candidate_len=" + std::to_string(size) + " protocol="));
  auto doc = parse_json(text, {.refuse_duplicate_keys = true});
  if (!doc) return 0;
  if (auto a = cameras::read_session_description_argument(*doc); !a) camera_expect(!a.error().empty());
  else camera_expect(a->sdp.size() <= cameras::kMaxSdpBytes);
  if (auto c = cameras::read_ice_candidate_argument(*doc); !c) camera_expect(!c.error().empty());
  if (auto s = cameras::read_selection_argument(*doc); !s) camera_expect(!s.error().empty());
  else camera_expect(s->points.size() <= cameras::kMaxSelectionPoints);
  if (auto r = cameras::read_feedback_rules_argument(*doc); !r) camera_expect(!r.error().empty());
  else camera_expect(r->size() <= cameras::kMaxFeedbackRules);
  return 0;
}

// The bytes as a request head, and as the texts of its Range, date and token parts.
inline int fuzz_preview_request(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(media::kMaxRequestHeadBytes));
  parser.body_limit(media::kMaxRequestBodyBytes);
  parser.eager(true);
  boost::system::error_code ec;
  (void)parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!ec && parser.is_header_done()) {
    const auto& req = parser.get();
    auto route = media::route_preview_request(std::string(req.method_string()), std::string(req.target()));
    if (route.kind == media::PreviewRoute::Kind::serve) camera_expect(!route.token.empty());
  }
  const std::uint64_t file_size = size % 5000;
  auto range = media::evaluate_range(text, file_size);
  if (range.kind == media::RangeAnswer::Kind::single)
    camera_expect(range.range.first <= range.range.last && range.range.last < file_size);
  if (auto date = media::parse_http_date(text)) camera_expect(media::parse_http_date(media::format_http_date(*date)) == date);
  if (auto token = media::decode_path_segment(text)) camera_expect(token->size() <= text.size());
  auto route = media::route_preview_request(size % 2 ? "GET" : "HEAD", text);
  if (route.kind == media::PreviewRoute::Kind::serve) camera_expect(text.starts_with("/preview/"));
  return 0;
}

}  // namespace corvane::fuzz
