#pragma once
// Which camera object rules an inference result satisfies; a rule counts only after four
// matching results in a row.
#include <cstdint>
#include <span>
#include <vector>

#include "experience/camera_rules.hpp"
#include "shared/types.hpp"

namespace corvane::devices {

inline constexpr std::uint8_t kCameraRuleStreakNeeded = 4;

// `streaks` belongs to the caller and is kept across calls (reset when its size differs).
std::vector<bool> evaluate_camera_object_rules(std::vector<std::uint8_t>& streaks,
                                               const shared::CameraInferenceResult& result,
                                               std::span<const experience::CameraObjectRule> rules,
                                               float minimum_confidence);

}  // namespace corvane::devices
