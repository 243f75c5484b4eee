/*
 * Looks up each member of `current` in `previous` and keeps those missing or unequal.
 */
#include "diagnostics/field_changes.hpp"

namespace corvane::diagnostics {

Json diagnostic_field_changes(const Json* previous, const Json& current) {
  Json changes = Json::object();
  if (!current.is_object()) return changes;
  for (auto it = current.begin(); it != current.end(); ++it) {
    const Json* before = previous ? find_member(*previous, it.key()) : nullptr;
    if (before && json_equal(*before, it.value())) continue;
    Json change = Json::object();
    // Null also stands for a missing member, so a new key whose value is null is still reported,
    // as null to null.
    change["previous"] = before ? *before : Json();
    change["current"] = it.value();
    changes[it.key()] = std::move(change);
  }
  return changes;
}

}  // namespace corvane::diagnostics
