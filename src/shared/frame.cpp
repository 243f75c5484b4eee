#include "shared/frame.hpp"

#include <limits>

namespace corvane::shared {

WireDuration remaining_until(MonoTime deadline, MonoTime now) noexcept {
  if (deadline <= now) return {};
  const __int128 diff = static_cast<__int128>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count()) -
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return {static_cast<std::uint64_t>(diff / 1'000'000'000), static_cast<std::uint32_t>(diff % 1'000'000'000)};
}

MonoTime deadline_after(MonoTime now, WireDuration remaining) noexcept {
  using ns = std::chrono::nanoseconds;
  const __int128 total =
      static_cast<__int128>(std::chrono::duration_cast<ns>(now.time_since_epoch()).count()) +
      static_cast<__int128>(remaining.seconds) * 1'000'000'000 + remaining.nanos;
  const __int128 limit = std::chrono::duration_cast<ns>(MonoTime::max().time_since_epoch()).count();
  // A deadline too far out to represent lies in the far future.
  if (total >= limit) return MonoTime::max();
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(ns(static_cast<std::int64_t>(total))));
}

void Codec<CallContext>::encode(Writer& w, const CallContext& c) {
  shared::encode(w, remaining_until(c.deadline, w.now));
  shared::encode(w, c.trace);
}

DecodeResult Codec<CallContext>::decode(Reader& r, CallContext& out) {
  WireDuration d;
  CORVANE_WIRE_TRY(shared::decode(r, d));
  CORVANE_WIRE_TRY(shared::decode(r, out.trace));
  out.deadline = deadline_after(r.now, d);
  return {};
}

void Codec<CallFailure>::encode(Writer& w, const CallFailure& f) {
  w.put_varint(io_error_code(f.kind));
  shared::encode(w, f.detail);
}

DecodeResult Codec<CallFailure>::decode(Reader& r, CallFailure& out) {
  std::uint32_t code = 0;
  CORVANE_WIRE_TRY(shared::decode(r, code));
  CORVANE_WIRE_TRY(shared::decode(r, out.detail));
  out.kind = io_error_kind_from_code(code);
  return {};
}

IoError frame_too_big_read() { return {IoErrorKind::invalid_data, "frame size too big", {}}; }
IoError frame_too_big_write() { return {IoErrorKind::invalid_input, "frame size too big", {}}; }

std::expected<std::uint32_t, IoError> parse_frame_header(std::span<const std::uint8_t, 4> h) {
  const std::uint32_t len = (static_cast<std::uint32_t>(h[0]) << 24) | (static_cast<std::uint32_t>(h[1]) << 16) |
                            (static_cast<std::uint32_t>(h[2]) << 8) | static_cast<std::uint32_t>(h[3]);
  if (len > max_frame_length) return std::unexpected(frame_too_big_read());
  return len;
}

void write_frame_header(std::span<std::uint8_t, 4> out, std::uint32_t length) {
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}

std::expected<std::vector<std::uint8_t>, IoError> frame_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > max_frame_length) return std::unexpected(frame_too_big_write());
  std::vector<std::uint8_t> out(frame_header_size + payload.size());
  write_frame_header(std::span<std::uint8_t, 4>(out.data(), 4), static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + frame_header_size, payload.data(), payload.size());
  return out;
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buf_.size()) {
    // next_view leaves the clearing to here.
    reset_when_taken();
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::size_t, IoError> FrameDecoder::whole_frame() {
  if (!length_) {
    if (buffered() < frame_header_size) return 0;
    auto len = parse_frame_header(std::span<const std::uint8_t, 4>(buf_.data() + start_, 4));
    if (!len) return std::unexpected(std::move(len).error());
    length_ = *len;
  }
  const std::size_t whole = frame_header_size + *length_;
  return buffered() < whole ? 0 : whole;
}

void FrameDecoder::reset_when_taken() {
  if (start_ != buf_.size()) return;
  buf_.clear();
  start_ = 0;
  // Give back room a past large frame left behind.
  if (buf_.capacity() > 16 * frame_buffer_initial) {
    buf_ = {};
    buf_.reserve(frame_buffer_initial);
  }
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> FrameDecoder::next() {
  auto ready = whole_frame();
  if (!ready) return std::unexpected(std::move(ready).error());
  if (*ready == 0) return std::optional<std::vector<std::uint8_t>>{};
  const std::size_t whole = *ready;
  std::vector<std::uint8_t> payload;
  if (start_ == 0 && buf_.size() == whole && *length_ > frame_buffer_initial) {
    // A large frame alone in the buffer: hand the buffer over instead of copying it.
    buf_.erase(buf_.begin(), buf_.begin() + frame_header_size);
    payload = std::move(buf_);
    buf_ = {};
    buf_.reserve(frame_buffer_initial);
  } else {
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(start_ + frame_header_size);
    payload.assign(first, first + static_cast<std::ptrdiff_t>(*length_));
    start_ += whole;
  }
  length_.reset();
  reset_when_taken();
  return std::optional<std::vector<std::uint8_t>>{std::move(payload)};
}

std::expected<std::optional<std::span<const std::uint8_t>>, IoError> FrameDecoder::next_view() {
  using View = std::optional<std::span<const std::uint8_t>>;
  auto ready = whole_frame();
  if (!ready) return std::unexpected(std::move(ready).error());
  if (*ready == 0) return View{};
  const std::size_t whole = *ready;
  const std::span<const std::uint8_t> payload(buf_.data() + start_ + frame_header_size, *length_);
  start_ += whole;
  length_.reset();
  return View{payload};
}

std::size_t FrameDecoder::wanted() const noexcept {
  const std::size_t have = buf_.size() - start_;
  const std::size_t need = frame_header_size + (length_ ? *length_ : 0);
  return have >= need ? 0 : need - have;
}

}  // namespace corvane::shared
