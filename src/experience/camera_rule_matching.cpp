/*
 * Builds the new counters in two passes that share the taken flags, so no old counter goes to two
 * new rules. The positional pass runs first, which lets an unmoved rule keep its own counter even
 * among duplicates.
 */
#include "experience/camera_rule_matching.hpp"

namespace corvane::experience {

bool same_camera_object_rule(const CameraObjectRule& a, const CameraObjectRule& b) {
  // The records' own equality compares every field; doubles compare as numbers (0 == -0).
  return a == b;
}

std::vector<std::uint8_t> match_camera_object_rules(std::span<const std::uint8_t> old_counters,
                                                    std::span<const CameraObjectRule> old_rules,
                                                    std::span<const CameraObjectRule> new_rules) {
  std::vector<std::uint8_t> out(new_rules.size(), 0);
  std::vector<char> taken(old_rules.size(), 0);
  std::vector<char> paired(new_rules.size(), 0);
  const std::size_t shared = std::min(old_rules.size(), new_rules.size());
  for (std::size_t i = 0; i < shared; ++i) {
    // An old rule past the end of old_counters has nothing to hand on, so it matches nothing.
    if (i >= old_counters.size() || !same_camera_object_rule(old_rules[i], new_rules[i])) continue;
    out[i] = old_counters[i];
    taken[i] = 1;
    paired[i] = 1;
  }
  // Old rules A, B with counters 2, 5 and new rules B, A, B give 5, 2, 0: the last B finds its
  // twin taken and starts at 0.
  for (std::size_t k = 0; k < new_rules.size(); ++k) {
    if (paired[k]) continue;
    for (std::size_t l = 0; l < old_rules.size(); ++l) {
      if (taken[l] || l >= old_counters.size() || !same_camera_object_rule(old_rules[l], new_rules[k])) continue;
      out[k] = old_counters[l];
      taken[l] = 1;
      break;
    }
  }
  return out;
}

}  // namespace corvane::experience
