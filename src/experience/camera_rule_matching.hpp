#pragma once
// Carries the live-feedback progress of camera object rules over an edit of the rule list: each
// new rule identical to an old one takes that old rule's counter, first by position, then by
// search.
#include <cstdint>
#include <span>
#include <vector>

#include "experience/camera_rules.hpp"

namespace corvane::experience {

// Equal kind and every field equal (box coordinates as floating-point numbers).
bool same_camera_object_rule(const CameraObjectRule& a, const CameraObjectRule& b);

// One counter per new rule.
std::vector<std::uint8_t> match_camera_object_rules(std::span<const std::uint8_t> old_counters,
                                                    std::span<const CameraObjectRule> old_rules,
                                                    std::span<const CameraObjectRule> new_rules);

}  // namespace corvane::experience
