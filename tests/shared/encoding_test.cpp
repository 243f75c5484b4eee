/*
 * Pins the byte-level wire format by comparing encoded values with literal byte arrays and by
 * decoding such arrays back, malformed ones included. Tests go through enc, dec and dec_error, and
 * error texts are compared word for word, so rewording a message fails here just as changing a
 * byte does. Tables of cases drive the varint, zigzag and UTF-8 checks, and the later tests use
 * those forms inside lists, maps, enumerations and records. The tests share no state and can run
 * in any order.
 */
#include "shared/encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvane::shared;

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes enc(const T& v) {
  return encode_to_vector(v);
}

// The input has to be used up completely; a value followed by spare bytes comes back as an error,
// not as the value.
template <class T>
std::expected<T, DecodeError> dec(const Bytes& b) {
  return decode_exact<T>(b);
}

// A successful decode gives "<decoded>", so an input that is wrongly accepted shows up as a
// readable string mismatch instead of a read of an error that isn't there.
template <class T>
std::string dec_error(const Bytes& b) {
  auto r = dec<T>(b);
  return r ? std::string("<decoded>") : r.error().text();
}

}  // namespace

// The bytes are the shortest form of the value, because the same array is used as the expected
// output and as the input to read back.
struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

class VarintForms : public ::testing::TestWithParam<VarintCase> {};

TEST_P(VarintForms, WriteShortestAndReadBack) {
  const auto& c = GetParam();
  EXPECT_EQ(enc(c.value), c.bytes);
  auto back = dec<std::uint64_t>(c.bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c.value);
}

// The cases sit on both sides of each size step. Up to 250 the value is its own byte; marker 251
// announces two little-endian bytes, 252 four and 253 eight. So 251 no longer fits in one byte and
// becomes 251, 251, 0, and 65536 becomes 252, 0, 0, 1, 0.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, VarintForms,
    ::testing::Values(VarintCase{0, {0}}, VarintCase{250, {250}}, VarintCase{251, {251, 251, 0}},
                      VarintCase{65535, {251, 255, 255}}, VarintCase{65536, {252, 0, 0, 1, 0}},
                      VarintCase{4294967295ull, {252, 255, 255, 255, 255}},
                      VarintCase{4294967296ull, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
                      VarintCase{std::numeric_limits<std::uint64_t>::max(),
                                 {253, 255, 255, 255, 255, 255, 255, 255, 255}}));

// The marker alone decides how many bytes are read, and the target type only limits the resulting
// value. A u16 can therefore arrive in the four-byte form as long as the number fits. Decoding and
// encoding again need not give back the same bytes.
TEST(Varint, LongerFormThanNeededIsAccepted) {
  EXPECT_EQ(dec<std::uint64_t>({251, 5, 0}).value(), 5u);
  EXPECT_EQ(dec<std::uint16_t>({252, 7, 0, 0, 0}).value(), 7u);
  EXPECT_EQ(dec<std::uint32_t>({253, 9, 0, 0, 0, 0, 0, 0, 0}).value(), 9u);
}

// Nothing follows the marker in either input, yet the error names the marker and is not an EOF, so
// the marker is judged before more bytes are asked for.
TEST(Varint, ReservedMarkersAreRefused) {
  EXPECT_EQ(dec_error<std::uint64_t>({254}),
            "Invalid value (u128 range): you may have a version or configuration disagreement?");
  const auto ext = dec_error<std::uint64_t>({255});
  EXPECT_NE(ext.find("255"), std::string::npos);
  EXPECT_NE(ext.find("extension point"), std::string::npos);
}

// The full value is read first and then checked against the target width, which is why the
// messages can quote the number that did not fit.
TEST(Varint, ValueBeyondTargetWidth) {
  EXPECT_EQ(dec_error<std::uint16_t>({252, 0, 0, 1, 0}), "Invalid u16 65536: you may have a version disagreement?");
  EXPECT_EQ(dec_error<std::uint32_t>({253, 0, 0, 0, 0, 1, 0, 0, 0}),
            "Invalid u32 4294967296: you may have a version disagreement?");
  // zigzag 65536 -> 32768, one past i16
  EXPECT_EQ(dec_error<std::int16_t>({252, 0, 0, 1, 0}), "Invalid i16 32768: you may have a version disagreement?");
  // The raw value is 2^32 + 1 = 4294967297. It is odd, so zigzag turns it into -(4294967297 + 1) /
  // 2 = -2147483649, one below the i32 minimum.
  EXPECT_EQ(dec_error<std::int32_t>({253, 1, 0, 0, 0, 1, 0, 0, 0}),
            "Invalid i32 -2147483649: you may have a version disagreement?");
}

// Covers no input at all, a marker with nothing behind it, and each width one byte short: one of
// two, three of four, seven of eight.
TEST(Varint, TruncatedIsUnexpectedEof) {
  for (const Bytes& b : {Bytes{}, Bytes{251}, Bytes{251, 1}, Bytes{252, 1, 2, 3}, Bytes{253, 1, 2, 3, 4, 5, 6, 7}}) {
    auto r = dec<std::uint64_t>(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
  }
}

// The value is kept as 64 bits but has to fit in an i32, since the test narrows it before
// encoding.
struct ZigzagCase {
  std::int64_t value;
  Bytes bytes;
};

class Zigzag : public ::testing::TestWithParam<ZigzagCase> {};

// The bytes written from an i32 are also read as an i64: the form depends on the value and not on
// the width of the type, so both reads have to agree.
TEST_P(Zigzag, Signed32RoundTrip) {
  const auto& c = GetParam();
  const auto v32 = static_cast<std::int32_t>(c.value);
  EXPECT_EQ(enc(v32), c.bytes);
  EXPECT_EQ(dec<std::int32_t>(c.bytes).value(), v32);
  EXPECT_EQ(dec<std::int64_t>(c.bytes).value(), c.value);
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n - 1. So -60 gives 119 and stays one byte, while -126
// gives 251, the first value that needs a marker. The i32 minimum gives 2^32 - 1, which just fits
// the four-byte form.
INSTANTIATE_TEST_SUITE_P(Values, Zigzag,
                         ::testing::Values(ZigzagCase{0, {0}}, ZigzagCase{-1, {1}}, ZigzagCase{1, {2}},
                                           ZigzagCase{-2, {3}}, ZigzagCase{2, {4}}, ZigzagCase{-60, {119}},
                                           ZigzagCase{-126, {251, 251, 0}},
                                           ZigzagCase{std::numeric_limits<std::int32_t>::min(),
                                                      {252, 255, 255, 255, 255}}));

// The two i64 limits map to 2^64 - 1 and 2^64 - 2, the top of the unsigned range, where a slip in
// the sign or shift arithmetic would show.
TEST(Zigzag, Int64Extremes) {
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(dec<std::int64_t>(enc(v)).value(), v);
  }
  std::int16_t s = -32768;
  EXPECT_EQ(dec<std::int16_t>(enc(s)).value(), s);
}

// A u8 bypasses the varint form, so 251 is a plain value here and not a marker that asks for two
// more bytes.
TEST(Scalars, U8IsOneRawByte) {
  EXPECT_EQ(enc(std::uint8_t{255}), Bytes{255});
  EXPECT_EQ(dec<std::uint8_t>({251}).value(), 251);
}

// Bytes other than 0 and 1 are refused rather than read as true.
TEST(Scalars, Bool) {
  EXPECT_EQ(enc(true), Bytes{1});
  EXPECT_EQ(enc(false), Bytes{0});
  EXPECT_EQ(dec_error<bool>({2}), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

// 1.0f has the bit pattern 0x3F800000, so the low byte comes first and 63 (0x3F) last. NaN is
// checked with isnan because it does not compare equal to itself.
TEST(Scalars, FloatsAreLittleEndianIeee) {
  EXPECT_EQ(enc(1.0f), (Bytes{0, 0, 128, 63}));
  EXPECT_EQ(enc(2.0), (Bytes{0, 0, 0, 0, 0, 0, 0, 64}));
  EXPECT_EQ(dec<float>({0, 0, 128, 63}).value(), 1.0f);
  EXPECT_TRUE(std::isnan(dec<double>(enc(std::nan(""))).value()));
}

TEST(Strings, Golden) {
  EXPECT_EQ(enc(std::string("abc")), (Bytes{3, 97, 98, 99}));
  EXPECT_EQ(enc(std::string()), Bytes{0});
  EXPECT_EQ(dec<std::string>({3, 97, 98, 99}).value(), "abc");
}

// The announced length is 2^56 with a single byte behind it. Making room for that many bytes first
// could not succeed, so the shortage has to be noticed from what is actually present.
TEST(Strings, AnnouncedLengthBeyondPayloadFailsAsEof) {
  auto r = dec<std::string>({253, 0, 0, 0, 0, 0, 0, 0, 1, 'a'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
}

struct Utf8Case {
  Bytes body;
  const char* error;  // nullptr: valid
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

// The length is written as one raw byte, so a body in the table may have at most 250 bytes; 251
// and up would be read as a varint marker.
TEST_P(Utf8, Validation) {
  const auto& c = GetParam();
  Bytes b{static_cast<std::uint8_t>(c.body.size())};
  b.insert(b.end(), c.body.begin(), c.body.end());
  auto r = dec<std::string>(b);
  if (!c.error) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), c.body.size());
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The refused bodies are a byte that cannot occur in UTF-8, an overlong zero, a surrogate
// (U+D800), a sequence broken by 'x', a code point just past U+10FFFF, and a sequence cut off by
// the end. The index counts from the start of the string body, not from its length byte. A
// sequence broken by a wrong byte is "invalid", while one that merely runs out is "incomplete".
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    ::testing::Values(Utf8Case{{0xC3, 0xA9}, nullptr}, Utf8Case{{0xE2, 0x82, 0xAC}, nullptr},
                      Utf8Case{{0xF0, 0x9F, 0x98, 0x80}, nullptr},
                      Utf8Case{{'a', 0xFF}, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
                      Utf8Case{{0xC0, 0x80}, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{{0xED, 0xA0, 0x80}, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{{0xE2, 0x82, 'x'}, "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
                      Utf8Case{{0xF4, 0x90, 0x80, 0x80}, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
                      Utf8Case{{'a', 'b', 0xE2, 0x82}, "string is not valid utf8: incomplete utf-8 byte sequence from index 2"}));

// A tag byte 0 or 1 comes first, then the value if there is one. 300 is 44 + 1 * 256, hence 251,
// 44, 1 behind the tag.
TEST(Optional, Forms) {
  EXPECT_EQ(enc(std::optional<std::string>{}), Bytes{0});
  EXPECT_EQ(enc(std::optional<std::uint32_t>{300}), (Bytes{1, 251, 44, 1}));
  EXPECT_EQ(dec_error<std::optional<bool>>({2}), "tag for enum is not valid, found 2");
}

// A vector carries its count, but a std::array does not, since its type fixes the length on both
// ends. Changing an array's size therefore changes the format without any count to reveal it.
TEST(Lists, CountThenElements) {
  EXPECT_EQ(enc(std::vector<std::uint16_t>{1, 300}), (Bytes{2, 1, 251, 44, 1}));
  EXPECT_EQ(enc(std::array<bool, 3>{{true, false, true}}), (Bytes{1, 0, 1}));
  EXPECT_EQ(enc(Bytes{9, 8}), (Bytes{2, 9, 8}));
}

TEST(Lists, HugeCountDoesNotReserveAhead) {
  // 2^60 elements announced, two bytes present: fails as EOF without a big allocation.
  auto r = dec<std::vector<std::string>>({253, 0, 0, 0, 0, 0, 0, 0, 16, 1, 'a'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::unexpected_eof);
  auto b = dec<std::vector<std::uint8_t>>({253, 0, 0, 0, 0, 0, 0, 0, 16});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, IoErrorKind::unexpected_eof);
}

// The result is the smallest of the two arguments and a cap on memory. For 32-byte elements the
// cap is 32768, as 32768 * 32 is 1 MiB; the other two calls are limited by the 10 and by the 3.
TEST(Lists, ReservationIsCapped) {
  EXPECT_EQ((reservation_for<std::array<std::uint8_t, 32>>(1u << 30, std::size_t(1) << 40)), 32768u);
  EXPECT_EQ(reservation_for<std::uint64_t>(1000, 10), 10u);
  EXPECT_EQ(reservation_for<std::uint64_t>(3, 1000), 3u);
}

// The map is filled with "b" first, yet "a" is written first because std::map iterates in key
// order. On reading, three entries are announced and "a" comes twice, so two remain and the later
// value 5 replaces 1.
TEST(Maps, AscendingKeysAndLastDuplicateWins) {
  std::map<std::string, std::uint32_t> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(enc(m), (Bytes{2, 1, 'a', 1, 1, 'b', 2}));
  auto r = dec<std::map<std::string, std::uint32_t>>({3, 1, 'a', 1, 1, 'a', 5, 1, 'b', 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("a"), 5u);
}

namespace corvane::shared {
// The 3 passed to the macro is the bound in "0 <= i < 3", so it has to grow along with the
// enumerators.
enum class Colour : std::uint8_t { red, green, blue };
CORVANE_WIRE_ENUM(Colour, 3);
// The fields travel in the order given to CORVANE_WIRE, with no names, count or padding: {7,
// nullopt} is just 7, 0.
struct Pair {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  CORVANE_WIRE(a, b)
  bool operator==(const Pair&) const = default;
};
}  // namespace corvane::shared

// The index is read as a u32 varint and only then compared with the number of enumerators.
// 16777216 fits a u32 and fails the second check; cut down to the enum's u8 it would have become
// 0, that is red. 4294967296 already fails the first check, hence the different text.
TEST(Enumerations, IndexAndRange) {
  EXPECT_EQ(enc(Colour::blue), Bytes{2});
  EXPECT_EQ(dec_error<Colour>({3}), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(dec_error<Colour>({252, 0, 0, 0, 1}), "invalid value: integer `16777216`, expected variant index 0 <= i < 3");
  EXPECT_EQ(dec_error<Colour>({253, 0, 0, 0, 0, 1, 0, 0, 0}),
            "Invalid u32 4294967296: you may have a version disagreement?");
}

// The position of an alternative in the variant is its wire index, so reordering or inserting
// alternatives changes the format. Unit adds no bytes after its index.
TEST(Enumerations, VariantWithData) {
  using V = std::variant<Unit, std::string, Pair>;
  EXPECT_EQ(enc(V{Unit{}}), Bytes{0});
  EXPECT_EQ(enc(V{std::string("x")}), (Bytes{1, 1, 'x'}));
  EXPECT_EQ(enc(V{Pair{7, std::nullopt}}), (Bytes{2, 7, 0}));
  EXPECT_EQ(dec<V>({2, 7, 1, 1, 'q'}).value(), V(Pair{7, "q"}));
  EXPECT_EQ(dec_error<V>({3}), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Index 0 means success and 1 means an error string.
TEST(Enumerations, OutcomeOfNothing) {
  EXPECT_EQ(enc(Outcome<void>{}), Bytes{0});
  EXPECT_EQ(enc(Outcome<void>{std::unexpect, "no"}), (Bytes{1, 2, 'n', 'o'}));
  EXPECT_EQ(enc(Outcome<std::uint64_t>{7}), (Bytes{0, 7}));
  // Two layers are unwrapped here: value() says that decoding worked, and error() is the failure
  // carried in the message.
  EXPECT_EQ(dec<Outcome<std::uint64_t>>({1, 1, 'e'}).value().error(), "e");
  EXPECT_EQ(dec_error<Outcome<void>>({2}), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(Records, TrailingBytesRefused) {
  EXPECT_EQ(dec_error<Pair>({1, 0, 0}), "Slice had bytes remaining after deserialization");
  EXPECT_EQ(dec<Pair>({1, 0}).value(), (Pair{1, std::nullopt}));
}

// 0x00, 0xCA, 0x9A, 0x3B is 1,000,000,000 in little-endian order, a whole second that is carried
// over. With the seconds already at the u64 maximum that carry overflows and is refused. One
// nanosecond less needs no carry, so the same seconds are accepted.
TEST(Duration, CarryAndOverflow) {
  EXPECT_EQ(enc(WireDuration{3, 5}), (Bytes{3, 5}));
  auto carried = dec<WireDuration>({1, 252, 0x00, 0xCA, 0x9A, 0x3B});  // 1 s + 1e9 ns
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->seconds, 2u);
  EXPECT_EQ(carried->nanos, 0u);
  EXPECT_EQ(dec_error<WireDuration>({253, 255, 255, 255, 255, 255, 255, 255, 255, 252, 0x00, 0xCA, 0x9A, 0x3B}),
            "overflow deserializing Duration");
  auto max_ok = dec<WireDuration>({253, 255, 255, 255, 255, 255, 255, 255, 255, 252, 0xFF, 0xC9, 0x9A, 0x3B});
  ASSERT_TRUE(max_ok);
  EXPECT_EQ(max_ok->nanos, 999'999'999u);
}

// 70000 takes five bytes (marker 252 plus four), the optional's tag one, the length 300 three
// (marker 251 plus two) and the text 300, which makes 309.
TEST(Sizing, CountingPassMatchesWrittenSize) {
  Pair p{70000, std::string(300, 'z')};
  EXPECT_EQ(encoded_size(p), enc(p).size());
  EXPECT_EQ(encoded_size(p), 5u + 1u + 3u + 300u);
}

// Several kinds share code 16, so going from kind to code and back can lose the original kind.
// Numbers without a kind read as other instead of failing.
TEST(IoKinds, CodesAndFallback) {
  EXPECT_EQ(io_error_code(IoErrorKind::timed_out), 13u);
  EXPECT_EQ(io_error_code(IoErrorKind::unexpected_eof), 17u);
  EXPECT_EQ(io_error_code(IoErrorKind::host_unreachable), 16u);
  EXPECT_EQ(io_error_code(IoErrorKind::storage_full), 16u);
  EXPECT_EQ(io_error_kind_from_code(0), IoErrorKind::not_found);
  EXPECT_EQ(io_error_kind_from_code(18), IoErrorKind::other);
  EXPECT_EQ(io_error_kind_from_code(0xFFFFFFFF), IoErrorKind::other);
}
