/*
 * Judges camera object rules against one inference result and turns raw matches into steady ones
 * by counting streaks. For each rule the fitting `matches` overload first rejects an invalid rule,
 * then filters the detections through `usable` and compares the remaining boxes in pixels. A
 * negated rule flips the match before it is counted. The memory between calls is the caller's
 * streak list, one entry per rule in rule order.
 */
#include "devices/camera_rule_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace corvane::devices {
namespace {

// Both the tolerance of a rule that sets none and the largest one a rule may set; anything above
// makes the rule invalid.
constexpr double kLargestTolerancePx = 640.0;
constexpr double kOverlapAllowance = 0.15;
constexpr double kSlackPx = 0.001;
constexpr double kMostlyInside = 0.75;
constexpr double kPartlyInside = 0.4;
// Makes up for rounding in the division, so that a share of exactly 0.75 or 0.4 is not lost.
constexpr double kShareSlack = 0.000001;
// Lets a box that reaches the right or bottom edge pass when its sum lands a hair above 1.
constexpr double kBoxBound = 1.000000001;
constexpr std::uint32_t kClassBound = 80;

struct PixelBox {
  double left, top, right, bottom;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

double clip01(double v) { return std::min(1.0, std::max(0.0, v)); }

std::vector<PixelBox> usable(const shared::CameraInferenceResult& result, std::uint32_t class_id, float min_conf,
                             double w, double h) {
  std::vector<PixelBox> out;
  for (const auto& d : result.detections) {
    if (d.class_id != class_id) continue;
    // NaN compares false with everything and would slip past the minimum, so it is ruled out
    // first.
    if (!std::isfinite(d.confidence) || d.confidence < min_conf) continue;
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.width) || !std::isfinite(d.height)) continue;
    if (!(d.width > 0) || !(d.height > 0)) continue;
    const double x = d.x, y = d.y, dw = d.width, dh = d.height;
    // Clipped to the frame, then scaled: x -0.1 and width 0.3 in a frame 1000 px wide give 0 to
    // 200 px. A box wholly outside collapses to nothing and is dropped below.
    PixelBox b{clip01(x) * w, clip01(y) * h, clip01(x + dw) * w, clip01(y + dh) * h};
    if (b.right > b.left && b.bottom > b.top) out.push_back(b);
  }
  return out;
}

// Looks along one axis only: left_of ignores how far apart the boxes are vertically. A negative
// gap is overlap, which may reach 15 percent of the smaller extent: widths 100 and 60 allow 9 px.
bool stands(const PixelBox& a, const PixelBox& b, experience::CameraObjectRelativePosition relation, double tolerance) {
  using R = experience::CameraObjectRelativePosition;
  double gap = 0;
  double extent = 0;
  switch (relation) {
    case R::left_of: gap = b.left - a.right; extent = std::min(a.width(), b.width()); break;
    case R::right_of: gap = a.left - b.right; extent = std::min(a.width(), b.width()); break;
    case R::above: gap = b.top - a.bottom; extent = std::min(a.height(), b.height()); break;
    case R::below: gap = a.top - b.bottom; extent = std::min(a.height(), b.height()); break;
  }
  if (gap >= 0) return gap <= tolerance + kSlackPx;
  return -gap <= kOverlapAllowance * extent + kSlackPx;
}

// nullopt: the rule is invalid.
std::optional<bool> matches(const experience::CameraObjectRelativePositionRule& rule,
                            const shared::CameraInferenceResult& result, float min_conf, double w, double h) {
  if (!rule.relation || !rule.first_class_id || !rule.second_class_id) return std::nullopt;
  const double tolerance = rule.tolerance_px ? static_cast<double>(*rule.tolerance_px) : kLargestTolerancePx;
  if (tolerance > kLargestTolerancePx) return std::nullopt;
  const auto first = usable(result, *rule.first_class_id, min_conf, w, h);
  const auto second = usable(result, *rule.second_class_id, min_conf, w, h);
  for (const auto& a : first)
    for (const auto& b : second)
      if (stands(a, b, *rule.relation, tolerance)) return true;
  return false;
}

std::optional<bool> matches(const experience::CameraObjectInsideBoxRule& rule,
                            const shared::CameraInferenceResult& result, float min_conf, double w, double h) {
  if (!rule.box || !rule.class_id || *rule.class_id >= kClassBound) return std::nullopt;
  const auto& box = *rule.box;
  if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height))
    return std::nullopt;
  if (box.x < 0 || box.y < 0 || !(box.width > 0) || !(box.height > 0) || box.x + box.width > kBoxBound ||
      box.y + box.height > kBoxBound)
    return std::nullopt;
  const PixelBox area{box.x * w, box.y * h, std::min(1.0, box.x + box.width) * w,
                      std::min(1.0, box.y + box.height) * h};
  using T = experience::CameraObjectBoxRelation;
  for (const auto& d : usable(result, *rule.class_id, min_conf, w, h)) {
    if (rule.tolerance == T::completely_inside) {
      if (d.left >= area.left - kSlackPx && d.top >= area.top - kSlackPx && d.right <= area.right + kSlackPx &&
          d.bottom <= area.bottom + kSlackPx)
        return true;
      continue;
    }
    const double iw = std::min(d.right, area.right) - std::max(d.left, area.left);
    const double ih = std::min(d.bottom, area.bottom) - std::max(d.top, area.top);
    // Boxes that merely share an edge have no overlap and do not count as touching.
    if (!(iw > kSlackPx) || !(ih > kSlackPx)) continue;
    if (rule.tolerance == T::touching) return true;
    // The share is that of the detection, not of the rule's box: 40 by 100 px of a 100 by 100 px
    // object is 0.4, partly but not mostly inside.
    const double share = (iw * ih) / (d.width() * d.height()) + kShareSlack;
    if (rule.tolerance == T::mostly_inside && share >= kMostlyInside) return true;
    if (rule.tolerance == T::partly_inside && share >= kPartlyInside) return true;
  }
  return false;
}

}  // namespace

std::vector<bool> evaluate_camera_object_rules(std::vector<std::uint8_t>& streaks,
                                               const shared::CameraInferenceResult& result,
                                               std::span<const experience::CameraObjectRule> rules,
                                               float minimum_confidence) {
  if (streaks.size() != rules.size()) streaks.assign(rules.size(), 0);
  std::vector<bool> out(rules.size(), false);
  // Without a frame size nothing can be scaled, so all streaks start over, those of negated rules
  // too.
  if (result.frame_width == 0 || result.frame_height == 0) {
    std::fill(streaks.begin(), streaks.end(), 0);
    return out;
  }
  const double w = result.frame_width;
  const double h = result.frame_height;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::optional<bool> matched;
    bool negate = false;
    std::visit(
        [&](const auto& rule) {
          matched = matches(rule, result, minimum_confidence, w, h);
          negate = rule.not_;
        },
        rules[i]);
    // An invalid rule stays false even when it is negated.
    if (!matched) {
      streaks[i] = 0;
      continue;
    }
    const bool outcome = negate ? !*matched : *matched;
    // Held at 4, so the byte cannot overflow: steady matches give 1, 2, 3, 4, 4, and the rule is
    // true from the fourth on; one miss puts it back to 0.
    streaks[i] = outcome ? static_cast<std::uint8_t>(std::min<int>(streaks[i] + 1, kCameraRuleStreakNeeded)) : 0;
    out[i] = streaks[i] == kCameraRuleStreakNeeded;
  }
  return out;
}

}  // namespace corvane::devices
