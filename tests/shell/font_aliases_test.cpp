/*
 * Checks that front-end font families missing from the system are aliased to a font that exists.
 * The choice of aliases is tested with a made-up set of installed fonts, and the generated XML
 * with an empty configuration. One test then changes the process's current fontconfig setup and
 * looks each family up before and after. The last test reads the stylesheet, so the C++ list of
 * families cannot drift from it unnoticed.
 */
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/font_aliases.hpp"

using corvane::shell::alias_missing_font_families;
using corvane::shell::font_alias_rules;
using corvane::shell::font_aliases_for;
using corvane::shell::FontAlias;
using corvane::shell::kFrontEndSansFamilies;

namespace {

// What the web engine accepts for a named family: the font fontconfig picks, whose family is the
// first one of the request after the configuration's substitutions (or the one asked for).
struct Lookup {
  std::string substituted_first;
  std::string matched;
};

// Substitution and defaults must both run before FcFontMatch, which expects a prepared pattern.
// The strings fontconfig returns belong to their pattern, so they are copied into the result
// before that pattern is destroyed.
Lookup look_up(FcConfig* config, const std::string& family) {
  Lookup result;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcChar8* first = nullptr;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &first) == FcResultMatch) result.substituted_first = reinterpret_cast<char*>(first);
  FcResult status = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pattern, &status)) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) result.matched = reinterpret_cast<char*>(name);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return result;
}

// With no alias, "Helvetica Neue" stays first while "DejaVu Sans" is matched, so the family is
// rejected. Once a rule puts "DejaVu Sans" first, the two agree and it is accepted.
bool accepted(const Lookup& lookup, const std::string& family) {
  return !lookup.matched.empty() && (lookup.matched == lookup.substituted_first || lookup.matched == family);
}

}  // namespace

TEST(FontAliases, LeadingMissingFamiliesStandForTheFontTheStackReaches) {
  const std::vector<std::string_view> stack(kFrontEndSansFamilies.begin(), kFrontEndSansFamilies.end());
  struct Case {
    // std::less<> lets contains take the string_view from the callback without building a
    // std::string.
    std::set<std::string, std::less<>> installed;
    std::string fallback;
    std::vector<FontAlias> expected;
  };
  const std::vector<Case> cases = {
      {{}, "DejaVu Sans",
       {{"-apple-system", "DejaVu Sans"}, {"BlinkMacSystemFont", "DejaVu Sans"}, {"Helvetica Neue", "DejaVu Sans"}}},
      // An installed family keeps its place: those before it stand for it, none after it changes.
      {{"Helvetica Neue"}, "DejaVu Sans", {{"-apple-system", "Helvetica Neue"}, {"BlinkMacSystemFont", "Helvetica Neue"}}},
      {{"BlinkMacSystemFont", "Helvetica Neue"}, "DejaVu Sans", {{"-apple-system", "BlinkMacSystemFont"}}},
      {{"-apple-system"}, "DejaVu Sans", {}},
      // Without a family for the generic name there is nothing to stand for.
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    // The callback replaces the query for installed fonts, so the result does not depend on the
    // machine.
    const auto aliases =
        font_aliases_for(stack, c.fallback, [&](std::string_view family) { return c.installed.contains(family); });
    EXPECT_EQ(aliases, c.expected) << "installed: " << c.installed.size() << ", fallback: " << c.fallback;
  }
}

TEST(FontAliases, RulesAreEscapedAndFontconfigTakesThem) {
  // Both names contain characters that XML reserves, so a rule written without escaping would
  // break the document or change the name.
  const std::vector<FontAlias> aliases = {{"A&B <x>", "Sans \"Q\""}};
  const std::string xml = font_alias_rules(aliases);
  EXPECT_NE(xml.find("<family>A&amp;B &lt;x&gt;</family>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<family>Sans &quot;Q&quot;</family>"), std::string::npos) << xml;
  // A fresh configuration keeps this rule out of the process's current one, which other tests use.
  FcConfig* config = FcConfigCreate();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue), FcTrue);
  FcConfigDestroy(config);
}

// Against the system's own fontconfig: before, every family of the stack fails the engine's check
// (fonts-dejavu-core is there, none of the three is); after, each is found as the sans-serif font.
TEST(FontAliases, MissingFamiliesAreFoundAsTheFallbackAfterwards) {
  ASSERT_EQ(FcInit(), FcTrue);
  FcConfig* config = FcConfigGetCurrent();
  const std::string fallback = look_up(config, "sans-serif").matched;
  ASSERT_FALSE(fallback.empty());
  // This must run before the aliases are added, since afterwards each family would be accepted. If
  // one already is, the expected count below would be wrong, so the test is skipped.
  for (const auto family : kFrontEndSansFamilies) {
    const std::string name(family);
    if (accepted(look_up(config, name), name)) GTEST_SKIP() << name << " is installed here";
  }

  const auto added = alias_missing_font_families(kFrontEndSansFamilies, fallback);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(*added, kFrontEndSansFamilies.size());
  for (const auto family : kFrontEndSansFamilies) {
    const std::string name(family);
    // The current configuration is fetched again, not taken from the earlier pointer, so the check
    // also holds if adding the aliases replaced it.
    const Lookup after = look_up(FcConfigGetCurrent(), name);
    EXPECT_TRUE(accepted(after, name)) << name << ": matched " << after.matched << ", first " << after.substituted_first;
    EXPECT_EQ(after.matched, fallback) << name;
  }
}

TEST(FontAliases, FollowTheFrontEndsFontStack) {
  std::ifstream file(CORVANE_APP_CSS);
  ASSERT_TRUE(file) << CORVANE_APP_CSS;
  std::stringstream text;
  text << file.rdbuf();
  // The match results point into this string, so it has to be a named variable that outlives them.
  const std::string css = text.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(css, m, std::regex(R"(--font-sans:\s*([^;]+);)")));
  std::vector<std::string> families;
  std::stringstream list(m[1].str());
  for (std::string item; std::getline(list, item, ',');) {
    // Strips outer spaces and any quotes but keeps inner spaces, so " 'Helvetica Neue'" becomes
    // "Helvetica Neue".
    item = std::regex_replace(item, std::regex(R"(^\s+|\s+$|['"])"), "");
    families.push_back(item);
  }
  ASSERT_FALSE(families.empty());
  // The generic name closes the CSS stack but is not in kFrontEndSansFamilies, so it is checked
  // and removed before the lists are compared.
  EXPECT_EQ(families.back(), "sans-serif");
  families.pop_back();
  EXPECT_EQ(families, std::vector<std::string>(kFrontEndSansFamilies.begin(), kFrontEndSansFamilies.end()));
}
