/*
 * Checks how version texts are parsed, written back and ordered, by running tables of cases
 * through SemanticVersion::parse and the comparison operators. The ordering tests build their
 * operands with one helper, which reports a bad text as a test failure.
 */
#include <gtest/gtest.h>

#include "storage/semver.hpp"

namespace corvane::storage {
namespace {

// A text that does not parse fails the test but still gives a default version, so the remaining
// rows of a table run.
SemanticVersion v(std::string_view text) {
  auto parsed = SemanticVersion::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(SemanticVersion{});
}

TEST(DataDirSemanticVersionText, RoundTripsItsTextForm) {
  for (auto text : {"0.0.0", "2.3.0", "2.3.0-beta.1", "1.4.0+win", "1.0.0-rc.1+build.7", "10.20.30-x-y.0a"})
    EXPECT_EQ(v(text).to_string(), text);
}

TEST(DataDirSemanticVersionText, RefusesMalformedVersions) {
  // The last entry has 20 digits and is above the unsigned 64-bit maximum of about 1.8e19, so an
  // oversized number must be refused, not wrapped.
  for (auto text : {"", "2.0", "2", "2.0.0.0", "01.0.0", "1.02.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b",
                    "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text).has_value()) << "'" << text << "'";
  }
}

TEST(DataDirSemanticVersionText, BuildMetadataMayHaveLeadingZeros) {
  EXPECT_TRUE(SemanticVersion::parse("1.0.0+001").has_value());
}

// Each pair: lower, higher.
TEST(DataDirSemanticVersionOrder, LowerComesFirst) {
  // Numeric identifiers compare by value, so beta.2 precedes beta.11 although text order would
  // reverse them. Build metadata counts too, unlike in SemVer precedence: 1.4.0 is below
  // 1.4.0+win.
  const std::pair<const char*, const char*> cases[] = {
      {"1.9.9", "2.0.0"},
      {"2.0.9", "2.1.0"},
      {"2.1.0", "2.1.1"},
      {"1.10.0", "1.11.0"},
      {"1.2.0", "1.10.0"},
      {"2.0.0-rc.1", "2.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-A", "1.0.0-a"},
      {"1.4.0", "1.4.0+win"},
      {"1.4.0+1", "1.4.0+a"},
      {"1.4.0+2", "1.4.0+10"},
      {"1.4.0+win", "1.4.0+win.1"},
      {"1.0.0-rc.1+zzz", "1.0.0"},
  };
  for (auto [lo, hi] : cases) {
    EXPECT_LT(v(lo), v(hi)) << lo << " < " << hi;
    EXPECT_GT(v(hi), v(lo)) << hi << " > " << lo;
    EXPECT_NE(v(lo), v(hi));
  }
}

TEST(DataDirSemanticVersionOrder, EqualOnlyWhenAllPartsAre) {
  EXPECT_EQ(v("1.4.0"), v("1.4.0"));
  EXPECT_EQ(v("1.4.0-rc.1+b"), v("1.4.0-rc.1+b"));
  EXPECT_NE(v("1.4.0"), v("1.4.0+win"));
}

}  // namespace
}  // namespace corvane::storage
