#pragma once
// Frames (4-byte big-endian length + payload) and the call envelopes they carry.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared/encoding.hpp"

namespace corvane::shared {

// ---- envelopes ---------------------------------------------------------------------------

enum class Sampling : std::uint8_t { sampled = 0, not_sampled = 1 };
CORVANE_WIRE_ENUM(Sampling, 2);

struct CallTrace {
  std::array<std::uint8_t, 16> trace_id{};  // least significant byte first
  std::uint64_t span_id = 0;
  Sampling sampling = Sampling::not_sampled;
  CORVANE_WIRE(trace_id, span_id, sampling)
  bool operator==(const CallTrace&) const = default;
};

// In memory the deadline is absolute on the monotonic clock; on the wire it is the time
// remaining at the moment of encoding (Writer::now / Reader::now).
struct CallContext {
  MonoTime deadline{};
  CallTrace trace{};
  bool operator==(const CallContext&) const = default;
};

// Remaining time until `deadline` seen from `now`; zero when it has passed.
WireDuration remaining_until(MonoTime deadline, MonoTime now) noexcept;
// Absolute deadline `now + remaining`; saturates to the far future when unrepresentable.
MonoTime deadline_after(MonoTime now, WireDuration remaining) noexcept;

template <>
struct Codec<CallContext> {
  static void encode(Writer& w, const CallContext& c);
  static DecodeResult decode(Reader& r, CallContext& out);
};

template <class Request>
struct CallRequest {
  CallContext context{};
  std::uint64_t request_id = 0;
  Request message{};
  auto wire_fields() { return std::tie(context, request_id, message); }
  auto wire_fields() const { return std::tie(context, request_id, message); }
  bool operator==(const CallRequest&) const = default;
};

struct CallCancel {
  CallTrace trace{};
  std::uint64_t request_id = 0;
  CORVANE_WIRE(trace, request_id)
  bool operator==(const CallCancel&) const = default;
};

// Sent by the calling side: variant 0 a call, variant 1 the withdrawal of one.
template <class Request>
using CallMessage = std::variant<CallRequest<Request>, CallCancel>;

struct CallFailure {
  IoErrorKind kind = IoErrorKind::other;  // travels as its u32 code
  std::string detail;
  bool operator==(const CallFailure&) const = default;
};

template <>
struct Codec<CallFailure> {
  static void encode(Writer& w, const CallFailure& f);
  static DecodeResult decode(Reader& r, CallFailure& out);
};

// Sent by the called side: outcome variant 0 the response, variant 1 a failure.
template <class Response>
struct CallReply {
  std::uint64_t request_id = 0;
  std::expected<Response, CallFailure> outcome{};
  auto wire_fields() { return std::tie(request_id, outcome); }
  auto wire_fields() const { return std::tie(request_id, outcome); }
  bool operator==(const CallReply&) const = default;
};

// ---- frames ------------------------------------------------------------------------------

inline constexpr std::uint32_t max_frame_length = 1u << 30;  // 1 GiB, reading and writing
inline constexpr std::size_t frame_header_size = 4;
inline constexpr std::size_t frame_buffer_initial = 8 * 1024;

IoError frame_too_big_read();   // invalid data "frame size too big"
IoError frame_too_big_write();  // invalid input "frame size too big"

// Checks a received length field.
std::expected<std::uint32_t, IoError> parse_frame_header(std::span<const std::uint8_t, 4> header);
void write_frame_header(std::span<std::uint8_t, 4> out, std::uint32_t length);

// Encodes `value` as one whole frame (header + payload) in one allocation of exactly that size.
template <class T>
std::expected<std::vector<std::uint8_t>, IoError> encode_frame(const T& value, MonoTime now = {}) {
  const std::size_t size = encoded_size(value, now);
  if (size > max_frame_length) return std::unexpected(frame_too_big_write());
  std::vector<std::uint8_t> out(frame_header_size + size);
  write_frame_header(std::span<std::uint8_t, 4>(out.data(), 4), static_cast<std::uint32_t>(size));
  Writer w{std::span<std::uint8_t>(out).subspan(frame_header_size)};
  w.now = now;
  shared::encode(w, value);
  return out;
}

// As encode_frame, into `out`, reusing its capacity: a frame that fits is encoded in one pass.
template <class T>
std::expected<void, IoError> encode_frame_into(std::vector<std::uint8_t>& out, const T& value, MonoTime now = {}) {
  out.resize(std::max(out.capacity(), frame_header_size));
  for (;;) {
    Writer w{std::span<std::uint8_t>(out).subspan(frame_header_size)};
    w.now = now;
    shared::encode(w, value);
    const std::size_t size = w.size();
    if (size > max_frame_length) return std::unexpected(frame_too_big_write());
    const bool fitted = frame_header_size + size <= out.size();
    out.resize(frame_header_size + size);
    if (fitted) break;
  }
  write_frame_header(std::span<std::uint8_t, 4>(out.data(), 4), static_cast<std::uint32_t>(out.size() - frame_header_size));
  return {};
}

// Frames an already encoded payload.
std::expected<std::vector<std::uint8_t>, IoError> frame_payload(std::span<const std::uint8_t> payload);

// Decodes one payload as the expected envelope; the payload must be used up.
template <class T>
std::expected<T, DecodeError> decode_payload(std::span<const std::uint8_t> payload, MonoTime now = {}) {
  return decode_exact<T>(payload, now);
}

// Splits a byte stream into frame payloads. Memory grows only with bytes that arrived, never
// with an announced length; a length above 1 GiB is an error as soon as its header is whole.
class FrameDecoder {
 public:
  FrameDecoder() { buf_.reserve(frame_buffer_initial); }

  // Appends received bytes.
  void feed(std::span<const std::uint8_t> bytes);

  // The next whole payload, nothing when more bytes are needed, or the framing error
  // (after which the stream is unusable).
  std::expected<std::optional<std::vector<std::uint8_t>>, IoError> next();
  // As next(), the payload seen in the decoder's buffer instead of copied out: valid until the
  // next feed() or next call.
  std::expected<std::optional<std::span<const std::uint8_t>>, IoError> next_view();

  // Bytes still missing for the frame in progress (at least the header), a hint for reads.
  std::size_t wanted() const noexcept;
  std::size_t buffered() const noexcept { return buf_.size() - start_; }

 private:
  // The size of the frame at the front, header included, once it is all buffered; 0 while
  // bytes are missing.
  std::expected<std::size_t, IoError> whole_frame();
  // Empties the buffer once every frame in it was taken.
  void reset_when_taken();

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::optional<std::uint32_t> length_;
};

}  // namespace corvane::shared
