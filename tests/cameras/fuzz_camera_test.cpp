// Runs the camera and preview-request fuzz entries over bounded, seeded random inputs.
#include "../../fuzz/camera_fuzz_targets.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvane::devices::test {
namespace {

// Fragments rather than random bytes let an input get past the first character of a parser. The
// list mixes JSON, SDP, ICE and HTTP text with edge values: 4294967296 is one past the 32-bit
// unsigned range, 1e400 overflows a double, \xc2\xa0 is a UTF-8 no-break space, and the three
// dates are one instant in the three HTTP date forms.
constexpr std::string_view kPieces[] = {
    "{", "}", "[", "]", ",", ":", "\"sdp_type\"", "\"sdp\"", "\"offer\"", "\"answer\"", "\"candidate\"",
    "\"sdp_m_line_index\"", "\"sdp_mid\"", "\"points\"", "\"x\"", "\"y\"", "\"type\"", "\"inside_box\"",
    "\"relative_position\"", "\"class_id\"", "\"box\"", "\"not\"", "0", "1", "-1", "4294967296", "0.5", "1e400",
    "null", "true", "\"\"", "m=video 9", "\r\n", "\n", "a=rtpmap:96 VP8/90000", "typ", " host", "udp", "\xc2\xa0",
    "GET ", "HEAD ", "OPTIONS ", "/preview/", "%41", "%ff", " HTTP/1.1\r\n", "Range: bytes=", "-", "Host: x\r\n",
    "\r\n\r\n", "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"};

// Joins 0 to 23 pieces, so empty input occurs too. About one piece in six is a raw byte, which may
// be NUL, so callers must pass the size. Plain modulo keeps the sequence tied to the seed alone;
// the standard distributions may differ between libraries.
std::string random_input(std::mt19937_64& rng) {
  std::string out;
  const int pieces = static_cast<int>(rng() % 24);
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 6 == 0) {
      out += static_cast<char>(rng() % 256);
    } else {
      out += kPieces[rng() % std::size(kPieces)];
    }
  }
  return out;
}

TEST(CameraFuzz, ReadersAndSummariesNeverBreakOnRandomInput) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 4000; ++i) {
    const std::string input = random_input(rng);
    // Nothing is asserted here: the test fails only if the entry itself crashes or throws.
    fuzz::fuzz_camera_readers(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(CameraFuzz, PreviewRequestPartsNeverBreakOnRandomInput) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const std::string input = random_input(rng);
    fuzz::fuzz_preview_request(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

TEST(CameraFuzz, SummaryExamples) {
  // VP8 and vp8 count as one codec, with the first spelling kept. An rtpmap without a name adds
  // none, and "m=" counts only at the start of a line.
  const std::pair<std::string, std::string> sdps[] = {
      {"v=0\r\nm=video 9\r\nm=audio 9\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=rtpmap:98 vp8/90000\r\n",
       "m_lines=2 codecs=VP8|rtx"},
      {"", "sdp_len=0 m_lines=0 codecs=none"},
      {"a=rtpmap:96 opus", "m_lines=0 codecs=opus"},
      {"a=rtpmap:96\na=rtpmap:97 /90000\nx m=video", "m_lines=0 codecs=none"},
      {"v=0\r\nm=video 9 UDP 96\r\na=rtpmap:96 H264/90000\r\n", "m_lines=1 codecs=H264"},
  };
  for (const auto& [sdp, tail] : sdps) {
    const std::string s = cameras::summarize_sdp(sdp);
    EXPECT_TRUE(s.ends_with(tail)) << s;
    EXPECT_TRUE(s.starts_with("sdp_len=" + std::to_string(sdp.size()) + " ")) << s;
  }
  // Protocol is the third token and type the token after the first "typ". The no-break space
  // separates tokens but counts as two bytes towards the length of 30. The literal is split before
  // "b" because b would otherwise extend the hex escape.
  const std::pair<std::string, std::string> candidates[] = {
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host", "candidate_len=56 protocol=udp type=host"},
      {"candidate:1 1 udp 5 127.0.0.1 9 typ host", "candidate_len=40 protocol=udp type=host"},
      {"", "candidate_len=0 protocol=unknown type=unknown"},
      {"a b c typ", "candidate_len=9 protocol=c type=unknown"},
      {"  a\xc2\xa0" "b  tcp typ srflx typ host", "candidate_len=30 protocol=tcp type=srflx"},
  };
  for (const auto& [c, expected] : candidates) EXPECT_EQ(cameras::summarize_ice_candidate(c), expected) << c;
}

}  // namespace
}  // namespace corvane::devices::test
