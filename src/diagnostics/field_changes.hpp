#pragma once
// What changed between two descriptions of a thing, key by key.

#include "foundation/json.hpp"

namespace corvane::diagnostics {

// One member per key of `current` (in its order) that `previous` lacks or holds with another
// value (strict JSON equality, 1 differs from 1.0): {"previous": old or null, "current": new}.
// Keys only `previous` holds are not reported. A null `previous` means "none"; a `current`
// that is no object gives the empty object.
Json diagnostic_field_changes(const Json* previous, const Json& current);

}  // namespace corvane::diagnostics
