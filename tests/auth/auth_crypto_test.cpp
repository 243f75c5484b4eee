/*
 * Runs the auth crypto helpers on known inputs: Base64, UUID and UTF-8 checks, AES-256-GCM,
 * Argon2id and Ed25519. The tests share no state and can run in any order; most pair input that
 * must pass with near misses that must be refused. The Ed25519 tests build odd public keys by hand
 * through `encoding` and take real keys and signatures from TestSigner.
 */
#include "auth/auth_crypto.hpp"
#include "diagnostics/log_line.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "auth/saved_account_support.hpp"

namespace corvane::auth {
namespace {

using testing::TestSigner;

TEST(AuthCrypto, Base64RoundTripsEveryLength) {
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // 12 counts the eleven written bytes and the literal's own terminator, so the loop meets each
  // remainder modulo 3 and with it each padding length.
  const std::string bytes("\x00\x01\xfe\xff-_+/abc", 12);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const auto part = bytes.substr(0, n);
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe})
      for (auto padding : {Base64Padding::none, Base64Padding::required}) {
        auto text = base64_encode(part, alphabet, padding);
        auto back = base64_decode(text, alphabet, padding);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, part);
      }
  }
  // The bits of fb ff split into 111110, 111111 and 1111 filled up with 00, which are 62, 63 and
  // 60. 62 and 63 are the two symbols in which the alphabets differ, so this input tells them
  // apart.
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::url_safe, Base64Padding::none), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::standard, Base64Padding::required), "+/8=");
}

TEST(AuthCrypto, Base64DecoderIsStrict) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  // Unused bits: "QR" is 010000 010001, of which the first eight bits give 'A' and the last four,
  // 0001, are left over. "QQ" gives the same byte with zeros there. Accepting both would let two
  // texts stand for the same bytes.
  const Case refused[] = {
      {"QQ==", Base64Alphabet::url_safe, Base64Padding::none},     // padding where none belongs
      {"QQ=", Base64Alphabet::url_safe, Base64Padding::none},
      {"+/8", Base64Alphabet::url_safe, Base64Padding::none},      // standard symbols in URL-safe text
      {"-_8", Base64Alphabet::standard, Base64Padding::none},      // URL-safe symbols in standard text
      {"QR", Base64Alphabet::url_safe, Base64Padding::none},       // nonzero unused bits
      {"QUF", Base64Alphabet::url_safe, Base64Padding::none},      // nonzero unused bits
      {"QUFBQ", Base64Alphabet::url_safe, Base64Padding::none},    // a single leftover character
      {"QQ", Base64Alphabet::standard, Base64Padding::required},   // padding missing
      {"QQ=A", Base64Alphabet::standard, Base64Padding::required}, // padding inside
      {"QUFB====", Base64Alphabet::standard, Base64Padding::required},
      {"Q Q=", Base64Alphabet::standard, Base64Padding::required},
  };
  for (const auto& c : refused) EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding)) << c.text;
  EXPECT_EQ(base64_decode("QQ", Base64Alphabet::url_safe, Base64Padding::none).value(), "A");
  EXPECT_EQ(base64_decode("QUE=", Base64Alphabet::standard, Base64Padding::required).value(), "AA");
}

TEST(AuthCrypto, UuidsAreVersionFourLowerCase) {
  const std::string a = diagnostics::make_uuid_v4();
  const std::string b = diagnostics::make_uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  // Differs from an accepted form in nothing but the capital A; the next one has 1 instead of 4 as
  // its version digit.
  EXPECT_FALSE(is_uuid_v4("A0000000-0000-4000-8000-000000000000"));
  EXPECT_FALSE(is_uuid_v4("00000000-0000-1000-8000-000000000000"));
  EXPECT_FALSE(is_uuid_v4(".."));
}

TEST(AuthCrypto, Utf8Validation) {
  // Holds characters of one, two, three and four bytes, so each sequence length is accepted at
  // least once.
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"));
  // c3 announces a second byte, and the text ends before it.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(AuthCrypto, AesGcmOpensOnlyWhatItSealedWithTheSameAssociatedData) {
  const std::string key(32, 'k');
  // GCM loses its protection when one key and nonce seal two messages. The fixed pair will do here
  // because a single message is sealed under it.
  const std::string nonce(12, 'n');
  auto sealed = aes256gcm_seal(key, nonce, "aad", "secret token");
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the plain text, and the tag is stored together with it in the
  // same string.
  EXPECT_EQ(sealed->size(), std::string("secret token").size() + kGcmTagBytes);
  EXPECT_EQ(aes256gcm_open(key, nonce, "aad", *sealed).value().view(), "secret token");
  EXPECT_EQ(aes256gcm_open(key, nonce, "other", *sealed).error(), kGcmAuthenticationFailed);
  std::string flipped = *sealed;
  // Flips one bit of the first byte. Wrong associated data, changed bytes and a wrong key give the
  // same error, so a caller can't tell from it which of them was at fault.
  flipped[0] ^= 1;
  EXPECT_EQ(aes256gcm_open(key, nonce, "aad", flipped).error(), kGcmAuthenticationFailed);
  EXPECT_EQ(aes256gcm_open(std::string(32, 'x'), nonce, "aad", *sealed).error(), kGcmAuthenticationFailed);
  EXPECT_FALSE(aes256gcm_open(key, nonce, "aad", "short"));
  // AES-256 needs a key of exactly 32 bytes; one of 31 is refused, not filled up.
  EXPECT_FALSE(aes256gcm_seal(std::string(31, 'k'), nonce, "aad", "x"));
}

TEST(AuthCrypto, Argon2idUsesTheStoredFormatParameters) {
  const std::string salt = "0123456789abcdef";
  auto key = argon2id_derive("pass word", salt);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(argon2id_derive("pass word", salt).value(), *key);
  EXPECT_NE(argon2id_derive("pass words", salt).value(), *key);
  // The same output in PHC form with the parameters spelt out verifies with libargon2.
  const std::string phc = "$argon2id$v=19$m=65536,t=3,p=4$" +
                          base64_encode(salt, Base64Alphabet::standard, Base64Padding::none) + "$" +
                          base64_encode(key->view(), Base64Alphabet::standard, Base64Padding::none);
  EXPECT_TRUE(argon2id_verify_phc(phc, "pass word").value());
  // A wrong password is a successful check with the answer false, hence value(); a malformed PHC
  // string, as on the next line, is an error without a value.
  EXPECT_FALSE(argon2id_verify_phc(phc, "pass words").value());
  EXPECT_FALSE(argon2id_verify_phc("$argon2id$broken", "x"));
}

// Builds a 32-byte point encoding. `head` fills the low bytes, since y is stored little-endian,
// the bytes after it stay zero, and `last` replaces byte 31, whose top bit is the sign of x.
// `head` may hold 32 bytes at most. encoding({0x01}, 0x80) is y = 1 with the sign bit set.
Ed25519PublicKey encoding(std::initializer_list<std::uint8_t> head, std::uint8_t last = 0) {
  Ed25519PublicKey k{};
  std::size_t i = 0;
  for (auto b : head) k[i++] = b;
  k[31] = last;
  return k;
}

TEST(AuthCrypto, SmallOrderPointsAreRecognised) {
  // y = 0, 1 and -1 (p - 1), with and without the sign bit, and the non-canonical p + 1.
  Ed25519PublicKey minus_one{};
  // p is 2^255 - 19, in little-endian bytes ed, thirty times ff, 7f. A first byte of ec therefore
  // gives p - 1, and ee gives p + 1, which reduces to 1.
  minus_one.fill(0xff);
  minus_one[0] = 0xec;
  minus_one[31] = 0x7f;
  Ed25519PublicKey p_plus_one = minus_one;
  p_plus_one[0] = 0xee;
  const Ed25519PublicKey small[] = {encoding({0x00}), encoding({0x01}), encoding({0x01}, 0x80), minus_one,
                                    p_plus_one};
  for (const auto& k : small) EXPECT_TRUE(ed25519_small_order(k.data()));
  // The two points of order 8 (y values of the doubling to y = 0).
  const Ed25519PublicKey order8 = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                   0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                   0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  EXPECT_TRUE(ed25519_small_order(order8.data()));
  // A small-order point can be a proper point on the curve, so decoding doesn't weed it out and
  // the small-order check is needed as well.
  EXPECT_TRUE(ed25519_point_decodes(order8));
  TestSigner signer;
  EXPECT_FALSE(ed25519_small_order(signer.public_key().data()));
  EXPECT_TRUE(ed25519_point_decodes(signer.public_key()));
}

TEST(AuthCrypto, SomeEncodingsAreNoPoint) {
  int refused = 0;
  // Tries the 38 values from 2 to 39. About 19 refusals are to be expected, so the bound of 5
  // leaves a wide margin, and the inputs are the same in each run.
  for (std::uint8_t y = 2; y < 40; ++y) refused += ed25519_point_decodes(encoding({y})) ? 0 : 1;
  EXPECT_GT(refused, 5);  // about half of all y values have no x
}

TEST(AuthCrypto, StrictEd25519Verification) {
  TestSigner signer;
  const std::string message = "payload bytes";
  std::string sig = signer.sign(message);
  EXPECT_TRUE(ed25519_verify_strict(signer.public_key(), message, sig));
  EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), "payload bytez", sig));
  EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), message, sig.substr(0, 63)));

  // S + L verifies in lax implementations; the strict form refuses a non-canonical S.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // S is the second half of the signature, little-endian. L is the order of the base point B, so
  // [L]B is the identity and S + L satisfies the same equation as S.
  std::string bumped = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed, which
    // would spoil the sum and the carry.
    const unsigned v = static_cast<unsigned char>(bumped[32 + i]) + L[i] + carry;
    bumped[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // S is below L and L is just above 2^252, so the sum stays below 2^254 and nothing is carried
  // out of the last byte.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), message, bumped));

  // A small-order key with an identity R: [S]B - [k]A = R would hold for S = 0 with A of order 1.
  std::string weak(64, '\0');
  weak[0] = 0x01;
  // With the identity as key, [k]A is the identity whatever the message is, so this one signature
  // would fit any message. The refusal has to come from the key or R, not from the equation.
  EXPECT_FALSE(ed25519_verify_strict(encoding({0x01}), message, weak));
}

}  // namespace
}  // namespace corvane::auth
