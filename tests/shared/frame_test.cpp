/*
 * Checks framing, a four-byte big-endian length in front of a payload, and the call envelopes that
 * travel inside frames. Payloads are produced by encode_to_vector or encode_frame, cut out of a
 * byte stream by FrameDecoder through feed and next, and turned back into messages by
 * decode_payload. A deadline crosses the wire as time remaining, so tests that involve one hand a
 * clock reading to both sides. Those readings are fixed offsets from t0, which keeps the results
 * independent of the real clock.
 */
#include "shared/frame.hpp"
#include "shared/messages.hpp"

#include <gtest/gtest.h>

using namespace corvane::shared;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the length with shifts, so the bytes don't depend on the host's byte order or on the code
// being tested.
Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Starts well above the clock's zero, so that t0 - 5s is still an ordinary time.
const MonoTime t0 = MonoTime{} + 1000s;

// The trace id is all zeros and shows up in the golden bytes as a run of 16 zeros.
CallTrace console_trace(std::uint64_t span) { return CallTrace{{}, span, Sampling::not_sampled}; }

}  // namespace

// The bound is inclusive: 2^30 (0x40000000) passes and one more is refused. Reading reports
// invalid_data, whereas encoding an oversized payload reports invalid_input.
TEST(FrameHeader, BigEndianLengthAndBound) {
  Bytes h = header(1u << 30);
  EXPECT_EQ(h, (Bytes{0x40, 0, 0, 0}));
  EXPECT_EQ(parse_frame_header(std::span<const std::uint8_t, 4>(h.data(), 4)).value(), 1u << 30);
  Bytes over = header((1u << 30) + 1);
  auto r = parse_frame_header(std::span<const std::uint8_t, 4>(over.data(), 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(r.error().text(), "frame size too big");
}

// The payload is the encoded string, count byte included, so the frame length is 4 and not 3.
// Capacity equal to size shows that the buffer was sized once and did not grow while being
// written.
TEST(FrameEncode, PrefixesExactPayload) {
  auto f = encode_frame(std::string("abc"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Bytes{0, 0, 0, 4, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(f->capacity(), f->size());
}

// The stale 9, 9 and the longer first frame would show up in the comparison if old content were
// kept or appended to. The last text no longer fits what the first one needed, so the buffer has
// to grow again.
TEST(FrameEncode, IntoAReusedBufferGivesTheSameFrame) {
  // A frame that needs more than the buffer holds, then smaller ones in what is left of it.
  Bytes out{9, 9};
  for (const auto& text : {std::string(300, 'x'), std::string("abc"), std::string(), std::string(1000, 'y')}) {
    ASSERT_TRUE(encode_frame_into(out, text, t0));
    EXPECT_EQ(out, *encode_frame(text, t0)) << text.size();
  }
}

namespace corvane::shared {
// Claims a size in the counting pass only, so the bound is checked without a big buffer.
struct ClaimsSize {
  std::size_t size = 0;
};
// Outside the counting pass this codec writes nothing, so the counted and written sizes disagree.
// It suits only payloads that are refused on their counted size, before writing starts.
template <>
struct Codec<ClaimsSize> {
  static void encode(Writer& w, const ClaimsSize& c) {
    // Never read while counting; a real pointer keeps GCC's nonnull check quiet.
    static const std::uint8_t unread = 0;
    if (w.counting()) w.put_bytes(&unread, c.size);
  }
  static DecodeResult decode(Reader&, ClaimsSize&) { return {}; }
};
}  // namespace corvane::shared

TEST(FrameEncode, TooBigPayloadIsInvalidInput) {
  auto r = encode_frame(ClaimsSize{(std::size_t(1) << 30) + 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
  EXPECT_EQ(r.error().text(), "frame size too big");
}

// The stream holds "hi", an empty payload and "abc". Chunks of 1 and 5 bytes split headers and
// payloads at awkward places, while the last round feeds everything at once. Each view is copied
// as soon as it is returned, so the test doesn't count on a view staying valid across later calls.
TEST(FrameDecoder, ViewsGiveThePayloadsCopiesGive) {
  const Bytes stream = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    FrameDecoder copies, views;
    std::vector<Bytes> copied, viewed;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const auto piece = std::span<const std::uint8_t>(stream).subspan(at, std::min(chunk, stream.size() - at));
      copies.feed(piece);
      views.feed(piece);
      // The result has two layers: the outer one is false on an error, the inner one is empty when
      // more bytes are needed. A zero-length payload is a filled inner layer, so it doesn't end
      // the loop.
      for (auto n = copies.next(); n && *n; n = copies.next()) copied.push_back(std::move(**n));
      for (auto v = views.next_view(); v && *v; v = views.next_view()) viewed.emplace_back((*v)->begin(), (*v)->end());
    }
    EXPECT_EQ(viewed, copied) << chunk;
    EXPECT_EQ(viewed, (std::vector<Bytes>{{'h', 'i'}, {}, {'a', 'b', 'c'}})) << chunk;
    EXPECT_EQ(views.buffered(), 0u);
  }
}

TEST(FrameDecoder, SplitsStreamIntoPayloads) {
  FrameDecoder d;
  Bytes stream = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 1};
  // Byte by byte, as a slow stream would deliver.
  std::vector<Bytes> got;
  for (auto b : stream) {
    d.feed(std::span<const std::uint8_t>(&b, 1));
    // Keeps asking until the decoder has nothing more to give, so a frame completed by this byte
    // is collected before the next one is fed.
    while (true) {
      auto n = d.next();
      ASSERT_TRUE(n);
      if (!*n) break;
      got.push_back(std::move(**n));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{'h', 'i'}));
  EXPECT_EQ(got[1], Bytes{});  // length 0 is a valid frame
  EXPECT_EQ(d.wanted(), 1u);  // the third frame (length 1) still lacks its payload byte
}

// With only the header fed there is no frame yet and no error. wanted() reports the missing
// payload bytes, while the four header bytes still count as buffered.
TEST(FrameDecoder, AcceptsExactlyOneGibHeaderWithoutReserving) {
  FrameDecoder d;
  Bytes h = header(1u << 30);
  d.feed(h);
  auto n = d.next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  EXPECT_EQ(d.wanted(), std::size_t(1) << 30);
  EXPECT_EQ(d.buffered(), 4u);
}

// The error comes from the header alone, before a single payload byte has arrived.
TEST(FrameDecoder, RefusesOversizedHeader) {
  FrameDecoder d;
  d.feed(header((1u << 30) + 1));
  auto n = d.next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "frame size too big");
}

// A deadline in the past becomes zero rather than negative, and a duration too long for the clock
// gives MonoTime::max() instead of wrapping around.
TEST(Deadline, RelativeOnTheWire) {
  EXPECT_EQ(remaining_until(t0 + 15s, t0), (WireDuration{15, 0}));
  EXPECT_EQ(remaining_until(t0 + 1500ms, t0), (WireDuration{1, 500'000'000}));
  EXPECT_EQ(remaining_until(t0 - 1s, t0), (WireDuration{0, 0}));
  EXPECT_EQ(remaining_until(t0, t0), (WireDuration{0, 0}));
  EXPECT_EQ(deadline_after(t0, {10, 5}), t0 + 10s + 5ns);
  EXPECT_EQ(deadline_after(t0, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}), MonoTime::max());
}

TEST(Envelope, CallRequestGolden) {
  CallRequest<DeviceServiceRequest> req{{t0 + 15s, console_trace(5)}, 0, device_service::Ping{}};
  DeviceCallMessage msg{req};
  // In order: index 0 for a call request, 15 s and 0 ns remaining, 16 bytes of trace id, span 5, 1
  // for not_sampled, request id 0 and index 0 for Ping.
  Bytes expected = {0, 15, 0};
  expected.insert(expected.end(), 16, 0);
  expected.insert(expected.end(), {5, 1, 0, 0});
  EXPECT_EQ(encode_to_vector(msg, t0), expected);

  // The reader adds the remaining time to its own clock.
  const MonoTime t1 = t0 + 100s;
  // The reader's clock is 100 s ahead, yet the full 15 s are granted again from there: the two
  // clocks need not agree, and time spent in transit is not deducted.
  auto back = decode_payload<DeviceCallMessage>(expected, t1);
  ASSERT_TRUE(back) << back.error().text();
  auto& r = std::get<0>(*back);
  EXPECT_EQ(r.context.deadline, t1 + 15s);
  EXPECT_EQ(r.context.trace, console_trace(5));
  EXPECT_EQ(r.request_id, 0u);
  EXPECT_EQ(r.message.index(), 0u);
}

TEST(Envelope, PastDeadlineEncodesZeroAndReadsAsNow) {
  DeviceCallMessage msg{CallRequest<DeviceServiceRequest>{{t0 - 5s, console_trace(1)}, 3, device_service::Identify{}}};
  auto bytes = encode_to_vector(msg, t0);
  // Bytes 1 and 2 are the seconds and nanoseconds right behind the envelope index; an expired
  // deadline leaves both at zero.
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  auto back = decode_payload<DeviceCallMessage>(bytes, t0 + 2s);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<0>(*back).context.deadline, t0 + 2s);
}

// The seconds are 2^63 - 1, a valid duration that the clock can't represent once added to now. The
// message is accepted and the deadline is pinned to the maximum.
TEST(Envelope, HugeDeadlineIsFarFuture) {
  Bytes payload = {0, 253, 255, 255, 255, 255, 255, 255, 255, 127, 0};
  payload.insert(payload.end(), 16, 0);
  payload.insert(payload.end(), {0, 1, 7, 0});
  auto back = decode_payload<DeviceCallMessage>(payload, t0);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(std::get<0>(*back).context.deadline, MonoTime::max());
}

// Unlike a deadline that is merely far away, the duration itself overflows here: u64 maximum
// seconds plus 10^9 ns. The rest of the payload is complete, so the error can't come from missing
// bytes.
TEST(Envelope, DeadlineOverflowIsRefused) {
  Bytes payload = {0, 253, 255, 255, 255, 255, 255, 255, 255, 255, 252, 0x00, 0xCA, 0x9A, 0x3B};
  payload.insert(payload.end(), 16, 0);
  payload.insert(payload.end(), {0, 1, 7, 0});
  auto back = decode_payload<DeviceCallMessage>(payload, t0);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "overflow deserializing Duration");
}

// A cancel carries no deadline, so no clock reading is needed on either side. Behind the trace id,
// 251, 44, 1 is span 300, followed by 1 for not_sampled and request id 42.
TEST(Envelope, CallCancelGolden) {
  CallTrace trace{{}, 300, Sampling::not_sampled};
  trace.trace_id[0] = 0xAB;
  DeviceCallMessage msg{CallCancel{trace, 42}};
  Bytes expected = {1, 0xAB};
  expected.insert(expected.end(), 15, 0);
  expected.insert(expected.end(), {251, 44, 1, 1, 42});
  EXPECT_EQ(encode_to_vector(msg), expected);
  auto back = decode_payload<DeviceCallMessage>(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<CallCancel>(*back), (CallCancel{trace, 42}));
}

// The 2 stands where the sampling value goes, between span 0 and request id 0.
TEST(Envelope, SamplingOutOfRange) {
  Bytes payload = {1};
  payload.insert(payload.end(), 16, 0);
  payload.insert(payload.end(), {0, 2, 0});
  auto back = decode_payload<DeviceCallMessage>(payload);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// The text is the same as for a bad sampling value, so the message alone doesn't tell which index
// was out of range.
TEST(Envelope, CallMessageIndexOutOfRange) {
  auto back = decode_payload<DeviceCallMessage>(Bytes{2});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(Envelope, EmptyPayloadIsEof) {
  auto back = decode_payload<DeviceCallMessage>(Bytes{});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, IoErrorKind::unexpected_eof);
}

TEST(Envelope, ExtraByteAfterEnvelope) {
  DeviceCallMessage msg{CallCancel{{}, 1}};
  auto bytes = encode_to_vector(msg);
  bytes.push_back(0);
  auto back = decode_payload<DeviceCallMessage>(bytes);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "Slice had bytes remaining after deserialization");
}

// The bytes are request id 9, 1 for failure, kind code 13 and the text with its length.
TEST(Envelope, ReplyWithFailure) {
  DeviceCallReply reply{9, std::unexpected(CallFailure{IoErrorKind::timed_out, "slow"})};
  EXPECT_EQ(encode_to_vector(reply), (Bytes{9, 1, 13, 4, 's', 'l', 'o', 'w'}));
  // A kind without a code of its own travels as other.
  DeviceCallReply unreachable{9, std::unexpected(CallFailure{IoErrorKind::host_unreachable, ""})};
  EXPECT_EQ(encode_to_vector(unreachable), (Bytes{9, 1, 16, 0}));
  // An unknown kind code such as 40 still decodes, whereas an unknown variant index is an error.
  auto unknown = decode_payload<DeviceCallReply>(Bytes{9, 1, 40, 0});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->outcome.error().kind, IoErrorKind::other);
}

// The first 5 selects the response alternative and the second is the length of "dev-1"; the 0
// before them marks success.
TEST(Envelope, ReplyWithResponse) {
  DeviceCallReply reply{2, DeviceServiceResponse{make_reply<device_service::DeviceId>("dev-1")}};
  auto bytes = encode_to_vector(reply);
  EXPECT_EQ(bytes, (Bytes{2, 0, 5, 5, 'd', 'e', 'v', '-', '1'}));
  auto back = decode_payload<DeviceCallReply>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
}

TEST(Envelope, FrameRoundTripThroughDecoder) {
  ControllerCallReply reply{7, ControllerServiceResponse{make_reply<controller_service::SensorSnapshot>(7)}};
  auto frame = encode_frame(reply);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{0, 0, 0, 5, 7, 0, 5, 0, 7}));
  FrameDecoder d;
  d.feed(*frame);
  auto payload = d.next();
  ASSERT_TRUE(payload && *payload);
  auto back = decode_payload<ControllerCallReply>(**payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
}

// The big frame arrives in 4096-byte pieces and must leave nothing buffered behind. Two small
// frames are then fed before either is read, so the emptied decoder has to hold both and return
// them in order. frame_payload adds only the length header, so the payload comes back as the very
// same bytes.
TEST(FrameDecoder, LargeFrameThenSmallOnes) {
  Bytes big(100'000, 0x5A);
  Bytes stream = *frame_payload(big);
  Bytes small = *frame_payload(Bytes{1, 2, 3});
  FrameDecoder d;
  for (std::size_t at = 0; at < stream.size(); at += 4096)
    d.feed(std::span<const std::uint8_t>(stream).subspan(at, std::min<std::size_t>(4096, stream.size() - at)));
  auto first = d.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, big);
  EXPECT_EQ(d.buffered(), 0u);
  d.feed(small);
  d.feed(small);
  for (int i = 0; i < 2; ++i) {
    auto n = d.next();
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, (Bytes{1, 2, 3}));
  }
  auto none = d.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}
