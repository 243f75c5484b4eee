#include "shell/webview_settings.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "foundation/json_fwd.hpp"

namespace corvane::shell {
namespace {
constexpr std::string_view kEvent = "webview_settings.init";
}

void log_browser_behavior_applied(std::string_view label) {
  diagnostics::log_event(diagnostics::Level::info, kWebviewSettingsTarget, kEvent,
                         "Applied browser behavior settings for", Json{{"label", std::string(label)}});
}

void log_browser_behavior_failed(std::string_view label, std::string_view error) {
  diagnostics::log_event(diagnostics::Level::error, kWebviewSettingsTarget, kEvent,
                         "Failed to configure browser behavior",
                         Json{{"label", std::string(label)}, {"error", std::string(error)}});
}

void log_native_settings_unavailable(std::string_view error) {
  diagnostics::log_event(diagnostics::Level::error, kWebviewSettingsTarget, kEvent,
                         "Failed to access native webview settings", Json{{"error", std::string(error)}});
}

void log_saved_password_clear_failed(std::string_view error) {
  diagnostics::log_event(diagnostics::Level::error, kWebviewSettingsTarget, "webview_settings.configure",
                         "Failed to clear WebView2 saved passwords", Json{{"error", std::string(error)}});
}

}  // namespace corvane::shell
