// Reading and writing multicast DNS messages: round trips of the service-discovery records,
// compression, and every bound on what the network sends.
#include "discovery/mdns_message.hpp"

#include <gtest/gtest.h>

namespace corvane::discovery::mdns::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One record of each kind the codec gives typed data: PTR (12), SRV (33), TXT (16) and A (1). The
// escaped dot in "Lobby\\.Tablet" belongs to the label, so that name must not split there. The TXT
// keys "flag" (no value) and "empty" (empty value) differ on the wire and must stay apart after
// decoding.
std::vector<ResourceRecord> sample_records() {
  return {
      {"_corvane-sync._tcp.local.", 12, false, 4500, std::string("Lobby\\.Tablet._corvane-sync._tcp.local.")},
      {"Lobby\\.Tablet._corvane-sync._tcp.local.", 33, true, 120, SrvData{0, 0, 5000, "tablet-1.local."}},
      {"Lobby\\.Tablet._corvane-sync._tcp.local.", 16, true, 4500,
       TxtProperties{{"name", "Lobby"}, {"device_id", "0A1B2C3D"}, {"flag", std::nullopt}, {"empty", ""}}},
      {"tablet-1.local.", 1, true, 120, Ipv4Bytes{10, 0, 0, 5}},
  };
}

TEST(MdnsMessage, ResponseRoundTrip) {
  const auto records = sample_records();
  auto bytes = encode_response(records);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = decode_message(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->response);
  // Compares whole records in order, so a change to a TTL, a flag or the order of the TXT
  // properties fails here too.
  EXPECT_EQ(decoded->records, records);
}

TEST(MdnsMessage, QueryRoundTrip) {
  // The last field is clear in one question and set in the other, so a codec that drops it or
  // fixes its value fails the comparison.
  const std::vector<Question> questions{{"_shelly._tcp.local.", 12, false}, {"host.local.", 1, true}};
  auto bytes = encode_query(questions);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = decode_message(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->response);
  EXPECT_EQ(decoded->questions, questions);
}

// Header of a response with one answer, then the answer's name bytes.
Bytes response_with(Bytes name_and_rest, std::uint16_t answers = 1) {
  // The header takes 12 bytes, so the name that follows starts at offset 12, which the compression
  // pointers in these tests count on. Flags 0x8400 mark an authoritative response; the answer
  // count is big-endian, 300 becoming 1, 44.
  Bytes out{0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(answers >> 8), static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
  for (auto b : name_and_rest) out.push_back(b);
  return out;
}

TEST(MdnsMessage, CompressedNamesAndSkippedRecords) {
  // "a.local." then a PTR whose target points back at "local.", an AAAA that is kept without
  // data and a record of another class that is skipped.
  Bytes rest{1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14};
  // 0xC0, 12 points back at "a.local."; the 14 used in the PTR above skips the two bytes of the
  // label "a" and lands on "local.".
  rest.insert(rest.end(), {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 10, 0, 16});
  rest.insert(rest.end(), 16, 0xAB);
  // Class 3 instead of 1: the decoder has to step over the record by its length and carry on, not
  // refuse the message.
  rest.insert(rest.end(), {0xC0, 12, 0, 1, 0, 3, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4});
  auto decoded = decode_message(response_with(rest, 3));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Three answers were announced; the one of class 3 leaves no entry.
  ASSERT_EQ(decoded->records.size(), 2u);
  EXPECT_EQ(decoded->records[0].name, "a.local.");
  EXPECT_EQ(std::get<std::string>(decoded->records[0].data), "b.local.");
  EXPECT_EQ(decoded->records[1].type, 28);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded->records[1].data));
}

TEST(MdnsMessage, RefusesWhatBreaksItsBounds) {
  // Five labels of 63 bytes are each legal, but with their length bytes and the final zero they
  // make 321, so the limit on the whole name is what refuses them.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  // The data length of 130 matches the 65 two-byte strings added next, so the record is well
  // formed apart from their number. They all repeat the key "k", so a limit on distinct keys would
  // not catch them.
  Bytes many_txt{1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 130};
  for (int i = 0; i < 65; ++i) many_txt.insert(many_txt.end(), {1, 'k'});

  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"shorter than a header", Bytes(11, 0)},
      {"larger than allowed", Bytes(kMaxPacketSize + 1, 0)},
      {"more records than allowed", response_with({}, 300)},
      {"announced record missing", response_with({})},
      {"pointer to itself", response_with({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"pointer forwards", response_with({0xC0, 14, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"pointer past the end", response_with({0xC0})},
      {"label past the end", response_with({9, 'a'})},
      {"reserved label type", response_with({0x40, 0})},
      {"name over 255 bytes", response_with(long_name)},
      {"A of 5 bytes", response_with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
      {"record data past the end", response_with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
      {"SRV too short", response_with({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 1})},
      {"SRV target past its data", response_with({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0, 1, 3, 'a', 'b', 'c', 0})},
      {"TXT string past its record", response_with({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"too many TXT properties", response_with(many_txt)},
      {"opcode not zero", Bytes{0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // Only the refusal is checked, not its error text; the trace names the case that failed, and
    // the loop goes on to the rest.
    EXPECT_FALSE(decode_message(bytes).has_value());
  }
}

TEST(MdnsMessage, EncoderRefusesNamesDnsCannotCarry) {
  // A label holds at most 63 bytes; this one has 64.
  const std::vector<Question> too_long{{std::string(64, 'x') + ".local.", 12, false}};
  EXPECT_FALSE(encode_query(too_long).has_value());
  // An empty label would be written as a zero length byte, which ends a name, so ".local." would
  // be lost.
  const std::vector<Question> empty_label{{"a..local.", 12, false}};
  EXPECT_FALSE(encode_query(empty_label).has_value());
}

TEST(MdnsMessage, NamesCompareWithoutCase) {
  EXPECT_TRUE(same_name("_Shelly._TCP.local.", "_shelly._tcp.LOCAL."));
  // Only case is ignored: without the final dot it is another name.
  EXPECT_FALSE(same_name("_shelly._tcp.local.", "_shelly._tcp.local"));
  EXPECT_EQ(lower_name("Host-AB.Local."), "host-ab.local.");
}

}  // namespace
}  // namespace corvane::discovery::mdns::test
