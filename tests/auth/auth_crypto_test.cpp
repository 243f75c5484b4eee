#include "auth/auth_crypto.hpp"

#include <gtest/gtest.h>

namespace corvane::auth {
namespace {

TEST(AuthCrypto, Base64RoundTripsEveryLength) {
  const std::string bytes = "\x00\x01\xfe\xff-_+/abc";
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
}

}  // namespace
}  // namespace corvane::auth
