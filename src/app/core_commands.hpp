#pragma once
// The bodies this module owns: get_controller_id, get_controller_data_dir,
// record_frontend_log, get_running_experiences, and the least auth_initialize.
#include <string>
#include <vector>

#include "foundation/json_fwd.hpp"

namespace corvane::app {

class Application;
struct AppState;

void install_core_commands(Application& app);

// Experience identifiers of the running runs (not preparing, not stopping), byte order.
std::vector<std::string> running_experience_ids(const AppState& state);

// What auth_initialize answers until the sign-in module replaces it: signed out, no accounts.
Json signed_out_auth_snapshot();

}  // namespace corvane::app
