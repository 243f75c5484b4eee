#pragma once
// The pure parts of the media preview server: routing, byte ranges, HTTP dates, the token's
// path segment, media types, and the path checks and tokens of the preview command.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::media {

// Bounds of one request, so a client cannot make the server hold much.
inline constexpr std::size_t kMaxRequestHeadBytes = 8 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
inline constexpr std::size_t kPreviewChunkBytes = 64 * 1024;

struct PreviewRoute {
  enum class Kind { preflight, serve, method_not_allowed, not_found, bad_segment };
  Kind kind = Kind::not_found;
  std::string token;  // serve: the decoded segment
  bool head = false;
};

// OPTIONS anywhere is the cross-origin preflight; "/preview/{token}" takes GET and HEAD.
PreviewRoute route_preview_request(std::string_view method, std::string_view target);

// Percent-decodes one path segment; none when the result is not UTF-8 text. A "%" not
// followed by two hexadecimal digits stays as it is.
std::optional<std::string> decode_path_segment(std::string_view segment);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

struct RangeAnswer {
  enum class Kind { whole, single, multiple, unsatisfiable };
  Kind kind = Kind::whole;
  ByteRange range;  // single
};

// The answer to a Range header for a file of `size` bytes. A header that is not visible
// ASCII counts as absent.
RangeAnswer evaluate_range(std::optional<std::string_view> header, std::uint64_t size);

// What a request's Transfer-Encoding fields (in order; none when absent) allow: a body framed by a
// final "chunked", or a refusal that closes the connection: 400 when "chunked" is missing, not
// last or repeated (the body's end cannot be told), 501 for a coding that is not known at all.
enum class TransferCodingVerdict { accept, bad_request, not_implemented };
TransferCodingVerdict transfer_coding_verdict(std::span<const std::string_view> fields);

// Seconds since the Unix epoch of an IMF-fixdate, RFC 850 or asctime date; none when it
// cannot be read.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::int64_t seconds);

// By the path's extension, without regard to case; "application/octet-stream" otherwise.
std::string_view preview_content_type(std::string_view path);

// The extension of the path's final component (".png" alone has none).
std::optional<std::string_view> path_extension(std::string_view path);

// True when the path's extension is one the preview shows (any letter case).
bool is_preview_media(std::string_view path);

// Whether a request's Host names the server itself: its loopback address and port, exactly.
enum class HostVerdict { own, missing, other };
HostVerdict preview_host_verdict(std::optional<std::string_view> host, std::uint16_t port);

// The stored path (canonical when it resolves) or the command's error text.
std::expected<std::string, std::string> validate_preview_path(std::string_view path);

// A fresh random v4 UUID + "." + the stored path's extension in lower case ("media" without one).
std::string preview_token(std::string_view stored_path);

}  // namespace corvane::media
