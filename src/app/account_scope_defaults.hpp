#pragma once
// Production stand-ins for the scope steps whose owning modules are not built yet. Each does
// the least that is true: nothing claims to have opened, started or stopped what does not
// exist. The owning modules register their own adapters under the same interfaces first;
// registration keeps the first value, so these fill only the gaps.
#include "app/scope_services.hpp"

namespace corvane::app {

// Registers every interface of scope_services.hpp that is still missing, including the
// maintenance slot (lifecycle_maintenance.hpp) without maintenance work.
void register_default_scope_services(Application& app);

}  // namespace corvane::app
