#pragma once
// Fuzz entry points of the device-link decoders, shared by the libFuzzer programs and by the
// bounded random-input test in test_shared. Each returns 0 and traps on a broken invariant.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared/frame.hpp"
#include "shared/messages.hpp"

namespace corvane::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Splits the input into frames, whole and in chunks sized by the input itself, taking copies
// and views of the payloads; all must agree, and the decoder never holds more than it was fed.
inline int fuzz_frame_decoder(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::shared;
  auto run = [&](std::size_t chunk, bool views) {
    FrameDecoder d;
    std::vector<std::vector<std::uint8_t>> frames;
    bool failed = false;
    std::size_t fed = 0;
    for (std::size_t at = 0; at < size && !failed; at += chunk) {
      const std::size_t n = std::min(chunk, size - at);
      d.feed(std::span<const std::uint8_t>(data + at, n));
      fed += n;
      check(d.buffered() <= fed);
      while (true) {
        std::optional<std::vector<std::uint8_t>> frame;
        std::optional<IoError> error;
        if (views) {
          auto next = d.next_view();
          if (!next) error = next.error();
          else if (*next) frame.emplace((*next)->begin(), (*next)->end());
        } else {
          auto next = d.next();
          if (!next) error = next.error();
          else if (*next) frame = std::move(**next);
        }
        if (error) {
          failed = true;
          check(error->text() == "frame size too big");
          break;
        }
        if (!frame) break;
        check(frame->size() <= max_frame_length);
        frames.push_back(std::move(*frame));
      }
    }
    return std::pair{frames, failed};
  };
  const auto whole = run(size == 0 ? 1 : size, false);
  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
  check(run(chunk, false) == whole);
  check(run(chunk, true) == whole);
  return 0;
}

template <class Envelope>
void round_trip(std::span<const std::uint8_t> payload, shared::MonoTime now) {
  auto first = shared::decode_payload<Envelope>(payload, now);
  if (!first) return;
  auto bytes = shared::encode_to_vector(*first, now);
  check(bytes.size() == shared::encoded_size(*first, now));
  auto again = shared::decode_payload<Envelope>(bytes, now);
  check(again.has_value());
  // Compared as bytes: the canonical form is a fixed point (NaN floats never compare equal).
  check(shared::encode_to_vector(*again, now) == bytes);
}

// Decodes the input as each of the four envelopes of the two substreams; whatever decodes
// must encode again and decode to the same canonical bytes.
inline int fuzz_envelopes(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::shared;
  const std::span<const std::uint8_t> payload(data, size);
  const MonoTime now = MonoTime{} + std::chrono::hours(24);
  round_trip<DeviceCallMessage>(payload, now);
  round_trip<DeviceCallReply>(payload, now);
  round_trip<ControllerCallMessage>(payload, now);
  round_trip<ControllerCallReply>(payload, now);
  return 0;
}

}  // namespace corvane::fuzz
