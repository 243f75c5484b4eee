#pragma once
// The sign-in commands of the command table.
#include <string>
#include <string_view>

namespace corvane::app {
class Application;
}

namespace corvane::auth {

// Installs auth_initialize, auth_login, auth_go_online, auth_retry_verification,
// auth_resend_verification, auth_request_password_recovery, auth_logout, auth_poll,
// auth_cloud_reachable, auth_select_account, auth_switch_account and auth_remove_account.
void install_auth_commands(app::Application& app);

// Unicode white space removed from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

}  // namespace corvane::auth
