/*
 * Parses filter texts and checks which lines they admit by level and target. A filter is a
 * comma-separated list: a bare level sets the default, and target=level sets one target together
 * with the targets below it.
 */
#include <gtest/gtest.h>

#include "diagnostics/logger.hpp"

namespace corvane::diagnostics {
namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool admitted;
};

TEST(LogFilter, MostSpecificWholeSegmentPrefixWins) {
  // A prefix has to end at :: or at the end of the target, so a::b does not cover a::bc, which
  // falls back to a=warn. The longest match wins, whatever the order; of two directives for the
  // same target the later wins. A bare target admits trace, and a filter without a default refuses
  // other targets. Spaces and the case of a level do not matter.
  const FilterCase cases[] = {
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::info, "tamberlo_lib::diagnostics_runtime", true},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::info, "tamberlo", true},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::debug, "tamberlo_lib::auth", false},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::info, "frontend", true},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::info, "frontendx", false},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::info, "hyper::client", false},
      {"warn,tamberlo=info,tamberlo_lib=info,frontend=info", Level::warn, "hyper::client", true},
      {"error,a=warn,a::b=trace", Level::trace, "a::b::c", true},
      {"error,a=warn,a::b=trace", Level::info, "a::bc", false},
      {"error,a=warn,a::b=trace", Level::warn, "a::bc", true},
      {"error,a=warn,a::b=trace", Level::warn, "ab", false},
      {"a::b=trace,a=off", Level::error, "a::x", false},
      {"a::b=trace,a=off", Level::trace, "a::b", true},
      {"info,a=warn,a=debug", Level::debug, "a", true},
      {"a", Level::trace, "a::deep", true},
      {"a=info", Level::error, "other", false},
      {" WARN , x = Debug ", Level::debug, "x", true},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter << ": " << f.error();
    EXPECT_EQ(f->admits(c.level, c.target), c.admitted) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseAnywhere) {
  EXPECT_EQ(LogFilter::parse(kDefaultLogFilter)->max_level(), LevelFilter::info);
  // One target at trace raises the maximum although the default is off.
  EXPECT_EQ(LogFilter::parse("off,a=trace")->max_level(), LevelFilter::trace);
  EXPECT_EQ(LogFilter::parse("")->max_level(), LevelFilter::off);
}

TEST(LogFilter, RejectsBadDirectives) {
  // An unknown level, a missing target and a second equals sign each make the whole text invalid.
  for (const char* bad : {"a=loud", "=info", "a=info=warn"}) EXPECT_FALSE(LogFilter::parse(bad)) << bad;
}

}  // namespace
}  // namespace corvane::diagnostics
