#pragma once
// Families that the page's font stack names and Linux lacks. Each one the system does not have
// fails the engine's font lookup again for every size and weight the page uses (a synchronous
// call to the browser's font service each time); standing for the font the stack falls through to
// anyway, it is found once and the page looks the same.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// The families before the generic one in the front end's `--font-sans` (frontend/src/app.css).
inline constexpr std::array<std::string_view, 3> kFrontEndSansFamilies{"-apple-system", "BlinkMacSystemFont",
                                                                        "Helvetica Neue"};

struct FontAlias {
  std::string family;
  std::string target;
  bool operator==(const FontAlias&) const = default;
};

// The leading families of `stack` that are not installed, each standing for the first later one
// that is, else for `fallback` (the family the stack's generic name resolves to). Nothing when the
// first family is installed or `fallback` is empty.
std::vector<FontAlias> font_aliases_for(std::span<const std::string_view> stack, std::string_view fallback,
                                        const std::function<bool(std::string_view)>& installed);

// fontconfig's configuration text for `aliases`.
std::string font_alias_rules(std::span<const FontAlias> aliases);

// Adds the aliases for `stack` to the process's fontconfig configuration; how many were added.
// Before the web engine looks up any font: the configuration is not changed under a lookup.
std::expected<std::size_t, std::string> alias_missing_font_families(std::span<const std::string_view> stack,
                                                                    std::string_view fallback);

}  // namespace corvane::shell
