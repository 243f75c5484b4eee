/*
 * Makes font families that are not installed resolve to one that is, by adding alias rules to the
 * process's fontconfig configuration. The stack is walked in order to find the missing families
 * and their common target, the pairs are written as XML, and fontconfig parses that text from
 * memory. Choosing the aliases takes the installed check as a callback, so that step works without
 * fontconfig.
 */
#include "shell/font_aliases.hpp"

#include <fontconfig/fontconfig.h>

namespace corvane::shell {

namespace {

// Escapes the characters that have meaning in XML, so a family name cannot break the rules'
// markup. Other bytes, including UTF-8 sequences, pass through unchanged.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lists matching fonts instead of asking for the best match, because a match falls back to some
// other font and would make a missing family look present. A failed allocation counts as not
// installed.
bool family_installed(FcConfig* config, std::string_view family) {
  // The view need not end in a NUL, which fontconfig's C string requires.
  const std::string name(family);
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = objects != nullptr ? FcFontList(config, pattern, objects) : nullptr;
  const bool found = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  if (objects != nullptr) FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace

std::vector<FontAlias> font_aliases_for(std::span<const std::string_view> stack, std::string_view fallback,
                                        const std::function<bool(std::string_view)>& installed) {
  std::vector<std::string> missing;
  std::string target(fallback);
  for (const auto family : stack) {
    // The first installed family ends the walk, and later ones are never checked. With {A, B, C}
    // and only B installed, A becomes an alias of B; with none installed, all three point at the
    // fallback.
    if (installed(family)) {
      target = std::string(family);
      break;
    }
    missing.emplace_back(family);
  }
  std::vector<FontAlias> aliases;
  if (target.empty()) return aliases;
  for (auto& family : missing) aliases.push_back(FontAlias{std::move(family), target});
  return aliases;
}

std::string font_alias_rules(std::span<const FontAlias> aliases) {
  std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
  // "same" binding and a preferred family: the lookup's result then carries the family asked for
  // after substitution, which is what the engine accepts for a named family.
  for (const auto& alias : aliases) {
    xml += "  <alias binding=\"same\"><family>" + xml_text(alias.family) + "</family><prefer><family>" +
           xml_text(alias.target) + "</family></prefer></alias>\n";
  }
  xml += "</fontconfig>\n";
  return xml;
}

std::expected<std::size_t, std::string> alias_missing_font_families(std::span<const std::string_view> stack,
                                                                    std::string_view fallback) {
  if (FcInit() != FcTrue) return std::unexpected(std::string("fontconfig did not start"));
  FcConfig* config = FcConfigGetCurrent();
  if (config == nullptr) return std::unexpected(std::string("fontconfig has no configuration"));
  // The installed checks finish before the rules are loaded, so the new aliases cannot influence
  // them.
  const auto aliases =
      font_aliases_for(stack, fallback, [config](std::string_view family) { return family_installed(config, family); });
  // With nothing to alias, the configuration stays untouched and the count is zero.
  if (aliases.empty()) return std::size_t{0};
  const std::string xml = font_alias_rules(aliases);
  if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcFalse) != FcTrue)
    return std::unexpected(std::string("fontconfig refused the font aliases"));
  return aliases.size();
}

}  // namespace corvane::shell
