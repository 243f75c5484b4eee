#pragma once
// Semantic versions (SemVer 2.0.0) as the data-version guard compares them.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::storage {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers, empty when none
  std::string build;  // dot-separated build metadata, empty when none

  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;

  // Total order: numbers, then pre-release by SemVer precedence, then build metadata
  // (none is lower than any). Equal only when all five parts are equal.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace corvane::storage
