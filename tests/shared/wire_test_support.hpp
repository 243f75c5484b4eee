/*
 * The helpers tie a value to its exact bytes in both directions and turn a failed decode into text
 * that tests can compare.
 */
#pragma once
// Byte-building and round-trip helpers shared by the wire-format tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/encoding.hpp"

namespace corvane::shared::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length takes a single byte, which matches the wire form only up to 250 characters.
inline Bytes str(std::string_view s) {
  Bytes out;
  out.reserve(s.size() + 1);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

template <class T>
void expect_round_trip(const T& value, const Bytes& bytes) {
  EXPECT_EQ(encode_to_vector(value), bytes);
  auto back = decode_exact<T>(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
}

// A successful decode returns "<decoded>", so input that is wrongly accepted fails the comparison
// instead of crashing on a missing error.
template <class T>
std::string decode_error(const Bytes& bytes) {
  auto r = decode_exact<T>(bytes);
  return r ? "<decoded>" : r.error().text();
}

}  // namespace corvane::shared::test
