/*
 * Parses version text into three numbers and two tag strings, writes it back as text, and puts any
 * two versions in a total order. Parsing cuts the text at its outer separators first and checks
 * every piece before it fills a field, so a caller gets either a complete version or an error
 * text. Comparison splits the stored tags at their dots again on each call. The helpers work on
 * views into the caller's text and keep no state.
 */
#include "storage/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace corvane::storage {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept, so n dots give n + 1 parts: "1..2" becomes "1", "" and "2", and an empty
// text becomes one empty part. The callers find missing identifiers that way. The views live only
// as long as the text behind `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number '" + std::string(s) + "'");
  if (s.size() > 1 && s.front() == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " number '" + std::string(s) + "'");
  std::uint64_t value = 0;
  // Signs, blanks and empty text are already refused, so a failure here means overflow:
  // 18446744073709551615 still fits, one more does not.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size())
    return std::unexpected("value of " + std::string(what) + " number '" + std::string(s) + "' is too large");
  return value;
}

std::expected<void, std::string> check_identifiers(std::string_view s, bool pre) {
  for (auto part : split_dots(s)) {
    if (part.empty()) return std::unexpected(pre ? "empty identifier segment in pre-release identifier"
                                                 : "empty identifier segment in build metadata");
    if (!std::all_of(part.begin(), part.end(), is_ident_char))
      return std::unexpected("unexpected character in " + std::string(pre ? "pre-release identifier" : "build metadata") +
                             " '" + std::string(part) + "'");
    // Applies to purely numeric pre-release identifiers: "01" is refused, while "0" and "0a" pass.
    // Build metadata may hold "01".
    if (pre && is_digits(part) && part.size() > 1 && part.front() == '0')
      return std::unexpected("invalid leading zero in pre-release identifier '" + std::string(part) + "'");
  }
  return {};
}

// Numeric identifiers by value (any length), below alphanumeric ones, which compare in ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    auto strip = [](std::string_view s) {
      auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    // Without leading zeros the longer number is the larger, and equal lengths compare as text, so
    // no conversion can overflow: "10" beats "9" by two digits to one. Zero strips to nothing and
    // sorts below every other number.
    auto sa = strip(a), sb = strip(b);
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Same value spelled differently ("01" in build metadata): keep the order total.
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(std::string_view a, std::string_view b) {
  auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  // With all shared positions equal, the longer list is the higher: "alpha" < "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::string_view rest = text;
  std::string_view build;
  // Build metadata must come off first because it may contain hyphens: in "1.2.3+a-b" the hyphen
  // would otherwise start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return std::unexpected(std::string("empty identifier segment in build metadata"));
  }
  std::string_view pre;
  // Only the first hyphen separates; later ones belong to the identifier, so "1.0.0-a-b" has the
  // pre-release "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return std::unexpected(std::string("empty identifier segment in pre-release identifier"));
  }
  auto core = split_dots(rest);
  if (core.size() != 3) {
    static constexpr std::string_view names[] = {"major", "minor", "patch"};
    // There is at least one part, so the index is 1 or 2 and names the first missing number: "1.2"
    // reports the patch.
    if (core.size() < 3) return std::unexpected("unexpected end of input while parsing " + std::string(names[core.size()]) + " version number");
    return std::unexpected(std::string("unexpected character '.' after patch version number"));
  }
  SemanticVersion v;
  auto major = parse_number(core[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  if (!pre.empty())
    if (auto ok = check_identifiers(pre, true); !ok) return std::unexpected(ok.error());
  if (!build.empty())
    if (auto ok = check_identifiers(build, false); !ok) return std::unexpected(ok.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc < 1.0.0. Build metadata below works the other
  // way round: 1.0.0 < 1.0.0+1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre.empty())
    if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a.build.empty()) return compare_lists(a.build, b.build);
  return std::strong_ordering::equal;
}

}  // namespace corvane::storage
