#pragma once
// Light declaration of the JSON value type for headers that only pass it around.
#include <nlohmann/json_fwd.hpp>

namespace corvane {
using Json = nlohmann::ordered_json;
}
